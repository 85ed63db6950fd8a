#include "driver.h"

#include "aliaskeys.h"
#include "pgconnection.h"

namespace knigi {

// A server reached through libpq with the connection string of the alias.
const Drivers::Factory& postgresqlDriver()
{
    static const Drivers::Factory factory {
        QStringLiteral("postgresql"),
        DriverFeature::Server | DriverFeature::ChangeNotices,
        [](const Alias& alias, const LoginPrompt& login) -> std::unique_ptr<Connection> {
            return PgConnection::open(alias, login);
        },
        [](const Alias& alias, const LoginPrompt& login) -> std::unique_ptr<Connection> {
            return PgConnection::open(alias, login);
        },
        [](const Alias& alias) { checkPgConnectionString(alias.params.value(QLatin1String(kConnectionKey))); },
        // Unquoted names fold to lower case there, as in the queries.
        QStringLiteral("SELECT count(*) FROM pg_class WHERE oid = to_regclass(:name)"),
    };
    return factory;
}

} // namespace knigi
