#pragma once

#include "aliaskeys.h"
#include "aliasregistry.h"
#include "connection.h"

#include <QFlags>
#include <QList>
#include <QStringList>

#include <functional>
#include <memory>

namespace knigi {

// What a driver can do and how its databases are reached: what the tools
// ask a driver instead of its name.
enum class DriverFeature {
    // The database is on a server, reached with the connection string of the
    // alias's kConnectionKey, and there before its alias is; without it, the
    // database is the file of the alias's path, which create makes anew.
    Server = 0x1,
    // Other programs' commits are heard as notices that the database's own
    // triggers send on a channel (Connection::setChangesChannel), which the
    // database needs those triggers for; without it the driver finds them
    // out by itself.
    ChangeNotices = 0x2,
};
Q_DECLARE_FLAGS(DriverFeatures, DriverFeature)
Q_DECLARE_OPERATORS_FOR_FLAGS(DriverFeatures)

// The drivers the engine has, chosen by an alias's driver key (ignoring
// case). The build writes their list from the drivers it builds (the folders
// of drivers/ that src/engine/CMakeLists.txt names), the first being the
// default; each driver describes itself with a Factory in its own folder.
class Drivers {
public:
    struct Factory {
        QString name;
        DriverFeatures features;
        // Opens the alias's existing database.
        std::function<std::unique_ptr<Connection>(const Alias&, const LoginPrompt&)> open;
        // Makes a new, empty database for the alias where the driver can (a
        // new file), or reaches the one that is there to be filled (a server).
        std::function<std::unique_ptr<Connection>(const Alias&, const LoginPrompt&)> create;
        // Throws EDBEngineError when the alias's parameters are unsafe or
        // unusable (a password in a connection string); empty for none.
        std::function<void(const Alias&)> check;
        // A statement with the parameter :name that counts the tables and
        // views of that name, found as the driver's queries find a name.
        QString tableCountSql;
    };

    static QStringList names();
    // Throws EDBEngineError for a driver this program does not have.
    static const Factory& find(const QString& driver, const QString& alias = {});
    // False as well for a driver this program does not have.
    static bool hasFeature(const QString& driver, DriverFeature feature);
    // Where an alias leads, for messages: the connection string of a
    // server, else the database file; of an alias whose driver this program
    // does not have, whichever of the two it holds.
    static QString placeOf(const Alias& alias);

    static std::unique_ptr<Connection> open(const Alias& alias, const LoginPrompt& login = {});
    // The same, but a driver that can leaves the open under way (a server's
    // connect) for Connection::awaitOpen() to finish.
    static std::unique_ptr<Connection> begin(const Alias& alias, const LoginPrompt& login = {});
    static std::unique_ptr<Connection> create(const Alias& alias, const LoginPrompt& login = {});
    static void check(const Alias& alias);
};

// The drivers the build made, in the order of its list: written by CMake
// into driverlist.cpp.
const QList<const Drivers::Factory*>& builtDrivers();

} // namespace knigi
