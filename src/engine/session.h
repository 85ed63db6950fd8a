#pragma once

#include "aliasregistry.h"
#include "connection.h"
#include "driver.h"

#include <map>
#include <memory>

namespace knigi {

// The session of a program run: resolves database names through the alias
// registry and keeps one connection per name, opened at its first use and
// kept until the session ends. Names are matched ignoring case. Cursors
// hold on to their connection: every dataset of a session is closed or
// destroyed before the session. A server that wants a password the driver
// has no other source for is asked through the login prompt, if one is set.
class Session {
public:
    explicit Session(AliasRegistry registry = AliasRegistry(), LoginPrompt login = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const AliasRegistry& registry() const { return m_registry; }
    void setLoginPrompt(LoginPrompt login) { m_login = std::move(login); }
    // The channel on which the databases' triggers tell of other programs'
    // commits, for the connections opened from now on; without one, a driver
    // that hears commits that way hears none (DriverFeature::ChangeNotices).
    void setChangesChannel(QString channel) { m_changesChannel = std::move(channel); }

    // The connection for a database name. Throws EDBEngineError when the
    // engine cannot start, the alias is unknown or its database cannot be
    // opened; nothing is kept then, and the next call tries again.
    Connection& database(const QString& name);
    // Begins opening the database of a name where the driver can do so
    // without waiting (a server's connect), so that what the program does
    // next overlaps it; database() finishes it, and throws its error.
    // Throws at once only what needs no waiting (an unknown alias).
    void begin(const QString& name);

private:
    AliasRegistry m_registry;
    LoginPrompt m_login;
    QString m_changesChannel;
    std::map<QString, std::unique_ptr<Connection>> m_connections; // by lower-cased name
    std::map<QString, std::unique_ptr<Connection>> m_begun; // opens under way, by lower-cased name
    std::unique_ptr<Connection> make(const QString& name);
};

} // namespace knigi
