#include "stepwait.h"

#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <poll.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace knigi {

namespace {

// Without a hook the wait only sleeps: a slice this long at a time.
constexpr int kQuietSliceMs = 20;

struct Deferred {
    QPointer<QObject> context;
    std::function<void()> work;
};

// The waits of this thread: how many are open, and what waits for their end.
struct WaitState {
    BusyWait hook;
    int open = 0;
    bool missed = false;
    bool cancelled = false; // by cancelAll, until the last wait is over
    std::vector<Deferred> deferred;
};

WaitState& state()
{
    thread_local WaitState s;
    return s;
}

void post(QObject* context, std::function<void()> work)
{
    QTimer::singleShot(0, context, std::move(work));
}

} // namespace

StepWait::StepWait(QString database, QString reason)
    : m_database(std::move(database))
    , m_reason(std::move(reason))
{
    m_clock.start();
    ++state().open;
}

StepWait::~StepWait()
{
    WaitState& s = state();
    if (m_turned && s.hook)
        s.hook(WaitTurn { m_database, m_reason, -1, nullptr });
    if (--s.open > 0)
        return;
    s.cancelled = false;
    // What the event loop put off during the wait runs from the event loop
    // again, after the step that waited has returned.
    std::vector<Deferred> deferred = std::exchange(s.deferred, {});
    for (Deferred& d : deferred)
        if (d.context)
            post(d.context, std::move(d.work));
}

bool StepWait::turn(int socket, bool forWrite)
{
    m_turned = true;
    if (state().cancelled)
        return false;
    const BusyWait& hook = state().hook;
    if (!hook) {
        if (socket < 0) {
            ::poll(nullptr, 0, kQuietSliceMs);
            return true;
        }
        pollfd fd { socket, short(forWrite ? POLLOUT : POLLIN), 0 };
        while (::poll(&fd, 1, kQuietSliceMs) < 0 && errno == EINTR) { }
        return true;
    }
    QEventLoop loop;
    std::unique_ptr<QSocketNotifier> ready;
    if (socket >= 0) {
        ready = std::make_unique<QSocketNotifier>(socket, forWrite ? QSocketNotifier::Write : QSocketNotifier::Read);
        QObject::connect(ready.get(), &QSocketNotifier::activated, &loop, &QEventLoop::quit);
    }
    return hook(WaitTurn { m_database, m_reason, m_clock.elapsed(), &loop });
}

bool StepWait::breathe()
{
    m_turned = true;
    if (state().cancelled)
        return false;
    const BusyWait& hook = state().hook;
    if (!hook)
        return true;
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    return hook(WaitTurn { m_database, m_reason, m_clock.elapsed(), &loop });
}

void StepWait::setHook(BusyWait hook)
{
    state().hook = std::move(hook);
}

bool StepWait::hasHook()
{
    return bool(state().hook);
}

bool StepWait::isActive()
{
    return state().open > 0;
}

bool StepWait::isNested()
{
    return state().open > 1;
}

void StepWait::cancelAll()
{
    WaitState& s = state();
    if (s.open > 0)
        s.cancelled = true;
}

void StepWait::afterWaits(QObject* context, std::function<void()> work)
{
    if (!isActive())
        post(context, std::move(work));
    else
        state().deferred.push_back({ context, std::move(work) });
}

void StepWait::noteMissed()
{
    state().missed = true;
}

bool StepWait::takeMissed()
{
    return std::exchange(state().missed, false);
}

} // namespace knigi
