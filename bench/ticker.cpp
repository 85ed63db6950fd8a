/*
 * Timestamps each timeout the event loop delivers, so a blocked loop leaves a wide gap between
 * neighbours.
 */
#include "ticker.h"

namespace knigi::bench {

Ticker::Ticker()
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(kTickMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { m_ticks.push_back(Clock::now()); });
}

void Ticker::start()
{
    m_ticks.clear();
    m_ticks.push_back(Clock::now());
    m_timer.start();
}

void Ticker::stop()
{
    m_timer.stop();
    // The closing stamp counts a block lasting until stop(): stamps at 0, 10 and 95 ms give 85000
    // us.
    m_ticks.push_back(Clock::now());
}

double Ticker::longestGapUs() const
{
    double longest = 0;
    for (size_t i = 1; i < m_ticks.size(); ++i)
        longest = std::max(longest, std::chrono::duration<double, std::micro>(m_ticks[i] - m_ticks[i - 1]).count());
    return longest;
}

} // namespace knigi::bench
