#include "desktopidentity.h"

#include <QApplication>
#include <QIcon>

namespace knigi {

void setDesktopIdentity()
{
    // KNIGI_APP_ID, from desktop/CMakeLists.txt, names the desktop entry, the
    // metainfo and the icon alike.
    const QString id = QStringLiteral(KNIGI_APP_ID);
    // The theme's icon is there once the program is installed and follows
    // the user's icon theme; a program run from its build folder has only the
    // icon built in.
    QApplication::setWindowIcon(QIcon::fromTheme(id, QIcon(QStringLiteral(":/%1/%1.svg").arg(id))));
    QGuiApplication::setDesktopFileName(id);
}

} // namespace knigi
