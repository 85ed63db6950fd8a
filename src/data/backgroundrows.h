#pragma once

#include "changewatcher.h"
#include "cursor.h"

#include "stepwait.h"
#include <QObject>

#include <QTimer>

#include <functional>

#include <memory>
#include <utility>
#include <vector>

namespace knigi {

class Dataset;

// The work a dataset does on its rows between the user's operations, a
// bounded slice per turn of the event loop so that the window stays free:
// counting a long result after it opens, and showing what other programs
// committed once the user no longer types into the record. The dataset owns
// it and tells it what happened; it asks the dataset to read the rows again
// and to show them.
//
// A refresh that cannot run yet is pending. It runs once the dataset's own
// record is posted or dropped, once the rows counted for an earlier one are
// shown, and, while a detail holds a record in editing (which ends without a
// word to this dataset), whenever a look a little later finds that over.
class BackgroundRows : public QObject {
public:
    // The delays, in milliseconds.
    //
    // The count of a new result waits until what its first rows show has
    // been painted: a window's first paint comes before the first slice.
    static constexpr int kCountAfterMs = 100;
    // The next slice comes after the events already waiting, so the user's
    // keys and the paints go between slices.
    static constexpr int kNextTurnMs = 0;
    // How long one slice of counting works.
    static constexpr int kSliceMs = 8;
    // A refresh held off by a detail's edit looks again this often: soon
    // enough that the change shows with the detail's post, seldom enough
    // that the looks cost nothing while the user types.
    static constexpr int kLookAgainMs = 250;
    // After the database failed a slice (another program's write lock, a
    // server going away): about as long as such a stretch lasts, so that the
    // next try does not only fail again.
    static constexpr int kRetryMs = 2000;
    // Others' commits told within this long are shown together.
    static constexpr int kGatherMs = 100;
    // More keys than this in one burst are shown by reading the rows again.
    static constexpr size_t kMostKeys = 1000;

    explicit BackgroundRows(Dataset& dataSet);
    ~BackgroundRows() override;

    // The dataset shows another cursor, or none: its count starts anew, and
    // rows counted for a refresh were to replace the old one.
    void cursorReplaced(Cursor* cursor);
    // The dataset opened or closed: no refresh is pending.
    void reset();
    // Another program committed to what the dataset reads.
    void othersCommitted();
    // The same, told row by row: a burst of them within kGatherMs is shown
    // at once, in the rows held where they can be placed, else by reading
    // the rows again.
    void othersChanged(const TableChange& change);
    // The dataset's own record was posted or dropped.
    void editingEnded();
    // A write of the user's own: rows counted for a refresh were read before
    // it, so the refresh runs again afterwards.
    void ownWrite();

private:
    // Runs step from the event loop after delayMs; when that comes inside
    // another step's wait for the database, once the wait is over.
    template <typename Step> void later(int delayMs, Step step)
    {
        QTimer::singleShot(delayMs, this, [this, step = std::move(step)]() mutable { outsideWaits(std::move(step)); });
    }
    // A count or a refresh would be a second database step inside the one
    // that waits.
    template <typename Step> void outsideWaits(Step step)
    {
        if (StepWait::isActive())
            StepWait::afterWaits(this, std::move(step));
        else
            step();
    }
    // The next slice of a count: at the next turn, or once the database's
    // answer it waits for has come.
    void nextSlice(Cursor& cursor, std::function<void()> step);
    void countSlice(quint64 generation);
    void countIncoming(quint64 generation);
    void holdOff();
    void runPending();
    void showGathered();

    Dataset& m_dataSet;
    quint64 m_generation = 0; // a counting slice of an older cursor does nothing
    bool m_pending = false;
    QTimer m_lookAgain;
    // The rows of a refresh from others, counted before they are shown.
    std::unique_ptr<Cursor> m_incoming;
    quint64 m_incomingGeneration = 0;
    quint64 m_incomingMark = 0; // the change watcher's heard() once they were read
    // Others' commits heard and not shown yet.
    std::vector<TableChange> m_gathered;
    bool m_gathering = false;
};

} // namespace knigi
