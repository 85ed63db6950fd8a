#include "pgconnection.h"

#include "aliaskeys.h"
#include "exception.h"
#include "keyedcursor.h"
#include "pgstore.h"
#include "pgtypes.h"
#include "sqltext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <libpq-fe.h>

#include <pwd.h>
#include <unistd.h>

namespace knigi {

namespace {

// Connections kept for the next record lock; more are made when several
// datasets hold locks at once, and closed when they come back.
constexpr size_t kIdleLinks = 2;

QString dollar(int n)
{
    return QLatin1Char('$') + QString::number(n);
}

// The server's way of writing the keyed statements: parameters by number,
// a list of keys as one array, empty values placed by the order's terms
// (the server's own default puts them last ascending), and a row lock that
// still lets others add rows that refer to the row.
// A list sorted by a text column is in a Russian reader's order where the
// server has ICU's collation for it (letters before their case, Ё beside Е,
// Cyrillic before Latin): only the program's statements and indexes use
// it, so other programs that write the tables are none the wiser. The
// catalogue's indexes for sorted lists are made in the same collation.
constexpr char kTextCollation[] = "ru-x-icu";

class PgDialect : public SqlDialect {
public:
    QString mark(QLatin1String, int place) const override { return dollar(place); }
    QString orderTerm(const QString& column, bool descending, bool mayBeEmpty) const override
    {
        if (!mayBeEmpty)
            return SqlDialect::orderTerm(column, descending, false);
        return column + (descending ? QLatin1String(" DESC NULLS LAST") : QLatin1String(" NULLS FIRST"));
    }
    QString keyIn(const QString& key, int) const override { return key + QStringLiteral(" = ANY($1::bigint[])"); }
    // The keys made an array first, so the rows are looked up by their key
    // rather than found by a scan in the order that filters on them.
    QString keyInQuery(const QString& key, const QString& keys) const override
    {
        return key + QStringLiteral(" = ANY(ARRAY(") + keys + QStringLiteral("))");
    }
    QString lockSuffix() const override { return QStringLiteral(" FOR NO KEY UPDATE NOWAIT"); }
};

// The user name libpq will log in as when the connection string names none.
QString defaultUser(const QString& conninfo)
{
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    PQfreemem(error);
    QString user;
    for (PQconninfoOption* o = options; o && o->keyword; ++o)
        if (qstrcmp(o->keyword, "user") == 0 && o->val)
            user = QString::fromUtf8(o->val);
    PQconninfoFree(options);
    if (user.isEmpty())
        user = qEnvironmentVariable("PGUSER");
    if (user.isEmpty())
        if (const passwd* pw = ::getpwuid(::geteuid()))
            user = QString::fromLocal8Bit(pw->pw_name);
    return user;
}

QVector<QVariant> valuesOf(const QStringList& names, const ParamValues& params)
{
    QVector<QVariant> values;
    values.reserve(names.size());
    for (const QString& name : names) {
        QVariant value;
        for (const ParamValue& p : params)
            if (p.name.compare(name, Qt::CaseInsensitive) == 0) {
                value = p.value;
                break;
            }
        values.append(value);
    }
    return values;
}

} // namespace

void checkPgConnectionString(const QString& conninfo)
{
    if (conninfo.trimmed().isEmpty())
        throw EDBEngineError(QStringLiteral("The connection string is empty"));
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    if (!options) {
        const QString text = error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory");
        PQfreemem(error);
        throw EDBEngineError(QStringLiteral("The connection string does not parse: %1").arg(text));
    }
    bool password = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (qstrcmp(o->keyword, "password") == 0 && o->val && *o->val)
            password = true;
    PQconninfoFree(options);
    if (password)
        throw EDBEngineError(QStringLiteral(
            "The connection string holds a password, which would be kept in the clear: put it in libpq's "
            "password file (~/.pgpass) or reach the server through a service of the service file "
            "(~/.pg_service.conf, service=NAME), or let the program ask for it at the login prompt"));
}

std::unique_ptr<PgConnection> PgConnection::open(const Alias& alias, const LoginPrompt& login)
{
    std::unique_ptr<PgConnection> connection(new PgConnection());
    PgLogin& how = connection->m_login;
    how.alias = alias.name;
    how.conninfo = alias.params.value(QLatin1String(kConnectionKey));
    if (how.conninfo.trimmed().isEmpty())
        throw EDBEngineError(QStringLiteral("Alias %1 names no server: its \"%2\" key is empty")
                                 .arg(alias.name, QLatin1String(kConnectionKey)));
    checkPgConnectionString(how.conninfo);
    bool given = false;
    const int wait = alias.params.value(QLatin1String(kBusyTimeoutKey)).toInt(&given);
    if (given && wait >= 0)
        how.lockTimeoutMs = wait;
    // A program without windows (knigi-admin) waits as long as its user
    // lets it: its statements are bounded only when the alias says so.
    const int bound = alias.params.value(QLatin1String(kStatementTimeoutKey)).toInt(&given);
    if (given && bound >= 0)
        how.statementTimeoutMs = bound;
    else if (!StepWait::hasHook())
        how.statementTimeoutMs = 0;
    how.takeSettings(alias.params);
    // The connect goes on while the program does (awaitOpen() finishes it).
    connection->m_loginPrompt = login;
    connection->m_pendingMain = PgLink::begin(how);
    return connection;
}

void PgConnection::awaitOpen()
{
    if (m_main)
        return;
    bool needsPassword = false;
    try {
        m_main = std::exchange(m_pendingMain, nullptr)->finish(&needsPassword);
    } catch (const EDBEngineError&) {
        if (!needsPassword || !m_loginPrompt)
            throw;
        QString user = defaultUser(m_login.conninfo);
        QString password;
        if (!m_loginPrompt(m_login.alias, user, password))
            throw EDBEngineError(
                QStringLiteral("Login to database %1 cancelled").arg(m_login.alias), ErrorKind::ConnectionLost);
        m_login.user = user;
        m_login.password = password.toUtf8();
        password.fill(QChar(0));
        m_main = PgLink::connect(m_login);
    }
}

PgConnection::~PgConnection()
{
    delete m_spareNotifier.data();
    m_changes.reset();
    m_listener.reset();
    m_pendingListener.reset();
    Q_ASSERT_X(m_openStores == 0, "PgConnection", "closed while cursors still read through it");
}

ChangeWatcher* PgConnection::changes()
{
    if (m_channel.isEmpty())
        return nullptr;
    if (!m_changes)
        startListening();
    if (!m_listenerAwaited) {
        // The list that asks has read its rows: what others commit from
        // then on reaches it only once the server listens for this program,
        // so the listener is waited for here, as a step. It was begun before
        // the rows were read and went on during their waits, so little of
        // its set-up is left by now.
        m_listenerAwaited = true;
        std::optional<StepWait> wait;
        while (!advanceListener()) {
            if (!wait)
                wait.emplace(m_login.alias, QStringLiteral("the server has not answered yet"));
            if (!wait->turn(listenerSocket(), m_pendingListener && m_pendingListener->waitsToWrite())) {
                dropListener();
                break;
            }
        }
        watchListener();
    }
    return m_changes.get();
}

void PgConnection::expectChanges()
{
    // The connection that hears other programs' commits is begun now, so
    // that the server sets it up, and LISTEN goes, while the first list
    // reads its rows.
    if (!m_changes && !m_channel.isEmpty())
        startListening();
}

void PgConnection::startListening()
{
    m_changes = std::make_unique<ChangeWatcher>();
    m_changes->setHearing([this] {
        // The notices that reached the socket, read without waiting.
        if (m_listener && m_listening && PQconsumeInput(m_listener->handle()))
            readNotices();
    });
    advanceListener();
    watchListener();
}

int PgConnection::listenerSocket() const
{
    if (m_pendingListener)
        return m_pendingListener->socket();
    return m_listener ? PQsocket(m_listener->handle()) : -1;
}

void PgConnection::dropListener()
{
    m_pendingListener.reset();
    m_listener.reset();
    // What others commit until the server listens again is heard of by no
    // notice: once it listens, every list reads itself again.
    m_missedNotices = m_missedNotices || m_listening;
    m_listening = false;
    retireNotifier();
    // Without a listener the lists still show what they read; another try
    // comes a little later.
    constexpr int kListenAgainMs = 5000;
    QTimer::singleShot(kListenAgainMs, m_changes.get(), [this] {
        if (!m_listener && !m_pendingListener) {
            advanceListener();
            watchListener();
        }
    });
}

bool PgConnection::advanceListener()
{
    // Connecting, then LISTEN and the schema's name in one round trip, then
    // the notices: each as far as it goes without waiting.
    if (!m_listener) {
        if (!m_pendingListener)
            m_pendingListener = PgLink::begin(m_login);
        if (!m_pendingListener->advance())
            return false;
        try {
            m_listener = std::exchange(m_pendingListener, nullptr)->finish();
        } catch (const EDBEngineError&) {
            dropListener();
            return true;
        }
        const QByteArray sql
            = (QStringLiteral("LISTEN ") + quoteName(m_channel)).toUtf8() + "; SELECT current_schema()";
        if (!PQsendQuery(m_listener->handle(), sql.constData())) {
            dropListener();
            return true;
        }
    }
    pg_conn* c = m_listener->handle();
    if (!PQconsumeInput(c) || PQflush(c) < 0) {
        // The server went away: listen again once it is back.
        dropListener();
        return true;
    }
    while (!PQisBusy(c)) {
        pg_result* result = PQgetResult(c);
        if (!result)
            break;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0) {
            m_schema = QString::fromUtf8(PQgetvalue(result, 0, 0));
            m_listening = true;
        }
        PQclear(result);
    }
    readNotices();
    if (m_listening && m_missedNotices) {
        m_missedNotices = false;
        m_changes->report(TableChange {});
    }
    return m_listening;
}

void PgConnection::retireNotifier()
{
    // It may be the one whose signal runs now.
    if (m_listenerNotifier) {
        m_listenerNotifier->setEnabled(false);
        m_listenerNotifier->deleteLater();
        m_listenerNotifier = nullptr;
    }
}

void PgConnection::watchListener()
{
    // The event loop takes the listener on from here.
    const int socket = listenerSocket();
    if (socket < 0)
        return;
    const bool forWrite = m_pendingListener && m_pendingListener->waitsToWrite();
    const auto type = forWrite ? QSocketNotifier::Write : QSocketNotifier::Read;
    if (m_listenerNotifier && m_listenerNotifier->socket() == socket && m_listenerNotifier->type() == type)
        return;
    retireNotifier();
    m_listenerNotifier = new QSocketNotifier(socket, type, m_changes.get());
    QObject::connect(m_listenerNotifier.data(), &QSocketNotifier::activated, m_changes.get(), [this] {
        advanceListener();
        watchListener();
    });
}

void PgConnection::readNotices()
{
    // "<schema>.<table> <op> <keys>": each notice in the order of the
    // commits, for the lists to place what changed; a burst of them is
    // gathered by the lists.
    std::vector<TableChange> changes;
    while (PGnotify* notice = PQnotifies(m_listener->handle())) {
        const QString payload = QString::fromUtf8(notice->extra);
        const bool own = m_login.ownProcesses.contains(notice->be_pid);
        PQfreemem(notice);
        const qsizetype dot = payload.indexOf(QLatin1Char('.'));
        if (own || dot < 0 || payload.left(dot) != m_schema)
            continue;
        const qsizetype space = payload.indexOf(QLatin1Char(' '), dot);
        const QString table = payload.mid(dot + 1, space < 0 ? -1 : space - dot - 1);
        changes.push_back(
            TableChange::fromNotice(table, space < 0 ? QStringView() : QStringView(payload).mid(space + 1)));
    }
    // Inside another step's wait, once the wait is over.
    for (const TableChange& change : changes)
        m_changes->report(change);
}

namespace {

// A standby server, or a session that may only read, gives read-only lists,
// as a read-only file does.
const char kReadOnlySql[] = "SELECT pg_is_in_recovery() OR current_setting('transaction_read_only') = 'on'";

} // namespace

void PgConnection::noteServerState(const PgResult& r)
{
    m_readOnly = r.rows() > 0 && r.text(0, 0)[0] == 't';
    m_stateKnown = true;
}

bool PgConnection::isReadOnly() const
{
    if (!m_stateKnown)
        const_cast<PgConnection*>(this)->noteServerState(m_main->run(QLatin1String(kReadOnlySql)));
    return m_readOnly;
}

PgLink& PgConnection::link()
{
    return *m_main;
}

void PgConnection::giveBackCountLink(std::unique_ptr<PgLink> link)
{
    if (link && !link->isLost() && !link->inTransaction() && !m_countLink)
        m_countLink = std::move(link);
}

std::unique_ptr<PgLink> PgConnection::takeLink()
{
    if (!m_idle.empty()) {
        std::unique_ptr<PgLink> link = std::move(m_idle.back());
        m_idle.pop_back();
        return link;
    }
    if (m_spare) {
        // Only what is left of its connect is waited for.
        delete m_spareNotifier.data();
        return std::exchange(m_spare, nullptr)->finish();
    }
    return PgLink::connect(m_login);
}

void PgConnection::prepareSpareLink()
{
    // Only a program with windows edits; knigi-admin takes no locks.
    if (!m_idle.empty() || m_spare || !StepWait::hasHook())
        return;
    m_spare = PgLink::begin(m_login);
    advanceSpare();
}

void PgConnection::advanceSpare()
{
    delete m_spareNotifier.data();
    if (!m_spare)
        return;
    if (m_spare->advance()) {
        try {
            giveBack(std::exchange(m_spare, nullptr)->finish());
        } catch (const EDBEngineError&) {
            // The first Edit connects by itself, and says what is wrong.
        }
        return;
    }
    m_spareNotifier = new QSocketNotifier(
        m_spare->socket(), m_spare->waitsToWrite() ? QSocketNotifier::Write : QSocketNotifier::Read);
    QObject::connect(m_spareNotifier.data(), &QSocketNotifier::activated, m_spareNotifier.data(), [this] {
        m_spareNotifier->setEnabled(false);
        m_spareNotifier->deleteLater();
        m_spareNotifier = nullptr;
        advanceSpare();
    });
}

void PgConnection::giveBack(std::unique_ptr<PgLink> link)
{
    if (link && !link->isLost() && !link->inTransaction() && m_idle.size() < kIdleLinks)
        m_idle.push_back(std::move(link));
}

void PgConnection::execute(const QString& sql)
{
    m_main->execute(sql);
}

QVariant PgConnection::execute(const QString& sql, const ParamValues& params)
{
    QStringList names;
    const QString text = numberParameters(sql, dollar, &names);
    const PgResult r = m_main->run(text, valuesOf(names, params));
    if (r.rows() == 0 || r.columnCount() == 0 || r.isNull(0, 0))
        return {};
    const QVector<ColumnInfo>& columns = m_main->columns(text);
    return pgValue(columns.value(0).type, r.text(0, 0), r.length(0, 0));
}

std::shared_ptr<const PgSource> PgConnection::findSource(
    const QString& table, const QString& where, QString* quotedTable, QString* order, std::vector<OrderColumn>* sortBy)
{
    // Names match ignoring case, as they do on SQLite; an exact match wins.
    // One statement tells what the table is, its primary key's columns in
    // their order (as JSON) and whether all are integers, what this user may
    // insert, update and delete (each apart: a role may hold one without the
    // others), and the sequence behind a single-column key with whether the
    // user may take numbers from it and move it.
    // The server's state comes with the first lookup, in the same round trip.
    std::vector<PgLink::Request> requests;
    if (!m_stateKnown)
        requests.push_back({ QLatin1String(kReadOnlySql), {} });
    requests.push_back(
        { QStringLiteral("SELECT c.oid, c.relkind, n.nspname, c.relname, k.names, k.integers, "
                         "has_table_privilege(c.oid, 'INSERT') "
                         "AND (s.name IS NULL OR has_sequence_privilege(s.name, 'USAGE, UPDATE')), "
                         "has_table_privilege(c.oid, 'UPDATE'), has_table_privilege(c.oid, 'DELETE'), "
                         "s.name, has_sequence_privilege(s.name, 'UPDATE'), "
                         "(SELECT json_agg(json_build_array(attname, attcollation <> 0)) FROM pg_attribute "
                         "WHERE attrelid = c.oid AND attnum > 0 AND NOT attisdropped), "
                         "EXISTS (SELECT 1 FROM pg_collation WHERE collname = '%1') "
                         "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                         "LEFT JOIN LATERAL (SELECT json_agg(a.attname ORDER BY array_position(i.indkey::int2[], "
                         "a.attnum)) AS names, bool_and(a.atttypid IN (20, 21, 23)) AS integers "
                         "FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
                         "WHERE i.indrelid = c.oid AND i.indisprimary) k ON true "
                         "LEFT JOIN LATERAL (SELECT CASE WHEN json_array_length(k.names) = 1 THEN "
                         "pg_get_serial_sequence(quote_ident(n.nspname) || '.' || quote_ident(c.relname), "
                         "k.names->>0) END AS name) s ON true "
                         "WHERE lower(c.relname) = lower($1) AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
                         "AND pg_table_is_visible(c.oid) ORDER BY c.relname = $1 DESC LIMIT 1")
                .arg(QLatin1String(kTextCollation)),
            { table } });
    std::vector<PgResult> results = m_main->runAll(requests);
    if (!m_stateKnown)
        noteServerState(results.front());
    const PgResult& found = results.back();
    if (found.rows() == 0)
        throw EDBEngineError(QStringLiteral("Table %1 does not exist in database %2 (alias %3)")
                                 .arg(table, QString::fromUtf8(PQdb(m_main->handle())), m_login.alias));
    const QString oid = QString::fromLatin1(found.text(0, 0));
    const char kind = found.text(0, 1)[0];
    const QString name = quoteName(QString::fromUtf8(found.text(0, 2))) + QLatin1Char('.')
        + quoteName(QString::fromUtf8(found.text(0, 3)));
    *quotedTable = name;
    if (sortBy && !sortBy->empty()) {
        const QJsonArray columns = QJsonDocument::fromJson(QByteArray(found.text(0, 11), found.length(0, 11))).array();
        const bool russian = found.text(0, 12)[0] == 't';
        for (OrderColumn& column : *sortBy) {
            QString match;
            bool text = false;
            for (const QJsonValue& c : columns) {
                const QString own = c.toArray().at(0).toString();
                if (own == column.name || (match.isEmpty() && own.compare(column.name, Qt::CaseInsensitive) == 0)) {
                    match = own;
                    text = c.toArray().at(1).toBool();
                }
            }
            if (match.isEmpty())
                throw EDBEngineError(QStringLiteral("Column %1 does not exist in table %2").arg(column.name, table));
            column.name = match;
            column.collation = russian && text ? QLatin1String(kTextCollation) : QString();
        }
    }
    if (kind != 'r' && kind != 'p')
        return nullptr;
    const QJsonArray keyColumns = QJsonDocument::fromJson(QByteArray(found.text(0, 4), found.length(0, 4))).array();
    if (keyColumns.size() != 1 || found.isNull(0, 5) || found.text(0, 5)[0] != 't') {
        // Read whole, but in the order of the key it has, if any.
        QStringList columns;
        for (const QJsonValue& column : keyColumns)
            columns << quoteName(column.toString());
        *order = columns.join(QLatin1String(", "));
        return nullptr;
    }

    auto source = std::make_shared<PgSource>();
    source->oid = oid;
    source->table = name;
    source->key = quoteName(keyColumns.first().toString());
    if (!m_readOnly) {
        const auto granted = [&](int column) { return !found.isNull(0, column) && found.text(0, column)[0] == 't'; };
        source->rights = { granted(6), granted(7), granted(8) };
    }
    const QString filter = numberParameters(where, dollar, &source->params);
    KeyedShape shape;
    shape.table = name;
    shape.key = source->key;
    shape.condition = filter;
    shape.conditionParams = int(source->params.size());
    if (sortBy)
        shape.order = *sortBy;
    if (shape.order.empty() || shape.order.back().name != keyColumns.first().toString())
        shape.order.push_back({ keyColumns.first().toString(), !shape.order.empty() && shape.order.back().descending });
    // The table's oid comes with the first window: a table made anew under
    // the same name shows there, and a view in its place fails the read,
    // with no round trip of its own to find out.
    shape.firstExtra = QStringLiteral("tableoid::oid");
    source->build(shape, PgDialect());
    source->condition = filter;
    source->resultSql = filter.isEmpty() ? source->windowSql
                                         : QStringLiteral("SELECT ") + source->key + QStringLiteral(", * FROM ") + name
            + QStringLiteral(" WHERE (") + filter + QStringLiteral(") AND ") + source->key + QStringLiteral(" = ANY($")
            + QString::number(source->params.size() + 1) + QStringLiteral("::bigint[])");
    const QString k = source->key;
    if (!found.isNull(0, 9) && found.text(0, 10)[0] == 't') {
        // A number typed by the user does not move the sequence by itself:
        // the next record without one would run into it. A user who may only
        // take numbers from the sequence leaves it where it is.
        QString literal = QString::fromUtf8(found.text(0, 9));
        literal.replace(QLatin1Char('\''), QLatin1String("''"));
        source->sequenceSql = QStringLiteral("SELECT setval('%3'::regclass, greatest((SELECT max(%1) FROM %2), 1))")
                                  .arg(k, name, literal);
        source->nextKeySql = QStringLiteral("SELECT nextval('%1'::regclass)").arg(literal);
    }

    return source;
}

std::unique_ptr<Cursor> PgConnection::openKeyed(
    const std::shared_ptr<const PgSource>& source, const ParamValues& params)
{
    return PgStore::open(*this, source, valuesOf(source->params, params));
}

std::unique_ptr<Cursor> PgConnection::openWhole(const QString& sql, const QStringList& names, const ParamValues& params)
{
    const PgResult r = m_main->run(sql, valuesOf(names, params));
    QVector<ColumnInfo> columns = m_main->columns(sql);
    RowBlock rows(int(columns.size()));
    rows.reserve(r.rows());
    for (int row = 0; row < r.rows(); ++row)
        for (int c = 0; c < columns.size(); ++c)
            if (r.isNull(row, c))
                rows.emplace();
            else
                rows.emplace(pgValue(columns[c].type, r.text(row, c), r.length(row, c)));
    return std::make_unique<WholeCursor>(std::move(columns), std::move(rows));
}

std::unique_ptr<Cursor> PgConnection::openFound(
    const QString& text, const std::function<Found()>& lookUp, const ParamValues& params)
{
    for (int attempt = 0;; ++attempt) {
        auto it = m_found.find(text);
        if (it == m_found.end())
            it = m_found.insert(text, lookUp());
        const Found found = *it;
        try {
            if (!found.source)
                return openWhole(found.wholeSql, found.wholeParams, params);
            if (std::unique_ptr<Cursor> cursor = openKeyed(found.source, params))
                return cursor;
        } catch (const EDBEngineError& e) {
            // The table may have changed or gone since it was looked up;
            // a lock, a bound or a lost server would only be waited for
            // twice.
            m_found.remove(text);
            if (attempt > 0 || e.kind() == ErrorKind::ConnectionLost || e.kind() == ErrorKind::Locked
                || e.engineCode() == QLatin1String("57014"))
                throw;
            continue;
        }
        // Another table under the old name: look it up again.
        m_found.remove(text);
    }
}

std::unique_ptr<Cursor> PgConnection::openTable(const QString& table)
{
    return openFound(QStringLiteral("\ntable ") + table,
        [&] {
            Found found;
            QString name;
            QString order;
            found.source = findSource(table, QString(), &name, &order);
            found.wholeSql = QStringLiteral("SELECT * FROM ") + name;
            if (!order.isEmpty())
                found.wholeSql += QStringLiteral(" ORDER BY ") + order;
            return found;
        },
        {});
}

std::unique_ptr<Cursor> PgConnection::openOrdered(const QString& table, const std::vector<OrderColumn>& order)
{
    return openFound(QStringLiteral("\norder ") + table + orderText(order),
        [&] {
            Found found;
            QString name;
            QString keyOrder;
            std::vector<OrderColumn> sortBy = order;
            found.source = findSource(table, QString(), &name, &keyOrder, &sortBy);
            QStringList terms;
            const PgDialect dialect;
            for (const OrderColumn& column : sortBy)
                terms << dialect.orderTerm(quoteName(column.name)
                        + (column.collation.isEmpty() ? QString()
                                                      : QStringLiteral(" COLLATE ") + quoteName(column.collation)),
                    column.descending, true);
            if (!keyOrder.isEmpty())
                terms << keyOrder;
            found.wholeSql = QStringLiteral("SELECT * FROM ") + name;
            if (!terms.isEmpty())
                found.wholeSql += QStringLiteral(" ORDER BY ") + terms.join(QLatin1String(", "));
            return found;
        },
        {});
}

std::unique_ptr<Cursor> PgConnection::openQuery(
    const QString& sql, const ParamValues& params, const std::vector<OrderColumn>& order)
{
    return openFound(
        sql + orderText(order),
        [&] {
            Found found;
            const SimpleSelect simple = parseSimpleSelect(sql);
            QString name;
            QString keyOrder;
            if (simple.simple) {
                std::vector<OrderColumn> sortBy = order;
                found.source = findSource(simple.table, simple.where, &name, &keyOrder, &sortBy);
            }
            if (!found.source)
                found.wholeSql = PgDialect().orderedWhole(numberParameters(sql, dollar, &found.wholeParams), order);
            return found;
        },
        params);
}

std::shared_ptr<const PgSource> narrowedSource(const PgSource& source, const QString& condition)
{
    auto narrowed = std::make_shared<PgSource>(source);
    KeyedShape shape = source.builtFrom;
    shape.condition = shape.condition.isEmpty()
        ? condition
        : QLatin1Char('(') + shape.condition + QStringLiteral(") AND ") + condition;
    ++shape.conditionParams;
    narrowed->build(shape, PgDialect());
    return narrowed;
}

} // namespace knigi
