#pragma once

#include "aliasregistry.h"
#include "connection.h"

#include <QStringList>

#include <functional>
#include <memory>

namespace knigi {

// Asks the user for a login to a database: user comes in as known so far;
// on OK both are filled and the result is true, on Cancel false.
using LoginPrompt = std::function<bool(const QString& database, QString& user, QString& password)>;

// The drivers the engine has, chosen by an alias's driver key (ignoring
// case): "sqlite", the embedded default, and "postgresql", a server reached
// through a libpq connection string. Each factory takes the whole alias.
class Drivers {
public:
    struct Factory {
        QString name;
        // Opens the alias's existing database.
        std::function<std::unique_ptr<Connection>(const Alias&, const LoginPrompt&)> open;
        // Makes a new, empty database for the alias where the driver can (a
        // new file), or reaches the one that is there to be filled (a server).
        std::function<std::unique_ptr<Connection>(const Alias&, const LoginPrompt&)> create;
        // Throws EDBEngineError when the alias's parameters are unsafe or
        // unusable (a password in a connection string); empty for none.
        std::function<void(const Alias&)> check;
    };

    static QStringList names();
    // Throws EDBEngineError for a driver this program does not have.
    static const Factory& find(const QString& driver, const QString& alias = {});

    static std::unique_ptr<Connection> open(const Alias& alias, const LoginPrompt& login = {});
    static std::unique_ptr<Connection> create(const Alias& alias, const LoginPrompt& login = {});
    static void check(const Alias& alias);
};

// The key of an alias that holds a server's connection string.
inline constexpr char kConnectionKey[] = "connection";
// The key of an alias that bounds how long a step waits while another
// program holds what it needs, in milliseconds (5000 when not given): on
// SQLite a post waiting for the file's write lock, on a server a statement
// waiting for a lock (the record locks of Edit do not wait at all).
inline constexpr char kBusyTimeoutKey[] = "busy_timeout";
// The key of a server's alias that bounds how long the server lets one
// statement run, in milliseconds (0 for no bound; when not given, 30000 in
// a program with windows and none in knigi-admin). The program takes a
// server that sends nothing for 5 s longer as gone.
inline constexpr char kStatementTimeoutKey[] = "statement_timeout";

} // namespace knigi
