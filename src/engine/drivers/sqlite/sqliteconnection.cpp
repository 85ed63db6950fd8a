#include "sqliteconnection.h"

#include "exception.h"
#include "privatefolder.h"
#include "sqlitestore.h"
#include "sqltext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knigi {

namespace {

constexpr int kBusyTimeoutMs = 5000;

QString describe(const QString& alias, const QString& path)
{
    return QStringLiteral("%1 (alias %2)").arg(QDir::toNativeSeparators(path), alias);
}

} // namespace

QString quoteIdentifier(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void SqliteConnection::ensureEngineStarted()
{
    const int rc = sqlite3_initialize();
    if (rc != SQLITE_OK)
        throw EDBEngineError(
            QStringLiteral("An error occurred while attempting to initialize the database engine (error $%1)")
                .arg(QStringLiteral("%1").arg(rc & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper()),
            ErrorKind::Other, QString::number(rc));
}

SqliteConnection::SqliteConnection(QString alias, QString path, sqlite3* db)
    : m_alias(std::move(alias))
    , m_path(std::move(path))
    , m_db(db)
{
}

SqliteConnection::~SqliteConnection()
{
    // Every dataset is closed before its session ends the connections.
    Q_ASSERT_X(m_openStores == 0, "SqliteConnection", "closed while cursors still read through it");
    m_statements.clear();
    sqlite3_close_v2(m_db);
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString& alias, const QString& path)
{
    ensureEngineStarted();
    const QFileInfo info(path);
    if (path.isEmpty())
        throw EDBEngineError(QStringLiteral("Alias %1 names no database file").arg(alias));
    if (!info.exists())
        throw EDBEngineError(QStringLiteral("Database file %1 does not exist").arg(describe(alias, path)));
    if (!info.isFile())
        throw EDBEngineError(QStringLiteral("Database file %1 is not a file").arg(describe(alias, path)));
    // SQLite takes an empty file for an empty database and would write its
    // header into it: that would make a database by opening one.
    if (info.size() == 0)
        throw EDBEngineError(QStringLiteral("File %1 is empty, not a database").arg(describe(alias, path)));

    // A file the user may not write is opened read-only from the start, so the
    // datasets know at once that they cannot change it. The mode bits count
    // even for root, whom access() lets write anything: a file that grants
    // nobody write access is meant to stay as it is.
    const QByteArray native = QFile::encodeName(path);
    struct stat st { };
    const bool writable = ::access(native.constData(), W_OK) == 0 && ::stat(native.constData(), &st) == 0
        && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    const int flags
        = (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(native.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        throw EDBEngineError(QStringLiteral("Cannot open database file %1: %2").arg(describe(alias, path), text),
            sqliteErrorKind(rc), QString::number(rc));
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(alias, path, db));
    connection->m_readOnly = !writable || sqlite3_db_readonly(db, "main") == 1;
    connection->configure();
    return connection;
}

std::unique_ptr<SqliteConnection> SqliteConnection::create(const QString& alias, const QString& path)
{
    ensureEngineStarted();
    const QFileInfo info(path);
    if (info.exists())
        throw EDBEngineError(QStringLiteral("Database file %1 exists already").arg(describe(alias, path)));
    const QString folder = info.absolutePath();
    if (!makePrivateFolder(folder))
        throw EDBEngineError(QStringLiteral("Cannot create the folder %1").arg(folder));
    // Create the empty file private to the user before SQLite opens it, so no
    // moment exists in which others could read it.
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw EDBEngineError(QStringLiteral("Cannot create database file %1: %2")
                                 .arg(describe(alias, path), QString::fromLocal8Bit(strerror(errno))));
    ::close(fd);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(
        native.constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        QFile::remove(info.absoluteFilePath());
        throw EDBEngineError(QStringLiteral("Cannot create database file %1: %2").arg(describe(alias, path), text),
            sqliteErrorKind(rc), QString::number(rc));
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(alias, info.absoluteFilePath(), db));
    connection->configure();
    return connection;
}

void SqliteConnection::configure()
{
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    // The first read of the file tells whether it is a database at all.
    char* error = nullptr;
    int rc = sqlite3_exec(m_db, "PRAGMA schema_version", nullptr, nullptr, &error);
    sqlite3_free(error);
    if ((rc & 0xFF) == SQLITE_NOTADB)
        throw EDBEngineError(QStringLiteral("File %1 is not a database").arg(describe(m_alias, m_path)), ErrorKind::IO,
            QString::number(rc));
    if (rc != SQLITE_OK)
        throwSqliteError(m_db, rc, QStringLiteral("Cannot read database file %1").arg(describe(m_alias, m_path)));
    if (!m_readOnly)
        execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    execute(QStringLiteral("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON"));
}

void SqliteConnection::execute(const QString& sql)
{
    char* error = nullptr;
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(error ? error : sqlite3_errstr(rc));
        sqlite3_free(error);
        throw EDBEngineError(text, sqliteErrorKind(rc), QString::number(rc));
    }
}

QVariant SqliteConnection::execute(const QString& sql, const ParamValues& params)
{
    SqliteStatement& prepared = statement(sql);
    StatementUse use(prepared);
    for (int i = 1; i <= prepared.parameterCount(); ++i) {
        const QString name = prepared.parameterName(i);
        for (const ParamValue& p : params)
            if (p.name.compare(name, Qt::CaseInsensitive) == 0) {
                prepared.bind(i, p.value);
                break;
            }
    }
    if (!use->step() || prepared.columnCount() == 0)
        return {};
    return prepared.value(0);
}

SqliteStatement& SqliteConnection::statement(const QString& sql)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end())
        it = m_statements.insert(sql, std::make_shared<SqliteStatement>(m_db, sql));
    return **it;
}

qint64 SqliteConnection::lastInsertRowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int SqliteConnection::changes() const
{
    return sqlite3_changes(m_db);
}

QString SqliteConnection::existingTable(const QString& table, bool* isView)
{
    StatementUse use(statement(QStringLiteral(
        "SELECT name, type = 'view' FROM sqlite_schema WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE")));
    use->bind(1, table);
    if (!use->step())
        throw EDBEngineError(
            QStringLiteral("Table %1 does not exist in database %2").arg(table, describe(m_alias, m_path)));
    if (isView)
        *isView = use->int64(1) != 0;
    return use->value(0).toString();
}

std::unique_ptr<Cursor> SqliteConnection::openTable(const QString& table)
{
    bool isView = false;
    const QString name = existingTable(table, &isView);
    // A view's rowids, where SQLite gives any, are not stable keys of rows
    // that could be fetched or written again.
    if (isView)
        return SqliteStore::openWhole(*this, QStringLiteral("SELECT * FROM ") + quoteIdentifier(name), {});
    // Records come in the order of the primary key; a rowid table without a
    // declared key, or with an INTEGER PRIMARY KEY, is in rowid order.
    QStringList keyColumns;
    bool integerKey = false;
    {
        StatementUse use(statement(QStringLiteral("SELECT name, type, pk FROM pragma_table_info(?1) "
                                                  "WHERE pk > 0 ORDER BY pk")));
        use->bind(1, name);
        while (use->step()) {
            keyColumns << quoteIdentifier(use->value(0).toString());
            integerKey = use->value(1).toString().compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0;
        }
    }
    QString order = QStringLiteral("rowid");
    if (!keyColumns.isEmpty() && !(keyColumns.size() == 1 && integerKey))
        order = keyColumns.join(QLatin1String(", "));
    return openKeyed(std::make_shared<const KeyedSource>(name, QString(), order), {});
}

std::unique_ptr<Cursor> SqliteConnection::openKeyed(
    std::shared_ptr<const KeyedSource> source, const ParamValues& params)
{
    try {
        return SqliteStore::open(*this, source, params);
    } catch (const EDBEngineError&) {
        // A table without rowids has no keys: read it whole. Any other fault
        // shows again, with its own text, in the whole read.
        return SqliteStore::openWhole(*this, SqliteStore::wholeSql(*source), params);
    }
}

SqliteConnection::QueryText& SqliteConnection::queryText(const QString& sql)
{
    auto it = m_queryTexts.find(sql);
    if (it != m_queryTexts.end())
        return *it;
    // A plain "select * from T [where ...]" is served by keys, fetched in
    // windows and writable; any other text is read whole and is read-only.
    const SimpleSelect simple = parseSimpleSelect(sql);
    QueryText text;
    text.plain = simple.simple;
    text.table = simple.table;
    text.where = simple.where;
    return *m_queryTexts.insert(sql, text);
}

qint64 SqliteConnection::schemaVersion()
{
    StatementUse use(statement(QStringLiteral("PRAGMA schema_version")));
    use->step();
    return use->int64(0);
}

std::unique_ptr<Cursor> SqliteConnection::openQuery(const QString& sql, const ParamValues& params)
{
    QueryText& text = queryText(sql);
    if (!text.plain)
        return SqliteStore::openWhole(*this, sql, params);
    // The table's name and kind are looked up again once another program, or
    // this one, changed the schema: the table may be gone or a view now. A
    // kept source is checked inside its first read, in that read's own
    // transaction: a transaction of its own would cost locks and a stat.
    if (text.source) {
        try {
            if (std::unique_ptr<Cursor> cursor = SqliteStore::open(*this, text.source, params, text.schemaVersion))
                return cursor;
        } catch (const EDBEngineError&) {
            // A failure after a schema change is found out afresh below.
            if (schemaVersion() == text.schemaVersion)
                return SqliteStore::openWhole(*this, SqliteStore::wholeSql(*text.source), params);
        }
    }
    const qint64 version = schemaVersion();
    text.source.reset();
    bool isView = false;
    const QString table = existingTable(text.table, &isView);
    if (isView)
        return SqliteStore::openWhole(*this, sql, params);
    auto source = std::make_shared<const KeyedSource>(table, text.where, QStringLiteral("rowid"));
    // A table without rowids is found out at every open, by its first read,
    // as it would be without the kept source.
    std::unique_ptr<Cursor> cursor = openKeyed(source, params);
    text.source = std::move(source);
    text.schemaVersion = version;
    return cursor;
}

} // namespace knigi
