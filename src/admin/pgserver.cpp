/*
 * Talks to a PostgreSQL server through libpq's non-blocking calls, so that a signal can end any
 * wait. Statements go out through send() and come back through takeResult(), which waits in
 * awaitResult() and flush(); those in turn wait in waitFor(), where the interruption flag is
 * looked at. COPY uses the same path to start and to finish, with its own loop for the rows
 * between. Server errors meet in failFromResult(), signals in interrupt(). Closing the connection
 * sets m_conn to null, and exec() refuses to run from then on.
 */
#include "pgserver.h"

#include "driver.h"
#include "exception.h"
#include "interruption.h"

#include <libpq-fe.h>

#include <cerrno>
#include <poll.h>

namespace knigi {

namespace {

// How often a wait looks at the interruption flag when no signal woke it.
constexpr int kPollMs = 250;
// Used when the alias gives no timeout, one that is not a number, or a negative one.
constexpr int kDefaultBusyTimeoutMs = 5000;

// Null text gives an empty string, which failFromResult() relies on for fields the server did not
// send. Trimming before the cut keeps a leading newline from yielding an empty line.
QString firstLine(const char* text)
{
    return QString::fromUtf8(text).trimmed().section(QLatin1Char('\n'), 0, 0).trimmed();
}

} // namespace

// PQclear accepts null, so an object that was moved from is destroyed without effect.
ServerRows::~ServerRows()
{
    PQclear(m_result);
}

ServerRows& ServerRows::operator=(ServerRows&& other) noexcept
{
    // Without this test, assigning an object to itself would free the result it is meant to keep.
    if (this != &other) {
        PQclear(m_result);
        m_result = other.m_result;
        other.m_result = nullptr;
    }
    return *this;
}

int ServerRows::rows() const
{
    return m_result ? PQntuples(m_result) : 0;
}

bool ServerRows::isNull(int row, int column) const
{
    // No result counts as null everywhere, which also keeps value() from passing a null result to
    // libpq.
    return !m_result || PQgetisnull(m_result, row, column);
}

// SQL NULL gives a null QByteArray and an empty text an empty one that is not null; send() makes
// the same distinction for parameters. The length comes from libpq, not from a search for the
// ending zero.
QByteArray ServerRows::value(int row, int column) const
{
    if (isNull(row, column))
        return {};
    return QByteArray(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
}

PgServer::PgServer(const Alias& alias)
    : m_alias(alias.name)
    , m_leftAsItWas(QStringLiteral("nothing was changed"))
{
    Drivers::check(alias);
    const QByteArray conninfo = alias.params.value(QLatin1String(kConnectionKey)).toUtf8();
    const char* keys[] = { "dbname", "client_encoding", nullptr };
    const char* values[] = { conninfo.constData(), "UTF8", nullptr };
    // expand_dbname: the connection string, or a URI, stands for the rest.
    m_conn = PQconnectStartParams(keys, values, 1);
    if (!m_conn)
        throw EDBEngineError(QStringLiteral("Cannot connect to database %1: out of memory").arg(m_alias));
    // libpq asks that a connection just started be treated as if the last poll had said writing,
    // so the first wait is for a writable socket.
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (PQstatus(m_conn) != CONNECTION_BAD && state != PGRES_POLLING_OK && state != PGRES_POLLING_FAILED) {
        // A wait that timed out or was woken by a signal must not advance the connection;
        // PQconnectPoll is due only once the socket is ready.
        if (waitFor(state == PGRES_POLLING_READING ? POLLIN : POLLOUT))
            state = PQconnectPoll(m_conn);
    }
    if (PQstatus(m_conn) != CONNECTION_OK) {
        // Both answers are read from the connection, so they have to be taken before PQfinish
        // frees it.
        const bool password = PQconnectionNeedsPassword(m_conn);
        const QString reason = firstLine(PQerrorMessage(m_conn));
        PQfinish(m_conn);
        m_conn = nullptr;
        if (password)
            throw EDBEngineError(
                QStringLiteral("The server of alias %1 wants a password, and knigi-admin asks for none: put it in "
                               "libpq's password file (~/.pgpass) or in a service of the service file "
                               "(~/.pg_service.conf)")
                    .arg(m_alias),
                ErrorKind::Other);
        throw EDBEngineError(
            QStringLiteral("Cannot connect to database %1: %2").arg(m_alias, reason), ErrorKind::ConnectionLost);
    }
    // From here on libpq reports a full buffer instead of blocking in a write, which leaves the
    // waiting to waitFor().
    PQsetnonblocking(m_conn, 1);
    bool ok = false;
    int busyTimeout = alias.params.value(QLatin1String(kBusyTimeoutKey)).toInt(&ok);
    if (!ok || busyTimeout < 0)
        busyTimeout = kDefaultBusyTimeoutMs;
    // Two statements in one text work because exec() without parameters uses the simple query
    // protocol. The server's lock_timeout takes a bare number as milliseconds, the alias's own
    // unit.
    exec(QStringLiteral("SET client_min_messages = warning; SET lock_timeout = %1").arg(busyTimeout));
}

PgServer::~PgServer()
{
    PQfinish(m_conn);
}

// Cancels before closing, since a server busy with a long statement may not notice at once that
// its client has gone. m_conn becomes null so that the destructor does not free it a second time.
void PgServer::interrupt()
{
    const int signal = interruptSignal();
    if (m_conn) {
        // The server stops the statement; closing the connection then ends
        // the transaction without its changes.
        if (PGcancel* cancel = PQgetCancel(m_conn)) {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
        }
        PQfinish(m_conn);
        m_conn = nullptr;
    }
    throw Interrupted(QStringLiteral("Interrupted; %1").arg(m_leftAsItWas), signal);
}

// False means that the time ran out or a signal cut the poll short, so callers loop and ask libpq
// again. The flag is looked at on both sides of the poll: before it to avoid a needless wait,
// after it to react at once to the signal that woke it.
bool PgServer::waitFor(short events)
{
    if (interruptRequested() && !m_committing)
        interrupt();
    pollfd socket { PQsocket(m_conn), events, 0 };
    const int ready = ::poll(&socket, 1, kPollMs);
    if (ready < 0 && errno != EINTR)
        throw EDBEngineError(QStringLiteral("Cannot reach the server of %1: %2").arg(m_alias, qt_error_string(errno)),
            ErrorKind::ConnectionLost);
    if (interruptRequested() && !m_committing)
        interrupt();
    return ready > 0;
}

void PgServer::commit()
{
    if (interruptRequested())
        interrupt();
    m_committing = true;
    exec(QStringLiteral("COMMIT"));
    m_committing = false;
}

void PgServer::flush()
{
    for (;;) {
        // PQflush gives 0 when all is sent, 1 when some is left and -1 on failure.
        const int pending = PQflush(m_conn);
        if (pending == 0)
            return;
        if (pending < 0)
            failFromResult(nullptr);
        waitFor(POLLIN | POLLOUT);
        // The server may answer before it has read all: take its answer in
        // so that it can go on reading.
        if (!PQconsumeInput(m_conn))
            failFromResult(nullptr);
    }
}

// Flushes first, as the server cannot answer a statement still sitting in the local buffer. On
// return PQgetResult will not block.
void PgServer::awaitResult()
{
    flush();
    while (PQisBusy(m_conn)) {
        waitFor(POLLIN);
        if (!PQconsumeInput(m_conn))
            failFromResult(nullptr);
    }
}

// Takes over result and frees it, after copying out the message, detail and SQLSTATE that live
// inside it. A lost connection outranks the code; otherwise 55P03 (lock not available) becomes
// Locked and class 23, such as 23505 for a duplicate key, becomes Constraint.
void PgServer::failFromResult(pg_result* result)
{
    QString reason;
    QString code;
    if (result) {
        reason = firstLine(PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY));
        const QString detail = firstLine(PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL));
        if (!detail.isEmpty())
            reason += QStringLiteral(" (%1)").arg(detail);
        code = QString::fromLatin1(PQresultErrorField(result, PG_DIAG_SQLSTATE));
        PQclear(result);
    }
    // Without a result, or with one that carries no message, libpq's own text for the connection
    // is used.
    if (reason.isEmpty())
        reason = firstLine(PQerrorMessage(m_conn));
    const bool lost = PQstatus(m_conn) == CONNECTION_BAD;
    throw EDBEngineError(QStringLiteral("Database %1: %2").arg(m_alias, reason),
        lost ? ErrorKind::ConnectionLost
             : (code == QLatin1String("55P03")
                     ? ErrorKind::Locked
                     : (code.startsWith(QLatin1String("23")) ? ErrorKind::Constraint : ErrorKind::Other)),
        code);
}

void PgServer::send(const QString& sql, const QList<QByteArray>& params)
{
    const QByteArray text = sql.toUtf8();
    int sent = 0;
    // The simple protocol allows several statements in one text; the form with parameters allows
    // just one.
    if (params.isEmpty()) {
        sent = PQsendQuery(m_conn, text.constData());
    } else {
        // These pointers lead into params, which must outlive the call. A null QByteArray is sent
        // as SQL NULL.
        std::vector<const char*> values;
        for (const QByteArray& p : params)
            values.push_back(p.isNull() ? nullptr : p.constData());
        sent = PQsendQueryParams(
            m_conn, text.constData(), int(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    }
    if (!sent)
        failFromResult(nullptr);
}

// The results of what was sent, all of them taken; the last one that is
// not an error is kept, the first error thrown.
ServerRows PgServer::takeResult()
{
    ServerRows kept;
    pg_result* failed = nullptr;
    for (;;) {
        awaitResult();
        pg_result* result = PQgetResult(m_conn);
        if (!result)
            break;
        const ExecStatusType status = PQresultStatus(result);
        // In COPY mode PQgetResult would keep returning this same status, so the loop has to stop
        // here. copyOut() and copyIn() call takeResult() again once the rows are through.
        if (status == PGRES_COPY_OUT || status == PGRES_COPY_IN)
            return ServerRows(result); // the COPY goes on; its end brings more
        if (status == PGRES_FATAL_ERROR || status == PGRES_NONFATAL_ERROR || status == PGRES_BAD_RESPONSE) {
            if (!failed)
                failed = result;
            else
                PQclear(result);
            // Goes on after an error because libpq accepts no new command until PQgetResult has
            // returned null.
            continue;
        }
        kept = ServerRows(result);
    }
    if (failed)
        failFromResult(failed);
    return kept;
}

ServerRows PgServer::exec(const QString& sql, const QList<QByteArray>& params)
{
    if (!m_conn)
        throw EDBEngineError(QStringLiteral("Database %1: the connection is closed").arg(m_alias));
    send(sql, params);
    return takeResult();
}

QString PgServer::scalar(const QString& sql, const QList<QByteArray>& params)
{
    const ServerRows result = exec(sql, params);
    return result.rows() > 0 ? result.text(0, 0) : QString();
}

// Takes rows without blocking: a positive size is one row, 0 means none has arrived yet, and a
// negative size ends the loop. The row's memory belongs to libpq and is freed after the callback,
// so the callback must not keep the pointer.
void PgServer::copyOut(const QString& sql, const std::function<void(const char*, int)>& row)
{
    send(sql, {});
    ServerRows started = takeResult();
    for (;;) {
        char* data = nullptr;
        const int size = PQgetCopyData(m_conn, &data, 1);
        if (size > 0) {
            try {
                row(data, size);
            } catch (...) {
                PQfreemem(data);
                // What is left of the COPY cannot be read on: close, so
                // that nothing half read stays behind on this connection.
                PQfinish(m_conn);
                m_conn = nullptr;
                throw;
            }
            PQfreemem(data);
            // Rows that are already buffered never lead to waitFor(), so a fast COPY needs its own
            // look at the flag.
            if (interruptRequested())
                interrupt();
            continue;
        }
        if (size == 0) {
            waitFor(POLLIN);
            if (!PQconsumeInput(m_conn))
                failFromResult(nullptr);
            continue;
        }
        break; // -1: the end; -2: an error, which the result tells
    }
    // Collects the final status, and throws the server's error if the COPY broke off.
    takeResult();
}

void PgServer::copyIn(const QString& sql, const std::function<void(const CopySink&)>& write)
{
    send(sql, {});
    ServerRows started = takeResult();
    write([this](const QByteArray& rows) {
        qsizetype offset = 0;
        while (offset < rows.size()) {
            // Pieces of at most 1 MiB keep the size within int: 2,500,000 bytes go as 1,048,576,
            // 1,048,576 and 402,848. A piece may end inside a row, as the server sees one stream.
            const int chunk = int(qMin<qsizetype>(rows.size() - offset, 1 << 20));
            const int put = PQputCopyData(m_conn, rows.constData() + offset, chunk);
            if (put < 0)
                failFromResult(nullptr);
            // Nothing was queued, so offset stays and the same piece is tried again.
            if (put == 0) {
                waitFor(POLLOUT);
                continue;
            }
            offset += chunk;
        }
        // Out before more is made: libpq would otherwise keep what the
        // server has not read yet, however much that grows.
        flush();
        if (interruptRequested())
            interrupt();
    });
    for (;;) {
        const int ended = PQputCopyEnd(m_conn, nullptr);
        if (ended < 0)
            failFromResult(nullptr);
        if (ended > 0)
            break;
        waitFor(POLLOUT);
    }
    // The server reports bad rows and broken constraints only in this result, so the rows count as
    // accepted only after it.
    takeResult();
}

void PgServer::rollbackQuietly()
{
    // With no transaction open there is nothing to end. Any other state, a failed transaction
    // included, gets the ROLLBACK.
    if (!m_conn || PQtransactionStatus(m_conn) == PQTRANS_IDLE)
        return;
    try {
        exec(QStringLiteral("ROLLBACK"));
    } catch (const Exception&) {
        // Closing the connection rolls back as well.
        PQfinish(m_conn);
        m_conn = nullptr;
    }
}

} // namespace knigi
