#include "privatefolder.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>
#include <sys/stat.h>

namespace knigi {

bool makePrivateFolder(const QString& path)
{
    // Created from the top down with the mode given at once: QDir::mkpath
    // would leave the upper folders as the umask makes them, and changing
    // the mode afterwards leaves a moment in which others may look in.
    QStringList missing;
    QString folder = QDir::cleanPath(QDir(path).absolutePath());
    while (!QFileInfo::exists(folder)) {
        missing.prepend(folder);
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            break;
        folder = parent;
    }
    for (const QString& f : std::as_const(missing))
        if (::mkdir(QFile::encodeName(f).constData(), 0700) != 0 && errno != EEXIST)
            return false;
    return QFileInfo(path).isDir();
}

} // namespace knigi
