#include "databasecreator.h"

#include "driver.h"
#include "exception.h"
#include "schema.h"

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

} // namespace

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
            refusals << QStringLiteral("alias %1 exists already in the registry %2, naming %3")
                            .arg(oldAlias->name, m_registry.filePath(), oldAlias->path);
        if (!refusals.isEmpty()) {
            QString text = refusals.join(QStringLiteral(" and "));
            text[0] = text[0].toUpper();
            throw Exception(text
                + QStringLiteral("; nothing was changed (--force replaces %1)")
                      .arg(refusals.size() > 1 ? QStringLiteral("them") : QStringLiteral("it")));
        }
    }

    const QString registryPath = m_registry.filePath();
    const bool registryExisted = QFileInfo::exists(registryPath);
    const QStringList dataFolders = missingFolders(target.absolutePath());
    const QStringList registryFolders = missingFolders(QFileInfo(registryPath).absolutePath());
    const QString temporary = temporarySibling(path);
    bool aliasWritten = false;
    // Undoes this run's steps; returns why the registry could not be put
    // back, if it could not.
    const auto undo = [&]() -> QString {
        QString failure;
        if (aliasWritten) {
            try {
                if (!registryExisted)
                    QFile::remove(registryPath);
                else if (oldAlias)
                    m_registry.set(*oldAlias);
                else
                    m_registry.remove(request.alias);
            } catch (const Exception& e) {
                failure = e.message();
            }
        }
        removeDatabaseFiles(temporary);
        removeFolders(dataFolders);
        removeFolders(registryFolders);
        return failure;
    };
    try {
        build(request, temporary, outcome);
        m_registry.set({ request.alias, QStringLiteral("sqlite"), path, {} });
        aliasWritten = true;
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
    connection->execute(schemaSql());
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
