#pragma once

#include "aliasregistry.h"
#include "demodata.h"

#include <QString>

#include <optional>

namespace knigi {

// Makes a new database of the program and registers its alias, all or
// nothing: the file is built under a temporary name beside its place, the
// alias is written, and only then does the file take its name. A step that
// fails undoes what this run made (the file, the folders it created, the
// alias entry), so an existing database and alias stay as they were.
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

private:
    void build(const Request& request, const QString& temporary, Outcome& outcome);

    AliasRegistry m_registry;
};

} // namespace knigi
