#pragma once

#include "session.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

struct pg_conn;

// A database for one test: a temporary folder that XDG_CONFIG_HOME and
// XDG_DATA_HOME point into (so nothing touches the user's own files), a
// database made from a few lines of SQL, and an alias registry naming it.
//
// The backend is "sqlite" (a file in the folder) or "postgresql" (a schema
// of its own on the server that ./test.sh starts, dropped at the end). A test
// class runs every case on both by declaring
//
//   void initTestCase_data() { TempDatabase::addBackends(); }
//
// and a TempDatabase made inside a case takes the backend of the row that
// runs. The server has two rows: "postgresql" reaches it on its socket,
// "postgresql-tls" over TCP with TLS, the server's certificate checked
// against the test cluster's CA and host name (sslmode=verify-full).
//
// The program's own tables come from the catalogue for the backend
// (standardSchema()); a test's own SQL runs on both as it is written, in the
// words both take: on the server SQLite's ifnull and group_concat and its
// type names TINYINT, CLOB and BLOB are there too, a key of one integer
// column numbers new records as SQLite's INTEGER PRIMARY KEY does, and
// sqliteOnly() gives what only SQLite has (STRICT). A fixture statement that
// fails stops the run.
//
//   TempDatabase db({"CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (1)"});
//   knigi::Table table; table.setSession(&db.session()); ...
class TempDatabase {
public:
    // The program's own schema for the current backend, as knigi-admin
    // creates it.
    static QStringList standardSchema();
    // The global data of a test class: a "backend" column with a row for
    // each backend that can run here (PostgreSQL when ./test.sh started it,
    // on its socket and over TLS), and a "tls" column.
    static void addBackends();
    // The backend of the running row; "sqlite" outside such a test class.
    static QString currentBackend();
    // Whether the running row reaches the server over TLS.
    static bool overTls();
    // The words on SQLite, nothing on the other backends: the table option
    // STRICT, for example.
    static QString sqliteOnly(const QString& words);
    // The connection string of the test server for the running row, with
    // the search path given.
    static QString serverConnectionString(const QString& schema = {});
    // value as a libpq connection string takes it: quoted when it has to be.
    static QString conninfoValue(const QString& value);

    explicit TempDatabase(const QStringList& sql = standardSchema(), const QString& alias = QStringLiteral("Otdel"),
        const QString& backend = currentBackend());
    ~TempDatabase();

    const QString& backend() const { return m_backend; }
    bool isServer() const { return m_backend == QLatin1String("postgresql"); }
    QString dir() const { return m_dir.path(); }
    // The SQLite file; empty on the server.
    const QString& path() const { return m_path; }
    QString registryPath() const;
    const QString& alias() const { return m_alias; }
    // The alias's connection string on the server.
    const QString& connectionString() const { return m_conninfo; }

    // A session over this registry, made at the first call.
    knigi::Session& session();

    // Runs SQL over a connection of its own, as another program would.
    void exec(const QString& sql) const;
    // Makes the alias log in to the server as role (one that ./test.sh
    // made: "knigi_pw" with a password, "knigi_ro" that may only read) and
    // grants it what it needs on this database: reading, or everything.
    void loginAs(const QString& role, bool readOnly);
    // Sets one word of the alias's connection string on the server ("host",
    // "sslrootcert"), in place of the one there; a null value drops it.
    void setConnectionWord(const QString& key, const QString& value);

    // Another program changes a record that the program may be editing. On
    // the server the program holds the record's lock, which another program
    // would wait for: the sessions of this database that hold a transaction
    // are ended first, as an administrator would, so that the write goes
    // through and the program's post finds the record changed.
    void interfere(const QString& sql) const;
    // The first column of the first row of a query, read the same way.
    QVariant scalar(const QString& sql) const;

private:
    QTemporaryDir m_dir;
    QString m_alias;
    QString m_backend;
    QString m_path;
    QString m_schema;
    QString m_conninfo;
    pg_conn* m_server = nullptr;
    std::unique_ptr<knigi::Session> m_session;
};

// Skips a case that checks what only a server has (logins, roles, locks).
#define KNIGI_SERVER_ONLY()                                                                                            \
    do {                                                                                                               \
        if (TempDatabase::currentBackend() != QLatin1String("postgresql"))                                             \
            QSKIP("the server's own behaviour");                                                                       \
    } while (false)

// Skips a case that checks the encrypted line itself (its certificates), on
// the rows that do not use one.
#define KNIGI_TLS_ONLY()                                                                                               \
    do {                                                                                                               \
        if (!TempDatabase::overTls())                                                                                  \
            QSKIP("the encrypted line's own behaviour");                                                               \
    } while (false)

// Skips a case that reads the messages of the line as they cross it (a
// proxy that counts them, say), on the row whose line is encrypted.
#define KNIGI_UNENCRYPTED_ONLY()                                                                                       \
    do {                                                                                                               \
        if (TempDatabase::overTls())                                                                                   \
            QSKIP("the messages of an encrypted line cannot be read");                                                 \
    } while (false)

// Skips a case that checks what only SQLite has (its declared-type rules, its
// files), on the other backends.
#define KNIGI_SQLITE_ONLY()                                                                                            \
    do {                                                                                                               \
        if (TempDatabase::currentBackend() != QLatin1String("sqlite"))                                                 \
            QSKIP("SQLite's own behaviour");                                                                           \
    } while (false)
