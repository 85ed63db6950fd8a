#pragma once

#include "keyedstore.h"

#include <memory>

namespace knigi {

// The rows of a keyed result, the same for every driver: opening reads the
// first window only; the keys of the whole result, 8 bytes a row, are read
// the first time the full count, a row past the first window or a write is
// wanted; rows are then fetched in windows of kWindow by their keys, and a
// bounded number of windows is kept.
class KeyedCursor : public Cursor {
public:
    static constexpr int kWindow = 128;

    KeyedCursor(std::unique_ptr<KeyedStore> store, FirstWindow first);
    ~KeyedCursor() override;

    const QVector<ColumnInfo>& columns() const override { return m_store->columns(); }
    bool isEmpty() override { return m_keys.empty(); }
    int fetchedCount() const override { return int(m_keys.size()); }
    bool isCounted() const override { return m_counted; }
    int rowCount() override;
    const Row& row(int index) override;
    const QVariant* record(int index) override;
    QVariant rowKey(int index) override;
    int indexOfKey(const QVariant& key) override;
    bool canModify() const override { return m_store->canModify(); }
    const Row& lockRow(int index) override;
    void unlockRow() override;
    void update(int index, const Row& original, const Row& values) override;
    int insert(int position, const Row& values) override;
    void remove(int index, const Row& original) override;

    // The driver's side, for the engine's own paging and its tests.
    KeyedStore& store() { return *m_store; }

private:
    void ensureKeys();
    qint64 keyAt(int index);
    RowBlock& window(int number);
    RowBlock& keepWindow(int number, RowBlock&& rows);
    void dropWindows();
    [[noreturn]] void failStale(qint64 key);
    void checkCanModify() const;

    std::unique_ptr<KeyedStore> m_store;
    std::vector<qint64> m_keys; // in result order; complete once m_counted
    bool m_counted = false;
    // By window number; a window not read (or dropped) is empty. Its size
    // follows the windows looked at, 32 bytes for every 128 rows at most.
    std::vector<RowBlock> m_windows;
    int m_keptWindows = 0;
    Row m_rowCopy; // what row() returned last
};

// A result read whole at open, read-only: any text that is not served by
// keys, and results without a single integer key.
class WholeCursor : public Cursor {
public:
    WholeCursor(QVector<ColumnInfo> columns, RowBlock rows);

    const QVector<ColumnInfo>& columns() const override { return m_columns; }
    bool isEmpty() override { return m_rows.isEmpty(); }
    int fetchedCount() const override { return m_rows.rowCount(); }
    bool isCounted() const override { return true; }
    int rowCount() override { return m_rows.rowCount(); }
    const Row& row(int index) override;
    const QVariant* record(int index) override;
    bool canModify() const override { return false; }
    const Row& lockRow(int index) override { return row(index); }
    void unlockRow() override { }
    void update(int, const Row&, const Row&) override;
    int insert(int, const Row&) override;
    void remove(int, const Row&) override;

private:
    QVector<ColumnInfo> m_columns;
    RowBlock m_rows;
    Row m_rowCopy;
};

} // namespace knigi
