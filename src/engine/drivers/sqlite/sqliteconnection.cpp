#include "sqliteconnection.h"

#include "exception.h"
#include "privatefolder.h"
#include "sqlitestore.h"
#include "sqltext.h"
#include "stepwait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QUrl>

#include <sqlite3.h>

#include <cstring>
#include <optional>

#include <fcntl.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace knigi {

namespace {

QString describe(const QString& alias, const QString& path)
{
    return QStringLiteral("%1 (alias %2)").arg(QDir::toNativeSeparators(path), alias);
}

// A failure that no other way of reading gets past.
bool endsTheRead(const EDBEngineError& e)
{
    return e.kind() == ErrorKind::IO || e.kind() == ErrorKind::Locked
        || (e.engineCode().toInt() & 0xFF) == SQLITE_INTERRUPT;
}

} // namespace

void SqliteConnection::ensureEngineStarted()
{
    const int rc = sqlite3_initialize();
    if (rc != SQLITE_OK)
        throw EDBEngineError(
            QStringLiteral("An error occurred while attempting to initialize the database engine (error $%1)")
                .arg(QStringLiteral("%1").arg(rc & 0xFFFF, 4, 16, QLatin1Char('0')).toUpper()),
            ErrorKind::Other, QString::number(rc));
}

namespace {

// The open connections by handle, so that an error raised deep in a
// statement can name the database it happened in.
QHash<sqlite3*, const SqliteConnection*>& byHandle()
{
    static QHash<sqlite3*, const SqliteConnection*> all;
    return all;
}

} // namespace

SqliteConnection::SqliteConnection(QString alias, QString path, sqlite3* db)
    : m_alias(std::move(alias))
    , m_path(std::move(path))
    , m_db(db)
{
    byHandle().insert(m_db, this);
}

QString SqliteConnection::describeHandle(sqlite3* db)
{
    if (const SqliteConnection* connection = byHandle().value(db))
        return describe(connection->m_alias, connection->m_path);
    const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
    return file ? QDir::toNativeSeparators(QString::fromUtf8(file)) : QString();
}

SqliteConnection::~SqliteConnection()
{
    m_changes.reset();
    // Every dataset is closed before its session ends the connections.
    Q_ASSERT_X(m_openStores == 0, "SqliteConnection", "closed while cursors still read through it");
    byHandle().remove(m_db);
    m_statements.clear();
    sqlite3_close_v2(m_db);
}

namespace {

// What the open of a file finds beside it and in it, before SQLite sees it.
struct FileState {
    bool wal = false; // the header says WAL (versions 2 at bytes 18 and 19)
    bool fileWritable = false; // by this user, and its mode grants someone write access
    bool folderWritable = false; // a journal or log can be made beside it
    bool anyWriteBit = false; // someone may write it
    bool walExists = false;
    bool shmExists = false;
    bool shmWritable = false;
};

bool writableByMode(const QByteArray& native, bool* anyBit = nullptr)
{
    // The mode bits count even for root, whom access() lets write anything:
    // a file that grants nobody write access is meant to stay as it is.
    struct stat st { };
    const bool bits = ::stat(native.constData(), &st) == 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    if (anyBit)
        *anyBit = bits;
    return bits && ::access(native.constData(), W_OK) == 0;
}

// Companions SQLite may make beside a file that an open creates and a failed
// open must not leave: an empty log, and a shared-memory file that no
// connection has set up yet (shorter than its header).
void removeWhatOpenLeft(const QString& path, const FileState& before)
{
    const QFileInfo wal(path + QStringLiteral("-wal"));
    const QFileInfo shm(path + QStringLiteral("-shm"));
    if (!before.walExists && wal.exists() && wal.size() == 0)
        QFile::remove(wal.filePath());
    constexpr qint64 kShmHeader = 136;
    if (!before.shmExists && shm.exists() && shm.size() < kShmHeader && !QFileInfo::exists(wal.filePath()))
        QFile::remove(shm.filePath());
}

} // namespace

std::unique_ptr<SqliteConnection> SqliteConnection::open(const QString& alias, const QString& path, int busyTimeoutMs)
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

    // What the file is and who may change it decide how it is opened, so
    // that opening it never changes it or leaves files beside it.
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    FileState state;
    {
        QFile file(info.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly))
            throw EDBEngineError(
                QStringLiteral("Cannot read database file %1: %2").arg(describe(alias, path), file.errorString()),
                ErrorKind::IO);
        const QByteArray header = file.read(100);
        if (header.size() < 100 || !header.startsWith(QByteArrayLiteral("SQLite format 3\0")))
            throw EDBEngineError(QStringLiteral("File %1 is not a database").arg(describe(alias, path)), ErrorKind::IO);
        state.wal = header[18] == 2 && header[19] == 2;
    }
    state.fileWritable = writableByMode(native, &state.anyWriteBit);
    state.folderWritable = writableByMode(QFile::encodeName(info.absolutePath()));
    state.walExists = QFileInfo::exists(info.absoluteFilePath() + QStringLiteral("-wal"));
    state.shmExists = QFileInfo::exists(info.absoluteFilePath() + QStringLiteral("-shm"));
    state.shmWritable = state.shmExists && writableByMode(native + "-shm");
    // Writing needs the file and, for its journal or log, the folder.
    const bool writable = state.fileWritable && state.folderWritable;

    QByteArray uri = "file:" + QUrl::toPercentEncoding(info.absoluteFilePath(), "/");
    int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (writable) {
        flags |= SQLITE_OPEN_READWRITE;
    } else {
        flags |= SQLITE_OPEN_READONLY;
        if (!state.wal) {
            // A reader of a file with a rollback journal makes nothing beside it.
        } else if (!state.walExists && !state.anyWriteBit) {
            // Nobody may write it without first changing its mode, and no log
            // holds changes: it can be read as it stands, with no lock files.
            uri += "?immutable=1";
        } else if (state.shmExists) {
            // A writer has it open: read through the shared memory it set up,
            // without changing that file's owner or mode.
            if (!state.shmWritable)
                uri += "?readonly_shm=1";
        } else {
            throw EDBEngineError(
                QStringLiteral("Database file %1 can only be read here, and it keeps its changes in a write-ahead log "
                               "that no program is using now: reading it would leave files beside it that keep its "
                               "owner from writing. Open it where it can be written, or have its owner switch it to a "
                               "rollback journal (PRAGMA journal_mode=DELETE)")
                    .arg(describe(alias, path)),
                ErrorKind::IO);
        }
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(uri.constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + sqliteIoCause(db, rc);
        sqlite3_close_v2(db);
        removeWhatOpenLeft(info.absoluteFilePath(), state);
        throw EDBEngineError(QStringLiteral("Cannot open database file %1: %2").arg(describe(alias, path), text),
            sqliteErrorKind(rc), QString::number(rc));
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(alias, path, db));
    connection->m_readOnly = !writable || sqlite3_db_readonly(db, "main") == 1;
    connection->m_busyTimeoutMs = busyTimeoutMs;
    try {
        connection->configure();
    } catch (...) {
        connection.reset();
        removeWhatOpenLeft(info.absoluteFilePath(), state);
        throw;
    }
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
        const QString text = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) + sqliteIoCause(db, rc);
        sqlite3_close_v2(db);
        QFile::remove(info.absoluteFilePath());
        throw EDBEngineError(QStringLiteral("Cannot create database file %1: %2").arg(describe(alias, path), text),
            sqliteErrorKind(rc), QString::number(rc));
    }
    std::unique_ptr<SqliteConnection> connection(new SqliteConnection(alias, info.absoluteFilePath(), db));
    connection->configure();
    connection->execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    return connection;
}

int SqliteConnection::onBusy(void* self, int count)
{
    // A statement that meets another program's lock before it has read
    // anything, and a write's start and commit, wait in the connection's own
    // loop, outside SQLite, where the window can go on painting. Any other
    // (a statement inside a transaction) waits here, briefly: in a rollback
    // journal a writer keeps readers out while it commits.
    constexpr int kTries = 20;
    if (static_cast<SqliteConnection*>(self)->m_waitingOutside || count >= kTries)
        return 0;
    sqlite3_sleep(10);
    return 1;
}

namespace {

// How long a step runs before the windows get a turn, and between turns.
constexpr qint64 kTurnEveryMs = 20;
// Opcodes between two calls of the progress handler: a call costs a read
// of the clock, and comes every few microseconds to a millisecond.
constexpr int kOpcodesPerCheck = 1000;

// A descriptor that is always ready to read: a turn given it runs what the
// event loop has pending and returns, where a turn of its own would hold the
// statement for a whole slice.
int alwaysReady()
{
    static const int fd = ::eventfd(1, EFD_CLOEXEC);
    return fd;
}

} // namespace

SqliteConnection::Running::Running(SqliteConnection& connection)
    : m_connection(connection)
{
    ++m_connection.m_stepDepth;
    ++m_connection.m_stepSerial;
}

SqliteConnection::Running::~Running()
{
    if (--m_connection.m_stepDepth == 0) {
        m_connection.m_runWait.reset();
        m_connection.m_cancelled = false;
    }
}

int SqliteConnection::onProgress(void* self)
{
    auto& c = *static_cast<SqliteConnection*>(self);
    if (c.m_stepDepth == 0 || c.m_turning)
        return 0;
    if (c.m_seenSerial != c.m_stepSerial) {
        // A step begun since the last call: its clock starts now.
        c.m_seenSerial = c.m_stepSerial;
        c.m_stepClock.start();
        c.m_nextTurnMs = kTurnEveryMs;
        return 0;
    }
    if (c.m_cancelled)
        return 1;
    // Without windows nobody waits for a turn.
    if (!StepWait::hasHook() || c.m_stepClock.elapsed() < c.m_nextTurnMs)
        return 0;
    // The statement runs on inside SQLite; the windows paint from the rows
    // they hold, and nothing else steps on this connection meanwhile (see
    // StepWait::isActive()).
    if (!c.m_runWait)
        c.m_runWait.emplace(c.m_alias, QStringLiteral("a statement is still running"));
    c.m_turning = true;
    const bool goOn = c.m_runWait->turn(alwaysReady());
    c.m_turning = false;
    c.m_nextTurnMs = c.m_stepClock.elapsed() + kTurnEveryMs;
    if (goOn)
        return 0;
    c.m_cancelled = true;
    sqlite3_interrupt(c.m_db);
    return 1;
}

void SqliteConnection::throwCancelled(int rc)
{
    const double seconds = double(m_stepClock.isValid() ? m_stepClock.elapsed() : 0) / 1000.0;
    throw EDBEngineError(QStringLiteral("Cancelled a statement on database file %1 that was still running after %2 s "
                                        "(a trigger or view of the file may never end)")
                             .arg(describe(m_alias, m_path))
                             .arg(seconds, 0, 'f', 1),
        ErrorKind::Other, QString::number(rc));
}

void SqliteConnection::throwLocked(bool reading, const StepWait& wait, int rc)
{
    throw EDBEngineError(
        QStringLiteral("Cannot %1 database file %2: another program is writing to it (waited %3 s). Try again when "
                       "it is done")
            .arg(reading ? QStringLiteral("read") : QStringLiteral("write to"), describe(m_alias, m_path))
            .arg(double(wait.waitedMs()) / 1000.0, 0, 'f', 1),
        ErrorKind::Locked, QString::number(rc));
}

int SqliteConnection::step(sqlite3_stmt* statement, bool waitForLock)
{
    Running running(*this);
    // Outside a transaction a statement takes its locks at its first step,
    // before it has read or written anything: given a lock another program
    // holds, it can run again from the start.
    const bool fresh = sqlite3_get_autocommit(m_db) && !sqlite3_stmt_busy(statement);
    m_waitingOutside = fresh;
    const int rc = sqlite3_step(statement);
    m_waitingOutside = false;
    if (m_cancelled && (rc & 0xFF) == SQLITE_INTERRUPT)
        throwCancelled(rc);
    if (!fresh || !waitForLock || (rc & 0xFF) != SQLITE_BUSY)
        return rc;
    return waitWhileLocked(sqlite3_stmt_readonly(statement), rc, [&] {
        sqlite3_reset(statement);
        ++m_stepSerial;
        const int again = sqlite3_step(statement);
        if (m_cancelled && (again & 0xFF) == SQLITE_INTERRUPT)
            throwCancelled(again);
        return again;
    });
}

int SqliteConnection::prepare(const QByteArray& sql, sqlite3_stmt** statement)
{
    // Preparing reads the schema when it is not read yet, which takes the
    // file's lock as a statement's first step does.
    const auto once = [&] {
        m_waitingOutside = sqlite3_get_autocommit(m_db);
        const int rc
            = sqlite3_prepare_v3(m_db, sql.constData(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, statement, nullptr);
        m_waitingOutside = false;
        return rc;
    };
    const int rc = once();
    if ((rc & 0xFF) != SQLITE_BUSY || !sqlite3_get_autocommit(m_db))
        return rc;
    return waitWhileLocked(true, rc, once);
}

int SqliteConnection::waitWhileLocked(bool reading, int rc, const std::function<int()>& again)
{
    StepWait wait(m_alias, QStringLiteral("another program is writing to it"));
    for (;;) {
        if (wait.waitedMs() >= m_busyTimeoutMs || !wait.turn(-1))
            throwLocked(reading, wait, rc);
        m_waitingOutside = true;
        rc = again();
        m_waitingOutside = false;
        if ((rc & 0xFF) != SQLITE_BUSY)
            return rc;
    }
}

int SqliteConnection::exec(const char* sql)
{
    Running running(*this);
    const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
    if (m_cancelled && (rc & 0xFF) == SQLITE_INTERRUPT)
        throwCancelled(rc);
    return rc;
}

int SqliteConnection::runWaitingForOthers(const char* sql, bool reading)
{
    std::optional<StepWait> wait;
    for (;;) {
        m_waitingOutside = true;
        const int rc = exec(sql);
        m_waitingOutside = false;
        if (rc == SQLITE_OK)
            return rc;
        if ((rc & 0xFF) != SQLITE_BUSY) {
            if (reading)
                return rc;
            throwSqliteError(m_db, rc);
        }
        if (!wait)
            wait.emplace(m_alias, QStringLiteral("another program is writing to it"));
        const bool goOn = wait->waitedMs() < m_busyTimeoutMs && wait->turn(-1);
        if (!goOn)
            throwLocked(reading, *wait, rc);
    }
}

void SqliteConnection::beginWrite()
{
    runWaitingForOthers("BEGIN IMMEDIATE");
}

void SqliteConnection::commitWrite()
{
    runWaitingForOthers("COMMIT");
}

void SqliteConnection::signWrite()
{
    // Looked for again only once the schema changed: a post costs one more
    // statement, not a read of the schema.
    const qint64 version = schemaVersion();
    if (version != m_writerCheckedAt) {
        StatementUse use(
            statement(QStringLiteral("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = '%1' COLLATE NOCASE")
                          .arg(QLatin1String(kWriterTable))));
        m_hasWriterTable = use->step();
        m_writerCheckedAt = version;
    }
    if (!m_hasWriterTable)
        return;
    SqliteStatement& insert
        = statement(QStringLiteral("INSERT INTO %1 (Who) VALUES (?1)").arg(QLatin1String(kWriterTable)));
    StatementUse use(insert);
    insert.bind(1, deskUser());
    use->step();
    m_signed = true;
}

void SqliteConnection::unsignWrite()
{
    if (!m_signed)
        return;
    m_signed = false;
    StatementUse use(statement(QStringLiteral("DELETE FROM %1").arg(QLatin1String(kWriterTable))));
    use->step();
}

QString SqliteConnection::deskUser()
{
    static const QString name = [] {
        if (const passwd* pw = ::getpwuid(::geteuid()))
            return QString::fromLocal8Bit(pw->pw_name);
        return qEnvironmentVariable("USER");
    }();
    return name;
}

void SqliteConnection::configure()
{
    sqlite3_busy_handler(m_db, &SqliteConnection::onBusy, this);
    sqlite3_progress_handler(m_db, kOpcodesPerCheck, &SqliteConnection::onProgress, this);
    sqlite3_extended_result_codes(m_db, 1);
    // The first read of the file tells whether it is a database at all; it
    // waits for another program's lock as any read does.
    const int rc = runWaitingForOthers("PRAGMA schema_version", true);
    if ((rc & 0xFF) == SQLITE_NOTADB)
        throw EDBEngineError(QStringLiteral("File %1 is not a database").arg(describe(m_alias, m_path)), ErrorKind::IO,
            QString::number(rc));
    if (rc != SQLITE_OK)
        throwSqliteError(m_db, rc, QStringLiteral("Cannot read database file %1").arg(describe(m_alias, m_path)));
    // The journal mode is the file's own: a file made elsewhere keeps the
    // one it has, and the program's own files are made in WAL mode. The
    // settings read the schema, which waits for a lock as any read does.
    const int set = runWaitingForOthers("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON", true);
    if (set != SQLITE_OK)
        throwSqliteError(m_db, set);
}

void SqliteConnection::execute(const QString& sql)
{
    // SQLite's words are the connection's last error, which names the file
    // and the cause when the disk failed.
    const int rc = exec(sql.toUtf8().constData());
    if (rc != SQLITE_OK)
        throwSqliteError(m_db, rc);
}

QVariant SqliteConnection::execute(const QString& sql, const ParamValues& params)
{
    SqliteStatement& prepared = statement(sql);
    StatementUse use(prepared);
    prepared.bindByName(params);
    if (!use->step() || prepared.columnCount() == 0)
        return {};
    return prepared.value(0);
}

SqliteStatement& SqliteConnection::statement(const QString& sql)
{
    auto it = m_statements.find(sql);
    if (it == m_statements.end())
        it = m_statements.insert(sql, std::make_shared<SqliteStatement>(*this, sql));
    return **it;
}

qint64 SqliteConnection::lastInsertRowid() const
{
    return sqlite3_last_insert_rowid(m_db);
}

int SqliteConnection::rowsChanged() const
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

std::vector<OrderColumn> SqliteConnection::tableOrder(const QString& table, std::vector<OrderColumn> order)
{
    // SQLite would take a quoted name it does not know for a text: each
    // name is found among the table's columns, ignoring case, first.
    for (OrderColumn& column : order) {
        StatementUse use(
            statement(QStringLiteral("SELECT name FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE")));
        use->bind(1, table);
        use->bind(2, column.name);
        if (!use->step())
            throw EDBEngineError(QStringLiteral("Column %1 does not exist in table %2").arg(column.name, table));
        column.name = use->value(0).toString();
    }
    return order;
}

std::unique_ptr<Cursor> SqliteConnection::openTable(const QString& table)
{
    return openOrdered(table, {});
}

std::unique_ptr<Cursor> SqliteConnection::openOrdered(const QString& table, const std::vector<OrderColumn>& order)
{
    bool isView = false;
    const QString name = existingTable(table, &isView);
    // A view's rowids, where SQLite gives any, are not stable keys of rows
    // that could be fetched or written again.
    const std::vector<OrderColumn> columns = tableOrder(name, order);
    if (isView)
        return SqliteStore::openWhole(*this, SqliteStore::wholeSql(KeyedSource(name, QString(), columns)), {});
    if (!columns.empty())
        return openKeyed(std::make_shared<const KeyedSource>(name, QString(), columns), {});
    // Records come in the order of the primary key; a rowid table without a
    // declared key, or with an INTEGER PRIMARY KEY, is in rowid order.
    std::vector<OrderColumn> keyColumns;
    bool integerKey = false;
    {
        StatementUse use(statement(QStringLiteral("SELECT name, type, pk FROM pragma_table_info(?1) "
                                                  "WHERE pk > 0 ORDER BY pk")));
        use->bind(1, name);
        while (use->step()) {
            keyColumns.push_back({ use->value(0).toString(), false });
            integerKey = use->value(1).toString().compare(QLatin1String("INTEGER"), Qt::CaseInsensitive) == 0;
        }
    }
    if (keyColumns.size() == 1 && integerKey)
        keyColumns.clear();
    return openKeyed(std::make_shared<const KeyedSource>(name, QString(), std::move(keyColumns)), {});
}

std::unique_ptr<Cursor> SqliteConnection::openKeyed(
    std::shared_ptr<const KeyedSource> source, const ParamValues& params)
{
    try {
        return SqliteStore::open(*this, source, params);
    } catch (const EDBEngineError& e) {
        // A table without rowids has no keys: read it whole. A failed disk, a
        // lock or a cancelled statement is no such thing: a whole read that
        // got past it would give a read-only result for a fault the user
        // never heard of, or run the cancelled statement again.
        if (endsTheRead(e))
            throw;
        return SqliteStore::openWhole(*this, SqliteStore::wholeSql(*source), params);
    }
}

SqliteConnection::QueryText& SqliteConnection::queryText(const QString& sql, const std::vector<OrderColumn>& order)
{
    const QString kept = sql + orderText(order);
    auto it = m_queryTexts.find(kept);
    if (it != m_queryTexts.end())
        return *it;
    // A plain "select * from T [where ...]" is served by keys, fetched in
    // windows and writable; any other text is read whole and is read-only.
    const SimpleSelect simple = parseSimpleSelect(sql);
    QueryText text;
    text.plain = simple.simple;
    text.table = simple.table;
    text.where = simple.where;
    return *m_queryTexts.insert(kept, text);
}

qint64 SqliteConnection::dataVersion()
{
    // Never waits for another program's lock: the next check comes soon.
    StatementUse use(statement(QStringLiteral("PRAGMA data_version")));
    return use->step(false) ? use->int64(0) : -1;
}

ChangeWatcher* SqliteConnection::changes()
{
    if (m_changes)
        return m_changes.get();
    // A few checks a second bring another program's commit within a second.
    constexpr int kCheckMs = 300;
    m_changes = std::make_unique<ChangeWatcher>();
    try {
        m_dataVersion = dataVersion();
    } catch (const Exception&) {
        m_dataVersion = -1; // the first check that can read it reports a change
    }
    auto* timer = new QTimer(m_changes.get());
    QObject::connect(timer, &QTimer::timeout, m_changes.get(), [this] {
        // Not inside another step's wait: the next check comes soon enough.
        if (StepWait::isActive())
            return;
        qint64 now = -1;
        try {
            now = dataVersion();
        } catch (const Exception&) {
            return; // the next check tries again
        }
        if (now != m_dataVersion) {
            m_dataVersion = now;
            m_changes->report(TableChange {});
        }
    });
    timer->start(kCheckMs);
    return m_changes.get();
}

qint64 SqliteConnection::schemaVersion()
{
    StatementUse use(statement(QStringLiteral("PRAGMA schema_version")));
    use->step();
    return use->int64(0);
}

std::unique_ptr<Cursor> SqliteConnection::openQuery(
    const QString& sql, const ParamValues& params, const std::vector<OrderColumn>& order)
{
    QueryText& text = queryText(sql, order);
    if (!text.plain)
        return SqliteStore::openWhole(*this, SqliteStore::dialect().orderedWhole(sql, order), params);
    // The table's name and kind are looked up again once another program, or
    // this one, changed the schema: the table may be gone or a view now. A
    // kept source is checked inside its first read, in that read's own
    // transaction: a transaction of its own would cost locks and a stat.
    if (text.source) {
        try {
            if (std::unique_ptr<Cursor> cursor = SqliteStore::open(*this, text.source, params, text.schemaVersion))
                return cursor;
        } catch (const EDBEngineError& e) {
            // A failure after a schema change is found out afresh below; a
            // failed disk, a lock or a cancel is the user's to hear, as in
            // openKeyed.
            if (endsTheRead(e))
                throw;
            if (schemaVersion() == text.schemaVersion)
                return SqliteStore::openWhole(*this, SqliteStore::wholeSql(*text.source), params);
        }
    }
    const qint64 version = schemaVersion();
    text.source.reset();
    bool isView = false;
    const QString table = existingTable(text.table, &isView);
    if (isView)
        return SqliteStore::openWhole(*this, SqliteStore::dialect().orderedWhole(sql, order), params);
    auto source = std::make_shared<const KeyedSource>(table, text.where, tableOrder(table, order));
    // A table without rowids is found out at every open, by its first read,
    // as it would be without the kept source.
    std::unique_ptr<Cursor> cursor = openKeyed(source, params);
    text.source = std::move(source);
    text.schemaVersion = version;
    return cursor;
}

} // namespace knigi
