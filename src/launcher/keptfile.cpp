/*
 * Treats an SQLite database as a group of files, the path itself plus fixed suffixes, when looking
 * for it, finding it a free name and moving it. The files are renamed one after another, so the
 * group does not move atomically; moveDatabase() undoes the earlier renames when a later one
 * fails.
 */
#include "keptfile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kCompanions[] = { "", "-wal", "-journal", "-shm" };

bool present(const QString& file)
{
    const QFileInfo info(file);
    // exists() follows a symbolic link, so a dangling one needs the second test: it still occupies
    // the name.
    return info.exists() || info.isSymLink();
}

// Renames from to to unless to is there: atomically where the file system
// can, else as a new link and the old one removed (a link never replaces).
int renameNoReplace(const QByteArray& from, const QByteArray& to)
{
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two mean that the flag is not supported here; other errors, such as EEXIST, are the
    // answer itself.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.constData(), to.constData()) != 0)
        return errno;
    if (::unlink(from.constData()) != 0) {
        // Saved before the next call can overwrite errno.
        const int error = errno;
        ::unlink(to.constData());
        return error;
    }
    return 0;
}

} // namespace

QStringList databaseFiles(const QString& path)
{
    QStringList files;
    for (const char* suffix : kCompanions)
        files << path + QLatin1String(suffix);
    return files;
}

bool databaseExists(const QString& path)
{
    for (const QString& file : databaseFiles(path))
        if (present(file))
            return true;
    return false;
}

QString keptName(const QString& path)
{
    QString base = path;
    QString extension;
    const QFileInfo info(path);
    // Otdel.v2.sqlite splits at the last dot and gives Otdel.v2-old.sqlite.
    if (!info.suffix().isEmpty()) {
        extension = QLatin1Char('.') + info.suffix();
        base.chop(extension.size());
    }
    for (int n = 1;; ++n) {
        const QString candidate
            = base + (n == 1 ? QStringLiteral("-old") : QStringLiteral("-old-%1").arg(n)) + extension;
        if (!databaseExists(candidate))
            return candidate;
    }
}

QString moveDatabase(const QString& from, const QString& to)
{
    const QStringList sources = databaseFiles(from);
    const QStringList targets = databaseFiles(to);
    QList<int> moved;
    for (int i = 0; i < sources.size(); ++i) {
        if (!present(sources[i]))
            continue;
        const int error = renameNoReplace(QFile::encodeName(sources[i]), QFile::encodeName(targets[i]));
        if (error == 0) {
            moved << i;
            continue;
        }
        // If 0 (main) and 1 (-wal) were moved and 3 (-shm) fails, 1 goes back first, then 0.
        for (int j = int(moved.size()) - 1; j >= 0; --j)
            renameNoReplace(QFile::encodeName(targets[moved[j]]), QFile::encodeName(sources[moved[j]]));
        return QStringLiteral("Cannot move %1 to %2: %3")
            .arg(sources[i], targets[i], QString::fromLocal8Bit(std::strerror(error)));
    }
    return {};
}
