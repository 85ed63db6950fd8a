#include "session.h"

#include "driver.h"
#include "exception.h"

namespace knigi {

Session::Session(AliasRegistry registry, LoginPrompt login)
    : m_registry(std::move(registry))
    , m_login(std::move(login))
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
    std::unique_ptr<Connection> connection = Drivers::open(*alias, m_login);
    connection->setChangesChannel(m_changesChannel);
    return *m_connections.emplace(key, std::move(connection)).first->second;
}

} // namespace knigi
