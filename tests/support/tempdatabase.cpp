#include "tempdatabase.h"

#include "aliasregistry.h"
#include "driver.h"
#include "schema.h"

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>
#include <QtTest>

#include <libpq-fe.h>
#include <sqlite3.h>

namespace {

sqlite3* openRaw(const QString& path)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK)
        qFatal("cannot open %s", qPrintable(path));
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// A statement on the fixture's own connection; one that finds the server
// restarted under the test (libpq's own error, without an SQLSTATE) runs
// again on a new connection.
PGresult* runOnServer(pg_conn* conn, const QString& sql)
{
    PGresult* result = PQexec(conn, sql.toUtf8().constData());
    if (PQresultStatus(result) == PGRES_FATAL_ERROR && !PQresultErrorField(result, PG_DIAG_SQLSTATE)) {
        PQclear(result);
        PQreset(conn);
        result = PQexec(conn, sql.toUtf8().constData());
    }
    return result;
}

// A step of the fixture failed: nothing after it would test what the case
// means to, so the run stops here, naming the statement (a QFAIL here would
// only end this helper, and the case would go on).
[[noreturn]] void failed(const QString& sql, const QString& error)
{
    qFatal("SQL failed: %s: %s", qPrintable(sql), qPrintable(error));
}

QString serverError(pg_conn* conn, PGresult* result)
{
    return QString::fromUtf8(result ? PQresultErrorMessage(result) : PQerrorMessage(conn)).trimmed();
}

} // namespace

QStringList TempDatabase::standardSchema()
{
    return knigi::schemaSql(currentBackend()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

namespace {
bool g_hasBackends = false;
}

void TempDatabase::addBackends()
{
    g_hasBackends = true;
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("tls");
    QTest::newRow("sqlite") << QStringLiteral("sqlite") << false;
    if (qEnvironmentVariableIsSet("KNIGI_TEST_PGHOST")) {
        QTest::newRow("postgresql") << QStringLiteral("postgresql") << false;
        if (qEnvironmentVariableIsSet("KNIGI_TEST_PGSSLROOTCERT"))
            QTest::newRow("postgresql-tls") << QStringLiteral("postgresql") << true;
        else if (qEnvironmentVariableIsSet("CI"))
            qFatal("the test server has no CA (KNIGI_TEST_PGSSLROOTCERT): start it with scripts/pgcluster.sh");
    } else if (qEnvironmentVariableIsSet("CI"))
        qFatal("no PostgreSQL server for the tests: run them through ./test.sh");
    else
        qWarning("no PostgreSQL server (./test.sh starts one): the cases run on SQLite only");
}

QString TempDatabase::currentBackend()
{
    // The global row is there while a case of a class with backends runs;
    // the class's own set-up and clean-up run outside the rows.
    const char* function = QTest::currentTestFunction();
    if (!g_hasBackends || !function || qstrcmp(function, "initTestCase") == 0
        || qstrcmp(function, "cleanupTestCase") == 0)
        return QStringLiteral("sqlite");
    return *static_cast<QString*>(QTest::qGlobalData("backend", qMetaTypeId<QString>()));
}

bool TempDatabase::overTls()
{
    if (currentBackend() != QLatin1String("postgresql"))
        return false;
    return *static_cast<bool*>(QTest::qGlobalData("tls", qMetaTypeId<bool>()));
}

QString TempDatabase::sqliteOnly(const QString& words)
{
    return currentBackend() == QLatin1String("sqlite") ? words : QString();
}

QString TempDatabase::serverConnectionString(const QString& schema)
{
    // Over TLS the server listens on TCP at the port of its socket; its
    // certificate names the host, and the CA's file is the cluster's own.
    const bool tls = overTls();
    QString conninfo = QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
                           .arg(conninfoValue(qEnvironmentVariable(tls ? "KNIGI_TEST_PGTLSHOST" : "KNIGI_TEST_PGHOST")),
                               qEnvironmentVariable("KNIGI_TEST_PGPORT"), qEnvironmentVariable("KNIGI_TEST_PGDATABASE"),
                               qEnvironmentVariable("KNIGI_TEST_PGUSER"));
    if (tls)
        conninfo += QStringLiteral(" sslmode=verify-full sslrootcert=")
            + conninfoValue(qEnvironmentVariable("KNIGI_TEST_PGSSLROOTCERT"));
    if (!schema.isEmpty())
        conninfo += QStringLiteral(" options='-c search_path=%1' application_name=%1").arg(schema);
    return conninfo;
}

QString TempDatabase::conninfoValue(const QString& value)
{
    static const QRegularExpression plain(QStringLiteral("^[^\\s'\\\\]+$"));
    if (plain.match(value).hasMatch())
        return value;
    QString quoted = value;
    quoted.replace(QLatin1Char('\\'), QLatin1String("\\\\")).replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

TempDatabase::TempDatabase(const QStringList& sql, const QString& alias, const QString& backend)
    : m_alias(alias)
    , m_backend(backend)
{
    if (!m_dir.isValid())
        qFatal("no temporary folder: %s", qPrintable(m_dir.errorString()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.filePath(QStringLiteral("data"))));
    QDir(m_dir.path()).mkpath(QStringLiteral("data/knigi"));
    knigi::AliasRegistry registry(registryPath());

    if (isServer()) {
        // A schema of its own keeps the test processes that run at once apart.
        m_schema = QStringLiteral("t%1_%2")
                       .arg(QCoreApplication::applicationPid())
                       .arg(QRandomGenerator::global()->generate64(), 0, 36);
        // The schema is the connection's own search path, kept across a
        // reconnect; a test that waits for a lock the program holds fails
        // instead of hanging.
        QString conninfo = serverConnectionString(m_schema);
        conninfo.replace(QLatin1String("options='"), QLatin1String("options='-c lock_timeout=5000 "));
        m_server = PQconnectdb(conninfo.toUtf8().constData());
        if (PQstatus(m_server) != CONNECTION_OK)
            qFatal("cannot reach the test server: %s", PQerrorMessage(m_server));
        exec(QStringLiteral("SET client_min_messages = warning; CREATE SCHEMA %1").arg(m_schema));
        // What the tests' own checks use of SQLite's functions, so that one
        // query reads the stored rows on either backend.
        // What the tests' own SQL uses of SQLite's words beside the
        // program's tables: functions, so that one query reads the stored
        // rows on either backend, and type names the server spells otherwise.
        exec(QStringLiteral(
            "CREATE FUNCTION ifnull(a text, b text) RETURNS text LANGUAGE sql IMMUTABLE AS 'SELECT coalesce(a, b)';"
            "CREATE FUNCTION ifnull(a bigint, b text) RETURNS text LANGUAGE sql IMMUTABLE "
            "AS 'SELECT coalesce(a::text, b)';"
            "CREATE FUNCTION group_concat_step(s text, v text, sep text) RETURNS text LANGUAGE sql IMMUTABLE "
            "AS 'SELECT CASE WHEN s IS NULL THEN v ELSE s || sep || v END';"
            "CREATE AGGREGATE group_concat(text, text) (SFUNC = group_concat_step, STYPE = text);"
            "CREATE FUNCTION group_concat_step(s text, v anyelement) RETURNS text LANGUAGE sql IMMUTABLE "
            "AS 'SELECT CASE WHEN s IS NULL THEN v::text ELSE s || '','' || v::text END';"
            "CREATE AGGREGATE group_concat(anyelement) (SFUNC = group_concat_step, STYPE = text);"
            "CREATE DOMAIN tinyint AS smallint; CREATE DOMAIN clob AS text; CREATE DOMAIN blob AS bytea"));
        // The program's tables come from the catalogue as the server's own
        // (standardSchema()); the tests' own tables run as they are written.
        for (const QString& line : sql) {
            PGresult* result = PQexec(m_server, line.toUtf8().constData());
            if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
                qFatal("fixture SQL failed: %s: %s", qPrintable(line), qPrintable(serverError(m_server, result)));
            PQclear(result);
        }
        // A key of one integer column numbers new records as SQLite's
        // INTEGER PRIMARY KEY does: one without a default gets a sequence of
        // its own, and every key sequence goes on after the rows the fixture
        // inserted with their numbers.
        exec(QStringLiteral(
            "DO $$DECLARE r record; s text; BEGIN "
            "FOR r IN SELECT c.relname AS t, a.attname AS col FROM pg_index i "
            "JOIN pg_class c ON c.oid = i.indrelid JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = "
            "i.indkey[0] "
            "WHERE i.indisprimary AND i.indnatts = 1 AND NOT a.atthasdef "
            "AND a.atttypid IN ('int2'::regtype, 'int4'::regtype, 'int8'::regtype) "
            "AND c.relnamespace = current_schema()::regnamespace LOOP "
            "s := r.t || '_' || r.col || '_seq'; "
            "EXECUTE format('CREATE SEQUENCE %I OWNED BY %I.%I', s, r.t, r.col); "
            "EXECUTE format('ALTER TABLE %I ALTER %I SET DEFAULT nextval(%L)', r.t, r.col, s); END LOOP; "
            "FOR r IN SELECT c.relname AS t, a.attname AS col, "
            "pg_get_serial_sequence(quote_ident(c.relname), a.attname) AS s "
            "FROM pg_class c JOIN pg_attribute a ON a.attrelid = c.oid "
            "WHERE c.relnamespace = current_schema()::regnamespace AND c.relkind = 'r' AND a.attnum > 0 LOOP "
            "IF r.s IS NOT NULL THEN EXECUTE format('SELECT setval(%L, coalesce((SELECT max(%I) FROM %I), 0) + 1, "
            "false)', r.s, r.col, r.t); END IF; END LOOP; END$$"));
        m_conninfo = serverConnectionString(m_schema);
        registry.set(
            { alias, QStringLiteral("postgresql"), {}, { { QLatin1String(knigi::kConnectionKey), m_conninfo } } });
        return;
    }

    m_path = m_dir.filePath(QStringLiteral("data/knigi/%1.sqlite").arg(alias));
    sqlite3* db = openRaw(m_path);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    for (const QString& line : sql) {
        char* error = nullptr;
        if (sqlite3_exec(db, line.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK)
            qFatal("fixture SQL failed: %s: %s", qPrintable(line), error);
    }
    sqlite3_close(db);
    registry.set({ alias, QStringLiteral("sqlite"), m_path, {} });
}

TempDatabase::~TempDatabase()
{
    m_session.reset();
    if (m_server) {
        PGresult* result
            = PQexec(m_server, QStringLiteral("DROP SCHEMA %1 CASCADE").arg(m_schema).toUtf8().constData());
        PQclear(result);
        PQfinish(m_server);
    }
}

QString TempDatabase::registryPath() const
{
    return knigi::AliasRegistry::defaultPath();
}

knigi::Session& TempDatabase::session()
{
    if (!m_session) {
        m_session = std::make_unique<knigi::Session>(knigi::AliasRegistry(registryPath()));
        // As the program's own session: another program's commit on the
        // server shows as the catalogue's triggers tell.
        m_session->setChangesChannel(QLatin1String(knigi::kPgChangesChannel));
    }
    return *m_session;
}

void TempDatabase::exec(const QString& sql) const
{
    if (m_server) {
        PGresult* result = runOnServer(m_server, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK || PQresultStatus(result) == PGRES_TUPLES_OK;
        const QString text = serverError(m_server, result);
        PQclear(result);
        if (!ok)
            failed(sql, text);
        return;
    }
    sqlite3* db = openRaw(m_path);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    const QString text = QString::fromUtf8(error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK)
        failed(sql, text);
}

void TempDatabase::loginAs(const QString& role, bool readOnly)
{
    if (!isServer())
        qFatal(
            "loginAs(%s): the roles are the server's; this case runs on %s", qPrintable(role), qPrintable(m_backend));
    exec(readOnly
            ? QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2; GRANT SELECT ON ALL TABLES IN SCHEMA %1 TO %2")
                  .arg(m_schema, role)
            : QStringLiteral("GRANT USAGE, CREATE ON SCHEMA %1 TO %2; GRANT ALL ON ALL TABLES IN SCHEMA %1 TO %2; "
                             "GRANT ALL ON ALL SEQUENCES IN SCHEMA %1 TO %2")
                  .arg(m_schema, role));
    m_conninfo = serverConnectionString(m_schema) + QStringLiteral(" user=") + role;
    knigi::AliasRegistry(registryPath())
        .set({ m_alias, QStringLiteral("postgresql"), {}, { { QLatin1String(knigi::kConnectionKey), m_conninfo } } });
}

void TempDatabase::setConnectionWord(const QString& key, const QString& value)
{
    if (!isServer())
        qFatal("setConnectionWord(%s): a connection string is the server's", qPrintable(key));
    const QRegularExpression word(
        QStringLiteral("(^|\\s)%1\\s*=\\s*('([^'\\\\]|\\\\.)*'|\\S+)").arg(QRegularExpression::escape(key)));
    m_conninfo.remove(word);
    if (!value.isNull())
        m_conninfo += QStringLiteral(" %1=%2").arg(key, conninfoValue(value));
    knigi::AliasRegistry(registryPath())
        .set({ m_alias, QStringLiteral("postgresql"), {}, { { QLatin1String(knigi::kConnectionKey), m_conninfo } } });
}

void TempDatabase::interfere(const QString& sql) const
{
    if (m_server)
        exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '%1' "
                            "AND state LIKE 'idle in transaction%'")
                 .arg(m_schema));
    exec(sql);
}

QVariant TempDatabase::scalar(const QString& sql) const
{
    QVariant result;
    if (m_server) {
        PGresult* r = runOnServer(m_server, sql);
        if (PQresultStatus(r) != PGRES_TUPLES_OK)
            qWarning("scalar failed: %s: %s", qPrintable(sql), qPrintable(serverError(m_server, r)));
        else if (PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) {
            const QString text = QString::fromUtf8(PQgetvalue(r, 0, 0));
            switch (PQftype(r, 0)) {
            case 16:
                result = qlonglong(text == QLatin1String("t"));
                break;
            case 20:
            case 21:
            case 23:
                result = text.toLongLong();
                break;
            case 700:
            case 701:
                result = text.toDouble();
                break;
            default:
                result = text;
                break;
            }
        }
        PQclear(r);
        return result;
    }
    sqlite3* db = openRaw(m_path);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW) {
        switch (sqlite3_column_type(stmt, 0)) {
        case SQLITE_INTEGER:
            result = qlonglong(sqlite3_column_int64(stmt, 0));
            break;
        case SQLITE_FLOAT:
            result = sqlite3_column_double(stmt, 0);
            break;
        case SQLITE_TEXT:
            result = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
            break;
        default:
            break;
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}
