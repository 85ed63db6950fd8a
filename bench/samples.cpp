/*
 * Reduces the stored timings to the figures of one report line, and reads the process's memory use
 * from getrusage, /proc and mallinfo2, which ties it to Linux with glibc.
 */
#include "samples.h"

#include <QFile>

#include <algorithm>
#include <cstdio>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace knigi::bench {

double Samples::median() const
{
    if (m_values.empty())
        return 0;
    // Sorting a copy leaves the recorded order alone. For 1, 2, 4, 9 the middle two are at indexes
    // 1 and 2, giving 3.
    std::vector<double> sorted = m_values;
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

double Samples::min() const
{
    return m_values.empty() ? 0 : *std::min_element(m_values.begin(), m_values.end());
}

double Samples::max() const
{
    return m_values.empty() ? 0 : *std::max_element(m_values.begin(), m_values.end());
}

void Samples::print(const QString& label) const
{
    std::printf(
        "%-44s median %10.1f us  (min %.1f, max %.1f, %d runs)\n", qPrintable(label), median(), min(), max(), count());
    std::fflush(stdout);
}

long peakRssKib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

bool resetPeakRss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

long currentRssKib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> parts = statm.readAll().split(' ');
    if (parts.size() < 2)
        return -1;
    // The second field counts resident pages: with 4096-byte pages, 2500 of them make 10000 KiB.
    return parts[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

long heapInUseKib()
{
    const struct mallinfo2 info = mallinfo2();
    // The two byte counts are added before dividing, so only one rounding down occurs.
    return long((info.uordblks + info.hblkhd) / 1024);
}

} // namespace knigi::bench
