#pragma once

#include <QElapsedTimer>
#include <QString>

#include <functional>
#include <memory>

class QEventLoop;
class QObject;

namespace knigi {

// One turn of a wait, as a BusyWait sees it.
struct WaitTurn {
    const QString& database; // the alias waited for
    const QString& reason; // what it waits for, in the words of the wait box
    qint64 waitedMs; // so far; -1 once the wait is over, however it ended
    // The loop to run for this turn: the engine quits it as soon as what it
    // waits for is ready. Null at the end of a wait.
    QEventLoop* loop;
};

// How the window's thread waits for a database: called with each turn of a
// wait, it runs turn.loop for a short slice at most, keeping the windows
// painted; false ends the wait (the user cancelled), and the step fails.
// Called once more with waitedMs -1 when the wait is over.
using BusyWait = std::function<bool(const WaitTurn& turn)>;

// A wait of a database step on the window's thread: for a lock another
// program holds, or for the answer of a server. While one runs the event
// loop runs inside the step, and nothing may start another database step:
// what the event loop would start then (a count, a refresh, a check for
// other programs' commits, a read for a paint) asks isActive() and puts its
// work off with afterWaits(). A wait is used only on the thread that made it.
class StepWait {
public:
    StepWait(QString database, QString reason);
    ~StepWait();
    StepWait(const StepWait&) = delete;
    StepWait& operator=(const StepWait&) = delete;

    // Waits until socket is ready to read (or to write) or a slice has
    // passed; with socket -1, a slice. False when the user ended the wait.
    bool turn(int socket, bool forWrite = false);
    // A turn that serves what is pending (paints, the box's Cancel) and
    // returns at once: between two slices of a step that works in slices
    // (a find). False when the user ended the wait.
    bool breathe();
    qint64 waitedMs() const { return m_clock.elapsed(); }

    // How this thread's waits keep its windows going; without one a wait
    // does nothing else (a program without windows).
    static void setHook(BusyWait hook);
    static bool hasHook();

    // True while any step of this thread waits.
    static bool isActive();
    // True while more than one does: a step inside a step that waits (a read
    // of a find in slices); the end of the inner one is not the end of the wait.
    static bool isNested();
    // Ends the waits of this thread as their Cancel would: every turn from
    // now until the last of them is over returns false. For what must not
    // wait for a step to end, such as the end of the run.
    static void cancelAll();
    // Runs work from the event loop once no wait is active any more: at its
    // next turn when none is now. Dropped when context goes first.
    static void afterWaits(QObject* context, std::function<void()> work);
    // Says that something was not shown because a wait was active (rows a
    // paint would have read); the end of the wait tells takeMissed().
    static void noteMissed();
    static bool takeMissed();

private:
    QString m_database;
    QString m_reason;
    QElapsedTimer m_clock;
    bool m_turned = false;
};

} // namespace knigi
