#pragma once

#include "connection.h"
#include "cursor.h"
#include "rowblock.h"

#include <vector>

namespace knigi {

class SqliteConnection;
class SqliteStatement;

// What a keyed cursor reads: a table, a filter (SQL text; empty for none) and
// an order, with the texts of the statements that read them. The connection
// keeps one for every query text it serves by keys, so a query run again
// neither parses its text nor builds these texts again.
struct KeyedSource {
    KeyedSource(const QString& tableName, const QString& filter, const QString& orderBy);

    QString table;
    QString quotedTable;
    QString where;
    QString order;
    QString fromClause;     // "FROM <table> [WHERE <where>]"
    QString firstWindowSql; // rowid and values of the first window's rows, and one row more
    QString keysSql;        // every rowid of the result, in order
};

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

    // Reads the first window of the source. Falls back to reading the text
    // whole when the table has no rowids (a view, or WITHOUT ROWID).
    static std::unique_ptr<Cursor> open(SqliteConnection& connection,
                                        std::shared_ptr<const KeyedSource> source,
                                        const ParamValues& params);
    static std::unique_ptr<Cursor> openWhole(SqliteConnection& connection, const QString& sql,
                                             const ParamValues& params);
    // As open, for a source found while the schema was at schemaVersion;
    // null, having read nothing that counts, when the schema has changed
    // since. The version is read in the first window's own transaction.
    static std::unique_ptr<Cursor> openKept(SqliteConnection& connection,
                                            std::shared_ptr<const KeyedSource> source, const ParamValues& params,
                                            qint64 schemaVersion);

    const QVector<ColumnInfo>& columns() const override { return m_columns; }
    bool isEmpty() override { return m_keys.empty() && m_whole.isEmpty(); }
    int fetchedCount() const override;
    bool isCounted() const override { return m_counted; }
    int rowCount() override;
    // A copy of the row, kept until the next call; record() reads in place.
    const Row& row(int index) override;
    const QVariant* record(int index) override;
    QVariant rowKey(int index) override;
    int indexOfKey(const QVariant& key) override;
    bool canModify() const override;
    const Row& reread(int index) override;
    void update(int index, const Row& original, const Row& values) override;
    int insert(int position, const Row& values) override;
    void remove(int index, const Row& original) override;

private:
    SqliteCursor(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source, ParamValues params);

    bool keyed() const { return m_source != nullptr; }
    void bindParams(SqliteStatement& statement) const;
    void readValues(const SqliteStatement& statement, int first, QVariant* into) const;
    // False when expectedSchema >= 0 and the schema is at another version.
    bool readFirstWindow(qint64 expectedSchema = -1);
    void readAll(const QString& sql);
    void ensureKeys();
    qint64 keyAt(int index);
    RowBlock& window(int number);
    RowBlock& keepWindow(int number, RowBlock&& rows);
    void dropWindows();
    Row readRow(qint64 key);
    bool exists(qint64 key);
    QString matchOriginal(int firstParam) const;
    void bindOriginal(SqliteStatement& statement, int firstParam, const Row& original) const;
    [[noreturn]] void failStale(qint64 key);

    SqliteConnection& m_connection;
    std::shared_ptr<const KeyedSource> m_source; // null when read whole
    ParamValues m_params;
    QVector<ColumnInfo> m_columns;

    std::vector<qint64> m_keys; // in result order; complete once m_counted
    bool m_counted = false;
    // By window number; a window not read (or dropped) is empty. Its size
    // follows the windows looked at, 32 bytes for every 128 rows at most.
    std::vector<RowBlock> m_windows;
    int m_keptWindows = 0;
    RowBlock m_whole;
    Row m_rowCopy; // what row() returned last
};

} // namespace knigi
