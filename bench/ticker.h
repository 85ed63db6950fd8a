#pragma once

#include <QTimer>

#include <chrono>
#include <vector>

namespace knigi::bench {

// Notes the ticks of a 10 ms timer on the calling thread from start() to
// stop(): the longest gap between two of them is the longest the thread's
// event loop could not answer.
class Ticker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kTickMs = 10;

    Ticker();
    void start();
    void stop();
    // The ticks between start() and stop().
    int ticks() const { return std::max(0, int(m_ticks.size()) - 2); }
    double longestGapUs() const;

private:
    QTimer m_timer;
    std::vector<Clock::time_point> m_ticks;
};

} // namespace knigi::bench
