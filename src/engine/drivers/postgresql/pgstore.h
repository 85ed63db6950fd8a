#pragma once

#include "keyedcursor.h"
#include "pgconnection.h"

#include <initializer_list>
#include <memory>

namespace knigi {

// The rows of a PostgreSQL table by its integer key, for a keyed cursor.
// Reads run on the connection's reading link. A lock is a transaction on a
// link of the store's own in which the row was read FOR NO KEY UPDATE NOWAIT
// (which still lets others add books to a department being edited); the
// write that follows runs in that transaction, behind a savepoint so that a
// write the server refuses keeps the lock, and commits. Each step sends its
// statements in one pipeline: Edit, Cancel, a delete and an insert cost one
// round trip, the post of an edit two.
class PgStore : public KeyedStore {
public:
    // A keyed cursor over the source, its first window read; null when the
    // rows come from another table than the one the source was found for.
    static std::unique_ptr<Cursor> open(
        PgConnection& connection, std::shared_ptr<const PgSource> source, QVector<QVariant> params);
    ~PgStore() override;

    const QVector<ColumnInfo>& columns() const override { return m_columns; }
    WriteRights rights() const override { return m_source->rights; }
    const std::vector<OrderColumn>& order() const override { return m_source->orderColumns; }
    void readFirstKeys(int limit, std::vector<qint64>& keys) override;
    void readLastRows(int limit, std::vector<qint64>& keys, RowBlock& into) override;
    void readKeysFrom(qint64 key, bool backward, int limit, std::vector<qint64>& keys) override;
    std::optional<qint64> keyAfter(qint64 key, int offset, int& rowsAfter) override;
    qint64 countBetween(std::optional<qint64> from, qint64 key) override;
    void readRows(const qint64* keys, int count, RowBlock& into) override;
    void readRowsInRange(const qint64* keys, int count, RowBlock& into, std::vector<char>& found) override;
    void readRowsAfter(qint64 key, int limit, std::vector<qint64>& keys, RowBlock& into) override;
    void readRowsBeyond(
        std::optional<qint64> key, bool backward, int limit, std::vector<qint64>& keys, RowBlock& into) override;
    qint64 countUpTo(int limit) override;
    std::unique_ptr<KeyedStore> findCandidates(int column, const QString& text) override;
    bool readResultRows(const qint64* keys, int count, RowBlock& into, std::vector<char>& found) override;
    bool readsWholeTable() const override { return m_source->condition.isEmpty(); }
    bool conditionMayRead(const QStringList& columns) const override;
    std::optional<Row> readRow(qint64 key) override;
    std::optional<Row> lockRow(qint64 key) override;
    void unlockRow() override;
    std::optional<qint64> update(
        qint64 key, const Row& original, const Row& values, const QVector<int>& changed, Row& stored) override;
    qint64 insert(const Row& values, Row& stored) override;
    bool remove(qint64 key, const Row& original) override;
    bool exists(qint64 key) override;
    bool countsAtOnce() const override { return true; }
    std::optional<qint64> countAtOnce(bool mayWait) override;
    int countSocket(bool* forWrite) const override;

private:
    PgStore(PgConnection& connection, std::shared_ptr<const PgSource> source, QVector<QVariant> params);

    // The values of a result's row from column first on (the key before).
    void readValues(const PgResult& result, int row, QVariant* into, int first = 1) const;
    // The rows of a statement of key and values, after the result's own
    // parameters those given: the keys to keys, the rows to into.
    void readKeyedRows(
        const QString& sql, std::initializer_list<QVariant> own, std::vector<qint64>& keys, RowBlock& into);
    // The row of a result of key and values; none when it has no row.
    std::optional<Row> rowOf(const PgResult& result) const;
    QString matchOriginal(int firstParam) const;
    // Runs requests in the transaction that holds the row's lock, locking
    // it first when no lock is held; gone is set (and nothing run) when the
    // row is gone.
    std::vector<PgResult> runLocked(qint64 key, std::vector<PgLink::Request> requests, bool* gone);
    // After a write that failed: back to the savepoint, the lock kept.
    void keepLockAfterFailure();
    // What the row of key is on the server now, read on a connection made
    // anew where the old one was lost; none when it is gone.
    std::optional<Row> storedRow(qint64 key);
    // Whether row holds every value of values that is not null.
    static bool holds(const Row& row, const Row& values);
    // A write whose commit was sent but whose answer never came: its record
    // and the row as it stands if the write landed. The next write of the
    // record finds out first.
    struct UnsureWrite {
        qint64 key;
        Row landed;
    };
    std::optional<UnsureWrite> m_unsure;
    // Ends the lock's transaction: commits, or rolls back.
    void finish(bool commit);

    PgConnection& m_connection;
    std::shared_ptr<const PgSource> m_source;
    QVector<QVariant> m_params;
    QVector<ColumnInfo> m_columns;
    std::unique_ptr<PgLink> m_locked; // the link whose transaction holds the lock
    // The count of the result: a link of its own, connecting or counting.
    std::unique_ptr<PgPendingLink> m_countConnecting;
    std::unique_ptr<PgLink> m_counter;
};

} // namespace knigi
