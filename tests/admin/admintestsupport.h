#pragma once

// What the tests of knigi-admin share: the real executable run in a home
// folder of the case's own, SQLite files read back as any other program
// would, and schemas of their own on the test server.

#include "driver.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <sys/stat.h>

namespace admintest {

struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

inline int mode(const QString& path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 07777);
}

inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Every entry below a folder with the digest of its content, so that two
// snapshots differ when anything was made, removed or changed.
inline QMap<QString, QByteArray> snapshot(const QString& folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(
        folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        entries.insert(QDir(folder).relativeFilePath(path),
            it.fileInfo().isDir() ? QByteArray("<folder>")
                                  : QCryptographicHash::hash(readFile(path), QCryptographicHash::Sha1).toHex());
    }
    return entries;
}

// A connection of the test's own to an SQLite file, as another program
// holds one; closed with the object.
class SqliteHandle {
public:
    explicit SqliteHandle(const QString& path)
    {
        if (sqlite3_open_v2(
                QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK)
            qWarning("cannot open %s", qPrintable(path));
        sqlite3_busy_timeout(m_db, 10000);
    }
    ~SqliteHandle() { sqlite3_close(m_db); }
    SqliteHandle(const SqliteHandle&) = delete;
    SqliteHandle& operator=(const SqliteHandle&) = delete;

    // Runs statements; returns SQLite's error, empty for none.
    QString exec(const QString& sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error) == SQLITE_OK)
            return {};
        const QString text = QString::fromUtf8(error ? error : "error");
        sqlite3_free(error);
        return text;
    }

    // The rows of a query, each value as text ("<null>" for none).
    QList<QStringList> rows(const QString& sql)
    {
        QList<QStringList> result;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK) {
            qWarning("cannot prepare %s: %s", qPrintable(sql), sqlite3_errmsg(m_db));
            return result;
        }
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                row << (sqlite3_column_type(stmt, c) == SQLITE_NULL
                        ? QStringLiteral("<null>")
                        : QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c))));
            result << row;
        }
        sqlite3_finalize(stmt);
        return result;
    }

    QString scalar(const QString& sql)
    {
        const QList<QStringList> all = rows(sql);
        return all.isEmpty() || all.first().isEmpty() ? QString() : all.first().first();
    }

private:
    sqlite3* m_db = nullptr;
};

inline QString sqliteScalar(const QString& path, const QString& sql)
{
    SqliteHandle db(path);
    return db.scalar(sql);
}

// The PostgreSQL server that ./test.sh starts for the run, if it did. As
// TempDatabase::addBackends does, a run with CI set stops when there is
// none, where the server's rows would otherwise be skipped.
inline bool hasServer()
{
    if (qEnvironmentVariableIsSet("KNIGI_TEST_PGHOST"))
        return true;
    if (qEnvironmentVariableIsSet("CI"))
        qFatal("no PostgreSQL server for the tests: run them through ./test.sh");
    return false;
}

inline QString serverConnectionString(const QString& schema = {})
{
    QString conninfo
        = QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
              .arg(qEnvironmentVariable("KNIGI_TEST_PGHOST"), qEnvironmentVariable("KNIGI_TEST_PGPORT"),
                  qEnvironmentVariable("KNIGI_TEST_PGDATABASE"), qEnvironmentVariable("KNIGI_TEST_PGUSER"));
    if (!schema.isEmpty())
        conninfo += QStringLiteral(" options='-c search_path=%1'").arg(schema);
    return conninfo;
}

inline std::unique_ptr<knigi::Connection> connectToServer(const QString& conninfo)
{
    return knigi::Drivers::open({ QStringLiteral("check"), QStringLiteral("postgresql"), {},
        { { QLatin1String(knigi::kConnectionKey), conninfo } } });
}

// A schema of its own on the test server for one case, dropped with the
// object. A server that fails shows in error() and in what the reads
// return, never as an exception through the test.
class ServerSchema {
public:
    ServerSchema()
        : m_name(QStringLiteral("admt_%1_%2_%3")
                     .arg(QCoreApplication::applicationPid())
                     .arg(++s_made)
                     .arg(QRandomGenerator::global()->generate(), 0, 36))
    {
        try {
            m_server = connectToServer(serverConnectionString());
            m_server->execute(QStringLiteral("SET client_min_messages = warning; CREATE SCHEMA %1").arg(m_name));
        } catch (const std::exception& e) {
            m_error = QString::fromUtf8(e.what());
            m_server.reset();
        }
    }

    ~ServerSchema()
    {
        try {
            if (m_server)
                m_server->execute(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(m_name));
        } catch (const std::exception& e) {
            qWarning("cannot drop the schema %s: %s", qPrintable(m_name), e.what());
        }
    }

    const QString& error() const { return m_error; }
    const QString& name() const { return m_name; }
    QString connectionString() const { return serverConnectionString(m_name); }

    // Runs SQL in the schema over a connection of its own; returns the
    // server's error, empty for none.
    QString exec(const QString& sql) const
    {
        try {
            connectToServer(connectionString())->execute(sql);
            return {};
        } catch (const std::exception& e) {
            return QString::fromUtf8(e.what());
        }
    }

    QVariant scalar(const QString& sql) const
    {
        try {
            return connectToServer(connectionString())->execute(sql, {});
        } catch (const std::exception& e) {
            return QStringLiteral("<%1>").arg(QString::fromUtf8(e.what()));
        }
    }

    // The relations in the schema with their kinds and columns, so that two
    // readings differ when anything was made, dropped or changed in form.
    QString contents() const
    {
        return scalar(
            QStringLiteral("SELECT coalesce(string_agg(c.relname || ' ' || c.relkind::text || ' (' || "
                           "(SELECT coalesce(string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), "
                           "', ' ORDER BY a.attnum), '') FROM pg_attribute a "
                           "WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped) || ')', "
                           "'; ' ORDER BY c.relname), '') FROM pg_class c "
                           "WHERE c.relnamespace = current_schema()::regnamespace"))
            .toString();
    }

private:
    static inline int s_made = 0;
    QString m_name;
    QString m_error;
    std::unique_ptr<knigi::Connection> m_server;
};

} // namespace admintest
