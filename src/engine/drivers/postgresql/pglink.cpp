#include "pglink.h"

#include "exception.h"
#include "pgtypes.h"

#include <QDeadlineTimer>

#include <libpq-fe.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <vector>

namespace knigi {

namespace {

// What the connection string leaves open is set so that a dead server or
// network ends a step within seconds instead of hanging the window: libpq
// waits that long to connect, and the kernel gives up on a silent peer.
const char* const kDefaults[][2] = {
    { "connect_timeout", "5" },
    { "keepalives", "1" },
    { "keepalives_idle", "5" },
    { "keepalives_interval", "2" },
    { "keepalives_count", "2" },
    { "tcp_user_timeout", "10000" },
    { "application_name", "knigi" },
};

// How long a connect begun without waiting may take, as connect_timeout.
constexpr qint64 kConnectTimeoutMs = 5000;

// What the client waits for beyond the server's own bound on a statement
// before it takes a silent server for gone: the bound ends a slow
// statement with the server's error, this only catches a peer that answers
// nothing at all.
constexpr int kDeadlineMarginMs = 5000;

// A local server usually answers within this; waiting for it in the event
// loop would cost more than it saves.
constexpr int kQuickAnswerMs = 1;

// What the wait box says while a step waits for the server.
QString waitReason()
{
    return QStringLiteral("the server has not answered yet");
}

// How long a failed reconnect answers for the next ones.
constexpr qint64 kRetryPauseMs = 2000;

ErrorKind kindOfState(const QByteArray& state)
{
    if (state == "55P03" || state == "40P01" || state == "40001")
        return ErrorKind::Locked;
    if (state.startsWith("23"))
        return ErrorKind::Constraint;
    if (state.startsWith("08") || state == "57P01" || state == "57P02" || state == "57P03")
        return ErrorKind::ConnectionLost;
    if (state.startsWith("58") || state == "53100" || state.startsWith("XX"))
        return ErrorKind::IO;
    return ErrorKind::Other;
}

// The settings every session of the program gets, with the first
// statements of its connection, unless the alias gives its own: the server
// ends a statement whose client went away; it gives up on a desk that
// vanished from the network (a dead desk sends nothing, and a record it
// held locked would stay locked for hours) within half a minute, and on one
// that left a transaction open for minutes: either frees its locks.
const char* const kServerSettings[][2] = {
    { "client_connection_check_interval", "5000" },
    { "tcp_keepalives_idle", "10" },
    { "tcp_keepalives_interval", "5" },
    { "tcp_keepalives_count", "3" },
    { "tcp_user_timeout", "30000" },
    { "idle_in_transaction_session_timeout", "300000" },
};

QString trimmed(const char* text)
{
    return QString::fromUtf8(text).trimmed();
}

} // namespace

PgLogin::~PgLogin()
{
    // The password lives only as long as this run needs it.
    std::memset(password.data(), 0, size_t(password.size()));
}

void PgLogin::takeSettings(const QMap<QString, QString>& aliasParams)
{
    settings.clear();
    for (const auto& [name, value] : kServerSettings)
        settings.append({ QLatin1String(name), aliasParams.value(QLatin1String(name), QLatin1String(value)) });
}

PgRequest PgLogin::sessionRequest() const
{
    // A statement never waits long for a lock another program holds (a
    // row that a foreign key needs, say), and so ends as "Record locked by
    // another user"; no statement runs longer than the bound.
    QStringList calls { QStringLiteral("set_config('lock_timeout', $1, false)"),
        QStringLiteral("set_config('statement_timeout', $2, false)") };
    PgRequest request { {}, { QString::number(lockTimeoutMs), QString::number(std::max(statementTimeoutMs, 0)) } };
    for (const auto& [name, value] : settings) {
        const int n = int(request.values.size());
        calls << QStringLiteral("set_config($%1, $%2, false)").arg(n + 1).arg(n + 2);
        request.values << name << value;
    }
    request.sql = QStringLiteral("SELECT ") + calls.join(QLatin1String(", "));
    return request;
}

int PgLogin::answerDeadlineMs() const
{
    return statementTimeoutMs > 0 ? statementTimeoutMs + kDeadlineMarginMs : -1;
}

PgResult::PgResult(pg_result* result)
    : m_result(result)
{
}

PgResult::~PgResult()
{
    PQclear(m_result);
}

PgResult::PgResult(PgResult&& other) noexcept
    : m_result(std::exchange(other.m_result, nullptr))
{
}

PgResult& PgResult::operator=(PgResult&& other) noexcept
{
    if (this != &other) {
        PQclear(m_result);
        m_result = std::exchange(other.m_result, nullptr);
    }
    return *this;
}

int PgResult::rows() const
{
    return PQntuples(m_result);
}

int PgResult::columnCount() const
{
    return PQnfields(m_result);
}

bool PgResult::isNull(int row, int column) const
{
    return PQgetisnull(m_result, row, column);
}

const char* PgResult::text(int row, int column) const
{
    return PQgetvalue(m_result, row, column);
}

int PgResult::length(int row, int column) const
{
    return PQgetlength(m_result, row, column);
}

qint64 PgResult::int64(int row, int column) const
{
    return pgInteger(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
}

int PgResult::affected() const
{
    return std::atoi(PQcmdTuples(m_result));
}

PgLink::PgLink(const PgLogin& login, pg_conn* conn)
    : m_login(login)
    , m_conn(conn)
{
    m_process = PQbackendPID(m_conn);
    m_login.ownProcesses.insert(m_process);
}

PgLink::~PgLink()
{
    m_login.ownProcesses.remove(m_process);
    PQfinish(m_conn);
}

namespace {

// The words libpq connects with, and the texts they point into.
struct ConnectWords {
    explicit ConnectWords(const PgLogin& login)
        : conninfo(login.conninfo.toUtf8())
        , user(login.user.toUtf8())
    {
        for (const auto& [key, value] : kDefaults) {
            keys.push_back(key);
            values.push_back(value);
        }
        // The alias's own words come after the defaults and override them;
        // what the user typed at the login prompt comes last.
        keys.push_back("dbname");
        values.push_back(conninfo.constData());
        if (!login.user.isEmpty()) {
            keys.push_back("user");
            values.push_back(user.constData());
        }
        if (!login.password.isNull()) {
            keys.push_back("password");
            values.push_back(login.password.constData());
        }
        keys.push_back("client_encoding");
        values.push_back("UTF8");
        keys.push_back(nullptr);
        values.push_back(nullptr);
    }

    QByteArray conninfo;
    QByteArray user;
    std::vector<const char*> keys;
    std::vector<const char*> values;
};

// The connect error as PgLink::connect reports it; finishes conn.
[[noreturn]] void failConnect(const PgLogin& login, pg_conn* conn, bool* needsPassword)
{
    if (!conn)
        throw EDBEngineError(
            QStringLiteral("Cannot connect to database %1: out of memory").arg(login.alias), ErrorKind::ConnectionLost);
    const QString text = trimmed(PQerrorMessage(conn));
    if (needsPassword)
        *needsPassword = PQconnectionNeedsPassword(conn) != 0;
    PQfinish(conn);
    throw EDBEngineError(
        QStringLiteral("Cannot connect to database %1: %2").arg(login.alias, text), ErrorKind::ConnectionLost);
}

// Takes a connect as far as it goes: waits for its socket in a StepWait
// until it is done, and throws as PgLink::connect does when it fails or the
// connect timeout passes. Finishes conn on failure.
void completeConnect(const PgLogin& login, pg_conn* conn, PostgresPollingStatusType status, bool* needsPassword)
{
    if (!conn || PQstatus(conn) == CONNECTION_BAD)
        failConnect(login, conn, needsPassword);
    // libpq's connect_timeout holds for its blocking connect only.
    const QDeadlineTimer deadline(kConnectTimeoutMs);
    std::optional<StepWait> wait;
    for (; status != PGRES_POLLING_OK; status = PQconnectPoll(conn)) {
        if (status == PGRES_POLLING_FAILED)
            failConnect(login, conn, needsPassword);
        const bool forWrite = status == PGRES_POLLING_WRITING;
        pollfd fd { PQsocket(conn), short(forWrite ? POLLOUT : POLLIN), 0 };
        while (::poll(&fd, 1, 0) == 0) {
            if (deadline.hasExpired()) {
                PQfinish(conn);
                throw EDBEngineError(QStringLiteral("Cannot connect to database %1: timeout expired").arg(login.alias),
                    ErrorKind::ConnectionLost);
            }
            if (!wait)
                wait.emplace(login.alias, waitReason());
            if (!wait->turn(PQsocket(conn), forWrite)) {
                PQfinish(conn);
                throw EDBEngineError(QStringLiteral("Cannot connect to database %1: cancelled").arg(login.alias),
                    ErrorKind::ConnectionLost);
            }
        }
    }
}

} // namespace

std::unique_ptr<PgLink> PgLink::connect(const PgLogin& login, bool* needsPassword)
{
    const ConnectWords words(login);
    if (needsPassword)
        *needsPassword = false;
    pg_conn* conn = PQconnectStartParams(words.keys.data(), words.values.data(), 1);
    completeConnect(login, conn, PGRES_POLLING_WRITING, needsPassword);
    return ready(login, conn);
}

std::unique_ptr<PgLink> PgLink::ready(const PgLogin& login, pg_conn* conn)
{
    // The server's notices (a table that was not there to drop, say) are no
    // business of the user's terminal; errors come as errors.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    // Nothing this program sends may block on a full socket.
    PQsetnonblocking(conn, 1);
    return std::unique_ptr<PgLink>(new PgLink(login, conn));
}

std::unique_ptr<PgPendingLink> PgLink::begin(const PgLogin& login)
{
    const ConnectWords words(login);
    return std::unique_ptr<PgPendingLink>(
        new PgPendingLink(login, PQconnectStartParams(words.keys.data(), words.values.data(), 1)));
}

// The header keeps libpq's polling status as an int.
static_assert(PGRES_POLLING_WRITING == 2);

PgPendingLink::PgPendingLink(const PgLogin& login, pg_conn* conn)
    : m_login(login)
    , m_conn(conn)
{
    // The first steps, as far as they go without waiting: a local server
    // has the request then and answers while this program goes on.
    advance();
}

PgPendingLink::~PgPendingLink()
{
    if (m_conn)
        PQfinish(m_conn);
}

bool PgPendingLink::advance()
{
    auto status = PostgresPollingStatusType(m_status);
    for (;;) {
        if (!m_conn || PQstatus(m_conn) == CONNECTION_BAD || status == PGRES_POLLING_OK
            || status == PGRES_POLLING_FAILED)
            break;
        pollfd fd { PQsocket(m_conn), short(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0 };
        if (::poll(&fd, 1, 0) <= 0) {
            m_status = status;
            return false;
        }
        status = PQconnectPoll(m_conn);
    }
    m_status = status;
    return true;
}

int PgPendingLink::socket() const
{
    return m_conn ? PQsocket(m_conn) : -1;
}

bool PgPendingLink::waitsToWrite() const
{
    return m_status == PGRES_POLLING_WRITING;
}

std::unique_ptr<PgLink> PgPendingLink::finish(bool* needsPassword)
{
    pg_conn* conn = std::exchange(m_conn, nullptr);
    if (needsPassword)
        *needsPassword = false;
    completeConnect(m_login, conn, PostgresPollingStatusType(m_status), needsPassword);
    return PgLink::ready(m_login, conn);
}

bool PgLink::isLost() const
{
    return m_broken || !m_conn || PQstatus(m_conn) != CONNECTION_OK;
}

namespace {

// Whether the server has closed an idle connection by now (it was shut down,
// or it crashed and another server took over its name): the socket reads
// as ended. What the server sent before is taken in.
bool closedByServer(pg_conn* conn)
{
    pollfd fd { PQsocket(conn), short(POLLIN | POLLRDHUP), 0 };
    if (::poll(&fd, 1, 0) <= 0)
        return false;
    if (fd.revents & (POLLRDHUP | POLLHUP | POLLERR))
        return true;
    return !PQconsumeInput(conn) || PQstatus(conn) == CONNECTION_BAD;
}

} // namespace

void PgLink::ensureConnected()
{
    // A connection that the server closed while it was idle is replaced
    // before anything is sent on it, so that nothing sent can be lost with
    // it. One in a transaction is not: its transaction went with it.
    if (!isLost() && !inTransaction() && closedByServer(m_conn))
        m_broken = true;
    if (!isLost())
        return;
    // A grid paints many cells, each of which would try again: while the
    // server stays away, the last failure answers for a moment without a
    // new attempt, so a dead network costs one connect timeout, not one a
    // cell.
    if (m_lastFailure.isValid() && m_lastFailure.elapsed() < kRetryPauseMs)
        throw EDBEngineError(m_lastError, ErrorKind::ConnectionLost);
    // Statements prepared on the old connection are gone with it.
    m_prepared.clear();
    m_broken = false;
    m_dropped.clear();
    m_fresh = true;
    m_login.ownProcesses.remove(m_process);
    PQfinish(std::exchange(m_conn, nullptr));
    const ConnectWords words(m_login);
    pg_conn* conn = PQconnectStartParams(words.keys.data(), words.values.data(), 1);
    try {
        completeConnect(m_login, conn, PGRES_POLLING_WRITING, nullptr);
    } catch (const EDBEngineError& e) {
        m_lastError = e.message();
        m_lastFailure.start();
        throw;
    }
    m_lastFailure.invalidate();
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    PQsetnonblocking(conn, 1);
    m_conn = conn;
    m_process = PQbackendPID(m_conn);
    m_login.ownProcesses.insert(m_process);
}

bool PgLink::inTransaction() const
{
    if (!m_conn)
        return false;
    const PGTransactionStatusType status = PQtransactionStatus(m_conn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

void PgLink::drop(const QString& why)
{
    // The server finds out by itself (the client check, or the broken
    // socket); a cancel request would wait for the very server that does
    // not answer.
    m_dropped = why;
    m_broken = true;
    if (m_conn)
        ::shutdown(PQsocket(m_conn), SHUT_RDWR);
}

bool PgLink::awaitSocket(std::optional<StepWait>& wait, bool forWrite)
{
    const int socket = PQsocket(m_conn);
    pollfd fd { socket, short(forWrite ? POLLOUT : POLLIN), 0 };
    if (::poll(&fd, 1, wait ? 0 : kQuickAnswerMs) > 0)
        return true;
    if (!wait)
        wait.emplace(m_login.alias, waitReason());
    const int deadline = m_login.answerDeadlineMs();
    if (deadline >= 0 && m_lastAnswer.elapsed() > deadline) {
        drop(QStringLiteral("the server sent nothing for %1 s").arg(m_lastAnswer.elapsed() / 1000));
        fail(nullptr);
    }
    if (!wait->turn(socket, forWrite)) {
        drop(QStringLiteral("cancelled while waiting for the server"));
        fail(nullptr);
    }
    return ::poll(&fd, 1, 0) > 0;
}

bool PgLink::flush(std::optional<StepWait>& wait)
{
    for (;;) {
        const int rc = PQflush(m_conn);
        if (rc == 0)
            return true;
        if (rc < 0)
            return false;
        // The server reads slowly: what it sends meanwhile is taken in, so
        // that neither side waits for the other for good.
        if (awaitSocket(wait, true) && !PQconsumeInput(m_conn))
            return false;
    }
}

bool PgLink::awaitResult(std::optional<StepWait>& wait)
{
    while (PQisBusy(m_conn)) {
        if (!awaitSocket(wait, false))
            continue;
        if (!PQconsumeInput(m_conn))
            return false;
        m_lastAnswer.start();
    }
    return true;
}

void PgLink::fail(pg_result* result, const QString& context)
{
    QByteArray state;
    QString text;
    if (result) {
        state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
        text = trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
        const QString detail = trimmed(PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL));
        if (!detail.isEmpty())
            text += QLatin1Char('\n') + detail;
    }
    if (!m_dropped.isEmpty())
        text = m_dropped;
    else if (text.isEmpty())
        text = m_conn ? trimmed(PQerrorMessage(m_conn)) : QStringLiteral("no connection");
    PQclear(result);
    ErrorKind kind = kindOfState(state);
    // An error without an SQLSTATE is libpq's own: the socket failed. libpq
    // may not have marked the connection bad yet when only the write failed,
    // so it counts as lost from here: the next use connects again.
    if (state.isEmpty()) {
        if (m_conn)
            PQconsumeInput(m_conn);
        m_broken = true;
    }
    if (isLost()) {
        kind = ErrorKind::ConnectionLost;
        m_prepared.clear();
        text = QStringLiteral("The connection to database %1 was lost: %2").arg(m_login.alias, text);
    }
    if (state == "55P03") {
        // NOWAIT on a record, or the lock timeout on anything else.
        text = text.contains(QLatin1String(" on row "))
            ? QStringLiteral("Record locked by another user")
            : QStringLiteral("Database %1 is busy: another program holds a lock that this step needs (%2)")
                  .arg(m_login.alias, text);
    }
    if (!context.isEmpty())
        text = context + QStringLiteral(": ") + text;
    throw EDBEngineError(text, kind, QString::fromLatin1(state));
}

namespace {

// Values bound to a statement's $1..$n, as libpq takes them.
struct Bound {
    explicit Bound(const QVector<QVariant>& values)
        : texts(size_t(values.size()))
        , pointers(size_t(values.size()))
        , lengths(size_t(values.size()))
        , formats(size_t(values.size()))
    {
        for (qsizetype i = 0; i < values.size(); ++i) {
            if (values[i].isNull())
                continue;
            bool binary = false;
            texts[size_t(i)] = pgParameter(values[i], &binary);
            pointers[size_t(i)] = texts[size_t(i)].constData();
            lengths[size_t(i)] = int(texts[size_t(i)].size());
            formats[size_t(i)] = binary ? 1 : 0;
        }
    }
    int count() const { return int(texts.size()); }

    std::vector<QByteArray> texts;
    std::vector<const char*> pointers;
    std::vector<int> lengths;
    std::vector<int> formats;
};

bool isRead(const QString& sql)
{
    return sql.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive);
}

} // namespace

bool PgLink::send(Flight& flight)
{
    // A statement new to the connection is prepared and described before it
    // runs, all in the one pipeline; the session's settings go first on a
    // fresh connection.
    if (m_fresh)
        flight.requests.insert(flight.requests.begin(), m_login.sessionRequest());
    flight.withSession = m_fresh;
    QHash<QString, QByteArray> naming; // of statements first prepared in this pipeline
    auto sendOne = [&](const Request& request) {
        const auto known = m_prepared.constFind(request.sql);
        Flight::Sent sent;
        if (known != m_prepared.constEnd()) {
            sent.name = known->name;
        } else if (const auto named = naming.constFind(request.sql); named != naming.constEnd()) {
            sent.name = *named;
        } else {
            sent.name = "k" + QByteArray::number(++m_nextName);
            naming.insert(request.sql, sent.name);
            sent.prepares = true;
            const QByteArray text = request.sql.toUtf8();
            if (!PQsendPrepare(m_conn, sent.name.constData(), text.constData(), 0, nullptr)
                || !PQsendDescribePrepared(m_conn, sent.name.constData()))
                return false;
        }
        const Bound bound(request.values);
        if (!PQsendQueryPrepared(m_conn, sent.name.constData(), bound.count(), bound.pointers.data(),
                bound.lengths.data(), bound.formats.data(), 0))
            return false;
        flight.sent.push_back(std::move(sent));
        return true;
    };
    if (!PQenterPipelineMode(m_conn))
        return false;
    bool ok = true;
    for (const Request& request : flight.requests)
        ok = ok && sendOne(request);
    ok = ok && PQpipelineSync(m_conn);
    m_lastAnswer.start();
    if (!ok)
        PQexitPipelineMode(m_conn);
    return ok;
}

bool PgLink::receive(Flight& flight, std::optional<StepWait>* wait)
{
    // Each request's results, the end of each, then the sync's own result.
    // Without a wait, only as far as what has come.
    while (!flight.done) {
        if (wait) {
            if (!flush(*wait) || !awaitResult(*wait))
                return false;
        } else {
            if (PQflush(m_conn) < 0 || !PQconsumeInput(m_conn))
                return false;
            if (PQisBusy(m_conn))
                return true;
        }
        pg_result* result = PQgetResult(m_conn);
        if (!result) {
            if (PQstatus(m_conn) == CONNECTION_BAD)
                return false;
            continue;
        }
        if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
            PQclear(result);
            flight.done = true;
            PQexitPipelineMode(m_conn);
            break;
        }
        flight.all.emplace_back(result);
    }
    return true;
}

bool PgLink::land(Flight& flight, std::vector<PgResult>& results, pg_result** failure)
{
    // The results in the order sent: a statement's preparation and
    // description first, where it was prepared now.
    size_t next = 0;
    std::vector<PgResult>& all = flight.all;
    results.clear();
    results.reserve(flight.requests.size());
    for (size_t i = 0; i < flight.sent.size(); ++i) {
        const Flight::Sent& s = flight.sent[i];
        if (s.prepares) {
            if (next + 2 > all.size())
                return false;
            PgResult& prepared = all[next];
            PgResult& described = all[next + 1];
            next += 2;
            if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
                if (!*failure)
                    *failure = prepared.release();
            } else if (PQresultStatus(described.get()) == PGRES_COMMAND_OK) {
                Prepared kept;
                kept.name = s.name;
                const int n = PQnfields(described.get());
                kept.columns.reserve(n);
                for (int c = 0; c < n; ++c) {
                    ColumnInfo column;
                    column.name = QString::fromUtf8(PQfname(described.get(), c));
                    column.type = pgFieldType(PQftype(described.get(), c), PQfmod(described.get(), c), &column.size);
                    kept.columns.append(column);
                }
                m_prepared.insert(flight.requests[i].sql, std::move(kept));
            }
        }
        if (next >= all.size())
            return false;
        PgResult& ran = all[next++];
        const ExecStatusType status = PQresultStatus(ran.get());
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && !*failure && status != PGRES_PIPELINE_ABORTED)
            *failure = ran.release();
        if (i > 0 || !flight.withSession)
            results.push_back(std::move(ran));
    }
    if (!*failure)
        m_fresh = false;
    return true;
}

bool PgLink::exchange(const std::vector<Request>& requests, std::vector<PgResult>& results, pg_result** failure)
{
    Flight flight;
    flight.requests = requests;
    if (!send(flight))
        return false;
    std::optional<StepWait> wait;
    return receive(flight, &wait) && land(flight, results, failure);
}

void PgLink::sendOnly(const std::vector<Request>& requests)
{
    ensureConnected();
    m_flight = std::make_unique<Flight>();
    m_flight->requests = requests;
    if (!send(*m_flight)) {
        m_flight.reset();
        m_broken = true;
        fail(nullptr);
    }
}

bool PgLink::answered()
{
    if (!m_flight)
        return true;
    if (!receive(*m_flight, nullptr))
        return true; // failed: takeAnswers() says so
    return m_flight->done;
}

std::vector<PgResult> PgLink::takeAnswers()
{
    const std::unique_ptr<Flight> flight = std::move(m_flight);
    std::vector<PgResult> results;
    pg_result* failure = nullptr;
    std::optional<StepWait> wait;
    if (!flight || !receive(*flight, &wait) || !land(*flight, results, &failure)) {
        PQclear(failure);
        m_prepared.clear();
        m_broken = true;
        fail(nullptr);
    }
    if (failure)
        fail(failure);
    return results;
}

std::vector<PgResult> PgLink::runAll(const std::vector<Request>& requests)
{
    // Reads outside a transaction that find the connection gone connect
    // again and run once more: nothing of them can have been done twice.
    const bool mayRetry = !inTransaction()
        && std::all_of(requests.begin(), requests.end(), [](const Request& r) { return isRead(r.sql); });
    for (int attempt = 0;; ++attempt) {
        if (!isLost() || attempt == 0 || mayRetry)
            ensureConnected();
        std::vector<PgResult> results;
        pg_result* failure = nullptr;
        const bool whole = exchange(requests, results, &failure);
        if (whole && !failure)
            return results;
        const char* state = failure ? PQresultErrorField(failure, PG_DIAG_SQLSTATE) : nullptr;
        if (!whole) {
            PQclear(failure);
            m_prepared.clear();
            m_broken = true;
            if (attempt == 0 && mayRetry && m_dropped.isEmpty())
                continue;
            fail(nullptr);
        }
        // A table changed since a statement was prepared: prepare them
        // again, once, outside a transaction that the error has spoilt.
        if (attempt == 0 && state && std::strcmp(state, "0A000") == 0 && !inTransaction()) {
            PQclear(failure);
            for (const Request& request : requests)
                m_prepared.remove(request.sql);
            continue;
        }
        fail(failure);
    }
}

PgResult PgLink::run(const QString& sql, const QVector<QVariant>& values)
{
    std::vector<PgResult> results = runAll({ Request { sql, values } });
    return std::move(results.front());
}

const QVector<ColumnInfo>& PgLink::columns(const QString& sql)
{
    auto it = m_prepared.constFind(sql);
    if (it == m_prepared.constEnd()) {
        // Described by a run that reads nothing: a statement's columns are
        // asked for after it ran, so this is rare.
        ensureConnected();
        std::optional<StepWait> wait;
        const QByteArray name = "k" + QByteArray::number(++m_nextName);
        const QByteArray text = sql.toUtf8();
        std::vector<PgResult> all;
        bool ok = PQenterPipelineMode(m_conn) && PQsendPrepare(m_conn, name.constData(), text.constData(), 0, nullptr)
            && PQsendDescribePrepared(m_conn, name.constData()) && PQpipelineSync(m_conn);
        m_lastAnswer.start();
        ok = ok && flush(wait);
        while (ok && awaitResult(wait)) {
            pg_result* result = PQgetResult(m_conn);
            if (!result)
                continue;
            if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
                PQclear(result);
                break;
            }
            all.emplace_back(result);
        }
        PQexitPipelineMode(m_conn);
        if (all.size() < 2)
            fail(nullptr);
        for (PgResult& r : all)
            if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
                fail(r.release());
        Prepared kept;
        kept.name = name;
        for (int c = 0; c < PQnfields(all[1].get()); ++c) {
            ColumnInfo column;
            column.name = QString::fromUtf8(PQfname(all[1].get(), c));
            column.type = pgFieldType(PQftype(all[1].get(), c), PQfmod(all[1].get(), c), &column.size);
            kept.columns.append(column);
        }
        it = m_prepared.insert(sql, std::move(kept));
    }
    return it->columns;
}

void PgLink::execute(const QString& sql)
{
    // The session's settings go first, in a pipeline of their own.
    if (m_fresh)
        runAll({});
    ensureConnected();
    std::optional<StepWait> wait;
    m_lastAnswer.start();
    if (!PQsendQuery(m_conn, sql.toUtf8().constData()) || !flush(wait))
        fail(nullptr);
    pg_result* failure = nullptr;
    for (;;) {
        if (!awaitResult(wait)) {
            PQclear(failure);
            fail(nullptr);
        }
        pg_result* result = PQgetResult(m_conn);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && !failure)
            failure = result;
        else
            PQclear(result);
    }
    if (failure)
        fail(failure);
}

} // namespace knigi
