#include "driver.h"

#include "aliaskeys.h"
#include "sqliteconnection.h"

namespace knigi {

// The embedded driver: the database is the file of the alias's path.
const Drivers::Factory& sqliteDriver()
{
    static const Drivers::Factory factory {
        QStringLiteral("sqlite"),
        {},
        [](const Alias& alias, const LoginPrompt&) -> std::unique_ptr<Connection> {
            std::unique_ptr<SqliteConnection> connection = SqliteConnection::open(alias.name, alias.path);
            // How long a post waits for another program's write, in ms.
            bool given = false;
            const int wait = alias.params.value(QLatin1String(kBusyTimeoutKey)).toInt(&given);
            if (given && wait >= 0)
                connection->setBusyTimeout(wait);
            return connection;
        },
        [](const Alias& alias, const LoginPrompt&) -> std::unique_ptr<Connection> {
            return SqliteConnection::create(alias.name, alias.path);
        },
        {},
        QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type IN ('table', 'view') "
                       "AND name = :name COLLATE NOCASE"),
    };
    return factory;
}

} // namespace knigi
