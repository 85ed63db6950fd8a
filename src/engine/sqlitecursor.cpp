#include "sqlitecursor.h"

#include "exception.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"

#include <QHash>

#include <algorithm>

namespace knigi {

namespace {

// Windows kept at once: enough for a screen and the way back to it, small
// enough that scrolling through a large table does not grow memory.
constexpr int kKeptWindows = 64;

QString windowSql(const QString& quotedTable)
{
    QString sql = QStringLiteral("SELECT rowid, * FROM %1 WHERE rowid IN (").arg(quotedTable);
    for (int i = 1; i <= SqliteCursor::kWindow; ++i)
        sql += (i > 1 ? QStringLiteral(", ?") : QStringLiteral("?")) + QString::number(i);
    return sql + QLatin1Char(')');
}

// What a source without keys is read with, whole.
QString wholeSql(const KeyedSource& source)
{
    QString sql = QStringLiteral("SELECT * ") + source.fromClause;
    if (!source.order.isEmpty() && source.order != QLatin1String("rowid"))
        sql += QStringLiteral(" ORDER BY ") + source.order;
    return sql;
}

// One write, all or nothing: BEGIN IMMEDIATE takes the write lock before the
// stored row is compared, so nobody can change it between check and write.
class WriteTransaction {
public:
    explicit WriteTransaction(SqliteConnection& connection)
        : m_connection(connection)
    {
        m_connection.execute(QStringLiteral("BEGIN IMMEDIATE"));
    }
    ~WriteTransaction()
    {
        if (!m_done) {
            try {
                m_connection.execute(QStringLiteral("ROLLBACK"));
            } catch (const Exception&) {
                // SQLite has rolled back already when the failure was fatal.
            }
        }
    }
    void commit()
    {
        m_connection.execute(QStringLiteral("COMMIT"));
        m_done = true;
    }

private:
    SqliteConnection& m_connection;
    bool m_done = false;
};

} // namespace

KeyedSource::KeyedSource(const QString& tableName, const QString& filter, const QString& orderBy)
    : table(tableName)
    , quotedTable(quoteIdentifier(tableName))
    , where(filter)
    , order(orderBy)
    , fromClause(QStringLiteral("FROM ") + quotedTable)
{
    if (!where.isEmpty())
        fromClause += QStringLiteral(" WHERE ") + where;
    firstWindowSql = QStringLiteral("SELECT rowid, * %1 ORDER BY %2 LIMIT %3").arg(fromClause, order).arg(SqliteCursor::kWindow + 1);
    keysSql = QStringLiteral("SELECT rowid %1 ORDER BY %2").arg(fromClause, order);
}

SqliteCursor::SqliteCursor(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source,
                           ParamValues params)
    : m_connection(connection)
    , m_source(std::move(source))
    , m_params(std::move(params))
{
}

std::unique_ptr<Cursor> SqliteCursor::open(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source,
                                           const ParamValues& params)
{
    std::unique_ptr<SqliteCursor> cursor(new SqliteCursor(connection, source, params));
    try {
        cursor->readFirstWindow();
    } catch (const EDBEngineError&) {
        // A view or a table without rowids has no keys: read it whole. Any
        // other fault shows again, with its own text, in the whole read.
        return openWhole(connection, wholeSql(*source), params);
    }
    return cursor;
}

std::unique_ptr<Cursor> SqliteCursor::openKept(SqliteConnection& connection,
                                               std::shared_ptr<const KeyedSource> source, const ParamValues& params,
                                               qint64 schemaVersion)
{
    std::unique_ptr<SqliteCursor> cursor(new SqliteCursor(connection, source, params));
    try {
        if (!cursor->readFirstWindow(schemaVersion))
            return nullptr;
    } catch (const EDBEngineError&) {
        // A failure after a schema change is the caller's to find out afresh.
        if (connection.schemaVersion() != schemaVersion)
            return nullptr;
        return openWhole(connection, wholeSql(*source), params);
    }
    return cursor;
}

std::unique_ptr<Cursor> SqliteCursor::openWhole(SqliteConnection& connection, const QString& sql,
                                                const ParamValues& params)
{
    std::unique_ptr<SqliteCursor> cursor(new SqliteCursor(connection, nullptr, params));
    cursor->readAll(sql);
    return cursor;
}

void SqliteCursor::bindParams(SqliteStatement& statement) const
{
    for (int i = 1; i <= statement.parameterCount(); ++i) {
        const QString name = statement.parameterName(i);
        for (const ParamValue& p : m_params)
            if (p.name.compare(name, Qt::CaseInsensitive) == 0) {
                statement.bind(i, p.value);
                break;
            }
    }
}

void SqliteCursor::readValues(const SqliteStatement& statement, int first, QVariant* into) const
{
    for (int c = 0; c < m_columns.size(); ++c)
        into[c] = statement.value(first + c);
}

bool SqliteCursor::readFirstWindow(qint64 expectedSchema)
{
    SqliteStatement& statement = m_connection.statement(m_source->firstWindowSql);
    StatementUse use(statement);
    bindParams(statement);
    // The columns are taken after the first step: a schema change since the
    // statement was prepared makes SQLite prepare it again there.
    bool more = use->step();
    // While the statement has a row, its read transaction is open and the
    // version comes from the same snapshot without a transaction of its own.
    if (expectedSchema >= 0 && m_connection.schemaVersion() != expectedSchema)
        return false;
    m_columns = statement.columns(1);
    RowBlock rows(int(m_columns.size()));
    rows.reserve(kWindow);
    m_keys.reserve(kWindow);
    for (; more; more = use->step()) {
        if (m_keys.size() == size_t(kWindow)) {
            keepWindow(0, std::move(rows)); // more rows: count them later
            return true;
        }
        m_keys.push_back(statement.int64(0));
        for (int c = 0; c < m_columns.size(); ++c)
            statement.appendValue(c + 1, rows);
    }
    m_counted = true;
    keepWindow(0, std::move(rows));
    return true;
}

void SqliteCursor::readAll(const QString& sql)
{
    // Kept like the keyed statements, so a query run again is only re-bound.
    SqliteStatement& statement = m_connection.statement(sql);
    StatementUse use(statement);
    bindParams(statement);
    bool more = use->step();
    m_columns = statement.columns(0);
    recordsMoved();
    m_whole = RowBlock(int(m_columns.size()));
    for (; more; more = use->step())
        for (int c = 0; c < m_columns.size(); ++c)
            statement.appendValue(c, m_whole);
    m_counted = true;
}

void SqliteCursor::ensureKeys()
{
    if (m_counted)
        return;
    SqliteStatement& statement =
        m_connection.statement(m_source->keysSql);
    StatementUse use(statement);
    bindParams(statement);
    std::vector<qint64> keys;
    keys.reserve(m_keys.size() * 2);
    while (use->step())
        keys.push_back(statement.int64(0));
    m_keys = std::move(keys);
    m_counted = true;
    // The first window was read by another statement; if the table changed in
    // between, its rows would not match the keys, so read it again by key.
    dropWindows();
}

int SqliteCursor::fetchedCount() const
{
    return keyed() ? int(m_keys.size()) : m_whole.rowCount();
}

int SqliteCursor::rowCount()
{
    ensureKeys();
    return fetchedCount();
}

RowBlock& SqliteCursor::keepWindow(int number, RowBlock&& rows)
{
    recordsMoved();
    if (size_t(number) >= m_windows.size())
        m_windows.resize(size_t(number) + 1);
    m_windows[size_t(number)] = std::move(rows);
    ++m_keptWindows;
    return m_windows[size_t(number)];
}

void SqliteCursor::dropWindows()
{
    recordsMoved();
    m_windows.clear();
    m_keptWindows = 0;
}

RowBlock& SqliteCursor::window(int number)
{
    // A window holds one row at least; an empty one was not read.
    if (size_t(number) < m_windows.size() && !m_windows[size_t(number)].isEmpty())
        return m_windows[size_t(number)];
    ensureKeys();
    if (m_keptWindows >= kKeptWindows)
        dropWindows();

    const int first = number * kWindow;
    const int count = std::min<int>(kWindow, int(m_keys.size()) - first);
    SqliteStatement& statement = m_connection.statement(windowSql(m_source->quotedTable));
    StatementUse use(statement);
    QHash<qint64, int> slot;
    slot.reserve(count);
    for (int i = 0; i < count; ++i) {
        statement.bind(i + 1, qlonglong(m_keys[size_t(first + i)]));
        slot.insert(m_keys[size_t(first + i)], i);
    }
    // A row deleted by someone else since the keys were read shows empty.
    RowBlock rows(int(m_columns.size()), count);
    while (use->step())
        readValues(statement, 1, rows.values(slot.value(statement.int64(0))));
    return keepWindow(number, std::move(rows));
}

const Row& SqliteCursor::row(int index)
{
    if (!keyed()) {
        Q_ASSERT(index >= 0 && index < m_whole.rowCount());
        return m_rowCopy = m_whole.row(index);
    }
    if (index >= int(m_keys.size()))
        ensureKeys();
    Q_ASSERT(index >= 0 && index < int(m_keys.size()));
    return m_rowCopy = window(index / kWindow).row(index % kWindow);
}

const QVariant* SqliteCursor::record(int index)
{
    Q_ASSERT(index >= 0);
    if (!keyed())
        return index < m_whole.rowCount() ? m_whole.values(index) : nullptr;
    if (index >= int(m_keys.size()))
        return nullptr;
    // Fields read value after value from a window that is there already.
    const size_t number = size_t(index / kWindow);
    RowBlock& rows = number < m_windows.size() && !m_windows[number].isEmpty() ? m_windows[number]
                                                                               : window(int(number));
    return rows.values(index % kWindow);
}

QVariant SqliteCursor::rowKey(int index)
{
    if (!keyed())
        return {};
    return QVariant(qlonglong(keyAt(index)));
}

int SqliteCursor::indexOfKey(const QVariant& key)
{
    if (!keyed() || key.isNull())
        return -1;
    ensureKeys();
    const auto it = std::find(m_keys.begin(), m_keys.end(), qint64(key.toLongLong()));
    return it == m_keys.end() ? -1 : int(it - m_keys.begin());
}

bool SqliteCursor::canModify() const
{
    return keyed() && !m_connection.isReadOnly();
}

Row SqliteCursor::readRow(qint64 key)
{
    SqliteStatement& statement = m_connection.statement(QStringLiteral("SELECT rowid, * FROM ")
                                                        + m_source->quotedTable
                                                        + QStringLiteral(" WHERE rowid = ?1"));
    StatementUse use(statement);
    statement.bind(1, qlonglong(key));
    if (!use->step())
        throw EDBEngineError(QStringLiteral("Record was deleted by another user"));
    Row row(m_columns.size());
    readValues(statement, 1, row.data());
    return row;
}

bool SqliteCursor::exists(qint64 key)
{
    SqliteStatement& statement = m_connection.statement(QStringLiteral("SELECT 1 FROM ")
                                                        + m_source->quotedTable
                                                        + QStringLiteral(" WHERE rowid = ?1"));
    StatementUse use(statement);
    statement.bind(1, qlonglong(key));
    return use->step();
}

void SqliteCursor::failStale(qint64 key)
{
    if (exists(key))
        throw EDBEngineError(QStringLiteral("Record changed by another user"));
    throw EDBEngineError(QStringLiteral("Record was deleted by another user"));
}

qint64 SqliteCursor::keyAt(int index)
{
    // The first window's keys are known before the result is counted, so
    // editing a row near the top does not read every key.
    if (index >= int(m_keys.size()))
        ensureKeys();
    return m_keys.at(size_t(index));
}

const Row& SqliteCursor::reread(int index)
{
    if (!keyed())
        return row(index);
    m_rowCopy = readRow(keyAt(index));
    window(index / kWindow).setRow(index % kWindow, m_rowCopy);
    return m_rowCopy;
}

QString SqliteCursor::matchOriginal(int firstParam) const
{
    QString sql;
    for (int c = 0; c < m_columns.size(); ++c)
        sql += QStringLiteral(" AND %1 IS ?%2").arg(quoteIdentifier(m_columns[c].name)).arg(firstParam + c);
    return sql;
}

void SqliteCursor::bindOriginal(SqliteStatement& statement, int firstParam, const Row& original) const
{
    for (int c = 0; c < m_columns.size(); ++c)
        statement.bind(firstParam + c, original.value(c));
}

// The rows handed to update, insert and remove may be the cursor's own, from
// row(); reading keys or windows frees those, so the writes take copies
// first (shared, so a copy costs a reference count).

void SqliteCursor::update(int index, const Row& originalRow, const Row& valuesRow)
{
    const Row original = originalRow;
    const Row values = valuesRow;
    if (!canModify())
        throw EDBEngineError(QStringLiteral("The result cannot be modified"));
    const qint64 key = keyAt(index);
    QStringList assignments;
    QVector<int> changed;
    for (int c = 0; c < m_columns.size(); ++c)
        if (values.value(c) != original.value(c) || values.value(c).isNull() != original.value(c).isNull()) {
            changed.append(c);
            assignments << QStringLiteral("%1 = ?%2").arg(quoteIdentifier(m_columns[c].name)).arg(changed.size());
        }
    if (changed.isEmpty())
        return;

    const int keyParam = int(changed.size()) + 1;
    WriteTransaction transaction(m_connection);
    // The row's rowid comes back from the write itself: writing an INTEGER
    // PRIMARY KEY column moves the row to another rowid.
    qint64 newKey = key;
    {
        SqliteStatement& statement = m_connection.statement(
            QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ?%3").arg(m_source->quotedTable, assignments.join(QLatin1String(", ")))
                .arg(keyParam)
            + matchOriginal(keyParam + 1) + QStringLiteral(" RETURNING rowid"));
        StatementUse use(statement);
        for (int i = 0; i < changed.size(); ++i)
            statement.bind(i + 1, values.value(changed[i]));
        statement.bind(keyParam, qlonglong(key));
        bindOriginal(statement, keyParam + 1, original);
        if (!use->step())
            failStale(key);
        newKey = statement.int64(0);
    }
    Row stored = readRow(newKey);
    transaction.commit();
    m_keys[size_t(index)] = newKey;
    window(index / kWindow).setRow(index % kWindow, stored);
}

int SqliteCursor::insert(int position, const Row& valuesRow)
{
    const Row values = valuesRow;
    if (!canModify())
        throw EDBEngineError(QStringLiteral("The result cannot be modified"));
    ensureKeys();
    QStringList names;
    QStringList marks;
    QVector<int> given;
    for (int c = 0; c < m_columns.size(); ++c)
        if (!values.value(c).isNull()) {
            given.append(c);
            names << quoteIdentifier(m_columns[c].name);
            marks << QStringLiteral("?%1").arg(given.size());
        }
    const QString sql = given.isEmpty()
        ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(m_source->quotedTable)
        : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
              .arg(m_source->quotedTable, names.join(QLatin1String(", ")), marks.join(QLatin1String(", ")));

    WriteTransaction transaction(m_connection);
    {
        SqliteStatement& statement = m_connection.statement(sql);
        StatementUse use(statement);
        for (int i = 0; i < given.size(); ++i)
            statement.bind(i + 1, values.value(given[i]));
        use->step();
    }
    const qint64 key = m_connection.lastInsertRowid();
    readRow(key);
    transaction.commit();
    position = std::clamp(position, 0, int(m_keys.size()));
    m_keys.insert(m_keys.begin() + position, key);
    dropWindows();
    return position;
}

void SqliteCursor::remove(int index, const Row& originalRow)
{
    const Row original = originalRow;
    if (!canModify())
        throw EDBEngineError(QStringLiteral("The result cannot be modified"));
    ensureKeys();
    const qint64 key = m_keys.at(size_t(index));
    WriteTransaction transaction(m_connection);
    {
        SqliteStatement& statement = m_connection.statement(
            QStringLiteral("DELETE FROM %1 WHERE rowid = ?1").arg(m_source->quotedTable) + matchOriginal(2));
        StatementUse use(statement);
        statement.bind(1, qlonglong(key));
        bindOriginal(statement, 2, original);
        use->step();
    }
    if (m_connection.changes() == 0)
        failStale(key);
    transaction.commit();
    m_keys.erase(m_keys.begin() + index);
    dropWindows();
}

} // namespace knigi
