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
            // How long a step waits for another program's lock, in ms.
            bool given = false;
            const int wait = alias.params.value(QLatin1String(kBusyTimeoutKey)).toInt(&given);
            return SqliteConnection::open(
                alias.name, alias.path, given && wait >= 0 ? wait : SqliteConnection::kDefaultBusyTimeoutMs);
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
