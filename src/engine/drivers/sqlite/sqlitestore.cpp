#include "sqlitestore.h"

#include "exception.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"

#include <QHash>

namespace knigi {

namespace {

QString windowSql(const QString& quotedTable)
{
    QString sql = QStringLiteral("SELECT rowid, * FROM %1 WHERE rowid IN (").arg(quotedTable);
    for (int i = 1; i <= KeyedCursor::kWindow; ++i)
        sql += (i > 1 ? QStringLiteral(", ?") : QStringLiteral("?")) + QString::number(i);
    return sql + QLatin1Char(')');
}

// One write, all or nothing: BEGIN IMMEDIATE takes the write lock before the
// stored row is compared, so nobody can change it between check and write.
class WriteTransaction {
public:
    explicit WriteTransaction(SqliteConnection& connection)
        : m_connection(connection)
    {
        m_connection.beginWrite();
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
        m_connection.commitWrite();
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
    firstWindowSql = QStringLiteral("SELECT rowid, * %1 ORDER BY %2 LIMIT %3")
                         .arg(fromClause, order)
                         .arg(KeyedCursor::kWindow + 1);
    keysSql = QStringLiteral("SELECT rowid %1 ORDER BY %2").arg(fromClause, order);
}

SqliteStore::SqliteStore(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source, ParamValues params)
    : m_connection(connection)
    , m_source(std::move(source))
    , m_params(std::move(params))
{
    m_connection.storeOpened();
}

SqliteStore::~SqliteStore()
{
    m_connection.storeClosed();
}

QString SqliteStore::wholeSql(const KeyedSource& source)
{
    QString sql = QStringLiteral("SELECT * ") + source.fromClause;
    if (!source.order.isEmpty() && source.order != QLatin1String("rowid"))
        sql += QStringLiteral(" ORDER BY ") + source.order;
    return sql;
}

std::unique_ptr<Cursor> SqliteStore::open(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source,
    const ParamValues& params, qint64 expectedSchema)
{
    std::unique_ptr<SqliteStore> store(new SqliteStore(connection, source, params));
    FirstWindow first;
    {
        SqliteStatement& statement = connection.statement(source->firstWindowSql);
        StatementUse use(statement);
        store->bindParams(statement);
        // The columns are taken after the first step: a schema change since
        // the statement was prepared makes SQLite prepare it again there.
        bool more = use->step();
        // While the statement has a row, its read transaction is open and the
        // version comes from the same snapshot without a transaction of its own.
        if (expectedSchema >= 0 && connection.schemaVersion() != expectedSchema)
            return nullptr;
        store->m_columns = statement.columns(1);
        first.rows = RowBlock(int(store->m_columns.size()));
        first.rows.reserve(KeyedCursor::kWindow);
        first.keys.reserve(KeyedCursor::kWindow);
        for (; more; more = use->step()) {
            if (first.keys.size() == size_t(KeyedCursor::kWindow))
                break; // more rows: count them later
            first.keys.push_back(statement.int64(0));
            for (int c = 0; c < store->m_columns.size(); ++c)
                statement.appendValue(c + 1, first.rows);
        }
        first.complete = !more;
    }
    return std::make_unique<KeyedCursor>(std::move(store), std::move(first));
}

std::unique_ptr<Cursor> SqliteStore::openWhole(
    SqliteConnection& connection, const QString& sql, const ParamValues& params)
{
    // Kept like the keyed statements, so a query run again is only re-bound.
    SqliteStore binder(connection, nullptr, params);
    SqliteStatement& statement = connection.statement(sql);
    StatementUse use(statement);
    binder.bindParams(statement);
    bool more = use->step();
    QVector<ColumnInfo> columns = statement.columns(0);
    RowBlock rows(int(columns.size()));
    for (; more; more = use->step())
        for (int c = 0; c < columns.size(); ++c)
            statement.appendValue(c, rows);
    return std::make_unique<WholeCursor>(std::move(columns), std::move(rows));
}

bool SqliteStore::canModify() const
{
    return !m_connection.isReadOnly();
}

void SqliteStore::bindParams(SqliteStatement& statement) const
{
    statement.bindByName(m_params);
}

void SqliteStore::readValues(const SqliteStatement& statement, int first, QVariant* into) const
{
    for (int c = 0; c < m_columns.size(); ++c)
        into[c] = statement.value(first + c);
}

void SqliteStore::readKeys(std::vector<qint64>& keys)
{
    SqliteStatement& statement = m_connection.statement(m_source->keysSql);
    StatementUse use(statement);
    bindParams(statement);
    while (use->step())
        keys.push_back(statement.int64(0));
}

void SqliteStore::readKeysFrom(qint64 key, bool backward, int limit, std::vector<qint64>& keys)
{
    // The order is the rowid or the table's primary key, unique either way,
    // so the rows past a key are those whose order values come after its own.
    QString order = m_source->order;
    QString descending = order;
    descending.replace(QLatin1String(", "), QLatin1String(" DESC, "));
    descending += QLatin1String(" DESC");
    const QString sql
        = QStringLiteral("SELECT rowid %1 %2 (%3) %4 (SELECT %3 FROM %5 WHERE rowid = :knigi_key) "
                         "ORDER BY %6 LIMIT :knigi_limit")
              .arg(m_source->fromClause, m_source->where.isEmpty() ? QStringLiteral("WHERE") : QStringLiteral("AND"),
                  order, backward ? QStringLiteral("<") : QStringLiteral(">"), m_source->quotedTable,
                  backward ? descending : order);
    SqliteStatement& statement = m_connection.statement(sql);
    StatementUse use(statement);
    bindParams(statement);
    for (int i = 1; i <= statement.parameterCount(); ++i) {
        const QString name = statement.parameterName(i);
        if (name == QLatin1String("knigi_key"))
            statement.bind(i, qlonglong(key));
        else if (name == QLatin1String("knigi_limit"))
            statement.bind(i, limit);
    }
    while (use->step())
        keys.push_back(statement.int64(0));
}

void SqliteStore::readRows(const qint64* keys, int count, RowBlock& into)
{
    SqliteStatement& statement = m_connection.statement(windowSql(m_source->quotedTable));
    StatementUse use(statement);
    QHash<qint64, int> slot;
    slot.reserve(count);
    for (int i = 0; i < count; ++i) {
        statement.bind(i + 1, qlonglong(keys[i]));
        slot.insert(keys[i], i);
    }
    while (use->step())
        readValues(statement, 1, into.values(slot.value(statement.int64(0))));
}

std::optional<Row> SqliteStore::readRow(qint64 key)
{
    SqliteStatement& statement = m_connection.statement(
        QStringLiteral("SELECT rowid, * FROM ") + m_source->quotedTable + QStringLiteral(" WHERE rowid = ?1"));
    StatementUse use(statement);
    statement.bind(1, qlonglong(key));
    if (!use->step())
        return std::nullopt;
    Row row(m_columns.size());
    readValues(statement, 1, row.data());
    return row;
}

bool SqliteStore::exists(qint64 key)
{
    {
        SqliteStatement& statement = m_connection.statement(
            QStringLiteral("SELECT 1 FROM ") + m_source->quotedTable + QStringLiteral(" WHERE rowid = ?1"));
        StatementUse use(statement);
        statement.bind(1, qlonglong(key));
        if (use->step())
            return true;
    }
    // A record that cannot be found may be gone, or the file damaged: that
    // is nobody else's doing, and the user must hear which it is.
    SqliteStatement& check = m_connection.statement(QStringLiteral("PRAGMA quick_check(1)"));
    StatementUse use(check);
    if (use->step() && use->value(0).toString() != QLatin1String("ok"))
        throw EDBEngineError(
            QStringLiteral("Database file %1 is damaged: %2")
                .arg(SqliteConnection::describeHandle(m_connection.handle()), use->value(0).toString()),
            ErrorKind::IO);
    return false;
}

QString SqliteStore::matchOriginal(int firstParam) const
{
    QString sql;
    for (int c = 0; c < m_columns.size(); ++c)
        sql += QStringLiteral(" AND %1 IS ?%2").arg(quoteIdentifier(m_columns[c].name)).arg(firstParam + c);
    return sql;
}

void SqliteStore::bindOriginal(SqliteStatement& statement, int firstParam, const Row& original) const
{
    for (int c = 0; c < m_columns.size(); ++c)
        statement.bind(firstParam + c, original.value(c));
}

std::optional<qint64> SqliteStore::update(
    qint64 key, const Row& original, const Row& values, const QVector<int>& changed, Row& stored)
{
    QStringList assignments;
    for (int i = 0; i < changed.size(); ++i)
        assignments << QStringLiteral("%1 = ?%2").arg(quoteIdentifier(m_columns[changed[i]].name)).arg(i + 1);
    const int keyParam = int(changed.size()) + 1;
    WriteTransaction transaction(m_connection);
    // The row's rowid comes back from the write itself: writing an INTEGER
    // PRIMARY KEY column moves the row to another rowid.
    qint64 newKey = key;
    {
        SqliteStatement& statement
            = m_connection.statement(QStringLiteral("UPDATE %1 SET %2 WHERE rowid = ?%3")
                                         .arg(m_source->quotedTable, assignments.join(QLatin1String(", ")))
                                         .arg(keyParam)
                + matchOriginal(keyParam + 1) + QStringLiteral(" RETURNING rowid"));
        StatementUse use(statement);
        for (int i = 0; i < changed.size(); ++i)
            statement.bind(i + 1, values.value(changed[i]));
        statement.bind(keyParam, qlonglong(key));
        bindOriginal(statement, keyParam + 1, original);
        if (!use->step())
            return std::nullopt;
        newKey = statement.int64(0);
    }
    std::optional<Row> row = readRow(newKey);
    if (!row)
        return std::nullopt;
    transaction.commit();
    stored = std::move(*row);
    return newKey;
}

qint64 SqliteStore::insert(const Row& values, Row& stored)
{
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
    std::optional<Row> row = readRow(key);
    if (!row)
        throwRecordDeleted();
    transaction.commit();
    stored = std::move(*row);
    return key;
}

bool SqliteStore::remove(qint64 key, const Row& original)
{
    WriteTransaction transaction(m_connection);
    {
        SqliteStatement& statement = m_connection.statement(
            QStringLiteral("DELETE FROM %1 WHERE rowid = ?1").arg(m_source->quotedTable) + matchOriginal(2));
        StatementUse use(statement);
        statement.bind(1, qlonglong(key));
        bindOriginal(statement, 2, original);
        use->step();
    }
    if (m_connection.rowsChanged() == 0)
        return false;
    transaction.commit();
    return true;
}

} // namespace knigi
