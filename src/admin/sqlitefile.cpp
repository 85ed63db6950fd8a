/*
 * Wraps one SQLite connection and its statements so that every failure becomes an exception and
 * every wait can be interrupted. SQLite calls back into the object during its work: onBusy() while
 * a lock is held elsewhere, onProgress() while a statement runs. Either can make SQLite give up
 * with an error code, which fail() then turns into Interrupted or EDBEngineError. A SqliteQuery
 * borrows the connection and reports its errors through the same fail().
 */
#include "sqlitefile.h"

#include "exception.h"
#include "interruption.h"
#include "sqliteerrors.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

#include <unistd.h>

namespace knigi {

namespace {

// A wait shorter than this is another program's ordinary write and goes
// without a note.
constexpr qint64 kNoteAfterMs = 250;
constexpr int kSleepMs = 20;

} // namespace

SqliteFile::SqliteFile(const QString& path, Mode mode, int busyTimeoutMs, QTextStream& err)
    : m_path(path)
    , m_leftAsItWas(QStringLiteral("nothing was changed"))
    , m_busyTimeoutMs(busyTimeoutMs)
    , m_err(err)
{
    // SQLite does no locking of its own for this connection, so two threads must not use it at the
    // same time.
    int flags = SQLITE_OPEN_NOMUTEX;
    // Reading is replaced by one of the two real modes here, before the switch. The folder must be
    // writable too, as the files beside the database are made and removed there.
    if (mode == Mode::Reading) {
        const QFileInfo file(path);
        mode = file.isWritable() && QFileInfo(file.absolutePath()).isWritable() ? Mode::ReadWrite : Mode::ReadOnly;
        m_queryOnly = true;
    }
    switch (mode) {
    case Mode::Reading:
    case Mode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        break;
    case Mode::ReadWrite:
        flags |= SQLITE_OPEN_READWRITE;
        break;
    case Mode::Create:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        break;
    }
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr);
    // SQLite usually hands out a connection even when opening fails. It holds the reason, so that
    // is read first, and it is closed here because the destructor does not run after a constructor
    // throws.
    if (rc != SQLITE_OK) {
        const QString reason = m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(m_db);
        m_db = nullptr;
        throw EDBEngineError(
            QStringLiteral("Cannot open %1: %2").arg(path, reason), sqliteErrorKind(rc), QString::number(rc));
    }
    // From here on result codes carry details above the low byte, which is why fail() masks them
    // with 0xff: 517, a kind of SQLITE_BUSY, becomes 5.
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_handler(m_db, &SqliteFile::onBusy, this);
    // A statement that another program's trigger or view keeps going ends
    // at Ctrl+C or SIGTERM as a wait does; the long ones show their progress.
    sqlite3_progress_handler(m_db, kInstructionsPerStep, &SqliteFile::onProgress, this);
    if (m_queryOnly)
        exec(QStringLiteral("PRAGMA query_only = 1"));
}

SqliteFile::~SqliteFile()
{
    sqlite3_close_v2(m_db);
}

// Returning 1 makes SQLite try the lock again, 0 makes the statement fail with SQLITE_BUSY. A
// count of 0 marks a new wait, so the clock starts afresh for each lock, while m_noted stays set
// and keeps the note to one per file object.
int SqliteFile::onBusy(void* self, int count)
{
    auto* file = static_cast<SqliteFile*>(self);
    if (count == 0)
        file->m_waited.start();
    if (interruptRequested() || file->m_waited.elapsed() >= file->m_busyTimeoutMs)
        return 0;
    if (!file->m_noted && file->m_waited.elapsed() >= kNoteAfterMs) {
        file->m_noted = true;
        file->m_err << "knigi-admin: " << (file->m_shownName.isEmpty() ? file->m_path : file->m_shownName)
                    << " is locked by another program's write; waiting up to " << file->m_busyTimeoutMs / 1000
                    << " s for it to end (Ctrl+C stops)\n";
        file->m_err.flush();
    }
    // A signal ends the sleep early.
    ::usleep(kSleepMs * 1000);
    return 1;
}

// A result other than 0 ends the running statement with SQLITE_INTERRUPT. The step function runs
// in the middle of that statement, so it must not use this connection or let an exception out
// through SQLite's C code.
int SqliteFile::onProgress(void* self)
{
    auto* file = static_cast<SqliteFile*>(self);
    if (file->m_onStep)
        file->m_onStep();
    return interruptRequested() && !file->m_committing ? 1 : 0;
}

void SqliteFile::commit()
{
    // Only onProgress() looks at this flag; onBusy() does not.
    m_committing = true;
    exec(QStringLiteral("COMMIT"));
    m_committing = false;
}

void SqliteFile::check(int rc) const
{
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
        fail(rc);
}

void SqliteFile::fail(int rc) const
{
    // Comes first because an interruption reaches this point as an ordinary SQLITE_INTERRUPT or
    // SQLITE_BUSY, which would otherwise be reported as a database error.
    throwIfInterrupted(m_leftAsItWas);
    const QString name = m_shownName.isEmpty() ? m_path : m_shownName;
    // SQLite keeps only the message of the latest call on the connection, so fail() has to follow
    // the failed call directly.
    QString reason = QString::fromUtf8(sqlite3_errmsg(m_db));
    if ((rc & 0xff) == SQLITE_BUSY)
        reason = QStringLiteral("locked by another program, waited %1 s").arg(m_busyTimeoutMs / 1000.0);
    else if ((rc & 0xff) == SQLITE_NOTADB)
        reason = QStringLiteral("not an SQLite database file");
    throw EDBEngineError(QStringLiteral("%1: %2").arg(name, reason), sqliteErrorKind(rc), QString::number(rc));
}

// Runs all the statements in sql in order up to the first that fails; rows they return are
// dropped.
void SqliteFile::exec(const QString& sql)
{
    const int rc = sqlite3_exec(m_db, sql.toUtf8().constData(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
}

// Integers and floating-point numbers keep their type, anything else but null comes back as text.
// The text is copied before the statement, which owns it, is finalized on return.
QVariant SqliteFile::scalar(const QString& sql)
{
    SqliteQuery statement(*this, sql);
    if (!statement.step())
        return {};
    sqlite3_stmt* stmt = statement.handle();
    switch (sqlite3_column_type(stmt, 0)) {
    case SQLITE_INTEGER:
        return qlonglong(sqlite3_column_int64(stmt, 0));
    case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, 0);
    case SQLITE_NULL:
        return {};
    default:
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
}

QStringList SqliteFile::column(const QString& sql)
{
    QStringList values;
    SqliteQuery statement(*this, sql);
    while (statement.step())
        values << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement.handle(), 0)));
    return values;
}

QStringList SqliteFile::integrity(bool quick)
{
    try {
        return column(quick ? QStringLiteral("PRAGMA quick_check") : QStringLiteral("PRAGMA integrity_check"));
    } catch (const EDBEngineError& e) {
        // Other kinds of error say nothing about the file's contents, so they go on to the caller.
        if (e.kind() != ErrorKind::IO)
            throw;
        return { e.message() };
    }
}

void SqliteFile::rollbackQuietly()
{
    // SQLite ends a transaction by itself after some errors. Autocommit is then on again and a
    // ROLLBACK would only fail.
    if (m_db && !sqlite3_get_autocommit(m_db))
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

SqliteQuery::SqliteQuery(SqliteFile& file, const QString& sql)
    : m_file(file)
{
    // Only the first statement in sql is compiled. After an error m_stmt is null, so the throw
    // leaves nothing to finalize.
    const int rc = sqlite3_prepare_v2(file.handle(), sql.toUtf8().constData(), -1, &m_stmt, nullptr);
    if (rc != SQLITE_OK)
        file.fail(rc);
}

SqliteQuery::~SqliteQuery()
{
    sqlite3_finalize(m_stmt);
}

bool SqliteQuery::step()
{
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // The statement's own error code, not the one of a later call.
    sqlite3_reset(m_stmt);
    m_file.fail(rc);
}

// Makes the statement ready for another run, to be called before new values are bound. Clearing
// the old ones turns a parameter that is not bound again into null instead of the previous run's
// value.
void SqliteQuery::reset()
{
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

} // namespace knigi
