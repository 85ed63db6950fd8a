#pragma once

#include "connection.h"
#include "cursor.h"
#include "exception.h"
#include "rowblock.h"
#include "sqliteerrors.h"

#include <QString>
#include <QVariant>

struct sqlite3;
struct sqlite3_stmt;

namespace knigi {

class SqliteConnection;

// A prepared SQLite statement, finalized with the object. Errors throw
// EDBEngineError with SQLite's text and extended result code.
class SqliteStatement {
public:
    SqliteStatement(SqliteConnection& connection, const QString& sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    // Makes the statement ready for a fresh run: reset and bindings cleared.
    void reset();

    int parameterCount() const;
    // The name of a parameter without its ":", "@" or "$"; empty for "?".
    QString parameterName(int index) const; // 1-based, as SQLite counts
    void bind(int index, const QVariant& value);
    // Binds every named parameter that params has a value for (names match
    // ignoring case); the others stay null.
    void bindByName(const ParamValues& params);

    // Runs to the next row: true when a row is ready, false when done. A
    // step that meets another program's lock, or runs long, waits as
    // SqliteConnection::step() does; with waitForLock false a lock fails it
    // at once (ErrorKind::Locked).
    bool step(bool waitForLock = true);

    int columnCount() const;
    QString columnName(int column) const;
    QString declaredType(int column) const;
    qint64 int64(int column) const;
    QVariant value(int column) const;
    // Adds the value of column to rows as value() gives it, made in place.
    void appendValue(int column, RowBlock& rows) const;
    // The result's columns from first on, with their kinds as declared.
    // Worked out once, and again only when SQLite has prepared the statement
    // afresh (after a schema change, at a step), so ask after the first step.
    const QVector<ColumnInfo>& columns(int first) const;

private:
    SqliteConnection& m_connection;
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
    mutable QVector<ColumnInfo> m_columns;
    mutable int m_columnsFirst = -1;
    mutable int m_columnsPrepared = -1; // the statement's prepare count they were read at
};

// Resets a statement when a use of it ends, however it ends.
class StatementUse {
public:
    explicit StatementUse(SqliteStatement& statement)
        : m_statement(statement)
    {
        m_statement.reset();
    }
    ~StatementUse() { m_statement.reset(); }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;
    SqliteStatement* operator->() { return &m_statement; }

private:
    SqliteStatement& m_statement;
};

// Why the disk failed, for an I/O error: " (<the failed step>: <the system's
// error>)", either part left out when unknown; empty for other errors.
QString sqliteIoCause(sqlite3* db, int rc);
// Throws EDBEngineError with SQLite's text for rc, after context if given.
[[noreturn]] void throwSqliteError(sqlite3* db, int rc, const QString& context = {});

} // namespace knigi
