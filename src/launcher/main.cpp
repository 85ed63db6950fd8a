// knigi-start: the way into the program from the desktop. On the first run,
// when the alias registry has no alias "Otdel" yet, it offers to create the
// database in the user's data folder with knigi-admin; then, or at once when
// the alias is there, it replaces itself with knigi. Both programs are taken
// from its own folder.

#include "aliasregistry.h"
#include "application.h"
#include "desktopidentity.h"
#include "firstrundialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

const QString kAlias = QStringLiteral("Otdel");

// True when the program has no database to open: the registry has no alias
// "Otdel". A registry that cannot be read counts as having one, as knigi
// then names the file and the reason itself.
bool databaseMissing()
{
    try {
        return !knigi::AliasRegistry().find(kAlias).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// Where knigi-admin init puts the database of the alias: the databases'
// folder ${XDG_DATA_HOME:-$HOME/.local/share}/knigi, where an unset or
// relative variable does not count.
QString defaultDatabasePath()
{
    const QString data = qEnvironmentVariable("XDG_DATA_HOME");
    const QString base
        = !data.isEmpty() && QDir::isAbsolutePath(data) ? data : QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/knigi/") + kAlias + QStringLiteral(".sqlite"));
}

// Replaces this process with the program, which takes no command line.
// Returns only when that fails, with errno set.
void becomeProgram(const QString& path)
{
    const QByteArray file = QFile::encodeName(path);
    char* const arguments[] = { const_cast<char*>(file.constData()), nullptr };
    ::execv(file.constData(), arguments);
}

} // namespace

int main(int argc, char* argv[])
{
    QString folder;
    bool offer = false;
    {
        // No display yet: when the database is there, the program gets the
        // desktop's start-up notice and activation token untouched.
        QCoreApplication probe(argc, argv);
        folder = QCoreApplication::applicationDirPath();
        offer = databaseMissing();
    }
    if (offer) {
        // Its windows and connection end before the program takes over.
        QApplication application(argc, argv);
        knigi::setDesktopIdentity();
        FirstRunDialog dialog(folder + QStringLiteral("/knigi-admin"), defaultDatabasePath());
        if (dialog.exec() != QDialog::Accepted)
            return 0;
    }

    const QString program = folder + QStringLiteral("/knigi");
    becomeProgram(program);
    const int error = errno;
    QApplication application(argc, argv);
    knigi::setDesktopIdentity();
    knigi::showErrorBox(QStringLiteral("Cannot start %1: %2")
                            .arg(QDir::toNativeSeparators(program), QString::fromLocal8Bit(std::strerror(error))));
    return 1;
}
