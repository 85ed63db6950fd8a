#include "pglink.h"

#include "exception.h"
#include "pgtypes.h"

#include <QDeadlineTimer>

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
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

// A statement never waits long for a lock another program holds (a row that
// a foreign key needs, say): the window would wait with it. The wait ends as
// "Record locked by another user".
void configureSession(pg_conn* conn, int lockTimeoutMs)
{
    PQclear(PQexec(conn, QByteArray("SET lock_timeout = " + QByteArray::number(lockTimeoutMs)).constData()));
}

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

// Waits at most until deadline for the socket of conn to be ready for what
// the last connect step asked; false when the time is up.
bool awaitSocket(pg_conn* conn, PostgresPollingStatusType status, const QDeadlineTimer& deadline)
{
    pollfd fd { PQsocket(conn), short(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0 };
    for (;;) {
        const int rc = ::poll(&fd, 1, int(std::min<qint64>(deadline.remainingTime(), INT_MAX)));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

} // namespace

std::unique_ptr<PgLink> PgLink::connect(const PgLogin& login, bool* needsPassword)
{
    const ConnectWords words(login);
    pg_conn* conn = PQconnectdbParams(words.keys.data(), words.values.data(), 1);
    if (needsPassword)
        *needsPassword = false;
    if (!conn || PQstatus(conn) != CONNECTION_OK)
        failConnect(login, conn, needsPassword);
    return ready(login, conn);
}

std::unique_ptr<PgLink> PgLink::ready(const PgLogin& login, pg_conn* conn)
{
    // The server's notices (a table that was not there to drop, say) are no
    // business of the user's terminal; errors come as errors.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    configureSession(conn, login.lockTimeoutMs);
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
    auto status = PostgresPollingStatusType(m_status);
    while (m_conn && PQstatus(m_conn) != CONNECTION_BAD && status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED
        && awaitSocket(m_conn, status, QDeadlineTimer(0)))
        status = PQconnectPoll(m_conn);
    m_status = status;
}

PgPendingLink::~PgPendingLink()
{
    if (m_conn)
        PQfinish(m_conn);
}

std::unique_ptr<PgLink> PgPendingLink::finish()
{
    pg_conn* conn = std::exchange(m_conn, nullptr);
    if (!conn || PQstatus(conn) == CONNECTION_BAD)
        failConnect(m_login, conn, nullptr);
    // libpq's connect_timeout holds for its blocking connect only.
    const QDeadlineTimer deadline(kConnectTimeoutMs);
    for (auto status = PostgresPollingStatusType(m_status); status != PGRES_POLLING_OK; status = PQconnectPoll(conn)) {
        if (status == PGRES_POLLING_FAILED)
            failConnect(m_login, conn, nullptr);
        if (!awaitSocket(conn, status, deadline)) {
            PQfinish(conn);
            throw EDBEngineError(QStringLiteral("Cannot connect to database %1: timeout expired").arg(m_login.alias),
                ErrorKind::ConnectionLost);
        }
    }
    return PgLink::ready(m_login, conn);
}

bool PgLink::isLost() const
{
    return m_broken || PQstatus(m_conn) != CONNECTION_OK;
}

void PgLink::ensureConnected()
{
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
    PQreset(m_conn);
    if (!isLost()) {
        configureSession(m_conn, m_login.lockTimeoutMs);
        m_login.ownProcesses.remove(m_process);
        m_process = PQbackendPID(m_conn);
        m_login.ownProcesses.insert(m_process);
    }
    if (isLost()) {
        m_lastError
            = QStringLiteral("Cannot connect to database %1: %2").arg(m_login.alias, trimmed(PQerrorMessage(m_conn)));
        m_lastFailure.start();
        throw EDBEngineError(m_lastError, ErrorKind::ConnectionLost);
    }
    m_lastFailure.invalidate();
}

bool PgLink::inTransaction() const
{
    const PGTransactionStatusType status = PQtransactionStatus(m_conn);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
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
    if (text.isEmpty())
        text = trimmed(PQerrorMessage(m_conn));
    PQclear(result);
    ErrorKind kind = kindOfState(state);
    // An error without an SQLSTATE is libpq's own: the socket failed. libpq
    // may not have marked the connection bad yet when only the write failed,
    // so it counts as lost from here: the next use connects again.
    if (state.isEmpty()) {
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

PgLink::Prepared& PgLink::prepare(const QString& sql, const Bound* bound, PgResult* ran)
{
    auto it = m_prepared.find(sql);
    if (it != m_prepared.end())
        return *it;
    ensureConnected();
    Prepared prepared;
    prepared.name = "k" + QByteArray::number(++m_nextName);
    const QByteArray text = sql.toUtf8();
    // The statement, its description and its first run (when bound is
    // given) in one round trip to the server.
    const int requests = bound ? 3 : 2;
    std::vector<PgResult> results;
    if (PQenterPipelineMode(m_conn) && PQsendPrepare(m_conn, prepared.name.constData(), text.constData(), 0, nullptr)
        && PQsendDescribePrepared(m_conn, prepared.name.constData())
        && (!bound
            || PQsendQueryPrepared(
                m_conn, prepared.name.constData(), bound->count, bound->values, bound->lengths, bound->formats, 0))
        && PQpipelineSync(m_conn)) {
        // Each request's result and an end, then the sync's own result.
        for (int ends = 0; ends <= requests;) {
            pg_result* result = PQgetResult(m_conn);
            if (!result) {
                ++ends;
                if (PQstatus(m_conn) == CONNECTION_BAD)
                    break;
                continue;
            }
            if (PQresultStatus(result) == PGRES_PIPELINE_SYNC) {
                PQclear(result);
                break;
            }
            results.emplace_back(result);
        }
    }
    PQexitPipelineMode(m_conn);
    for (size_t i = 0; i < 2; ++i) {
        if (i >= results.size())
            fail(nullptr);
        if (PQresultStatus(results[i].get()) != PGRES_COMMAND_OK)
            fail(std::exchange(results[i], PgResult()).release());
    }
    const pg_result* result = results[1].get();
    const int n = PQnfields(result);
    prepared.columns.reserve(n);
    for (int c = 0; c < n; ++c) {
        ColumnInfo column;
        column.name = QString::fromUtf8(PQfname(result, c));
        column.type = pgFieldType(PQftype(result, c), PQfmod(result, c), &column.size);
        prepared.columns.append(column);
    }
    Prepared& kept = *m_prepared.insert(sql, std::move(prepared));
    if (bound) {
        if (results.size() < 3)
            fail(nullptr);
        *ran = std::move(results[2]);
    }
    return kept;
}

const QVector<ColumnInfo>& PgLink::columns(const QString& sql)
{
    return prepare(sql).columns;
}

PgResult PgLink::run(const QString& sql, const QVector<QVariant>& values)
{
    std::vector<QByteArray> texts(size_t(values.size()));
    std::vector<const char*> pointers(size_t(values.size()));
    std::vector<int> lengths(size_t(values.size()));
    std::vector<int> formats(size_t(values.size()));
    for (qsizetype i = 0; i < values.size(); ++i) {
        if (values[i].isNull())
            continue;
        bool binary = false;
        texts[size_t(i)] = pgParameter(values[i], &binary);
        pointers[size_t(i)] = texts[size_t(i)].constData();
        lengths[size_t(i)] = int(texts[size_t(i)].size());
        formats[size_t(i)] = binary ? 1 : 0;
    }
    // A read outside a transaction that finds the connection gone connects
    // again and runs once more: nothing of it can have been done twice.
    const bool mayRetry = !inTransaction() && sql.startsWith(QLatin1String("SELECT"), Qt::CaseInsensitive);
    for (int attempt = 0;; ++attempt) {
        const Prepared* found = nullptr;
        const Bound bound { int(values.size()), pointers.data(), lengths.data(), formats.data() };
        PgResult ran; // the first run of a statement prepared now
        try {
            found = &prepare(sql, &bound, &ran);
        } catch (const EDBEngineError& e) {
            if (attempt > 0 || !mayRetry || e.kind() != ErrorKind::ConnectionLost || !isLost())
                throw;
            continue;
        }
        const Prepared& prepared = *found;
        pg_result* result = ran.get() ? ran.release()
                                      : PQexecPrepared(m_conn, prepared.name.constData(), int(values.size()),
                                          pointers.data(), lengths.data(), formats.data(), 0);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
            return PgResult(result);
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        // libpq's own error (no SQLSTATE) means the socket failed.
        if (attempt == 0 && mayRetry && (isLost() || !state)) {
            PQclear(result);
            m_prepared.clear();
            m_broken = true;
            continue;
        }
        // A table changed since the statement was prepared: prepare it again,
        // once, outside a transaction that the error has spoilt.
        if (attempt == 0 && state && std::strcmp(state, "0A000") == 0 && !inTransaction()) {
            PQclear(result);
            pg_result* gone = PQexec(m_conn, ("DEALLOCATE " + prepared.name).constData());
            PQclear(gone);
            m_prepared.remove(sql);
            continue;
        }
        fail(result);
    }
}

void PgLink::execute(const QString& sql)
{
    ensureConnected();
    pg_result* result = PQexec(m_conn, sql.toUtf8().constData());
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(result);
    PQclear(result);
}

} // namespace knigi
