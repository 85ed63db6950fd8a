#pragma once

#include "aliasregistry.h"
#include "connection.h"
#include "keyedsql.h"
#include "pglink.h"

#include <QHash>
#include <QPointer>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <vector>

namespace knigi {

// What a keyed PostgreSQL result reads: one table with a single integer
// primary key, a filter with its parameters numbered $1..$n, and the
// statements that read it in its order.
struct PgSource : KeyedStatements {
    QString oid; // of the table, to tell it from one made later under its name
    QString table; // quoted, as the statements name it
    QString key; // the key column, quoted
    QStringList params; // the names of $1..$n of the filter
    WriteRights rights; // what the role may write of the table
    QString sequenceSql; // moves the key's sequence past the largest key; empty without one
    QString nextKeySql; // the sequence's next key; empty without one
    QString condition; // the result's filter, empty for none
    QString resultSql; // (filter's parameters, keys): key and values of those keys' rows in the result
};

// The same source, its rows narrowed by one more condition whose parameter
// comes after the source's own.
std::shared_ptr<const PgSource> narrowedSource(const PgSource& source, const QString& condition);

// A database on a PostgreSQL server, reached through libpq with the alias's
// connection string. Reads run on one connection outside any transaction.
// A dataset that edits or deletes a record takes a connection of its own for
// the transaction that holds the record's lock, so each dataset's lock lasts
// until its own post or cancel; such connections are kept for the next lock.
class PgConnection : public Connection {
public:
    // Connects to the alias's server; asks login for a user name and
    // password when the server wants one that libpq has no other source for.
    // Throws EDBEngineError when the connection string holds a password, the
    // server cannot be reached, or the user cancels the login.
    static std::unique_ptr<PgConnection> open(const Alias& alias, const LoginPrompt& login);
    ~PgConnection() override;

    void awaitOpen() override;
    QString databaseName() const override { return m_login.alias; }
    QString driverName() const override { return QStringLiteral("postgresql"); }
    bool isReadOnly() const override;

    std::unique_ptr<Cursor> openTable(const QString& table) override;
    std::unique_ptr<Cursor> openOrdered(const QString& table, const std::vector<OrderColumn>& order) override;
    using Connection::openQuery;
    std::unique_ptr<Cursor> openQuery(
        const QString& sql, const ParamValues& params, const std::vector<OrderColumn>& order) override;
    // Listens on a connection of its own (one that never holds a
    // transaction) for the notices the program's triggers send, with the
    // socket watched by the event loop: nothing polls the server.
    ChangeWatcher* changes() override;
    void setChangesChannel(const QString& channel) override { m_channel = channel; }
    void expectChanges() override;
    void execute(const QString& sql) override;
    QVariant execute(const QString& sql, const ParamValues& params) override;

    // The connection that reads.
    PgLink& link();
    // A connection for a transaction of its own, and back when it is done.
    std::unique_ptr<PgLink> takeLink();
    // The link kept for counts, or null when none is kept: counts have one
    // of their own, so that a count under way never takes the link an Edit
    // would lock on (a new one costs the connect's round trips).
    std::unique_ptr<PgLink> takeCountLink() { return std::move(m_countLink); }
    void giveBackCountLink(std::unique_ptr<PgLink> link);
    // A new link, connecting while the program goes on.
    std::unique_ptr<PgPendingLink> beginLink() { return PgLink::begin(m_login); }
    void giveBack(std::unique_ptr<PgLink> link);
    // Begins a link for the next record lock while the program goes on,
    // when none is kept, so that the first Edit of a run costs no connect.
    void prepareSpareLink();

    void storeOpened() { ++m_openStores; }
    void storeClosed() { --m_openStores; }

private:
    PgConnection() = default;
    void noteServerState(const PgResult& r);
    // The table's name, key and rights; null for a view or a table without a
    // single integer key, which is read whole (order then names the columns
    // of its key, if it has one). Throws when there is no such table. The
    // statements read in the order of sortBy, then of the key; by the key
    // alone when sortBy is empty. The names of sortBy become the table's own
    // (they match ignoring case, as on SQLite); one the table does not have
    // throws.
    std::shared_ptr<const PgSource> findSource(const QString& table, const QString& where, QString* quotedTable,
        QString* order, std::vector<OrderColumn>* sortBy = nullptr);
    std::unique_ptr<Cursor> openKeyed(const std::shared_ptr<const PgSource>& source, const ParamValues& params);
    std::unique_ptr<Cursor> openWhole(const QString& sql, const QStringList& names, const ParamValues& params);

    PgLogin m_login;
    std::unique_ptr<PgLink> m_main;
    std::unique_ptr<PgPendingLink> m_pendingMain; // begun by open(), finished by awaitOpen()
    LoginPrompt m_loginPrompt;
    std::vector<std::unique_ptr<PgLink>> m_idle;
    std::unique_ptr<PgLink> m_countLink;
    std::unique_ptr<PgPendingLink> m_spare; // connecting for the next lock
    QPointer<QSocketNotifier> m_spareNotifier;
    void advanceSpare();
    bool m_readOnly = false;
    bool m_stateKnown = false; // m_readOnly read from the server
    // What a table name or a query text was found to read, kept by the text;
    // looked up again when a read of it fails.
    struct Found {
        std::shared_ptr<const PgSource> source; // null: read whole
        QString wholeSql;
        QStringList wholeParams;
    };
    QHash<QString, Found> m_found;
    // Opens what the text was found to read, looking it up when it is not
    // known yet, and once more when the read shows it changed.
    std::unique_ptr<Cursor> openFound(
        const QString& text, const std::function<Found()>& lookUp, const ParamValues& params);

    int m_openStores = 0;
    std::unique_ptr<ChangeWatcher> m_changes;
    std::unique_ptr<PgLink> m_listener;
    std::unique_ptr<PgPendingLink> m_pendingListener; // begun by expectChanges(), taken by the first listen()
    QString m_schema; // where the tables are found: notices of other schemas are not ours
    // The listener: each step of its connect and of LISTEN as far as it
    // goes without waiting; true once it listens or failed for now.
    bool advanceListener();
    // Lets the event loop take the listener on when its socket is ready.
    void watchListener();
    void dropListener();
    void startListening();
    bool m_listenerAwaited = false; // a list has waited for it to listen
    void retireNotifier();
    int listenerSocket() const;
    bool m_listening = false;
    bool m_missedNotices = false; // the listener was lost after it listened
    QPointer<QSocketNotifier> m_listenerNotifier;
    QString m_channel; // the one the triggers notify; none is listened to without it
    void readNotices();
};

// Refuses a connection string that holds a password in any form: it would
// be kept in the clear in the alias registry. Throws EDBEngineError naming
// the password and service files, or libpq's reason when the string does
// not parse.
void checkPgConnectionString(const QString& conninfo);

} // namespace knigi
