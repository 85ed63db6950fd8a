#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

// The message of what a step throws (an exception of the program's own);
// "<no error>" when it throws nothing.
QString errorOf(const std::function<void()>& step);

// The user during a wait: once the wait box shows, what it says, and a
// click on its Cancel. Looks every 20 ms from the event loop that the wait
// runs.
class CancellingUser : public QObject {
public:
    CancellingUser();
    void stop() { m_timer.stop(); }

    bool clicked = false;
    QString label; // of the box, when it showed

private:
    QTimer m_timer;
};

// A timer of the window's thread, counting its ticks (every 10 ms): it runs
// while a step waits with the event loop going. onTick, when set, is told
// each tick's number.
class Ticker : public QObject {
public:
    Ticker();

    int ticks = 0;
    std::function<void(int)> onTick;

private:
    QTimer m_timer;
};
