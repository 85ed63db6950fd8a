/*
 * Reads and writes one SQLite table by rowid on behalf of a cursor, and reads other queries whole.
 * A KeyedSource turns a table, a filter and an order into statement texts; a store runs them
 * through the connection's statement cache, binding the caller's parameters beside its own, whose
 * names start with knigi_. open() reads the first rows and hands them with the store to a
 * KeyedCursor, while openWhole() leaves a cursor that holds the rows and needs no store. Writes
 * run in a transaction that is rolled back unless committed; update() and remove() touch a row
 * only if it still holds the original values.
 */
#include "sqlitestore.h"

#include "exception.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"

#include <QHash>

namespace knigi {

namespace {

// One write, all or nothing: BEGIN IMMEDIATE takes the write lock before the
// stored row is compared, so nobody can change it between check and write.
class WriteTransaction {
public:
    explicit WriteTransaction(SqliteConnection& connection)
        : m_connection(connection)
    {
        m_connection.beginWrite();
        // When a constructor throws, the object's destructor does not run, so a failure here has
        // to give the write lock back by hand before it is passed on.
        try {
            m_connection.signWrite();
        } catch (const Exception&) {
            rollback();
            throw;
        }
    }
    // Leaving the scope early, by a return or an exception, undoes the write; callers rely on this
    // for their "not found" paths.
    ~WriteTransaction()
    {
        if (!m_done)
            rollback();
    }
    // m_done is set last: if unsignWrite() or commitWrite() throws, it is still false and the
    // destructor rolls back.
    void commit()
    {
        m_connection.unsignWrite();
        m_connection.commitWrite();
        m_done = true;
    }

private:
    void rollback()
    {
        // This also runs from the destructor, where an exception that escapes would end the
        // program.
        try {
            m_connection.execute(QStringLiteral("ROLLBACK"));
        } catch (const Exception&) {
            // SQLite has rolled back already when the failure was fatal.
        }
        // The writer's row went with the rest.
        m_connection.forgetSign();
    }
    SqliteConnection& m_connection;
    bool m_done = false;
};

} // namespace

namespace {

// SQLite's way of writing the keyed statements: the cursor's parameters by
// name beside the result's, a list of keys as numbered parameters. Its own
// order puts empty values first ascending and last descending.
class SqliteDialect : public SqlDialect {
public:
    // The position is not used, as SQLite finds these parameters by name: "limit" becomes
    // ":knigi_limit", which bindWith() meets again as "knigi_limit", without the colon.
    QString mark(QLatin1String name, int) const override { return QStringLiteral(":knigi_") + name; }
    // Numbers start at 1, so the key at index i of a list is bound to i + 1, as readRows() does.
    // For the key rowid and a count of 3 the text is "rowid IN (?1, ?2, ?3)".
    QString keyIn(const QString& key, int count) const override
    {
        QString text = key + QStringLiteral(" IN (");
        for (int i = 1; i <= count; ++i)
            text += (i > 1 ? QStringLiteral(", ?") : QStringLiteral("?")) + QString::number(i);
        return text + QLatin1Char(')');
    }
};

} // namespace

KeyedSource::KeyedSource(const QString& tableName, const QString& filter, std::vector<OrderColumn> order)
    : table(tableName)
    , quotedTable(quoteName(tableName))
    , where(filter)
    , fromClause(QStringLiteral("FROM ") + quotedTable)
{
    if (!where.isEmpty())
        fromClause += QStringLiteral(" WHERE ") + where;
    // The order for a whole read holds just the columns asked for, without the rowid, so
    // wholeSql() also suits a table that has none.
    QStringList terms;
    const SqlDialect& dialect = SqliteStore::dialect();
    for (const OrderColumn& column : order)
        terms << dialect.orderTerm(quoteName(column.name), column.descending, true);
    wholeOrder = terms.join(QLatin1String(", "));
    KeyedShape shape;
    shape.table = quotedTable;
    shape.key = QStringLiteral("rowid");
    shape.condition = where;
    // Read before order is moved from below. The nameless entry added last takes the direction of
    // the last column asked for: A ascending, B descending makes it descending, and no order at
    // all makes it ascending.
    const bool descending = !order.empty() && order.back().descending;
    shape.order = std::move(order);
    shape.order.push_back({ QString(), descending });
    build(shape, dialect);
}

const SqlDialect& SqliteStore::dialect()
{
    static const SqliteDialect dialect;
    return dialect;
}

// Counts itself on the connection until it is destroyed, so the connection must outlive it. This
// holds too for the short-lived binder of openWhole() and the narrowed stores of findCandidates().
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
    if (!source.wholeOrder.isEmpty())
        sql += QStringLiteral(" ORDER BY ") + source.wholeOrder;
    return sql;
}

// Returns null when the schema is no longer the one the source was found under, so that the caller
// can look the source up again; a negative expectedSchema skips the check. The first step may
// throw, as any step does.
std::unique_ptr<Cursor> SqliteStore::open(SqliteConnection& connection, std::shared_ptr<const KeyedSource> source,
    const ParamValues& params, qint64 expectedSchema)
{
    std::unique_ptr<SqliteStore> store(new SqliteStore(connection, source, params));
    FirstWindow first;
    {
        SqliteStatement& statement = connection.statement(source->firstSql);
        StatementUse use(statement);
        store->bindParams(statement);
        // The columns are taken after the first step: a schema change since
        // the statement was prepared makes SQLite prepare it again there.
        bool more = use->step();
        // While the statement has a row, its read transaction is open and the
        // version comes from the same snapshot without a transaction of its own.
        if (expectedSchema >= 0 && connection.schemaVersion() != expectedSchema)
            return nullptr;
        // Column 0 of the keyed statements is the rowid, so the table's own columns start at 1,
        // here and wherever rows are read.
        store->m_columns = statement.columns(1);
        first.rows = RowBlock(int(store->m_columns.size()));
        first.rows.reserve(KeyedCursor::kFirstRead);
        first.keys.reserve(KeyedCursor::kFirstRead);
        // The size is checked with a row already waiting. A table of exactly kFirstRead rows
        // therefore ends by the step that finds no more and counts as complete; with one row more
        // the loop breaks while more is still true.
        for (; more; more = use->step()) {
            if (first.keys.size() == size_t(KeyedCursor::kFirstRead))
                break; // more rows: count them later
            first.keys.push_back(statement.int64(0));
            for (int c = 0; c < store->m_columns.size(); ++c)
                statement.appendValue(c + 1, first.rows);
        }
        first.complete = !more;
    }
    // The block above has ended, so the statement is reset and its read transaction is over before
    // the cursor starts to use the store.
    return std::make_unique<KeyedCursor>(std::move(store), std::move(first));
}

// The store made here has no source and serves only to bind the parameters; it is gone on return.
// All rows are held in memory, and the columns come from the statement, so an empty result still
// has them.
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

WriteRights SqliteStore::rights() const
{
    // A file grants no rights apart: one that can be written takes every write.
    return m_connection.isReadOnly() ? WriteRights {} : WriteRights::all();
}

void SqliteStore::bindParams(SqliteStatement& statement) const
{
    statement.bindByName(m_params);
}

// The target must have room for one value per table column; first is the statement's column where
// they begin.
void SqliteStore::readValues(const SqliteStatement& statement, int first, QVariant* into) const
{
    for (int c = 0; c < m_columns.size(); ++c)
        into[c] = statement.value(first + c);
}

// The caller's parameters are bound first, then the store's own over them. Positions are looked up
// by name because the filter may bring any number of parameters. An own value the statement does
// not name is passed over, and a knigi_ parameter missing from own, such as knigi_find, keeps what
// bindParams() gave it.
void SqliteStore::bindWith(
    SqliteStatement& statement, std::initializer_list<std::pair<QLatin1String, qint64>> own) const
{
    bindParams(statement);
    for (int i = 1; i <= statement.parameterCount(); ++i) {
        const QString name = statement.parameterName(i);
        if (!name.startsWith(QLatin1String("knigi_")))
            continue;
        for (const auto& [ownName, value] : own)
            if (name == ownName)
                statement.bind(i, qlonglong(value));
    }
}

// Keys are appended to what the list already holds; it is not cleared.
void SqliteStore::readKeyList(
    const QString& sql, std::initializer_list<std::pair<QLatin1String, qint64>> own, std::vector<qint64>& keys)
{
    SqliteStatement& statement = m_connection.statement(sql);
    StatementUse use(statement);
    bindWith(statement, own);
    while (use->step())
        keys.push_back(statement.int64(0));
}

void SqliteStore::readFirstKeys(int limit, std::vector<qint64>& keys)
{
    readKeyList(m_source->firstKeysSql, { { QLatin1String("knigi_limit"), limit } }, keys);
}

// A key and its row are added in the same turn, so if keys and into start level, the key at index
// i belongs to row i. Neither is cleared first.
void SqliteStore::readKeyedRows(const QString& sql, std::initializer_list<std::pair<QLatin1String, qint64>> own,
    std::vector<qint64>& keys, RowBlock& into)
{
    SqliteStatement& statement = m_connection.statement(sql);
    StatementUse use(statement);
    bindWith(statement, own);
    while (use->step()) {
        keys.push_back(statement.int64(0));
        for (int c = 0; c < m_columns.size(); ++c)
            statement.appendValue(c + 1, into);
    }
}

void SqliteStore::readLastRows(int limit, std::vector<qint64>& keys, RowBlock& into)
{
    readKeyedRows(m_source->lastRowsSql, { { QLatin1String("knigi_limit"), limit } }, keys, into);
}

void SqliteStore::readKeysFrom(qint64 key, bool backward, int limit, std::vector<qint64>& keys)
{
    readKeyList(backward ? m_source->beforeSql : m_source->afterSql,
        { { QLatin1String("knigi_key"), key }, { QLatin1String("knigi_limit"), limit } }, keys);
}

// Offsets count from 1: the row right after key is offset 1 and binds 0, as no row is skipped.
// rowsAfter is set only when there is no such row and nullopt is returned; otherwise it keeps its
// old value.
std::optional<qint64> SqliteStore::keyAfter(qint64 key, int offset, int& rowsAfter)
{
    {
        SqliteStatement& statement = m_connection.statement(m_source->offsetSql);
        StatementUse use(statement);
        bindWith(statement, { { QLatin1String("knigi_key"), key }, { QLatin1String("knigi_offset"), offset - 1 } });
        if (use->step())
            return statement.int64(0);
    }
    SqliteStatement& statement = m_connection.statement(m_source->tailCountSql);
    StatementUse use(statement);
    bindWith(statement, { { QLatin1String("knigi_key"), key }, { QLatin1String("knigi_limit"), offset } });
    rowsAfter = use->step() ? int(statement.int64(0)) : 0;
    return std::nullopt;
}

// Without from, the count uses a statement of its own; the 0 given for knigi_from then reaches it
// only if it names that parameter.
qint64 SqliteStore::countBetween(std::optional<qint64> from, qint64 key)
{
    SqliteStatement& statement = m_connection.statement(from ? m_source->countSql : m_source->countFromStartSql);
    StatementUse use(statement);
    bindWith(statement, { { QLatin1String("knigi_from"), from.value_or(0) }, { QLatin1String("knigi_key"), key } });
    return use->step() ? statement.int64(0) : 0;
}

void SqliteStore::readRows(const qint64* keys, int count, RowBlock& into)
{
    SqliteStatement& statement = m_connection.statement(m_source->windowSql);
    StatementUse use(statement);
    // The rows of an IN list come in no promised order, so each is put where its key stood: for
    // keys 7, 3 the row with rowid 3 goes to index 1. An unknown key would give index 0, so the
    // statement must return listed keys only. A key whose row is gone leaves its place in into
    // untouched.
    QHash<qint64, int> slot;
    slot.reserve(count);
    for (int i = 0; i < count; ++i) {
        statement.bind(i + 1, qlonglong(keys[i]));
        slot.insert(keys[i], i);
    }
    while (use->step())
        readValues(statement, 1, into.values(slot.value(statement.int64(0))));
}

// Needs at least one key, since the first and the last are the bounds of the range. For 100 keys
// up to 200 rows are read; if others added more than that leaves room for, some keys stay
// unmarked. found is only ever set to 1 here, so the caller must size and zero it.
void SqliteStore::readRowsInRange(const qint64* keys, int count, RowBlock& into, std::vector<char>& found)
{
    SqliteStatement& statement = m_connection.statement(m_source->rangeSql);
    StatementUse use(statement);
    // Rows others added in the range meanwhile are passed over, so a few
    // more than count may come.
    bindWith(statement,
        { { QLatin1String("knigi_from"), keys[0] }, { QLatin1String("knigi_key"), keys[count - 1] },
            { QLatin1String("knigi_limit"), 2 * count } });
    int next = 0;
    while (use->step()) {
        const int at = nextKeyIndex(keys, count, next, statement.int64(0));
        if (at < 0)
            continue;
        readValues(statement, 1, into.values(at));
        found[size_t(at)] = 1;
    }
}

void SqliteStore::readRowsAfter(qint64 key, int limit, std::vector<qint64>& keys, RowBlock& into)
{
    readKeyedRows(m_source->rowsAfterSql,
        { { QLatin1String("knigi_key"), key }, { QLatin1String("knigi_limit"), limit } }, keys, into);
}

// Without a key the reading starts at an end of the order: backward takes the last rows, forward
// the first.
void SqliteStore::readRowsBeyond(
    std::optional<qint64> key, bool backward, int limit, std::vector<qint64>& keys, RowBlock& into)
{
    if (key)
        readKeyedRows(backward ? m_source->rowsBeforeSql : m_source->rowsAfterSql,
            { { QLatin1String("knigi_key"), *key }, { QLatin1String("knigi_limit"), limit } }, keys, into);
    else
        readKeyedRows(backward ? m_source->lastRowsSql : m_source->firstRowsSql,
            { { QLatin1String("knigi_limit"), limit } }, keys, into);
}

qint64 SqliteStore::countUpTo(int limit)
{
    SqliteStatement& statement = m_connection.statement(m_source->countUpToSql);
    StatementUse use(statement);
    bindWith(statement, { { QLatin1String("knigi_limit"), limit } });
    return use->step() ? statement.int64(0) : 0;
}

// Returns null when the index cannot help, because the text is too short, the column is out of
// range or there is no index table, and the caller must search another way. Otherwise the result
// is a store of its own over fewer rows.
std::unique_ptr<KeyedStore> SqliteStore::findCandidates(int column, const QString& text)
{
    // The trigram tokenizer finds a text of three characters or more; it
    // folds the case of Cyrillic letters too, and the index holds "ё" as
    // "е" (see findIndexText).
    const QString folded = findIndexText(text);
    if (folded.size() < 3 || column < 0 || column >= m_columns.size() || !m_source)
        return nullptr;
    const QString index = findIndexName(m_source->table, m_columns[column].name);
    {
        SqliteStatement& statement = m_connection.statement(
            QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE"));
        StatementUse use(statement);
        statement.bind(1, index);
        // Checked first because a statement naming a table that does not exist could not even be
        // prepared.
        if (!use->step())
            return nullptr;
    }
    // Inside a quoted FTS5 string a quote is written twice. The text a "b is bound as "a ""b" with
    // its outer quotes, and is searched for as one phrase, not read as search operators.
    QString phrase = folded;
    phrase.replace(QLatin1Char('"'), QLatin1String("\"\""));
    const QString match
        = QStringLiteral("rowid IN (SELECT rowid FROM %1 WHERE %1 MATCH :knigi_find)").arg(quoteName(index));
    // The same source, its rows narrowed to those the index names.
    auto narrowed = std::make_shared<KeyedSource>(*m_source);
    KeyedShape shape = m_source->builtFrom;
    // The brackets keep the filter whole. Without them, "a = 1 OR b = 2" followed by AND would
    // narrow only the second half and let every row with a = 1 through.
    shape.condition
        = shape.condition.isEmpty() ? match : QLatin1Char('(') + shape.condition + QStringLiteral(") AND ") + match;
    narrowed->where = shape.condition;
    narrowed->build(shape, dialect());
    ParamValues params = m_params;
    // Passed with the caller's parameters, so bindParams() sets it for the statements that carry
    // the filter.
    params.append({ QStringLiteral("knigi_find"), QVariant(QLatin1Char('"') + phrase + QLatin1Char('"')) });
    std::unique_ptr<SqliteStore> store(new SqliteStore(m_connection, std::move(narrowed), params));
    // This store does not pass through open(), which otherwise fills the columns.
    store->m_columns = m_columns;
    return store;
}

std::optional<Row> SqliteStore::readRow(qint64 key)
{
    SqliteStatement& statement = m_connection.statement(m_source->rowSql);
    StatementUse use(statement);
    statement.bind(1, qlonglong(key));
    if (!use->step())
        return std::nullopt;
    Row row(m_columns.size());
    readValues(statement, 1, row.data());
    return row;
}

// A key that is found costs one look-up. Only a miss goes on to quick_check, which reads through
// the database and can take long on a large file; its argument 1 stops it at the first problem.
bool SqliteStore::exists(qint64 key)
{
    {
        SqliteStatement& statement = m_connection.statement(m_source->existsSql);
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

// Compares every column, not just the changed ones. IS is used because "= NULL" is never true, so
// a row with an empty value would never match. Columns A and B with firstParam 4 give " AND A IS
// ?4 AND B IS ?5", names quoted; the text needs a condition before it.
QString SqliteStore::matchOriginal(int firstParam) const
{
    QString sql;
    for (int c = 0; c < m_columns.size(); ++c)
        sql += QStringLiteral(" AND %1 IS ?%2").arg(quoteName(m_columns[c].name)).arg(firstParam + c);
    return sql;
}

// firstParam must be the number given to matchOriginal() for the same statement.
void SqliteStore::bindOriginal(SqliteStatement& statement, int firstParam, const Row& original) const
{
    for (int c = 0; c < m_columns.size(); ++c)
        statement.bind(firstParam + c, original.value(c));
}

// Returns the row's rowid after the write, or nullopt with nothing changed when the row is gone or
// differs from original. changed must hold at least one column, as an empty SET is not valid SQL.
std::optional<qint64> SqliteStore::update(
    qint64 key, const Row& original, const Row& values, const QVector<int>& changed, Row& stored)
{
    QStringList assignments;
    for (int i = 0; i < changed.size(); ++i)
        assignments << QStringLiteral("%1 = ?%2").arg(quoteName(m_columns[changed[i]].name)).arg(i + 1);
    // Parameters run as new values, key, original values: with two changed columns they are ?1 and
    // ?2, the key is ?3 and the originals start at ?4.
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
        // One step is enough: SQLite makes all the changes of a RETURNING statement before it
        // gives the first row. The block then resets the statement, since a write still under way
        // would make the commit fail.
        if (!use->step())
            return std::nullopt;
        newKey = statement.int64(0);
    }
    // Read back under the write lock, so stored gets what the file really holds, with the work of
    // triggers and column types in it. If the row cannot be read, the write is undone.
    std::optional<Row> row = readRow(newKey);
    if (!row)
        return std::nullopt;
    transaction.commit();
    stored = std::move(*row);
    return newKey;
}

// Null values are left out so that the table's defaults apply. For (null, "a", 3) the second and
// third columns are named, with ?1 and ?2. The text depends on which columns are given, so each
// such set has its own cached statement.
qint64 SqliteStore::insert(const Row& values, Row& stored)
{
    QStringList names;
    QStringList marks;
    QVector<int> given;
    for (int c = 0; c < m_columns.size(); ++c)
        if (!values.value(c).isNull()) {
            given.append(c);
            names << quoteName(m_columns[c].name);
            marks << QStringLiteral("?%1").arg(given.size());
        }
    // With no value at all the column list would be empty, which SQL does not allow.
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
    // Taken before commit(), which does work of its own on the connection first. The row is read
    // back before the commit as well, so a failure there still undoes the insert.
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
    // Must be asked before another write runs on the connection. Zero means the row is gone or no
    // longer matches original; the transaction then rolls back and false tells the caller.
    if (m_connection.rowsChanged() == 0)
        return false;
    transaction.commit();
    return true;
}

} // namespace knigi
