#pragma once

#include "exception.h"

namespace knigi {

// Long work stopped by Ctrl+C (SIGINT) or SIGTERM. The message says what was
// left as it was; the exit status is 128 and the signal's number, as a shell
// reports a program the signal ended.
class Interrupted : public Exception {
public:
    Interrupted(QString message, int signal);
    const char* className() const noexcept override { return "Interrupted"; }
    int exitCode() const noexcept { return 128 + m_signal; }

private:
    int m_signal;
};

// While it lives, SIGINT and SIGTERM only set a flag, which the work checks
// between its steps: at every row, page step or wait. System calls are not
// restarted after the signal, so a wait that polls returns at once.
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// The signal received since the guard was made; 0 for none.
int interruptSignal();
inline bool interruptRequested()
{
    return interruptSignal() != 0;
}

// Throws Interrupted with "Interrupted; " and what was left as it was
// ("nothing was changed") when a signal came.
void throwIfInterrupted(const QString& leftAsItWas);

} // namespace knigi
