#pragma once

#include <QString>

#include <chrono>
#include <vector>

namespace knigi::bench {

// Timings of repeated runs of one measured step, in microseconds, and the
// line that reports them: median, then the smallest and largest run.
class Samples {
public:
    using Clock = std::chrono::steady_clock;

    void add(double microseconds) { m_values.push_back(microseconds); }
    void add(Clock::time_point from, Clock::time_point to)
    {
        add(std::chrono::duration<double, std::micro>(to - from).count());
    }

    int count() const { return int(m_values.size()); }
    // The middle value; the mean of the middle two for an even count. 0 when
    // there are no values.
    double median() const;
    double min() const;
    double max() const;

    // "<label>  median 123.4 us  (min 120.0, max 150.2, 51 runs)"
    void print(const QString& label) const;

private:
    std::vector<double> m_values;
};

// The process's peak resident memory so far (getrusage ru_maxrss), in KiB.
long peakRssKib();
// Starts the peak that peakRssKib reports afresh from the memory resident
// now (/proc/self/clear_refs); false when the system does not let it.
bool resetPeakRss();
// The process's resident memory now (/proc/self/statm), in KiB; -1 when it
// cannot be read.
long currentRssKib();

// What the process's allocations hold now (mallinfo2: in use in the heap and
// in blocks of their own), in KiB. Unlike the resident memory it does not
// count freed memory that the allocator keeps for later.
long heapInUseKib();

} // namespace knigi::bench
