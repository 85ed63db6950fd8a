#include "busywait.h"

#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QProgressDialog>
#include <QTimer>

namespace knigi {

namespace {

// Short waits are not worth a box that flashes up and goes.
constexpr qint64 kShowAfterMs = 400;
// How long one call lets the windows paint before the write tries again.
constexpr int kSliceMs = 20;

QPointer<QProgressDialog>& indicator()
{
    static QPointer<QProgressDialog> box;
    return box;
}

} // namespace

bool waitWhileBusy(const QString& database, qint64 waitedMs)
{
    QPointer<QProgressDialog>& box = indicator();
    if (waitedMs < 0) {
        delete box.data();
        return true;
    }
    if (!box) {
        box = new QProgressDialog(QApplication::activeWindow());
        box->setObjectName(QStringLiteral("BusyWait"));
        box->setWindowTitle(QApplication::applicationDisplayName());
        box->setLabelText(QStringLiteral("Waiting for database %1: another program is writing to it").arg(database));
        box->setCancelButtonText(QStringLiteral("Cancel"));
        box->setRange(0, 0); // no end known
        box->setWindowModality(Qt::ApplicationModal);
        box->setMinimumDuration(0);
        box->setAutoClose(false);
        box->setAutoReset(false);
        box->hide();
    }
    if (waitedMs >= kShowAfterMs && !box->isVisible())
        box->show();
    // While the box is shown it alone takes input (it is modal); before,
    // nobody does.
    QEventLoop slice;
    QTimer::singleShot(kSliceMs, &slice, &QEventLoop::quit);
    slice.exec(box->isVisible() ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    return box && !box->wasCanceled();
}

} // namespace knigi
