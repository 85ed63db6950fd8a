/*
 * Reports the progress of a long task on the error stream, in one of two styles chosen at
 * construction. On a terminal update() redraws a single line with a bar; elsewhere it writes whole
 * lines at longer intervals. Both get their text from line(), which works from the last values
 * that update() stored. finish() closes the display once, and the destructor calls it in case
 * nobody did.
 */
#include "progress.h"

#include <unistd.h>

namespace knigi {

namespace {

constexpr qint64 kTerminalEveryMs = 100;
constexpr qint64 kPlainEveryMs = 3000;
constexpr int kBarWidth = 24;

// seconds must be above zero; line() sees to that. A megabyte here is 1,000,000 bytes.
QString megabytesPerSecond(double bytes, double seconds)
{
    return QStringLiteral("%1 MB/s").arg(bytes / 1e6 / seconds, 0, 'f', 1);
}

} // namespace

Progress::Progress(QTextStream& err, QString label, qint64 total, QString unit, qint64 bytesPerUnit)
    : m_err(err)
    , m_label(std::move(label))
    , m_total(total)
    , m_unit(std::move(unit))
    , m_bytesPerUnit(bytesPerUnit)
    , m_terminal(onTerminal())
{
    m_clock.start();
}

Progress::~Progress()
{
    finish();
}

bool Progress::onTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

void Progress::update(qint64 done, qint64 rows)
{
    // Stored before any early return, so that finish() shows the latest values even if this call
    // draws nothing.
    m_done = done;
    m_rows = rows;
    if (m_hidden)
        return;
    const qint64 now = m_clock.elapsed();
    if (m_terminal) {
        // The first call and one that reaches the total draw at once; others wait until 100 ms
        // have passed since the last drawing.
        if (m_lastDraw >= 0 && now - m_lastDraw < kTerminalEveryMs && done < m_total)
            return;
        m_lastDraw = now;
        // The escape sequence clears to the end of the line, or the tail of a longer earlier text
        // would remain.
        m_err << '\r' << line(false) << "\x1b[K";
        m_err.flush();
        m_drawn = true;
        return;
    }
    // Before the first line the time counts from the start, so work done in under 3 seconds writes
    // nothing here.
    if (now - qMax<qint64>(m_lastDraw, 0) < kPlainEveryMs)
        return;
    m_lastDraw = now;
    m_err << "knigi-admin: " << line(true) << '\n';
    m_err.flush();
}

void Progress::finish(const QString& next)
{
    if (m_finished)
        return;
    m_finished = true;
    if (m_terminal && m_drawn) {
        m_err << '\r' << line(false) << "\x1b[K\n";
        if (!next.isEmpty())
            m_err << next << '\n';
        m_err.flush();
    } else if (!m_terminal && !m_hidden && m_lastDraw >= 0 && !next.isEmpty()) {
        m_err << "knigi-admin: " << next << '\n';
        m_err.flush();
    }
}

QString Progress::line(bool plain) const
{
    // A total of 0 counts as complete, which also avoids dividing by it.
    const int percent = m_total > 0 ? int(qBound<qint64>(qint64(0), m_done * 100 / m_total, qint64(100))) : 100;
    // At least one millisecond, as the speed, an average since construction, is divided by this.
    const double seconds = qMax<qint64>(m_clock.elapsed(), 1) / 1000.0;
    QString speed;
    // With 4096 bytes a unit, 1000 units in 2 seconds read as 2.0 MB/s.
    if (m_bytesPerUnit > 0)
        speed = megabytesPerSecond(double(m_done) * double(m_bytesPerUnit), seconds);
    else if (m_unit == QLatin1String("bytes"))
        speed = megabytesPerSecond(double(m_done), seconds);
    else
        speed = QStringLiteral("%1 %2/s").arg(qint64(double(m_done) / seconds)).arg(m_unit);
    QString amount = m_unit == QLatin1String("bytes")
        ? QStringLiteral("%1 of %2 MB").arg(m_done / 1e6, 0, 'f', 1).arg(m_total / 1e6, 0, 'f', 1)
        : QStringLiteral("%1 of %2 %3").arg(m_done).arg(m_total).arg(m_unit);
    // A negative count means that no rows are reported.
    if (m_rows >= 0 && m_unit != QLatin1String("rows"))
        amount += QStringLiteral(", %1 rows").arg(m_rows);
    if (plain)
        return QStringLiteral("%1: %2% (%3, %4)").arg(m_label).arg(percent).arg(amount, speed);
    // 25 percent fills 6 of the 24 places. The bound on percent keeps both lengths from going
    // negative.
    const int filled = percent * kBarWidth / 100;
    const QString bar = QString(filled, QLatin1Char('#')) + QString(kBarWidth - filled, QLatin1Char(' '));
    return QStringLiteral("%1 %2% [%3] %4, %5").arg(m_label).arg(percent, 3).arg(bar, amount, speed);
}

} // namespace knigi
