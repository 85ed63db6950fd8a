#include "pgstore.h"

#include "exception.h"
#include "pgtypes.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <libpq-fe.h>

#include <utility>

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
    if (source->rights.update || source->rights.remove)
        connection.prepareSpareLink();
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

bool PgStore::readResultRows(const qint64* keys, int count, RowBlock& into, std::vector<char>& found)
{
    QVector<QVariant> values = m_source->condition.isEmpty() ? QVector<QVariant>() : m_params;
    values << keyArray(keys, count);
    const PgResult r = m_connection.link().run(m_source->resultSql, values);
    QHash<qint64, int> slot;
    slot.reserve(count);
    for (int i = 0; i < count; ++i)
        slot.insert(keys[i], i);
    for (int row = 0; row < r.rows(); ++row) {
        const auto at = slot.constFind(r.int64(row, 0));
        if (at == slot.constEnd())
            continue;
        readValues(r, row, into.values(*at));
        found[size_t(*at)] = 1;
    }
    return true;
}

bool PgStore::conditionMayRead(const QStringList& columns) const
{
    // By the words of the filter: a column it names, quoted or not.
    static const QRegularExpression word(QStringLiteral("[A-Za-z_][A-Za-z0-9_$]*"));
    QSet<QString> named;
    for (auto it = word.globalMatch(m_source->condition); it.hasNext();)
        named.insert(it.next().captured().toLower());
    for (const QString& column : columns)
        if (named.contains(column))
            return true;
    return columns.isEmpty() && !m_source->condition.isEmpty();
}

void PgStore::readRowsAfter(qint64 key, int limit, std::vector<qint64>& keys, RowBlock& into)
{
    readKeyedRows(m_source->rowsAfterSql, { qlonglong(key), limit }, keys, into);
}

void PgStore::readRowsBeyond(
    std::optional<qint64> key, bool backward, int limit, std::vector<qint64>& keys, RowBlock& into)
{
    if (key)
        readKeyedRows(
            backward ? m_source->rowsBeforeSql : m_source->rowsAfterSql, { qlonglong(*key), limit }, keys, into);
    else
        readKeyedRows(backward ? m_source->lastRowsSql : m_source->firstRowsSql, { limit }, keys, into);
}

qint64 PgStore::countUpTo(int limit)
{
    QVector<QVariant> values = m_params;
    values << limit;
    return m_connection.link().run(m_source->countUpToSql, values).int64(0, 0);
}

std::unique_ptr<KeyedStore> PgStore::findCandidates(int column, const QString& text)
{
    // The index holds the column's text lower-cased with "ё" as "е"; its
    // trigrams serve a pattern of three characters or more.
    const QString folded = findIndexText(text.toLower());
    if (folded.size() < 3 || column < 0 || column >= m_columns.size())
        return nullptr;
    const PgResult r = m_connection.link().run(
        QStringLiteral("SELECT to_regclass(quote_ident(n.nspname) || '.' || quote_ident(c.relname || $2)) IS NOT NULL, "
                       "current_setting('lc_ctype') FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                       "WHERE c.oid = $1::oid"),
        { m_source->oid, findIndexName(QString(), m_columns[column].name) });
    if (r.rows() == 0 || r.text(0, 0)[0] != 't')
        return nullptr;
    // Under the C character type the server makes trigrams of ASCII letters
    // and digits only: other letters are not in the index.
    const QLatin1String ctype(r.text(0, 1));
    if (ctype == QLatin1String("C") || ctype == QLatin1String("POSIX"))
        for (const QChar c : folded)
            if (c.unicode() > 0x7f)
                return nullptr;
    QString pattern = folded;
    pattern.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('%'), QLatin1String("\\%"))
        .replace(QLatin1Char('_'), QLatin1String("\\_"));
    QVector<QVariant> params = m_params;
    params << QVariant(QLatin1Char('%') + pattern + QLatin1Char('%'));
    const QString match = QStringLiteral("replace(lower(%1), 'ё', 'е') LIKE $%2")
                              .arg(quoteName(m_columns[column].name))
                              .arg(params.size());
    std::unique_ptr<PgStore> store(new PgStore(m_connection, narrowedSource(*m_source, match), std::move(params)));
    store->m_columns = m_columns;
    return store;
}

std::optional<Row> PgStore::readRow(qint64 key)
{
    return rowOf(m_connection.link().run(m_source->rowSql, { qlonglong(key) }));
}

bool PgStore::exists(qint64 key)
{
    return m_connection.link().run(m_source->existsSql, { qlonglong(key) }).rows() > 0;
}

std::optional<qint64> PgStore::countAtOnce(bool mayWait)
{
    try {
        if (!m_counter) {
            if (!m_countConnecting) {
                m_counter = m_connection.takeCountLink();
                if (!m_counter)
                    m_countConnecting = m_connection.beginLink();
            }
            if (m_countConnecting) {
                if (!mayWait && !m_countConnecting->advance())
                    return std::nullopt;
                m_counter = std::exchange(m_countConnecting, nullptr)->finish();
            }
        }
        if (!m_counter->isSending())
            m_counter->sendOnly({ { m_source->countAllSql, m_params } });
        if (!mayWait && !m_counter->answered())
            return std::nullopt;
        const qint64 count = m_counter->takeAnswers().front().int64(0, 0);
        m_connection.giveBackCountLink(std::move(m_counter));
        return count;
    } catch (const EDBEngineError&) {
        m_counter.reset();
        m_countConnecting.reset();
        throw;
    }
}

int PgStore::countSocket(bool* forWrite) const
{
    *forWrite = false;
    if (m_countConnecting) {
        *forWrite = m_countConnecting->waitsToWrite();
        return m_countConnecting->socket();
    }
    return m_counter && m_counter->isSending() ? PQsocket(m_counter->handle()) : -1;
}

std::optional<Row> PgStore::lockRow(qint64 key)
{
    // A link lost with its transaction has lost the lock too: take it anew.
    if (m_locked && m_locked->isLost())
        m_locked.reset();
    std::vector<PgLink::Request> requests;
    if (!m_locked) {
        m_locked = m_connection.takeLink();
        requests.push_back({ QStringLiteral("BEGIN"), {} });
    }
    requests.push_back({ m_source->lockSql, { qlonglong(key) } });
    std::optional<Row> row;
    try {
        // The transaction's start and the lock in one round trip.
        row = rowOf(m_locked->runAll(requests).back());
    } catch (const EDBEngineError&) {
        finish(false);
        throw;
    }
    if (!row)
        finish(false);
    return row;
}

std::optional<Row> PgStore::rowOf(const PgResult& result) const
{
    if (result.rows() == 0)
        return std::nullopt;
    Row row(m_columns.size());
    readValues(result, 0, row.data());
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

std::vector<PgResult> PgStore::runLocked(qint64 key, std::vector<PgLink::Request> requests, bool* gone)
{
    // The lock held since Edit is used by the write itself: a connection the
    // server ended meanwhile (restarted, or an administrator ended it) is
    // replaced once and the record locked again; the write's check against
    // the record as read still catches any change made while it was free.
    *gone = false;
    for (int attempt = 0;; ++attempt) {
        if (!m_locked || m_locked->isLost()) {
            if (!lockRow(key)) {
                *gone = true;
                return {};
            }
        }
        try {
            return m_locked->runAll(requests);
        } catch (const EDBEngineError& e) {
            if (attempt > 0 || e.kind() != ErrorKind::ConnectionLost || m_locked->wasDropped())
                throw;
            m_locked.reset();
        }
    }
}

std::optional<Row> PgStore::storedRow(qint64 key)
{
    return rowOf(m_connection.link().run(m_source->rowSql, { qlonglong(key) }));
}

bool PgStore::holds(const Row& row, const Row& values)
{
    for (qsizetype c = 0; c < values.size(); ++c)
        if (!values[c].isNull() && (c >= row.size() || row[c] != values[c]))
            return false;
    return true;
}

std::optional<qint64> PgStore::update(
    qint64 key, const Row& originalRow, const Row& values, const QVector<int>& changed, Row& stored)
{
    // The last write of this record may have landed without a word: then
    // the record as it landed is what this one must find.
    Row original = originalRow;
    if (m_unsure && m_unsure->key == key) {
        const std::optional<Row> now = storedRow(key);
        if (now && *now == m_unsure->landed)
            original = *now;
        m_unsure.reset();
    }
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
        + matchOriginal(keyParam + 1) + QStringLiteral(" RETURNING %1, *").arg(m_source->key);
    // The savepoint and the write in one round trip; the commit in a second
    // one, once the write is known to have matched: a write that matched no
    // row, or that the server refuses (a key that exists, a check), is
    // undone to the savepoint, and the lock stays for the user to go on.
    for (int attempt = 0;; ++attempt) {
        bool gone = false;
        std::vector<PgResult> results;
        try {
            results = runLocked(key, { { QStringLiteral("SAVEPOINT knigi_write"), {} }, { sql, bound } }, &gone);
        } catch (const EDBEngineError&) {
            keepLockAfterFailure();
            throw;
        }
        if (gone)
            return std::nullopt;
        const PgResult& written = results.back();
        if (written.rows() == 0) {
            try {
                m_locked->execute(QStringLiteral("ROLLBACK TO SAVEPOINT knigi_write"));
            } catch (const EDBEngineError&) {
                finish(false);
                throw;
            }
            return std::nullopt;
        }
        const qint64 newKey = written.int64(0, 0);
        Row row(m_columns.size());
        readValues(written, 0, row.data());
        std::unique_ptr<PgLink> link = std::move(m_locked);
        try {
            link->execute(QStringLiteral("COMMIT"));
        } catch (const EDBEngineError& e) {
            if (e.kind() != ErrorKind::ConnectionLost)
                throw;
            // The commit was sent and its answer lost: the server may have
            // committed. Whether it did is read afresh, unless the user gave
            // up waiting for the server: then the next post reads it.
            m_unsure = UnsureWrite { newKey, row };
            if (link->wasDropped())
                throw;
            const std::optional<Row> now = storedRow(newKey);
            m_unsure.reset();
            if (now && *now == row) {
                stored = row;
                return newKey;
            }
            const std::optional<Row> before = newKey == key ? now : storedRow(key);
            if (attempt > 0 || !before || *before != original)
                throwRecordChanged();
            continue; // it did not land: once more
        }
        m_connection.giveBack(std::move(link));
        stored = std::move(row);
        return newKey;
    }
}

void PgStore::keepLockAfterFailure()
{
    if (m_locked && !m_locked->isLost()) {
        try {
            m_locked->execute(QStringLiteral("ROLLBACK TO SAVEPOINT knigi_write"));
        } catch (const EDBEngineError&) {
            finish(false);
        }
    } else {
        m_locked.reset();
    }
}

qint64 PgStore::insert(const Row& valuesRow, Row& stored)
{
    Row values = valuesRow;
    int keyColumn = -1;
    for (int c = 0; c < m_columns.size(); ++c)
        if (quoteName(m_columns[c].name) == m_source->key)
            keyColumn = c;
    const bool keyGiven = keyColumn >= 0 && !values.value(keyColumn).isNull();
    // The record's number is known before it is written, so that a commit
    // whose answer is lost can be looked for: a record without one takes the
    // next of the sequence that the column owns first.
    if (!keyGiven && keyColumn >= 0 && !m_source->nextKeySql.isEmpty())
        values[keyColumn] = m_connection.link().run(m_source->nextKeySql).int64(0, 0);
    QStringList names;
    QStringList marks;
    QVector<QVariant> bound;
    for (int c = 0; c < m_columns.size(); ++c)
        if (!values.value(c).isNull()) {
            names << quoteName(m_columns[c].name);
            bound << values.value(c);
            marks << dollar(int(bound.size()));
        }
    const QString sql = (names.isEmpty() ? QStringLiteral("INSERT INTO %1 DEFAULT VALUES").arg(m_source->table)
                                         : QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                                               .arg(m_source->table, names.join(QLatin1String(", ")),
                                                   marks.join(QLatin1String(", "))))
        + QStringLiteral(" RETURNING %1, *").arg(m_source->key);
    // The whole transaction in one round trip: a statement that fails makes
    // the server skip the rest, the commit included.
    std::vector<PgLink::Request> requests { { QStringLiteral("BEGIN"), {} }, { sql, bound } };
    if (keyGiven && !m_source->sequenceSql.isEmpty())
        requests.push_back({ m_source->sequenceSql, {} });
    requests.push_back({ QStringLiteral("COMMIT"), {} });
    const bool keyKnown = keyColumn >= 0 && !values.value(keyColumn).isNull();
    const qint64 key = keyKnown ? values.value(keyColumn).toLongLong() : 0;
    // A record of the same number found as it was posted is this insert,
    // landed when its answer was lost.
    if (keyKnown && m_unsure && m_unsure->key == key) {
        m_unsure.reset();
        if (std::optional<Row> now = storedRow(key); now && holds(*now, values)) {
            stored = *now;
            return key;
        }
    }
    PgLink& link = m_connection.link();
    for (int attempt = 0;; ++attempt) {
        std::vector<PgResult> results;
        try {
            results = link.runAll(requests);
        } catch (const EDBEngineError& e) {
            if (!link.isLost() && link.inTransaction()) {
                try {
                    link.execute(QStringLiteral("ROLLBACK"));
                } catch (const EDBEngineError&) {
                }
            }
            if (e.kind() != ErrorKind::ConnectionLost || !keyKnown)
                throw;
            // The commit may have landed with its answer lost: the record
            // is looked for by its number, unless the user gave up waiting
            // for the server (the next post looks then).
            m_unsure = UnsureWrite { key, values };
            if (link.wasDropped())
                throw;
            const std::optional<Row> now = storedRow(key);
            m_unsure.reset();
            if (now && holds(*now, values)) {
                stored = *now;
                return key;
            }
            if (now || attempt > 0)
                throw;
            continue; // it did not land: once more
        }
        const std::optional<Row> row = rowOf(results[1]);
        if (!row)
            throwRecordDeleted();
        stored = *row;
        return results[1].int64(0, 0);
    }
}

bool PgStore::remove(qint64 key, const Row& original)
{
    QVector<QVariant> bound { qlonglong(key) };
    for (int c = 0; c < m_columns.size(); ++c)
        bound << original.value(c);
    const QString sql
        = QStringLiteral("DELETE FROM %1 WHERE %2 = $1").arg(m_source->table, m_source->key) + matchOriginal(2);
    // Without the lock of an edit the record is locked in the same round
    // trip, so that a record another user edits says so at once; the delete
    // and its commit go with it. A lock that fails makes the server skip the
    // rest. Taking the lock needs the right to update: a user who may only
    // delete leaves it to the delete, which waits for the lock at most the
    // session's lock timeout.
    std::vector<PgLink::Request> requests;
    if (!m_locked || m_locked->isLost()) {
        m_locked.reset();
        m_locked = m_connection.takeLink();
        requests.push_back({ QStringLiteral("BEGIN"), {} });
        if (m_source->rights.update)
            requests.push_back({ m_source->lockSql, { qlonglong(key) } });
    }
    requests.push_back({ sql, bound });
    requests.push_back({ QStringLiteral("COMMIT"), {} });
    std::vector<PgResult> results;
    try {
        results = m_locked->runAll(requests);
    } catch (const EDBEngineError&) {
        unlockRow();
        throw;
    }
    std::unique_ptr<PgLink> link = std::move(m_locked);
    m_connection.giveBack(std::move(link));
    return results[results.size() - 2].affected() > 0;
}

} // namespace knigi
