#pragma once

#include "keyedstore.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace knigi {

// The rows of a keyed result, the same for every driver. Nothing it keeps
// grows with the length of the result:
//
// - A stretch of consecutive keys (at most kMaxStretch) around the rows last
//   asked for, with the index of its first key. Moves near it extend it from
//   its edge key ("keys after/before this key"); a jump elsewhere places a
//   new one. Rows are read by the keys of the stretch in windows of kWindow,
//   aligned on the index, by one scan of the range of keys a window spans;
//   at most kKeptWindows windows are kept. Reading on past the end of the
//   stretch (paging down, reading a list through) reads the rows after its
//   last key with their keys, one statement for a window.
// - A sparse index of the result: keys with their exact row numbers, at most
//   kMaxSamples of them (every other one goes when they would be more). It
//   is built a bounded slice at a time by countStep() after the open, each
//   step a statement of its own that reads `step` keys past the last sample
//   (the step halves when a statement takes longer than the slice, doubles
//   when it is quick); the last step gives the exact count. A jump to any index
//   then reads from the sample before it, and the row number of any key is
//   the sample's plus a count of at most one step.
// - Opening reads kFirstRead rows; Last reads the rows at the end of the
//   result by the reverse order. While the result is not counted, rows read from the end
//   stand at indexes reckoned back from a provisional length (in the key's
//   order an estimate from the key range, never less than what is known); once the count is
//   known they move to their exact places, and takeShift() says by how much.
class KeyedCursor : public Cursor {
public:
    static constexpr int kWindow = 128;
    static constexpr int kFirstRead = 32;
    static constexpr int kMaxStretch = 64 * kWindow;
    static constexpr int kKeptWindows = 48;
    // A result asked for its count is read on this many windows before its
    // index is built: a short one is counted by the rows it is read for.
    static constexpr int kCountedByReading = 8;
    static constexpr int kMaxSamples = 1024;
    static constexpr int kFirstStep = 256;
    static constexpr int kMinStep = 32;
    static constexpr int kMaxStep = 1 << 16;
    // How long after a read a notice of others' commit may still come for a
    // commit that the read holds.
    static constexpr int kSettleMs = 250;

    KeyedCursor(std::unique_ptr<KeyedStore> store, FirstWindow first);
    ~KeyedCursor() override;

    const QVector<ColumnInfo>& columns() const override { return m_store->columns(); }
    bool isEmpty() override { return m_length == 0; }
    int fetchedCount() const override { return m_length; }
    bool isCounted() const override { return m_counted; }
    int rowCount() override;
    bool countStep(int budgetMs) override;
    int countSocket(bool* forWrite) const override;
    Shift takeShift() override { return std::exchange(m_shift, Shift {}); }
    int last() override;
    bool isLast(int index) override;
    int reach(int index) override;
    const Row& row(int index) override;
    const QVariant* record(int index) override;
    QVariant rowKey(int index) override;
    int indexOfKey(const QVariant& key) override;
    bool findsKeyNearby(const QVariant& key) const override;
    std::unique_ptr<CursorFind> find(int index, FindRequest request) override;
    WriteRights rights() const override { return m_store->rights(); }
    const Row& lockRow(int index) override;
    void unlockRow() override;
    void update(int index, const Row& original, const Row& values) override;
    int insert(int position, const Row& values) override;
    void remove(int index, const Row& original) override;
    bool showChanges(
        const std::vector<TableChange>& changes, quint64 readMark, const std::function<void()>& before) override;
    void setChangeClock(std::function<quint64()> clock) override { m_clock = std::move(clock); }
    bool holdsKey(const QVariant& key) const override
    {
        return std::find(m_keys.begin(), m_keys.end(), key.toLongLong()) != m_keys.end();
    }

    // The driver's side, for the engine's own paging and its tests.
    KeyedStore& store() { return *m_store; }
    // What the cursor holds now, for tests and benchmarks.
    int keysHeld() const { return int(m_keys.size()); }
    int samplesHeld() const { return int(m_samples.size()); }

private:
    friend class KeyedFind;

    // Aborts, naming what is wrong, when the cursor's state contradicts
    // itself: the stretch inside [0, length], the distance from the end only
    // while uncounted, the windows within their bounds, the samples ascending
    // in rank. Debug and sanitizer builds only; run at the end of every
    // operation that may move or reshape the stretch (see Checked).
    void checkInvariants() const;
    // Runs checkInvariants() when the operation it guards ends, by a return
    // or by an error: a failed read leaves the state whole too.
    class Checked;

    struct Sample {
        qint64 key;
        int rank;
    };
    struct Window {
        int number;
        RowBlock rows; // the first rows of the window; all of them once read by key
    };

    int base() const { return m_fromEnd >= 0 ? m_length - m_fromEnd : m_base; }
    int stretchEnd() const { return base() + int(m_keys.size()); }
    // Makes the stretch hold the keys of [first, end) clipped to the result;
    // may find the result shorter, and then counts it.
    void cover(int first, int end);
    void extendForward(int count);
    // Keys were added at the end of the stretch; atEnd when fewer came than
    // asked for: the length grows to them, or is known.
    void extendedForward(bool atEnd);
    void extendBackward(int count);
    // Replaces the stretch with one that starts at first (or ends the result).
    void place(int first, int end);
    // A stretch from key on, at an exact index: rows keys at most.
    void placeAt(int index, qint64 key, int rows);
    void setStretch(std::vector<qint64> keys, int index, bool atEnd);
    void placeFromEnd(int rows);
    void keepAround(int first, int end);
    qint64 keyAt(int index);
    // The key at an exact row number, from the sparse index.
    std::optional<qint64> keyFromSamples(int index);
    bool samplesReach(int index) const;
    void setCounted(int count);
    void raiseLength(int atLeast);
    int estimateLength(qint64 lastKey) const;
    // One slice of building the sparse index, as countStep() describes;
    // mayWait: a step that needs the count waits for a store that counts
    // at once.
    bool indexStep(int budgetMs, bool mayWait);
    void addSample(qint64 key, int rank);
    void samplesMoved(int from, int by);
    void forgetSamplesFrom(std::vector<Sample>::iterator from);
    // Indexes from `from` on moved by `by`; what is kept of rows goes.
    void noteShift(int from, int by);
    RowBlock& window(int number);
    std::vector<Window>::iterator findWindow(int number);
    // Keeps rows as the window number, in place of what it held; the window
    // furthest away goes when there are as many as are kept.
    RowBlock& keepWindow(int number, RowBlock rows);
    // The window number read on from the end of the stretch, as paging down
    // or reading a list through does: the rows after the last key come with
    // their keys. Null where that is not the case.
    RowBlock* readOn(int number);
    // The rows of count keys of the stretch from m_keys[at] into a block.
    void readRowsOf(int at, int count, RowBlock& into);
    void dropWindows();
    bool isPlaced(qint64 key) const;
    bool inResult(qint64 key, int rank);
    [[noreturn]] void failStale(qint64 key);

    std::unique_ptr<KeyedStore> m_store;
    // 1 when the result is in the order of its keys, -1 in their reverse
    // order, 0 in another one: the cursor compares keys only in the first two.
    qint64 m_keySign = 0;
    int m_length = 0; // exact once m_counted, else provisional
    bool m_counted = false;
    bool m_mapped = false; // the samples reach the end of the result
    bool m_provisional = false; // m_length is an estimate (rows were read from the end)
    Shift m_shift;

    std::vector<qint64> m_keys; // the stretch, in result order
    int m_base = 0; // index of m_keys[0] when placed exactly
    int m_fromEnd = -1; // else: rows from m_keys[0] to the end
    bool m_atStart = false; // m_keys[0] is the first row of the result
    bool m_atEnd = false; // m_keys.back() is its last row
    // Keys this cursor wrote at a place of its own choosing (an insert, a new
    // key), not at their place in the order: reads from a neighbour skip them.
    std::vector<qint64> m_placed;

    // Rows were added or taken away by others while the count was under
    // way: its answer may or may not hold them, so it is asked again.
    bool m_countAgain = false;
    // How many changes of others were heard when the count was asked for,
    // and when its answer came: those heard before it are in it.
    std::function<quint64()> m_clock;
    std::optional<quint64> m_countAskedAt;
    quint64 m_countMark = 0;
    qint64 m_placedAt = 0; // TableChange::heardClock() when the stretch was last placed

    std::vector<Sample> m_samples;
    int m_step = kFirstStep; // rows the next step reads past the last sample

    std::vector<Window> m_windows;
    Row m_rowCopy; // what row() returned last
    RowBlock m_unkept; // a window read but not kept (see window())
};

// A result read whole at open, read-only: any text that is not served by
// keys, and results without a single integer key.
class WholeCursor : public Cursor {
public:
    WholeCursor(QVector<ColumnInfo> columns, RowBlock rows);

    const QVector<ColumnInfo>& columns() const override { return m_columns; }
    bool isEmpty() override { return m_rows.isEmpty(); }
    int fetchedCount() const override { return m_rows.rowCount(); }
    bool isCounted() const override { return true; }
    int rowCount() override { return m_rows.rowCount(); }
    const Row& row(int index) override;
    const QVariant* record(int index) override;
    WriteRights rights() const override { return {}; }
    const Row& lockRow(int index) override { return row(index); }
    void unlockRow() override { }
    void update(int, const Row&, const Row&) override;
    int insert(int, const Row&) override;
    void remove(int, const Row&) override;

private:
    QVector<ColumnInfo> m_columns;
    RowBlock m_rows;
    Row m_rowCopy;
};

} // namespace knigi
