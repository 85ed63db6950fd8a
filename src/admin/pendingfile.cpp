/*
 * Writes a new file under a hidden temporary name in the target's own folder and later renames it
 * onto the target. The constructor picks the name and creates the file empty, the caller fills it
 * through path(), and publish() syncs it, clears SQLite's side files and renames it. Being in the
 * same folder keeps the rename within one file system, where it is atomic. Until publish() has set
 * m_published, the destructor deletes whatever was made.
 */
#include "pendingfile.h"

#include "exception.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace knigi {

namespace {

const char* const kCompanions[] = { "-journal", "-wal", "-shm" };

// Reads errno as it stands, so call it before any other library call can overwrite the value.
QString errnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Takes the open flags from the caller because publish() also syncs a folder, which needs
// O_DIRECTORY. A path that cannot be opened is passed over without an error.
void syncPath(const QByteArray& path, int flags)
{
    const int fd = ::open(path.constData(), flags | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

PendingFile::PendingFile(const QString& target, bool replace, Kind kind)
    : m_target(QDir::cleanPath(QFileInfo(target).absoluteFilePath()))
    , m_replace(replace)
    , m_kind(kind)
{
    // The target was made absolute and cleaned first, so a later change of the working directory
    // moves neither name.
    const QFileInfo info(m_target);
    if (info.isDir())
        throw Exception(QStringLiteral("%1 is a folder; name a file").arg(m_target));
    // exists() follows links, so a link that leads nowhere would count as absent; isSymLink()
    // catches it.
    if ((info.exists() || info.isSymLink()) && !replace)
        throw Exception(QStringLiteral("%1 exists already; nothing was written (--force replaces it)").arg(m_target));
    if (!QFileInfo(info.absolutePath()).isDir())
        throw Exception(QStringLiteral("Cannot create %1: there is no folder %2").arg(m_target, info.absolutePath()));

    // For the target /data/a.db a candidate is /data/.a.db.new-0012beef, always with eight hex
    // digits. Only a name already taken leads to another attempt; any other error ends the search
    // at once.
    for (int attempt = 0; attempt < 100 && m_path.isEmpty(); ++attempt) {
        const QString candidate = info.absolutePath() + QStringLiteral("/.") + info.fileName()
            + QStringLiteral(".new-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        // O_EXCL makes the check and the creation one step, so a file or link already there is
        // never opened. Mode 0600 holds from the start, before any content is written.
        const int fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            m_path = candidate;
        } else if (errno != EEXIST) {
            throw Exception(QStringLiteral("Cannot create %1: %2").arg(m_target, errnoText()));
        }
    }
    if (m_path.isEmpty())
        throw Exception(QStringLiteral("Cannot create %1: no free temporary name beside it").arg(m_target));
}

PendingFile::~PendingFile()
{
    // After the rename the temporary name no longer belongs to this object, so nothing under it
    // may be deleted.
    if (m_published)
        return;
    QFile::remove(m_path);
    for (const char* suffix : kCompanions)
        QFile::remove(m_path + QLatin1String(suffix));
}

void PendingFile::publish()
{
    const QByteArray from = QFile::encodeName(m_path);
    const QByteArray to = QFile::encodeName(m_target);
    // The content goes to disk before the rename; otherwise a crash could leave the target's name
    // on a file whose data never arrived.
    syncPath(from, O_RDONLY);
    if (m_kind == Kind::Database) {
        for (const char* suffix : kCompanions) {
            const QString companion = m_path + QLatin1String(suffix);
            // A -journal or -wal with content means that the main file alone is not the whole
            // database, so it must not be renamed without it. The -shm file is only an index to
            // the -wal and may go whatever its size.
            if (QFileInfo::exists(companion) && QFileInfo(companion).size() > 0 && qstrcmp(suffix, "-shm") != 0)
                throw Exception(QStringLiteral("Cannot complete %1: %2 is not empty").arg(m_target, companion));
            QFile::remove(companion);
        }
        // Without the file of their name they are left from one before it.
        for (const char* suffix : kCompanions) {
            const QString companion = m_target + QLatin1String(suffix);
            if (QFileInfo(companion).isDir())
                throw Exception(
                    QStringLiteral("%1 is a folder and would be taken for part of the database").arg(companion));
            // Without replace, side files next to an existing target belong to that other database
            // and stay; the rename below then refuses.
            if ((m_replace || !QFileInfo::exists(m_target)) && QFileInfo::exists(companion)
                && !QFile::remove(companion))
                throw Exception(QStringLiteral("Cannot remove %1 of the old file").arg(companion));
        }
    }
    if (!m_replace) {
        // RENAME_NOREPLACE lets the kernel check and rename in one step, so a file that appeared
        // since the constructor looked is not overwritten.
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                throw Exception(
                    QStringLiteral("%1 was made by someone else meanwhile; nothing was written").arg(m_target));
            // Some file systems know no such rename; the check before it must do.
            if (errno != EINVAL && errno != ENOSYS)
                throw Exception(QStringLiteral("Cannot name the file %1: %2").arg(m_target, errnoText()));
            if (QFileInfo::exists(m_target) || QFileInfo(m_target).isSymLink())
                throw Exception(
                    QStringLiteral("%1 was made by someone else meanwhile; nothing was written").arg(m_target));
            if (::rename(from.constData(), to.constData()) != 0)
                throw Exception(QStringLiteral("Cannot name the file %1: %2").arg(m_target, errnoText()));
        }
    } else if (::rename(from.constData(), to.constData()) != 0) {
        throw Exception(QStringLiteral("Cannot name the file %1: %2").arg(m_target, errnoText()));
    }
    m_published = true;
    // The new name is an entry of the folder, so the folder is synced too for the rename to
    // survive a power loss.
    syncPath(QFile::encodeName(QFileInfo(m_target).absolutePath()), O_RDONLY | O_DIRECTORY);
}

} // namespace knigi
