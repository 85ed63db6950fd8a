#include "pgstore.h"

#include "exception.h"
#include "pgtypes.h"

#include <QHash>

namespace knigi {

namespace {

QString dollar(int n)
{
    return QLatin1Char('$') + QString::number(n);
}

QString keyArray(const qint64* keys, int count)
{
    QString text = QStringLiteral("{");
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += QLatin1Char(',');
        text += QString::number(keys[i]);
    }
    return text + QLatin1Char('}');
}

QString quoteName(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

PgStore::PgStore(PgConnection& connection, std::shared_ptr<const PgSource> source, QVector<QVariant> params)
    : m_connection(connection)
    , m_source(std::move(source))
    , m_params(std::move(params))
{
    m_connection.storeOpened();
}

PgStore::~PgStore()
{
    unlockRow();
    m_connection.storeClosed();
}

std::unique_ptr<Cursor> PgStore::open(
    PgConnection& connection, std::shared_ptr<const PgSource> source, QVector<QVariant> params)
{
    std::unique_ptr<PgStore> store(new PgStore(connection, source, std::move(params)));
    PgLink& link = connection.link();
    const PgResult r = link.run(source->firstSql, store->m_params);
    // Rows of another table under the old name: the caller looks it up again.
    if (r.rows() > 0 && QLatin1String(r.text(0, 0)) != source->oid)
        return nullptr;
    store->m_columns = link.columns(source->firstSql).mid(2);
    FirstWindow first;
    const int count = std::min(r.rows(), KeyedCursor::kFirstRead);
    first.rows = RowBlock(int(store->m_columns.size()), count);
    first.keys.reserve(size_t(count));
    for (int row = 0; row < count; ++row) {
        first.keys.push_back(r.int64(row, 1));
        store->readValues(r, row, first.rows.values(row), 2);
    }
    first.complete = r.rows() <= KeyedCursor::kFirstRead;
    return std::make_unique<KeyedCursor>(std::move(store), std::move(first));
}

void PgStore::readValues(const PgResult& result, int row, QVariant* into, int first) const
{
    for (int c = 0; c < m_columns.size(); ++c) {
        // Only a value of no bytes may be a null.
        const int length = result.length(row, c + first);
        into[c] = length == 0 && result.isNull(row, c + first)
            ? QVariant()
            : pgValue(m_columns[c].type, result.text(row, c + first), length);
    }
}

void PgStore::readFirstKeys(int limit, std::vector<qint64>& keys)
{
    QVector<QVariant> values = m_params;
    values << limit;
    const PgResult r = m_connection.link().run(m_source->firstKeysSql, values);
    for (int row = 0; row < r.rows(); ++row)
        keys.push_back(r.int64(row, 0));
}

void PgStore::readKeyedRows(
    const QString& sql, std::initializer_list<QVariant> own, std::vector<qint64>& keys, RowBlock& into)
{
    QVector<QVariant> values = m_params;
    values << own;
    const PgResult r = m_connection.link().run(sql, values);
    for (int row = 0; row < r.rows(); ++row) {
        keys.push_back(r.int64(row, 0));
        readValues(r, row, into.appendRow());
    }
}

void PgStore::readLastRows(int limit, std::vector<qint64>& keys, RowBlock& into)
{
    readKeyedRows(m_source->lastRowsSql, { limit }, keys, into);
}

std::optional<qint64> PgStore::keyAfter(qint64 key, int offset, int& rowsAfter)
{
    QVector<QVariant> values = m_params;
    values << qlonglong(key) << offset - 1;
    const PgResult r = m_connection.link().run(m_source->offsetSql, values);
    if (r.rows() > 0)
        return r.int64(0, 0);
    values.last() = offset;
    rowsAfter = int(m_connection.link().run(m_source->tailCountSql, values).int64(0, 0));
    return std::nullopt;
}

qint64 PgStore::countBetween(std::optional<qint64> from, qint64 key)
{
    QVector<QVariant> values = m_params;
    if (from)
        values << qlonglong(*from);
    values << qlonglong(key);
    return m_connection.link().run(from ? m_source->countSql : m_source->countFromStartSql, values).int64(0, 0);
}

void PgStore::readKeysFrom(qint64 key, bool backward, int limit, std::vector<qint64>& keys)
{
    QVector<QVariant> values = m_params;
    values << qlonglong(key) << limit;
    const PgResult r = m_connection.link().run(backward ? m_source->beforeSql : m_source->afterSql, values);
    for (int row = 0; row < r.rows(); ++row)
        keys.push_back(r.int64(row, 0));
}

void PgStore::readRows(const qint64* keys, int count, RowBlock& into)
{
    const PgResult r = m_connection.link().run(m_source->windowSql, { keyArray(keys, count) });
    QHash<qint64, int> slot;
    slot.reserve(count);
    for (int i = 0; i < count; ++i)
        slot.insert(keys[i], i);
    for (int row = 0; row < r.rows(); ++row)
        readValues(r, row, into.values(slot.value(r.int64(row, 0))));
}

void PgStore::readRowsInRange(const qint64* keys, int count, RowBlock& into, std::vector<char>& found)
{
    QVector<QVariant> values = m_params;
    // Rows others added in the range meanwhile are passed over, so a few
    // more than count may come.
    values << qlonglong(keys[0]) << qlonglong(keys[count - 1]) << 2 * count;
    const PgResult r = m_connection.link().run(m_source->rangeSql, values);
    int next = 0;
    for (int row = 0; row < r.rows(); ++row) {
        const int at = nextKeyIndex(keys, count, next, r.int64(row, 0));
        if (at < 0)
            continue;
        readValues(r, row, into.values(at));
        found[size_t(at)] = 1;
    }
}

void PgStore::readRowsAfter(qint64 key, int limit, std::vector<qint64>& keys, RowBlock& into)
{
    readKeyedRows(m_source->rowsAfterSql, { qlonglong(key), limit }, keys, into);
}

std::optional<Row> PgStore::readRowOn(PgLink& link, const QString& sql, qint64 key)
{
    const PgResult r = link.run(sql, { qlonglong(key) });
    if (r.rows() == 0)
        return std::nullopt;
    Row row(m_columns.size());
    readValues(r, 0, row.data());
    return row;
}

std::optional<Row> PgStore::readRow(qint64 key)
{
    return readRowOn(m_connection.link(), m_source->rowSql, key);
}

bool PgStore::exists(qint64 key)
{
    return m_connection.link().run(m_source->existsSql, { qlonglong(key) }).rows() > 0;
}

std::optional<Row> PgStore::lockRow(qint64 key)
{
    // A link lost with its transaction has lost the lock too: take it anew.
    if (m_locked && m_locked->isLost())
        m_locked.reset();
    if (!m_locked) {
        std::unique_ptr<PgLink> link = m_connection.takeLink();
        link->ensureConnected();
        link->execute(QStringLiteral("BEGIN"));
        m_locked = std::move(link);
    }
    std::optional<Row> row;
    try {
        row = readRowOn(*m_locked, m_source->lockSql, key);
    } catch (const EDBEngineError&) {
        finish(false);
        throw;
    }
    if (!row)
        finish(false);
    return row;
}

void PgStore::finish(bool commit)
{
    std::unique_ptr<PgLink> link = std::move(m_locked);
    if (!link)
        return;
    if (!link->isLost()) {
        try {
            link->execute(commit ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"));
        } catch (const EDBEngineError&) {
            if (commit)
                throw;
            return; // a link that cannot roll back is not kept
        }
    }
    m_connection.giveBack(std::move(link));
}

void PgStore::unlockRow()
{
    try {
        finish(false);
    } catch (...) {
        // Ending a transaction that the server has ended already is no error.
    }
}

QString PgStore::matchOriginal(int firstParam) const
{
    QString sql;
    for (int c = 0; c < m_columns.size(); ++c)
        sql += QStringLiteral(" AND %1 IS NOT DISTINCT FROM %2")
                   .arg(quoteName(m_columns[c].name), dollar(firstParam + c));
    return sql;
}

bool PgStore::holdLock(qint64 key)
{
    // The savepoint of the write is the first use of a lock held since Edit:
    // it tells whether the server still holds the lock. A connection the
    // server ended meanwhile (restarted, or an administrator ended it) is
    // replaced once, and the record locked again; the write's check against
    // the record as read still catches any change made while it was free.
    for (int attempt = 0;; ++attempt) {
        if ((!m_locked || m_locked->isLost()) && !lockRow(key))
            return false;
        try {
            m_locked->execute(QStringLiteral("SAVEPOINT knigi_write"));
            return true;
        } catch (const EDBEngineError& e) {
            m_locked.reset();
            if (attempt > 0 || e.kind() != ErrorKind::ConnectionLost)
                throw;
        }
    }
}

std::optional<qint64> PgStore::update(
    qint64 key, const Row& original, const Row& values, const QVector<int>& changed, Row& stored)
{
    if (!holdLock(key))
        return std::nullopt;
    QStringList assignments;
    QVector<QVariant> bound;
    for (int i = 0; i < changed.size(); ++i) {
        assignments << QStringLiteral("%1 = %2").arg(quoteName(m_columns[changed[i]].name), dollar(i + 1));
        bound << values.value(changed[i]);
    }
    const int keyParam = int(changed.size()) + 1;
    bound << qlonglong(key);
    for (int c = 0; c < m_columns.size(); ++c)
        bound << original.value(c);
    const QString sql
        = QStringLiteral("UPDATE %1 SET %2 WHERE %3 = %4")
              .arg(m_source->table, assignments.join(QLatin1String(", ")), m_source->key, dollar(keyParam))
        + matchOriginal(keyParam + 1) + QStringLiteral(" RETURNING ") + m_source->key;
    // A write the server refuses (a key that exists, a check) is undone to
    // the savepoint: the lock stays and the user can correct the record.
    try {
        const PgResult r = m_locked->run(sql, bound);
        if (r.rows() == 0) {
            m_locked->execute(QStringLiteral("ROLLBACK TO SAVEPOINT knigi_write"));
            return std::nullopt;
        }
        const qint64 newKey = r.int64(0, 0);
        std::optional<Row> row = readRowOn(*m_locked, m_source->rowSql, newKey);
        if (!row) {
            m_locked->execute(QStringLiteral("ROLLBACK TO SAVEPOINT knigi_write"));
            return std::nullopt;
        }
        finish(true);
        stored = std::move(*row);
        return newKey;
    } catch (const EDBEngineError&) {
        if (m_locked && !m_locked->isLost()) {
            try {
                m_locked->execute(QStringLiteral("ROLLBACK TO SAVEPOINT knigi_write"));
            } catch (const EDBEngineError&) {
                finish(false);
            }
        } else {
            m_locked.reset();
        }
        throw;
    }
}

qint64 PgStore::insert(const Row& values, Row& stored)
{
    QStringList names;
    QStringList marks;
    QVector<QVariant> bound;
    bool keyGiven = false;
    for (int c = 0; c < m_columns.size(); ++c)
        if (!values.value(c).isNull()) {
            keyGiven = keyGiven || quoteName(m_columns[c].name) == m_source->key;
            names << quoteName(m_columns[c].name);
            bound << values.value(c);
            marks << dollar(int(bound.size()));
        }
    // A record without a number gets the column's default: the next number
    // of the sequence that the column owns.
    const QString sql = (names.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(m_source->table)
                                         : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                               .arg(m_source->table, names.join(QLatin1String(", ")),
                                                   marks.join(QLatin1String(", "))))
        + QStringLiteral(" RETURNING ") + m_source->key;
    PgLink& link = m_connection.link();
    link.execute(QStringLiteral("BEGIN"));
    try {
        const PgResult r = link.run(sql, bound);
        const qint64 key = r.int64(0, 0);
        if (keyGiven && !m_source->sequenceSql.isEmpty())
            link.run(m_source->sequenceSql);
        std::optional<Row> row = readRowOn(link, m_source->rowSql, key);
        if (!row)
            throwRecordDeleted();
        link.execute(QStringLiteral("COMMIT"));
        stored = std::move(*row);
        return key;
    } catch (const EDBEngineError&) {
        if (!link.isLost()) {
            try {
                link.execute(QStringLiteral("ROLLBACK"));
            } catch (const EDBEngineError&) {
            }
        }
        throw;
    }
}

bool PgStore::remove(qint64 key, const Row& original)
{
    if (!holdLock(key))
        return false;
    QVector<QVariant> bound { qlonglong(key) };
    for (int c = 0; c < m_columns.size(); ++c)
        bound << original.value(c);
    const QString sql
        = QStringLiteral("DELETE FROM %1 WHERE %2 = $1").arg(m_source->table, m_source->key) + matchOriginal(2);
    try {
        const PgResult r = m_locked->run(sql, bound);
        if (r.affected() == 0) {
            finish(false);
            return false;
        }
        finish(true);
        return true;
    } catch (const EDBEngineError&) {
        unlockRow();
        throw;
    }
}

} // namespace knigi
