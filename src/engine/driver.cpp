#include "driver.h"

#include "exception.h"
#include "pgconnection.h"
#include "sqliteconnection.h"

namespace knigi {

namespace {

const QList<Drivers::Factory>& factories()
{
    static const QList<Drivers::Factory> all = {
        { QStringLiteral("sqlite"),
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
            {} },
        { QStringLiteral("postgresql"),
            [](const Alias& alias, const LoginPrompt& login) -> std::unique_ptr<Connection> {
                return PgConnection::open(alias, login);
            },
            [](const Alias& alias, const LoginPrompt& login) -> std::unique_ptr<Connection> {
                return PgConnection::open(alias, login);
            },
            [](const Alias& alias) { checkPgConnectionString(alias.params.value(QLatin1String(kConnectionKey))); } },
    };
    return all;
}

} // namespace

QStringList Drivers::names()
{
    QStringList result;
    for (const Factory& f : factories())
        result << f.name;
    return result;
}

const Drivers::Factory& Drivers::find(const QString& driver, const QString& alias)
{
    for (const Factory& f : factories())
        if (f.name.compare(driver, Qt::CaseInsensitive) == 0)
            return f;
    throw EDBEngineError(
        QStringLiteral("Alias %1 names the driver \"%2\", which this program does not have (it has %3)")
            .arg(alias, driver, names().join(QLatin1String(", "))));
}

std::unique_ptr<Connection> Drivers::open(const Alias& alias, const LoginPrompt& login)
{
    const Factory& factory = find(alias.driver, alias.name);
    if (factory.check)
        factory.check(alias);
    return factory.open(alias, login);
}

std::unique_ptr<Connection> Drivers::create(const Alias& alias, const LoginPrompt& login)
{
    const Factory& factory = find(alias.driver, alias.name);
    if (factory.check)
        factory.check(alias);
    return factory.create(alias, login);
}

void Drivers::check(const Alias& alias)
{
    const Factory& factory = find(alias.driver, alias.name);
    if (factory.check)
        factory.check(alias);
}

} // namespace knigi
