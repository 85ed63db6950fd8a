/*
 * Timer-driven helpers act from inside the event loop a blocking step runs, so a test can watch or
 * cancel it without a second thread.
 */
#include "waituser.h"

#include "exception.h"

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>

QString errorOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const knigi::Exception& e) {
        // Other exception types pass through to the caller.
        return e.message();
    }
    return QStringLiteral("<no error>");
}

CancellingUser::CancellingUser()
{
    connect(&m_timer, &QTimer::timeout, this, [this] {
        auto* box = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        // Null when no modal widget is up or it is another kind; the next tick looks again.
        if (!box || clicked)
            return;
        label = box->labelText();
        for (QPushButton* button : box->findChildren<QPushButton*>())
            if (button->text() == QLatin1String("Cancel")) {
                QTest::mouseClick(button, Qt::LeftButton);
                clicked = true;
            }
    });
    m_timer.start(20);
}

Ticker::Ticker()
{
    connect(&m_timer, &QTimer::timeout, this, [this] {
        // Incremented first, so onTick sees 1 on the first tick.
        ++ticks;
        if (onTick)
            onTick(ticks);
    });
    m_timer.start(10);
}
