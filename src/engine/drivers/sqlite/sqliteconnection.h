#pragma once

#include "connection.h"
#include "sqlitestatement.h"
#include "stepwait.h"

#include <QElapsedTimer>
#include <QHash>

#include <functional>
#include <memory>
#include <optional>

struct sqlite3;

namespace knigi {

struct KeyedSource;

// A database file opened through SQLite: WAL journal, synchronous=FULL, a
// busy timeout and foreign keys on. A file the user may not write, or whose
// mode grants nobody write access (root included), is opened read-only.
// Prepared statements are kept by their text and re-bound for every run, and
// so is what a query text was found to read.
// A table, or "select * from <table> [where ...]", is read in windows by
// rowid through a keyed cursor and can be written; a view, a table without rowids and any other
// text are read whole and are read-only.
class SqliteConnection : public Connection {
public:
    // Opens an existing database file; never creates one. Throws
    // EDBEngineError naming the file and the alias when it is missing, empty,
    // not a database, or cannot be opened. The first read waits up to
    // busyTimeoutMs for another program's lock, as later ones do.
    static std::unique_ptr<SqliteConnection> open(
        const QString& alias, const QString& path, int busyTimeoutMs = kDefaultBusyTimeoutMs);
    // Creates a new database file, private to the user, with its folder.
    // Throws EDBEngineError when the file exists already or cannot be made.
    static std::unique_ptr<SqliteConnection> create(const QString& alias, const QString& path);

    ~SqliteConnection() override;

    QString databaseName() const override { return m_alias; }
    QString driverName() const override { return QStringLiteral("sqlite"); }
    const QString& path() const { return m_path; }
    bool isReadOnly() const override { return m_readOnly; }

    // Asks SQLite's data version a few times a second: it changes only when
    // another connection committed, and costs no read of the file.
    ChangeWatcher* changes() override;
    // How long a step waits for another program's lock, in ms.
    static constexpr int kDefaultBusyTimeoutMs = 5000;
    void setBusyTimeout(int ms) { m_busyTimeoutMs = ms; }

    // The start and the end of a write transaction: BEGIN IMMEDIATE and
    // COMMIT, waiting while another program holds the write lock (the busy
    // wait, up to the busy timeout). Throws ErrorKind::Locked naming the
    // database when the wait ends without the lock.
    void beginWrite();
    void commitWrite();

    std::unique_ptr<Cursor> openTable(const QString& table) override;
    std::unique_ptr<Cursor> openOrdered(const QString& table, const std::vector<OrderColumn>& order) override;
    using Connection::openQuery;
    std::unique_ptr<Cursor> openQuery(
        const QString& sql, const ParamValues& params, const std::vector<OrderColumn>& order) override;
    void execute(const QString& sql) override;
    QVariant execute(const QString& sql, const ParamValues& params) override;

    // A prepared statement for the text, from the cache when it ran before.
    SqliteStatement& statement(const QString& sql);
    // One step of a statement of this connection, as sqlite3_step. A step
    // that runs long keeps the windows going (the busy wait, "a statement is
    // still running"), and the wait's Cancel interrupts it: it then throws,
    // naming the database. A statement that meets another program's lock at
    // its first step, outside a transaction, waits outside SQLite and runs
    // again, up to the busy timeout, and throws ErrorKind::Locked naming the
    // database and the cause when the wait ends without the lock; with
    // waitForLock false it gives SQLITE_BUSY at once.
    int step(sqlite3_stmt* statement, bool waitForLock = true);
    // sqlite3_prepare_v3 of a persistent statement, waiting for another
    // program's lock as a first step does.
    int prepare(const QByteArray& sql, sqlite3_stmt** statement);
    sqlite3* handle() const { return m_db; }
    qint64 lastInsertRowid() const;
    // The rows the last write statement changed.
    int rowsChanged() const;

    // "<file> (alias <name>)" for the connection of a handle, or the file
    // alone for a handle of no connection of this program.
    static QString describeHandle(sqlite3* db);

    // Reports that the engine cannot start, in the engine's words.
    static void ensureEngineStarted();

    // The schema's version: any change of a table or view changes it. Read
    // in the transaction of a statement that has a row, if there is one.
    qint64 schemaVersion();

    // Stores count themselves here, so a connection closed while a cursor
    // still reads through it is caught where it happens.
    void storeOpened() { ++m_openStores; }
    void storeClosed() { --m_openStores; }

private:
    SqliteConnection(QString alias, QString path, sqlite3* db);
    void configure();
    static int onBusy(void* self, int count);
    static int onProgress(void* self);
    // sqlite3_exec of sql, waiting outside SQLite while another program
    // holds a lock it needs (see step()). A write throws for any other
    // failure; a read returns its result code.
    int runWaitingForOthers(const char* sql, bool reading = false);
    // sqlite3_exec of sql as a step of its own (see step()).
    int exec(const char* sql);
    // What a step that ran on after its wait's Cancel throws.
    [[noreturn]] void throwCancelled(int rc);
    [[noreturn]] void throwLocked(bool reading, const StepWait& wait, int rc);
    // Runs again while it gives SQLITE_BUSY, in turns of a wait, up to the
    // busy timeout; rc is what the first run gave.
    int waitWhileLocked(bool reading, int rc, const std::function<int()>& again);

    // While a step runs: its wait for the windows, made once it has run a
    // while. A step of the event loop inside that wait on the same
    // connection would be a bug (StepWait::isActive() keeps them off), but
    // is counted so that only the outermost one ends the wait.
    class Running {
    public:
        explicit Running(SqliteConnection& connection);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        SqliteConnection& m_connection;
    };
    // The table's real name when it exists (names match ignoring case);
    // isView tells a view from a table.
    QString existingTable(const QString& table, bool* isView = nullptr);

    // What openQuery makes of a query text, kept by the text and the order:
    // whether it is a plain "select * from T [where ...]", and once it was
    // served by keys, the source it was served from, good while the schema
    // stays as it was then.
    struct QueryText {
        bool plain = false;
        QString table; // as written
        QString where;
        std::shared_ptr<const KeyedSource> source;
        qint64 schemaVersion = 0; // when source was found
    };
    QueryText& queryText(const QString& sql, const std::vector<OrderColumn>& order);
    // The order with its names as the table's columns have them; throws
    // for a name that is none of them.
    std::vector<OrderColumn> tableOrder(const QString& table, std::vector<OrderColumn> order);
    // A keyed cursor over the source, or the source read whole when its
    // table has no rowids.
    std::unique_ptr<Cursor> openKeyed(std::shared_ptr<const KeyedSource> source, const ParamValues& params);

    QString m_alias;
    QString m_path;
    sqlite3* m_db = nullptr;
    bool m_readOnly = false;
    QHash<QString, std::shared_ptr<SqliteStatement>> m_statements;
    QHash<QString, QueryText> m_queryTexts;
    int m_openStores = 0;
    std::unique_ptr<ChangeWatcher> m_changes;
    qint64 m_dataVersion = -1;
    qint64 dataVersion();
    int m_busyTimeoutMs = kDefaultBusyTimeoutMs;
    bool m_waitingOutside = false; // a write start or commit: SQLite must not wait itself
    // The progress handler's view of the running step.
    int m_stepDepth = 0;
    quint32 m_stepSerial = 0; // counts the steps begun
    quint32 m_seenSerial = 0; // the step the handler last saw
    QElapsedTimer m_stepClock; // from the handler's first call in the step
    qint64 m_nextTurnMs = 0;
    bool m_turning = false;
    bool m_cancelled = false;
    std::optional<StepWait> m_runWait;
};

} // namespace knigi
