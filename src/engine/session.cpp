/*
 * Opens database connections by alias and keeps them for reuse. begin() starts a connection and
 * parks it in m_begun; database() takes the parked one or makes its own, waits for it to open and
 * files it in m_connections. Both maps use the lower-cased name as key, so spellings that differ
 * only in case share one connection.
 */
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

std::unique_ptr<Connection> Session::make(const QString& name)
{
    const auto alias = m_registry.find(name);
    if (!alias)
        throw EDBEngineError(QStringLiteral("Unknown database alias: %1 (the alias registry %2 has "
                                            "no such entry; knigi-admin alias set adds one)")
                                 .arg(name, m_registry.filePath()));
    std::unique_ptr<Connection> connection = Drivers::begin(*alias, m_login);
    connection->setChangesChannel(m_changesChannel);
    return connection;
}

void Session::begin(const QString& name)
{
    const QString key = name.toLower();
    if (m_connections.count(key) == 0 && m_begun.count(key) == 0)
        m_begun.emplace(key, make(name));
}

Connection& Session::database(const QString& name)
{
    const QString key = name.toLower();
    auto it = m_connections.find(key);
    if (it != m_connections.end())
        return *it->second;
    std::unique_ptr<Connection> connection;
    if (auto begun = m_begun.find(key); begun != m_begun.end()) {
        // Taken out of m_begun before the wait: if awaitOpen() throws, neither map keeps the
        // connection and the next call makes a new one.
        connection = std::move(begun->second);
        m_begun.erase(begun);
    } else {
        connection = make(name);
    }
    connection->awaitOpen();
    return *m_connections.emplace(key, std::move(connection)).first->second;
}

} // namespace knigi
