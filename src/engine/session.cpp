#include "session.h"

#include "exception.h"
#include "sqliteconnection.h"

namespace knigi {

Session::Session(AliasRegistry registry)
    : m_registry(std::move(registry))
{
}

Session::~Session() = default;

Connection& Session::database(const QString& name)
{
    const QString key = name.toLower();
    auto it = m_connections.find(key);
    if (it != m_connections.end())
        return *it->second;

    const auto alias = m_registry.find(name);
    if (!alias)
        throw EDBEngineError(QStringLiteral("Unknown database alias: %1 (the alias registry %2 has "
                                            "no such entry; knigi-admin alias set adds one)")
                                 .arg(name, m_registry.filePath()));
    std::unique_ptr<Connection> connection;
    if (alias->driver.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0)
        connection = SqliteConnection::open(alias->name, alias->path);
    else
        throw EDBEngineError(QStringLiteral("Alias %1 names the driver \"%2\", which this program "
                                            "does not have")
                                 .arg(alias->name, alias->driver));
    return *m_connections.emplace(key, std::move(connection)).first->second;
}

} // namespace knigi
