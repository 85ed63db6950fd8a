#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>
#include <QVariant>

#include <functional>

struct sqlite3;
struct sqlite3_stmt;

namespace knigi {

// One SQLite database file opened directly, for the work that goes below
// the engine: the backup API, integrity checks, rows written in bulk.
// Errors throw EDBEngineError with the file's name and SQLite's reason.
// A lock held by another program is waited for up to the busy timeout; a
// wait longer than a moment is noted on err once, and Ctrl+C or SIGTERM
// ends it (the step then throws Interrupted with leftAsItWas), as it ends a
// statement that runs on (a trigger or view of the file that never ends).
class SqliteFile {
public:
    // Reading: never writes (query_only), but opened for writing where
    // the file and its folder allow, so that closing takes back the -wal
    // and -shm files that reading a WAL database makes beside it.
    enum class Mode { Reading, ReadOnly, ReadWrite, Create };

    SqliteFile(const QString& path, Mode mode, int busyTimeoutMs, QTextStream& err);
    ~SqliteFile();
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    sqlite3* handle() const { return m_db; }
    const QString& path() const { return m_path; }
    // The name errors give the file, when it is not its path (a file made
    // under a temporary name).
    void setShownName(const QString& name) { m_shownName = name; }
    // What an interruption leaves as it was, for its message.
    void setLeftAsItWas(const QString& text) { m_leftAsItWas = text; }

    void exec(const QString& sql);
    // Commits the open transaction; a signal meanwhile no longer stops it
    // (a lock still to be waited for is given up on one, and the
    // transaction stays open).
    void commit();
    // Called every kInstructionsPerStep instructions of SQLite's virtual
    // machine while a statement runs, for progress; empty for none.
    static constexpr int kInstructionsPerStep = 10000;
    void setOnStep(std::function<void()> onStep) { m_onStep = std::move(onStep); }
    // The first column of the first row; null when there is none.
    QVariant scalar(const QString& sql);
    // Every row's first column as text, for the PRAGMAs that list problems.
    QStringList column(const QString& sql);
    // What PRAGMA integrity_check (quick_check when quick) finds: "ok", or
    // its lines; damage that keeps the check itself from going on is one
    // line more, not an exception.
    QStringList integrity(bool quick);
    // Ends a transaction if one is open, never throwing.
    void rollbackQuietly();

    // Throws for a result code other than OK, ROW and DONE; Interrupted for
    // a lock given up because of a signal.
    void check(int rc) const;
    [[noreturn]] void fail(int rc) const;

private:
    static int onBusy(void* self, int count);
    static int onProgress(void* self);

    QString m_path;
    QString m_shownName;
    QString m_leftAsItWas;
    sqlite3* m_db = nullptr;
    int m_busyTimeoutMs;
    QTextStream& m_err;
    QElapsedTimer m_waited;
    bool m_noted = false;
    bool m_queryOnly = false;
    bool m_committing = false;
    std::function<void()> m_onStep;
};

// One prepared statement of a SqliteFile.
class SqliteQuery {
public:
    SqliteQuery(SqliteFile& file, const QString& sql);
    ~SqliteQuery();
    SqliteQuery(const SqliteQuery&) = delete;
    SqliteQuery& operator=(const SqliteQuery&) = delete;

    sqlite3_stmt* handle() const { return m_stmt; }
    // True for a row, false once done; throws for an error.
    bool step();
    void reset();

private:
    SqliteFile& m_file;
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace knigi
