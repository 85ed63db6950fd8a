#include "backgroundrows.h"

#include "dataset.h"
#include "exception.h"

#include <QSocketNotifier>

namespace knigi {

BackgroundRows::BackgroundRows(Dataset& dataSet)
    : m_dataSet(dataSet)
{
    m_lookAgain.setSingleShot(true);
    m_lookAgain.setInterval(kLookAgainMs);
    connect(&m_lookAgain, &QTimer::timeout, this, [this] { outsideWaits([this] { runPending(); }); });
}

BackgroundRows::~BackgroundRows() = default;

// --- counting -----------------------------------------------------------------

void BackgroundRows::cursorReplaced(Cursor* cursor)
{
    const quint64 generation = ++m_generation;
    m_incoming.reset();
    ++m_incomingGeneration;
    if (cursor && !cursor->isCounted())
        later(kCountAfterMs, [this, generation] { countSlice(generation); });
}

void BackgroundRows::countSlice(quint64 generation)
{
    Cursor* cursor = m_dataSet.cursor();
    if (generation != m_generation || !cursor)
        return;
    const bool wasCounted = cursor->isCounted();
    bool done = false;
    bool failed = false;
    try {
        done = cursor->countStep(kSliceMs);
    } catch (const Exception&) {
        // The database is busy or gone for now; the count waits and tries again.
        failed = true;
    }
    m_dataSet.lengthMoved(wasCounted);
    if (failed)
        later(kRetryMs, [this, generation] { countSlice(generation); });
    else if (!done)
        nextSlice(*cursor, [this, generation] { countSlice(generation); });
}

void BackgroundRows::nextSlice(Cursor& cursor, std::function<void()> step)
{
    // A count the database answers at once is waited for on its socket:
    // asking again at every turn would only keep the thread busy.
    bool forWrite = false;
    const int socket = cursor.countSocket(&forWrite);
    if (socket < 0) {
        later(kNextTurnMs, std::move(step));
        return;
    }
    auto* ready = new QSocketNotifier(socket, forWrite ? QSocketNotifier::Write : QSocketNotifier::Read, this);
    connect(ready, &QSocketNotifier::activated, this, [this, ready, step = std::move(step)] {
        ready->setEnabled(false);
        ready->deleteLater();
        outsideWaits(step);
    });
}

// --- other programs' commits ----------------------------------------------------

void BackgroundRows::reset()
{
    m_gathered.clear();
    m_pending = false;
    m_lookAgain.stop();
}

void BackgroundRows::othersCommitted()
{
    if (!m_dataSet.active())
        return;
    if (m_incoming) {
        // Being counted: this commit shows after those rows are shown.
        m_pending = true;
        return;
    }
    if (m_dataSet.userIsEditing()) {
        holdOff();
        return;
    }
    m_pending = false;
    m_lookAgain.stop();
    quint64 mark = 0;
    std::unique_ptr<Cursor> cursor = m_dataSet.readAgain(&mark);
    if (!cursor)
        return; // shown as it was; the next commit tries again
    if (!cursor->findsKeyNearby(m_dataSet.currentKey())) {
        m_incoming = std::move(cursor);
        m_incomingMark = mark;
        const quint64 generation = ++m_incomingGeneration;
        later(kNextTurnMs, [this, generation] { countIncoming(generation); });
        return;
    }
    m_dataSet.showRefreshed(std::move(cursor), mark);
}

void BackgroundRows::othersChanged(const TableChange& change)
{
    if (!m_dataSet.active())
        return;
    m_gathered.push_back(change);
    if (m_gathering)
        return;
    m_gathering = true;
    later(kGatherMs, [this] { showGathered(); });
}

void BackgroundRows::showGathered()
{
    m_gathering = false;
    const std::vector<TableChange> changes = std::exchange(m_gathered, {});
    if (!m_dataSet.active() || changes.empty())
        return;
    // A flood of rows (a program writing them one statement at a time) is
    // read again whole, as a statement of many rows is.
    size_t keys = 0;
    for (const TableChange& change : changes)
        keys += change.keys.size();
    const bool few = keys <= kMostKeys;
    if (m_incoming) {
        // Being counted: shown in those rows, or once they are shown.
        bool shown = false;
        try {
            shown = few && m_incoming->showChanges(changes, m_incomingMark, [] {});
        } catch (const Exception&) {
        }
        m_pending = m_pending || !shown;
        return;
    }
    if (m_pending || !few || m_dataSet.userIsEditing() || !m_dataSet.showChanges(changes))
        othersCommitted();
}

void BackgroundRows::holdOff()
{
    // Never under the user's typing. The dataset's own post or cancel says
    // when its record is done; a detail's edit ends without a word to this
    // dataset, so the refresh looks again a little later, and again for as
    // long as the edit lasts.
    m_pending = true;
    if (!m_lookAgain.isActive())
        m_lookAgain.start();
}

void BackgroundRows::countIncoming(quint64 generation)
{
    if (generation != m_incomingGeneration || !m_incoming)
        return;
    const QVariant key = m_dataSet.currentKey();
    bool done = false;
    try {
        done = m_incoming->countStep(kSliceMs) || m_incoming->findsKeyNearby(key);
    } catch (const Exception&) {
        // The database is busy or gone for now: the old rows stay shown, and
        // the refresh tries again a little later.
        m_incoming.reset();
        m_pending = true;
        later(kRetryMs, [this] { runPending(); });
        return;
    }
    if (!done) {
        nextSlice(*m_incoming, [this, generation] { countIncoming(generation); });
        return;
    }
    std::unique_ptr<Cursor> cursor = std::move(m_incoming);
    cursor->takeShift(); // nothing holds an index into it yet
    if (m_dataSet.userIsEditing()) {
        // The user began to type meanwhile: read again once that is over.
        holdOff();
        return;
    }
    m_dataSet.showRefreshed(std::move(cursor), m_incomingMark);
    if (m_pending)
        later(kNextTurnMs, [this] { runPending(); });
}

void BackgroundRows::editingEnded()
{
    if (m_pending)
        later(kNextTurnMs, [this] { runPending(); });
}

void BackgroundRows::ownWrite()
{
    if (!m_incoming)
        return;
    m_incoming.reset();
    m_pending = true;
    later(kNextTurnMs, [this] { runPending(); });
}

void BackgroundRows::runPending()
{
    if (m_pending)
        othersCommitted();
}

} // namespace knigi
