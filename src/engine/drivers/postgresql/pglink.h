#pragma once

#include "cursor.h"
#include "stepwait.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVector>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct pg_conn;
struct pg_result;

namespace knigi {

// A result of libpq, cleared with the object.
class PgResult {
public:
    PgResult() = default;
    explicit PgResult(pg_result* result);
    ~PgResult();
    PgResult(PgResult&& other) noexcept;
    PgResult& operator=(PgResult&& other) noexcept;
    PgResult(const PgResult&) = delete;
    PgResult& operator=(const PgResult&) = delete;

    pg_result* get() const { return m_result; }
    // The result, no longer cleared by this object.
    pg_result* release() { return std::exchange(m_result, nullptr); }
    int rows() const;
    int columnCount() const;
    bool isNull(int row, int column) const;
    const char* text(int row, int column) const;
    int length(int row, int column) const;
    qint64 int64(int row, int column) const;
    // The number of rows a write changed.
    int affected() const;

private:
    pg_result* m_result = nullptr;
};

// A statement of a pipeline: its text with $1..$n bound to values.
struct PgRequest {
    QString sql;
    QVector<QVariant> values;
};

// How to reach a server: the alias's connection string and, once the user
// gave one at the login prompt, the user name and password for this run.
struct PgLogin {
    QString alias;
    QString conninfo;
    QString user;
    QByteArray password; // never written or shown; wiped with the login
    int lockTimeoutMs = 5000; // how long a statement waits for another program's lock
    int statementTimeoutMs = 30000; // how long the server lets a statement run; 0 for no bound
    // The server's settings for each session, by name: the program's own,
    // or what the alias gives under the same names.
    QVector<QPair<QString, QString>> settings;
    // The server processes of this run's connections: their commits are the
    // program's own, not another desk's.
    mutable QSet<int> ownProcesses;
    ~PgLogin();
    void takeSettings(const QMap<QString, QString>& aliasParams);
    // The statement that gives a new session its settings.
    PgRequest sessionRequest() const;
    // How long the program waits for an answer before it takes the server
    // for gone: the server's own bound on a statement, and a little more.
    int answerDeadlineMs() const;
};

class PgPendingLink;

// One connection to a PostgreSQL server: statements prepared once per
// connection by their text and re-executed with bound values, errors as
// EDBEngineError with the server's message. Every exchange is sent without
// blocking and awaited through the socket in a StepWait, so the window's
// thread goes on painting; the statements of one step go in one pipeline,
// one round trip. A wait the user cancels, or one the server leaves
// unanswered past the login's deadline, drops the connection. A connection
// that the server or the network dropped is marked lost; the next use
// connects again once, and a failure then is that use's error: nothing
// retries in a loop.
class PgLink {
public:
    // Connects; throws EDBEngineError with libpq's message. needsPassword is
    // set when the server asked for a password that libpq had no source for.
    static std::unique_ptr<PgLink> connect(const PgLogin& login, bool* needsPassword = nullptr);
    // Begins a connection and leaves the server to set it up while this
    // program goes on; PgPendingLink::finish() gives the link.
    static std::unique_ptr<PgPendingLink> begin(const PgLogin& login);
    ~PgLink();
    PgLink(const PgLink&) = delete;
    PgLink& operator=(const PgLink&) = delete;

    pg_conn* handle() const { return m_conn; }
    bool isLost() const;
    // Connects again when the connection was lost. Throws when that fails.
    void ensureConnected();

    using Request = PgRequest;
    // Runs the statements in order in one pipeline, one round trip (a
    // statement new to the connection is prepared and described in the same
    // one), and returns their results. Throws EDBEngineError with the first
    // statement that failed; the server skips those after it.
    std::vector<PgResult> runAll(const std::vector<Request>& requests);
    // Runs one prepared statement and returns its rows.
    PgResult run(const QString& sql, const QVector<QVariant>& values = {});
    // Sends the statements as runAll() does, without waiting for their
    // answers; answered() tells, without waiting, whether they came, and
    // takeAnswers() gives them (waiting for what is still to come), or
    // throws. Nothing else may run on the link in between.
    void sendOnly(const std::vector<Request>& requests);
    bool answered();
    std::vector<PgResult> takeAnswers();
    bool isSending() const { return bool(m_flight); }

    // The result columns of a statement, with their kinds.
    const QVector<ColumnInfo>& columns(const QString& sql);
    // Runs a text without parameters, which may hold several statements
    // (schema set-up, administration).
    void execute(const QString& sql);
    // True between begin() and commit() or rollback().
    bool inTransaction() const;
    // True when this program dropped the connection: the user cancelled a
    // wait, or the server was past its deadline. Nothing retries that.
    bool wasDropped() const { return !m_dropped.isEmpty(); }

private:
    friend class PgPendingLink;
    PgLink(const PgLogin& login, pg_conn* conn);
    // The link over a connection that is up.
    static std::unique_ptr<PgLink> ready(const PgLogin& login, pg_conn* conn);
    struct Prepared {
        QByteArray name;
        QVector<ColumnInfo> columns;
    };
    // A pipeline on its way: what was sent, and what came back so far.
    struct Flight {
        struct Sent {
            QByteArray name;
            bool prepares = false;
        };
        std::vector<Request> requests; // the session's settings first, when withSession
        bool withSession = false;
        std::vector<Sent> sent;
        std::vector<PgResult> all;
        bool done = false; // the sync's result came
    };
    bool send(Flight& flight);
    // Reads the answers; with a wait until all came, else what has come.
    bool receive(Flight& flight, std::optional<StepWait>* wait);
    // The results, one a request, and the first failure.
    bool land(Flight& flight, std::vector<PgResult>& results, pg_result** failure);
    // Sends the pipeline of requests and reads its results into results,
    // one a request; false when the connection failed on the way.
    bool exchange(const std::vector<Request>& requests, std::vector<PgResult>& results, pg_result** failure);
    // Waits until libpq has a result to give without blocking; false when
    // the connection failed.
    bool awaitResult(std::optional<StepWait>& wait);
    // Sends what libpq holds for the server; false when the connection failed.
    bool flush(std::optional<StepWait>& wait);
    // One turn of the wait for the socket: true once it is ready. Drops the
    // connection and throws when the user cancelled or the server is past
    // its deadline.
    bool awaitSocket(std::optional<StepWait>& wait, bool forWrite);
    // Closes the connection at once: it counts as lost from here.
    void drop(const QString& why);
    [[noreturn]] void fail(pg_result* result, const QString& context = {});

    const PgLogin& m_login;
    pg_conn* m_conn = nullptr;
    QHash<QString, Prepared> m_prepared;
    int m_nextName = 0;
    QElapsedTimer m_lastFailure; // of the last reconnect, while it stands
    QString m_lastError;
    QString m_dropped; // why the connection was dropped, while it is
    bool m_broken = false; // the socket failed, whatever libpq says yet
    bool m_fresh = true; // the session's settings are still to be sent
    QElapsedTimer m_lastAnswer; // since the server last sent anything, during an exchange
    int m_process = 0; // the server's process for this connection
    std::unique_ptr<Flight> m_flight; // sent by sendOnly(), not taken yet
};

// A connection begun by PgLink::begin, closed with the object unless taken.
class PgPendingLink {
public:
    ~PgPendingLink();
    PgPendingLink(const PgPendingLink&) = delete;
    PgPendingLink& operator=(const PgPendingLink&) = delete;
    // The link, once what is left of the connect is done (in seconds at
    // most); throws EDBEngineError as PgLink::connect does. Once only.
    std::unique_ptr<PgLink> finish(bool* needsPassword = nullptr);
    // Takes the connect as far as it goes without waiting; true once it is
    // done or failed (finish() then returns or throws at once).
    bool advance();
    // The socket the connect waits on, and whether for writing; -1 when none.
    int socket() const;
    bool waitsToWrite() const;

private:
    friend class PgLink;
    PgPendingLink(const PgLogin& login, pg_conn* conn);

    const PgLogin& m_login;
    pg_conn* m_conn;
    int m_status = 2; // libpq's PGRES_POLLING_WRITING: a new connection waits to write
};

} // namespace knigi
