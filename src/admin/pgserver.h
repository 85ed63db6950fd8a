#pragma once

#include "aliasregistry.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

struct pg_conn;
struct pg_result;

namespace knigi {

// The rows of one statement on the server, freed with the object.
class ServerRows {
public:
    explicit ServerRows(pg_result* result = nullptr)
        : m_result(result)
    {
    }
    ~ServerRows();
    ServerRows(ServerRows&& other) noexcept
        : m_result(other.m_result)
    {
        other.m_result = nullptr;
    }
    ServerRows& operator=(ServerRows&& other) noexcept;

    int rows() const;
    bool isNull(int row, int column) const;
    QByteArray value(int row, int column) const;
    QString text(int row, int column) const { return QString::fromUtf8(value(row, column)); }

private:
    pg_result* m_result;
};

// A connection of its own to the server of a PostgreSQL alias, for the work
// that goes below the engine: COPY in and out, transactions of a chosen
// isolation. Every wait (connecting, a statement, a COPY) polls the socket
// and ends on Ctrl+C or SIGTERM: the running statement is cancelled and the
// connection closed, so the server rolls back the open transaction, and
// Interrupted is thrown with leftAsItWas. A statement waits for another
// program's lock up to the alias's busy timeout. Errors throw EDBEngineError
// with the server's reason.
class PgServer {
public:
    // Refuses a connection string with a password before connecting, and
    // asks for no password: one the server wants comes from libpq's files.
    explicit PgServer(const Alias& alias);
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    void setLeftAsItWas(const QString& text) { m_leftAsItWas = text; }

    // Runs statements, or one statement with $1, $2 ... parameters as text.
    ServerRows exec(const QString& sql, const QList<QByteArray>& params = {});
    // The first value of a statement's first row; empty for none or null.
    QString scalar(const QString& sql, const QList<QByteArray>& params = {});
    // COPY ... TO STDOUT: hands each row, as the server sends it, to row.
    void copyOut(const QString& sql, const std::function<void(const char* data, int size)>& row);
    // What COPY ... FROM STDIN hands rows to: whole rows of the COPY's
    // format, any number of them at a time.
    using CopySink = std::function<void(const QByteArray& rows)>;
    // COPY ... FROM STDIN: write hands every row to the sink and returns;
    // then the COPY ends. What write throws leaves the COPY unfinished,
    // and with it the transaction, which the server rolls back when the
    // connection closes.
    void copyIn(const QString& sql, const std::function<void(const CopySink& sink)>& write);
    // Commits the open transaction: Interrupted when a signal came before,
    // none heeded once the COMMIT is sent, so that what the command then
    // reports is what the server did.
    void commit();
    // Ends an open transaction, never throwing.
    void rollbackQuietly();

private:
    // Waits a moment for the socket to be ready for events, true when it
    // is; Interrupted on a signal.
    bool waitFor(short events);
    void flush();
    void awaitResult();
    ServerRows takeResult();
    [[noreturn]] void interrupt();
    [[noreturn]] void failFromResult(pg_result* result);
    void send(const QString& sql, const QList<QByteArray>& params);

    QString m_alias;
    QString m_leftAsItWas;
    pg_conn* m_conn = nullptr;
    bool m_committing = false;
};

} // namespace knigi
