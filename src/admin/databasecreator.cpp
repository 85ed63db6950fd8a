#include "databasecreator.h"

#include "driver.h"
#include "exception.h"
#include "findindextool.h"
#include "schema.h"
#include "sortindexes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>

namespace knigi {

namespace {

// SQLite keeps a database's unfinished or uncheckpointed writes in files
// beside it. Left over from an older file of the same name they would be
// replayed into the new one, so they go whenever a file takes that name.
const char* const kCompanions[] = { "-wal", "-shm", "-journal" };

QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The folders on the way to folder that do not exist yet, deepest first: the
// ones this run will create and must remove again if it fails.
QStringList missingFolders(const QString& folder)
{
    QStringList missing;
    QString current = QDir::cleanPath(folder);
    while (!QFileInfo(current).exists()) {
        missing << current;
        const QString parent = QFileInfo(current).path();
        if (parent == current)
            break;
        current = parent;
    }
    return missing;
}

void removeFolders(const QStringList& deepestFirst)
{
    // rmdir leaves a folder that something else has filled meanwhile.
    for (const QString& folder : deepestFirst)
        QDir().rmdir(folder);
}

void removeCompanions(const QString& path)
{
    for (const char* suffix : kCompanions) {
        const QString companion = path + QLatin1String(suffix);
        if (QFileInfo(companion).isDir())
            throw Exception(
                QStringLiteral("%1 is a folder and would be taken for part of the database").arg(companion));
        if (QFileInfo(companion).exists() && !QFile::remove(companion))
            throw Exception(QStringLiteral("Cannot remove %1 of the old database").arg(companion));
    }
}

void removeDatabaseFiles(const QString& path)
{
    QFile::remove(path);
    for (const char* suffix : kCompanions)
        QFile::remove(path + QLatin1String(suffix));
}

QString temporarySibling(const QString& path)
{
    const QFileInfo info(path);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName()
        + QStringLiteral(".new-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
}

// Gives the finished file its name. Without force an existing file is never
// replaced, even one that appeared after the first check.
void publish(const QString& temporary, const QString& path, bool force)
{
    removeCompanions(path);
    const QByteArray from = QFile::encodeName(temporary);
    const QByteArray to = QFile::encodeName(path);
    if (!force) {
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return;
        if (errno == EEXIST)
            throw Exception(
                QStringLiteral("Database file %1 was made by someone else meanwhile; nothing was changed").arg(path));
        // Some file systems know no such rename; the check before it must do.
        if (errno != EINVAL && errno != ENOSYS)
            throw Exception(QStringLiteral("Cannot name the database file %1: %2").arg(path, errnoText()));
        if (QFileInfo(path).exists() || QFileInfo(path).isSymLink())
            throw Exception(
                QStringLiteral("Database file %1 was made by someone else meanwhile; nothing was changed").arg(path));
    }
    if (::rename(from.constData(), to.constData()) != 0)
        throw Exception(QStringLiteral("Cannot name the database file %1: %2").arg(path, errnoText()));
}

// The registry's part of a refusal to replace an alias.
QString aliasRefusal(const Alias& old, const AliasRegistry& registry)
{
    return QStringLiteral("alias %1 exists already in the registry %2, naming %3")
        .arg(old.name, registry.filePath(), aliasTarget(old));
}

// Throws the refusal to replace what exists, if there is anything.
void refuse(const QStringList& refusals)
{
    if (refusals.isEmpty())
        return;
    QString text = refusals.join(QStringLiteral(" and "));
    text[0] = text[0].toUpper();
    throw Exception(text
        + QStringLiteral("; nothing was changed (--force replaces %1)")
              .arg(refusals.size() > 1 ? QStringLiteral("them") : QStringLiteral("it")));
}

// One alias written into the registry, and the way back to the registry as
// it was before: without the file or the folders made for it, or with the
// alias that was replaced.
class AliasChange {
public:
    AliasChange(AliasRegistry& registry, const QString& name, std::optional<Alias> old)
        : m_registry(registry)
        , m_name(name)
        , m_old(std::move(old))
        , m_fileExisted(QFileInfo::exists(registry.filePath()))
        , m_folders(missingFolders(QFileInfo(registry.filePath()).absolutePath()))
    {
    }

    void write(const Alias& alias)
    {
        m_registry.set(alias);
        m_written = true;
    }

    // Returns why the registry could not be put back, if it could not.
    QString undo()
    {
        QString failure;
        if (m_written) {
            try {
                if (!m_fileExisted)
                    QFile::remove(m_registry.filePath());
                else if (m_old)
                    m_registry.set(*m_old);
                else
                    m_registry.remove(m_name);
                m_written = false;
            } catch (const Exception& e) {
                failure = e.message();
            }
        }
        removeFolders(m_folders);
        return failure;
    }

private:
    AliasRegistry& m_registry;
    QString m_name;
    std::optional<Alias> m_old;
    bool m_fileExisted = false;
    QStringList m_folders;
    bool m_written = false;
};

// The tables Otdel and kng as the server finds them along the search path
// (unquoted names fold to lower case there), schema-qualified, Otdel first;
// null when there are none.
const char kExistingTables[] = "SELECT string_agg(format('%I.%I', n.nspname, c.relname), ', ' ORDER BY c.relname DESC) "
                               "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                               "WHERE c.oid = to_regclass('otdel') OR c.oid = to_regclass('kng')";

} // namespace

QString aliasTarget(const Alias& alias)
{
    return Drivers::placeOf(alias);
}

DatabaseCreator::DatabaseCreator(AliasRegistry registry)
    : m_registry(std::move(registry))
{
}

QString DatabaseCreator::defaultFolder()
{
    // The same rule as the alias registry's: an unset or relative variable
    // does not count.
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString base
        = !data.isEmpty() && QDir::isAbsolutePath(data) ? data : QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/knigi"));
}

QString DatabaseCreator::defaultPath(const QString& alias)
{
    return defaultFolder() + QLatin1Char('/') + alias + QStringLiteral(".sqlite");
}

DatabaseCreator::Outcome DatabaseCreator::create(const Request& request)
{
    Outcome outcome;
    outcome.path = QDir::cleanPath(QFileInfo(request.path).absoluteFilePath());
    const QString& path = outcome.path;
    const QFileInfo target(path);
    if (target.isDir())
        throw Exception(
            QStringLiteral("%1 is a folder; name a database file, for example %1/%2.sqlite").arg(path, request.alias));

    const std::optional<Alias> oldAlias = m_registry.find(request.alias);
    outcome.replacedFile = target.exists() || target.isSymLink();
    outcome.replacedAlias = oldAlias;
    if (!request.force) {
        QStringList refusals;
        if (outcome.replacedFile)
            refusals << QStringLiteral("database file %1 exists already").arg(path);
        if (oldAlias)
            refusals << aliasRefusal(*oldAlias, m_registry);
        refuse(refusals);
    }

    AliasChange aliasChange(m_registry, request.alias, oldAlias);
    const QStringList dataFolders = missingFolders(target.absolutePath());
    const QString temporary = temporarySibling(path);
    // Undoes this run's steps; returns why the registry could not be put
    // back, if it could not.
    const auto undo = [&]() -> QString {
        const QString failure = aliasChange.undo();
        removeDatabaseFiles(temporary);
        removeFolders(dataFolders);
        return failure;
    };
    try {
        build(request, temporary, outcome);
        aliasChange.write({ request.alias, QStringLiteral("sqlite"), path, {} });
        publish(temporary, path, request.force);
    } catch (const Exception& e) {
        const QString undoFailure = undo();
        if (!undoFailure.isEmpty())
            throw Exception(
                e.message() + QStringLiteral("; the alias registry could not be restored either: ") + undoFailure);
        throw;
    } catch (...) {
        undo();
        throw;
    }
    return outcome;
}

DatabaseCreator::ServerOutcome DatabaseCreator::createOnServer(const ServerRequest& request)
{
    const Alias alias { request.alias, QStringLiteral("postgresql"), {},
        { { QLatin1String(kConnectionKey), request.connection } } };
    // A password goes no further: neither to the server nor into the registry.
    Drivers::check(alias);

    ServerOutcome outcome;
    const std::optional<Alias> oldAlias = m_registry.find(request.alias);
    outcome.replacedAlias = oldAlias;

    // Nobody is asked for a password here; one the server wants has to come
    // from libpq's own files.
    bool passwordWanted = false;
    QString wantedUser;
    std::unique_ptr<Connection> connection;
    try {
        connection = Drivers::create(alias, [&](const QString&, QString& user, QString&) {
            passwordWanted = true;
            wantedUser = user;
            return false;
        });
    } catch (const Exception&) {
        if (!passwordWanted)
            throw;
        throw Exception(
            QStringLiteral("The server of alias %1 wants a password%2, and knigi-admin asks for none: put it in "
                           "libpq's password file (~/.pgpass) or in a service of the service file "
                           "(~/.pg_service.conf); nothing was changed")
                .arg(request.alias, wantedUser.isEmpty() ? QString() : QStringLiteral(" for user %1").arg(wantedUser)));
    }

    AliasChange aliasChange(m_registry, request.alias, oldAlias);
    bool committing = false;
    try {
        // Notices (what a drop cascades to) would only clutter the report.
        connection->execute(QStringLiteral("BEGIN; SET LOCAL client_min_messages = warning"));
        outcome.database = connection->execute(QStringLiteral("SELECT current_database()"), {}).toString();
        outcome.schema = connection->execute(QStringLiteral("SELECT current_schema()"), {}).toString();
        // Unquoted names fold to lower case on the server; any relation of
        // either name that the search path finds would stand in the way.
        for (const char* table : { "otdel", "kng" }) {
            const QVariant found = connection->execute(
                QStringLiteral("SELECT format('%I.%I', n.nspname, c.relname) FROM pg_class c "
                               "JOIN pg_namespace n ON n.oid = c.relnamespace WHERE c.oid = to_regclass(:name)"),
                { { QStringLiteral("name"), QLatin1String(table) } });
            if (!found.isNull())
                outcome.replacedTables << found.toString();
        }
        if (!request.force) {
            QStringList refusals;
            if (!outcome.replacedTables.isEmpty())
                refusals << QStringLiteral("%1 %2 %3 already in database %4")
                                .arg(outcome.replacedTables.size() > 1 ? QStringLiteral("tables")
                                                                       : QStringLiteral("table"),
                                    outcome.replacedTables.join(QStringLiteral(" and ")),
                                    outcome.replacedTables.size() > 1 ? QStringLiteral("exist")
                                                                      : QStringLiteral("exists"),
                                    outcome.database);
            if (oldAlias)
                refusals << aliasRefusal(*oldAlias, m_registry);
            refuse(refusals);
        }
        if (!outcome.replacedTables.isEmpty())
            connection->execute(
                QStringLiteral("DROP TABLE %1 CASCADE").arg(outcome.replacedTables.join(QStringLiteral(", "))));
        connection->execute(schemaSql(QStringLiteral("postgresql")) + sortIndexesSql(QStringLiteral("postgresql")));
        makeFindIndexes(*connection, true, outcome.notes);
        if (request.demo)
            outcome.demo = fillDemoData(*connection);
        aliasChange.write(alias);
        committing = true;
        connection->execute(QStringLiteral("COMMIT"));
    } catch (const Exception& e) {
        // A lost connection took its transaction with it; otherwise it
        // ends here, before the registry is put back.
        const auto* engine = dynamic_cast<const EDBEngineError*>(&e);
        const bool lost = engine && engine->kind() == ErrorKind::ConnectionLost;
        if (!lost) {
            try {
                connection->execute(QStringLiteral("ROLLBACK"));
            } catch (const Exception&) {
                // Closing the connection below rolls back as well.
            }
        }
        connection.reset();
        QString text = e.message();
        if (committing && lost)
            text += QStringLiteral("; the answer to the commit was lost, so the tables may have been made or "
                                   "not ('--force' makes them anew)");
        const QString undoFailure = aliasChange.undo();
        if (!undoFailure.isEmpty())
            text += QStringLiteral("; the alias registry could not be restored either: ") + undoFailure;
        if (text == e.message())
            throw;
        throw Exception(text);
    } catch (...) {
        try {
            connection->execute(QStringLiteral("ROLLBACK"));
        } catch (...) {
        }
        connection.reset();
        aliasChange.undo();
        throw;
    }
    return outcome;
}

void DatabaseCreator::build(const Request& request, const QString& temporary, Outcome& outcome)
{
    std::unique_ptr<Connection> connection;
    try {
        connection = Drivers::create({ request.alias, QStringLiteral("sqlite"), temporary, {} });
    } catch (const Exception& e) {
        // The temporary name means nothing to the user; the place they chose does.
        QString text = e.message();
        text.replace(temporary, outcome.path);
        throw EDBEngineError(text);
    }
    connection->execute(QStringLiteral("BEGIN IMMEDIATE"));
    connection->execute(schemaSql() + sortIndexesSql(QStringLiteral("sqlite")));
    QStringList notes;
    makeFindIndexes(*connection, false, notes);
    if (request.demo)
        outcome.demo = fillDemoData(*connection);
    connection->execute(QStringLiteral("COMMIT"));

    // Everything goes into the main file before it is renamed: a log left
    // under the temporary name would be lost with the rename.
    {
        // The first column says whether the checkpoint was kept from its end.
        const QVariant busy = connection->execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"), {});
        if (busy.isNull() || busy.toLongLong() != 0)
            throw Exception(
                QStringLiteral("Cannot complete the database file %1: its log stays busy").arg(outcome.path));
    }
    connection.reset();
    for (const char* suffix : kCompanions) {
        const QFileInfo companion(temporary + QLatin1String(suffix));
        if (!companion.exists())
            continue;
        if (QLatin1String(suffix) != QLatin1String("-shm") && companion.size() > 0)
            throw Exception(QStringLiteral("Cannot complete the database file %1: %2 is not empty")
                                .arg(outcome.path, companion.fileName()));
        QFile::remove(companion.filePath());
    }
}

} // namespace knigi
