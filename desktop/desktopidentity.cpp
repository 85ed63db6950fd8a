#include "desktopidentity.h"

#include <QApplication>
#include <QIcon>
#include <QTimer>

namespace knigi {

void setDesktopIdentity()
{
    // KNIGI_APP_ID, from desktop/CMakeLists.txt, names the desktop entry, the
    // metainfo and the icon alike.
    const QString id = QStringLiteral(KNIGI_APP_ID);
    QGuiApplication::setDesktopFileName(id);
    // The theme's icon is there once the program is installed and follows
    // the user's icon theme; a program run from its build folder has only the
    // icon built in. Looking it up in the themes and drawing it from SVG take
    // some 10 ms, and no window needs the icon to be shown: it comes at the
    // event loop's first turn, so the first window is not kept waiting.
    QTimer::singleShot(0, qApp,
        [id] { QApplication::setWindowIcon(QIcon::fromTheme(id, QIcon(QStringLiteral(":/%1/%1.svg").arg(id)))); });
}

} // namespace knigi
