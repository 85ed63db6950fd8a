#pragma once

#include "connection.h"
#include "keyedcursor.h"
#include "keyedsql.h"

#include <memory>

namespace knigi {

class SqliteConnection;
class SqliteStatement;

// What a keyed SQLite result reads: a table, a filter (SQL text; empty for
// none) and an order ending in the rowid, with the statements that read
// them. The connection keeps one for every query text it serves by keys, so
// a query run again neither parses its text nor builds these texts again.
// The statements' own parameters are :knigi_limit, :knigi_key,
// :knigi_offset and :knigi_from beside the result's own.
struct KeyedSource : KeyedStatements {
    // order: the columns before the rowid (the rowid last in the direction
    // of the last of them).
    KeyedSource(const QString& tableName, const QString& filter, std::vector<OrderColumn> order);

    QString table;
    QString quotedTable;
    QString where;
    QString wholeOrder; // the ORDER BY text of a read whole: the columns before the rowid
    QString fromClause; // "FROM <table> [WHERE <where>]"
};

// The rows of an SQLite table by rowid, for a keyed cursor. Writes run in
// their own BEGIN IMMEDIATE transaction; SQLite has no row locks, so a lock
// is a fresh read and the post's check against the row as read keeps two
// writers from overwriting each other.
class SqliteStore : public KeyedStore {
public:
    // Opens a keyed cursor over the source: reads its first window. When
    // expectedSchema >= 0 and the schema is at another version (checked in
    // the first window's own read transaction), returns null having read
    // nothing that counts.
    static std::unique_ptr<Cursor> open(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source,
        const ParamValues& params, qint64 expectedSchema = -1);
    // A text read whole, read-only.
    static std::unique_ptr<Cursor> openWhole(
        SqliteConnection& connection, const QString& sql, const ParamValues& params);
    // How the keyed statements are written for SQLite.
    static const SqlDialect& dialect();
    // What a source without keys is read whole with.
    static QString wholeSql(const KeyedSource& source);

    ~SqliteStore() override;

    const QVector<ColumnInfo>& columns() const override { return m_columns; }
    WriteRights rights() const override;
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
    std::optional<Row> readRow(qint64 key) override;
    std::optional<Row> lockRow(qint64 key) override { return readRow(key); }
    void unlockRow() override { }
    std::optional<qint64> update(
        qint64 key, const Row& original, const Row& values, const QVector<int>& changed, Row& stored) override;
    qint64 insert(const Row& values, Row& stored) override;
    bool remove(qint64 key, const Row& original) override;
    bool exists(qint64 key) override;

private:
    SqliteStore(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source, ParamValues params);

    void bindParams(SqliteStatement& statement) const;
    // The result's parameters and the cursor's own (:knigi_*) by name.
    void bindWith(SqliteStatement& statement, std::initializer_list<std::pair<QLatin1String, qint64>> own) const;
    void readKeyList(
        const QString& sql, std::initializer_list<std::pair<QLatin1String, qint64>> own, std::vector<qint64>& keys);
    // The same for a statement of rowid and values: the rows go to into.
    void readKeyedRows(const QString& sql, std::initializer_list<std::pair<QLatin1String, qint64>> own,
        std::vector<qint64>& keys, RowBlock& into);
    void readValues(const SqliteStatement& statement, int first, QVariant* into) const;
    QString matchOriginal(int firstParam) const;
    void bindOriginal(SqliteStatement& statement, int firstParam, const Row& original) const;

    SqliteConnection& m_connection;
    std::shared_ptr<const KeyedSource> m_source;
    ParamValues m_params;
    QVector<ColumnInfo> m_columns;
};

} // namespace knigi
