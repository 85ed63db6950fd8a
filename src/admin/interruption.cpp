/*
 * Turns SIGINT and SIGTERM into a flag for as long as a guard lives; long work polls the flag
 * between steps and throws when it is set.
 */
#include "interruption.h"

#include <csignal>

namespace knigi {

namespace {

volatile std::sig_atomic_t g_signal = 0;

struct sigaction g_oldInt;
struct sigaction g_oldTerm;

extern "C" void onSignal(int signal)
{
    g_signal = signal;
}

} // namespace

Interrupted::Interrupted(QString message, int signal)
    : Exception(std::move(message))
    , m_signal(signal)
{
}

InterruptGuard::InterruptGuard()
{
    g_signal = 0;
    struct sigaction action { };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a blocked call returns with EINTR
    // The earlier handlers are kept in one pair of globals, so guards must not nest: an inner one
    // would save onSignal over them.
    sigaction(SIGINT, &action, &g_oldInt);
    sigaction(SIGTERM, &action, &g_oldTerm);
}

InterruptGuard::~InterruptGuard()
{
    sigaction(SIGINT, &g_oldInt, nullptr);
    sigaction(SIGTERM, &g_oldTerm, nullptr);
}

int interruptSignal()
{
    return int(g_signal);
}

void throwIfInterrupted(const QString& leftAsItWas)
{
    if (const int signal = interruptSignal())
        throw Interrupted(QStringLiteral("Interrupted; %1").arg(leftAsItWas), signal);
}

} // namespace knigi
