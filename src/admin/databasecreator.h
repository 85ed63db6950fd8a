#pragma once

#include "aliasregistry.h"
#include "demodata.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace knigi {

// Where an alias leads, as the user wrote it: the file of an SQLite alias,
// the connection string of a server's.
QString aliasTarget(const Alias& alias);

// Makes a new database of the program and registers its alias, all or
// nothing. An SQLite file is built under a temporary name beside its place,
// the alias is written, and only then does the file take its name. On a
// server the tables are made, the alias is written and only then is the
// transaction that made them committed. A step that fails undoes what this
// run made (the file, the tables, the folders it created, the alias entry),
// so an existing database and alias stay as they were.
class DatabaseCreator {
public:
    struct Request {
        QString alias;
        QString path; // relative paths are taken from the working folder
        bool demo = false;
        bool force = false; // replace an existing file and alias
    };

    struct Outcome {
        QString path; // absolute
        bool replacedFile = false;
        std::optional<Alias> replacedAlias;
        DemoCounts demo;
    };

    struct ServerRequest {
        QString alias;
        QString connection; // a libpq connection string without a password
        bool demo = false;
        bool force = false; // drop existing tables Otdel and kng, replace the alias
    };

    struct ServerOutcome {
        QString database; // the server's database and schema the tables went to
        QString schema;
        QStringList replacedTables; // the old tables dropped, schema-qualified
        std::optional<Alias> replacedAlias;
        DemoCounts demo;
        QStringList notes; // what could not be made, and what works without it
    };

    explicit DatabaseCreator(AliasRegistry registry);

    // ${XDG_DATA_HOME:-$HOME/.local/share}/knigi, the home of new databases.
    static QString defaultFolder();
    // The default file of an alias: <defaultFolder()>/<alias>.sqlite.
    static QString defaultPath(const QString& alias);

    const AliasRegistry& registry() const { return m_registry; }

    // Creates the database with the program's schema (and the demo data when
    // asked) and registers the alias. Without force it refuses, changing
    // nothing, when the file or the alias (ignoring case) exists already;
    // with force the old file goes together with its -wal, -shm and -journal
    // companions. A folder is never replaced. Throws Exception with the
    // reason.
    Outcome create(const Request& request);

    // Makes the program's tables (and the demo data when asked) on the
    // PostgreSQL server of the connection string, in the first schema of its
    // search path, and registers the alias; all in one transaction on the
    // server, committed only once the alias is written. Refuses, before it
    // connects, a connection string with a password. Without force it
    // refuses, changing nothing, when a table Otdel or kng is there already
    // (any relation of either name that the search path finds) or the alias
    // exists; with force both tables go first, with whatever depends on them.
    // Throws Exception with the reason.
    ServerOutcome createOnServer(const ServerRequest& request);

private:
    void build(const Request& request, const QString& temporary, Outcome& outcome);

    AliasRegistry m_registry;
};

} // namespace knigi
