/*
 * Runs SQL over a raw sqlite3 or libpq handle that each object opens in its constructor and closes
 * in its destructor. Errors in opening or executing go to fail(), which ends the process, so a
 * caller that gets an object back holds an open connection.
 */
#include "otherconnection.h"

#include "aliasregistry.h"
#include "driver.h"

#include <QCoreApplication>
#include <QFile>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace knigi::bench {

namespace {

// std::exit does not unwind the stack, so connections held by local objects are not closed by
// their destructors.
[[noreturn]] void fail(const QString& problem)
{
    const QString program = QCoreApplication::applicationName();
    std::fprintf(stderr, "%s: %s\n", program.isEmpty() ? "bench" : qPrintable(program), qPrintable(problem));
    std::exit(1);
}

} // namespace

std::unique_ptr<OtherConnection> OtherConnection::to(const Alias& alias)
{
    // Any driver name but this exact one is taken as an SQLite file.
    if (alias.driver == QLatin1String("postgresql"))
        return std::make_unique<OtherServer>(alias.params.value(QLatin1String(kConnectionKey)));
    return std::make_unique<OtherSqlite>(alias.path);
}

OtherSqlite::OtherSqlite(const QString& path, bool create)
{
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    // A failed open normally still leaves a handle in m_db, and sqlite3_errmsg reads the reason
    // from it.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr) != SQLITE_OK)
        fail(QStringLiteral("cannot open %1: %2").arg(path, QString::fromUtf8(sqlite3_errmsg(m_db))));
    // A statement that meets another connection's lock retries for up to 5000 ms before it fails
    // as busy.
    sqlite3_busy_timeout(m_db, 5000);
}

OtherSqlite::~OtherSqlite()
{
    sqlite3_close_v2(m_db);
}

void OtherSqlite::exec(const QByteArray& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(m_db, sql.constData(), nullptr, nullptr, &error) != SQLITE_OK)
        fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(sql), QString::fromUtf8(error ? error : "?")));
    sqlite3_free(error);
}

OtherServer::OtherServer(const QString& conninfo)
    : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
{
    if (PQstatus(m_conn) != CONNECTION_OK)
        fail(QStringLiteral("cannot connect to the server: %1").arg(QString::fromUtf8(PQerrorMessage(m_conn))));
}

OtherServer::~OtherServer()
{
    PQfinish(m_conn);
}

void OtherServer::exec(const QByteArray& sql)
{
    // For several statements in one string PQexec returns the last result, or the first failure.
    // The status is taken before PQclear frees the result; the error text belongs to the
    // connection and outlives it.
    PGresult* result = PQexec(m_conn, sql.constData());
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(sql), QString::fromUtf8(PQerrorMessage(m_conn))));
}

} // namespace knigi::bench
