#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTextStream>

namespace knigi {

// The progress of long work on standard error. On a terminal one line,
// redrawn in place with '\r' at most ten times a second: the label, the
// percentage, a bar, the amount done and the speed. Elsewhere (a pipe, a
// log) a plain line every few seconds, so that a short run writes none.
class Progress {
public:
    // total: the work in units ("pages", "rows", "bytes"); bytesPerUnit > 0
    // shows the speed in MB/s (pages of a known size), otherwise in units
    // a second, or MB/s for bytes.
    Progress(QTextStream& err, QString label, qint64 total, QString unit, qint64 bytesPerUnit = 0);

    // Shows nothing from now on: for work whose own output goes to the
    // terminal.
    void hide() { m_hidden = true; }
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // done units of the total; rows >= 0 is shown beside them when the
    // units are not rows themselves.
    void update(qint64 done, qint64 rows = -1);
    // Ends the line on a terminal; called by the destructor too. Where
    // the progress has shown, next (when given) says on a line of its own
    // what the work does now that the units are done.
    void finish(const QString& next = {});

    // True when standard error is a terminal.
    static bool onTerminal();

private:
    QString line(bool plain) const;

    QTextStream& m_err;
    QString m_label;
    qint64 m_total;
    QString m_unit;
    qint64 m_bytesPerUnit;
    qint64 m_done = 0;
    qint64 m_rows = -1;
    bool m_terminal;
    bool m_drawn = false;
    bool m_finished = false;
    bool m_hidden = false;
    qint64 m_lastDraw = -1;
    QElapsedTimer m_clock;
};

} // namespace knigi
