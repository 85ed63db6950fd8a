#pragma once

#include "connection.h"
#include "cursor.h"

#include <QHash>

#include <vector>

namespace knigi {

class SqliteConnection;
class SqliteStatement;

// The rows of a SQLite result.
//
// Keyed mode (a table, or "select * from T where ..."): opening reads the
// first window of rows only. The rowids of the whole result, 8 bytes a row,
// are read the first time the full count, a row past the first window or a
// write is wanted; rows are then fetched in windows of kWindow by their keys
// and a bounded number of windows is kept. Writes go to T by rowid.
//
// Whole mode (any other text): the result is read at open and is read-only.
class SqliteCursor : public Cursor {
public:
    static constexpr int kWindow = 128;

    static std::unique_ptr<Cursor> open(SqliteConnection& connection, const QString& table,
                                        const QString& where, const QString& order,
                                        const ParamValues& params);
    static std::unique_ptr<Cursor> openWhole(SqliteConnection& connection, const QString& sql,
                                             const ParamValues& params);

    const QVector<ColumnInfo>& columns() const override { return m_columns; }
    bool isEmpty() override { return m_keys.empty() && m_whole.empty(); }
    int fetchedCount() const override;
    bool isCounted() const override { return m_counted; }
    int rowCount() override;
    const Row& row(int index) override;
    QVariant rowKey(int index) override;
    int indexOfKey(const QVariant& key) override;
    bool canModify() const override;
    const Row& reread(int index) override;
    void update(int index, const Row& original, const Row& values) override;
    int insert(int position, const Row& values) override;
    void remove(int index, const Row& original) override;

private:
    SqliteCursor(SqliteConnection& connection, QString table, QString where, QString order,
                 ParamValues params);

    bool keyed() const { return !m_table.isEmpty(); }
    QString fromClause() const;
    void bindParams(SqliteStatement& statement) const;
    void readColumns(SqliteStatement& statement, int first);
    void readFirstWindow();
    void readAll(const QString& sql);
    void ensureKeys();
    qint64 keyAt(int index);
    std::vector<Row>& window(int number);
    Row readRow(qint64 key);
    bool exists(qint64 key);
    QString matchOriginal(int firstParam) const;
    void bindOriginal(SqliteStatement& statement, int firstParam, const Row& original) const;
    [[noreturn]] void failStale(qint64 key);

    SqliteConnection& m_connection;
    QString m_table;
    QString m_where;
    QString m_order;
    ParamValues m_params;
    QVector<ColumnInfo> m_columns;

    std::vector<qint64> m_keys; // in result order; complete once m_counted
    bool m_counted = false;
    QHash<int, std::vector<Row>> m_windows; // by window number
    std::vector<Row> m_whole;
};

} // namespace knigi
