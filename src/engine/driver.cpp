/*
 * Picks a driver from the built list by an alias's driver key and hands the alias to that driver's
 * factory functions. begin() and create() run the driver's check before they open anything; open()
 * is begin() with the wait for the open added. hasFeature() and placeOf() answer for an unknown
 * driver too, where find() throws.
 */
#include "driver.h"

#include "aliaskeys.h"
#include "exception.h"

namespace knigi {

QStringList Drivers::names()
{
    QStringList result;
    for (const Factory* f : builtDrivers())
        result << f->name;
    return result;
}

const Drivers::Factory& Drivers::find(const QString& driver, const QString& alias)
{
    for (const Factory* f : builtDrivers())
        if (f->name.compare(driver, Qt::CaseInsensitive) == 0)
            return *f;
    throw EDBEngineError(
        QStringLiteral("Alias %1 names the driver \"%2\", which this program does not have (it has %3)")
            .arg(alias, driver, names().join(QLatin1String(", "))));
}

bool Drivers::hasFeature(const QString& driver, DriverFeature feature)
{
    for (const Factory* f : builtDrivers())
        if (f->name.compare(driver, Qt::CaseInsensitive) == 0)
            return f->features.testFlag(feature);
    return false;
}

QString Drivers::placeOf(const Alias& alias)
{
    // An unknown driver has no Server feature, so its alias gives its path, or the connection
    // string when the path is empty.
    if (hasFeature(alias.driver, DriverFeature::Server) || alias.path.isEmpty())
        return alias.params.value(QLatin1String(kConnectionKey));
    return alias.path;
}

std::unique_ptr<Connection> Drivers::begin(const Alias& alias, const LoginPrompt& login)
{
    const Factory& factory = find(alias.driver, alias.name);
    // A driver may leave check empty, and calling an empty std::function throws
    // std::bad_function_call.
    if (factory.check)
        factory.check(alias);
    return factory.open(alias, login);
}

std::unique_ptr<Connection> Drivers::open(const Alias& alias, const LoginPrompt& login)
{
    std::unique_ptr<Connection> connection = begin(alias, login);
    // When this throws, the unique_ptr destroys the connection on the way out.
    connection->awaitOpen();
    return connection;
}

std::unique_ptr<Connection> Drivers::create(const Alias& alias, const LoginPrompt& login)
{
    const Factory& factory = find(alias.driver, alias.name);
    if (factory.check)
        factory.check(alias);
    std::unique_ptr<Connection> connection = factory.create(alias, login);
    connection->awaitOpen();
    return connection;
}

void Drivers::check(const Alias& alias)
{
    const Factory& factory = find(alias.driver, alias.name);
    if (factory.check)
        factory.check(alias);
}

} // namespace knigi
