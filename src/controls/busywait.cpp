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

bool waitWhileBusy(const WaitTurn& turn)
{
    QPointer<QProgressDialog>& box = indicator();
    if (turn.waitedMs < 0) {
        // The step that waits goes on: its box stays.
        if (StepWait::isNested())
            return true;
        delete box.data();
        // Rows a paint could not read during the wait are read now.
        if (StepWait::takeMissed())
            for (QWidget* window : QApplication::topLevelWidgets())
                window->update();
        return true;
    }
    // Most waits are over long before the box would show: it is made only
    // when it is time to show it.
    if (!box && turn.waitedMs >= kShowAfterMs) {
        box = new QProgressDialog(QApplication::activeWindow());
        box->setObjectName(QStringLiteral("BusyWait"));
        box->setWindowTitle(QApplication::applicationDisplayName());
        box->setCancelButtonText(QStringLiteral("Cancel"));
        box->setRange(0, 0); // no end known
        box->setWindowModality(Qt::ApplicationModal);
        box->setMinimumDuration(0);
        box->setAutoClose(false);
        box->setAutoReset(false);
        box->show();
    }
    if (box) {
        const QString label = QStringLiteral("Waiting for database %1: %2").arg(turn.database, turn.reason);
        if (box->labelText() != label)
            box->setLabelText(label);
    }
    // While the box is shown it alone takes input (it is modal); before,
    // nobody does.
    QTimer slice;
    slice.setSingleShot(true);
    QObject::connect(&slice, &QTimer::timeout, turn.loop, &QEventLoop::quit);
    slice.start(kSliceMs);
    turn.loop->exec(box ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    return !box || !box->wasCanceled();
}

} // namespace knigi
