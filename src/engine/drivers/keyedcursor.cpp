#include "keyedcursor.h"

#include "changewatcher.h"
#include "exception.h"
#include "stepwait.h"

#include <QElapsedTimer>
#include <QHash>

#include <algorithm>
#include <cstdlib>
#include <limits>

// Debug and sanitizer builds check the cursor's state after each operation.
#if defined(__SANITIZE_ADDRESS__)
#define KNIGI_CHECK_CURSOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KNIGI_CHECK_CURSOR 1
#endif
#endif
#if !defined(KNIGI_CHECK_CURSOR) && !defined(QT_NO_DEBUG)
#define KNIGI_CHECK_CURSOR 1
#endif

namespace knigi {

namespace {

[[noreturn]] void failReadOnly()
{
    throw EDBEngineError(QStringLiteral("The result cannot be modified"));
}

// What a write takes of the rights, and the words when it is not granted.
struct Right {
    bool WriteRights::*granted;
    const char* refusal;
};
constexpr Right kInsertRight { &WriteRights::insert, "The database grants no right to insert rows into this table" };
constexpr Right kUpdateRight { &WriteRights::update, "The database grants no right to change rows of this table" };
constexpr Right kRemoveRight { &WriteRights::remove, "The database grants no right to delete rows of this table" };

void checkRight(const WriteRights& granted, const Right& right)
{
    if (!granted.any())
        failReadOnly();
    if (!(granted.*right.granted))
        throw EDBEngineError(QString::fromLatin1(right.refusal));
}

} // namespace

class KeyedCursor::Checked {
public:
    explicit Checked(const KeyedCursor& cursor)
        : m_cursor(cursor)
    {
    }
    ~Checked()
    {
#ifdef KNIGI_CHECK_CURSOR
        m_cursor.checkInvariants();
#endif
    }
    Checked(const Checked&) = delete;
    Checked& operator=(const Checked&) = delete;

private:
    const KeyedCursor& m_cursor;
};

void KeyedCursor::checkInvariants() const
{
#ifdef KNIGI_CHECK_CURSOR
    const auto check = [](bool holds, const char* what) {
        if (!holds)
            qFatal("KeyedCursor: %s", what);
    };
    check(m_length >= 0, "the length is negative");
    check(base() >= 0 && stretchEnd() <= m_length, "the stretch lies outside [0, length]");
    check(m_fromEnd < 0 || !m_counted, "a counted result still reckons from its end");
    check(!m_counted || !m_provisional, "a counted result has a provisional length");
    check(int(m_windows.size()) <= kKeptWindows, "more windows are kept than kKeptWindows");
    for (auto w = m_windows.begin(); w != m_windows.end(); ++w) {
        check(w->number >= 0 && w->rows.rowCount() <= kWindow, "a window holds rows outside its bound");
        check(w->number * kWindow + w->rows.rowCount() <= m_length, "a window holds rows past the length");
        check(std::none_of(w + 1, m_windows.end(), [&](const Window& o) { return o.number == w->number; }),
            "a window is kept twice");
    }
    check(int(m_samples.size()) <= kMaxSamples, "more samples are kept than kMaxSamples");
    check(m_samples.empty() || m_samples.front().rank >= 0, "a sample has a negative rank");
    check(std::adjacent_find(
              m_samples.begin(), m_samples.end(), [](const Sample& a, const Sample& b) { return a.rank >= b.rank; })
            == m_samples.end(),
        "the samples are not ascending in rank");
    // In the key's order their keys say where they stand (indexOfKey).
    check(m_keySign == 0
            || std::adjacent_find(m_samples.begin(), m_samples.end(),
                   [this](const Sample& a, const Sample& b) { return m_keySign * a.key >= m_keySign * b.key; })
                == m_samples.end(),
        "the samples are not ascending in the result's order");
#endif
}

KeyedCursor::KeyedCursor(std::unique_ptr<KeyedStore> store, FirstWindow first)
    : m_store(std::move(store))
    , m_keys(std::move(first.keys))
    , m_atStart(true)
    , m_atEnd(first.complete)
{
    const std::vector<OrderColumn>& order = m_store->order();
    if (order.size() == 1)
        m_keySign = order.back().descending ? -1 : 1;
    m_length = int(m_keys.size());
    m_counted = first.complete;
    m_mapped = first.complete;
    if (!m_keys.empty())
        m_samples.push_back({ m_keys.front(), 0 });
    m_windows.push_back({ 0, std::move(first.rows) });
    checkInvariants();
}

KeyedCursor::~KeyedCursor()
{
    m_store->unlockRow();
}

// --- counting and the sparse index -------------------------------------------------

int KeyedCursor::rowCount()
{
    const Checked checked(*this);
    // A result that ends within a few windows of what is known is counted by
    // reading on (the rows of those windows with their keys, or the keys); a
    // longer one by building its index.
    if (!m_counted && m_fromEnd < 0 && m_atStart) {
        if (!readOn(stretchEnd() / kWindow))
            cover(stretchEnd(), stretchEnd() + kWindow);
        for (int n = 1; n < kCountedByReading && !m_counted; ++n)
            if (m_fromEnd >= 0 || !readOn(stretchEnd() / kWindow))
                break;
    }
    while (!m_counted && !indexStep(1000, true)) { }
    return m_length;
}

bool KeyedCursor::countStep(int budgetMs)
{
    // Not inside another step's wait: the caller comes back.
    if (StepWait::isActive())
        return m_mapped;
    return indexStep(budgetMs, false);
}

int KeyedCursor::countSocket(bool* forWrite) const
{
    return m_store->countSocket(forWrite);
}

bool KeyedCursor::indexStep(int budgetMs, bool mayWait)
{
    const Checked checked(*this);
    if (m_mapped)
        return true;
    QElapsedTimer clock;
    clock.start();
    if (m_samples.empty()) {
        std::vector<qint64> first;
        m_store->readFirstKeys(1, first);
        if (first.empty()) {
            m_mapped = true;
            m_keys.clear();
            dropWindows();
            setCounted(0);
            return true;
        }
        m_samples.push_back({ first.front(), 0 });
    }
    if (m_store->countsAtOnce()) {
        // The database counts the whole result at once, sooner than steps
        // would: its first key is the one sample, and a jump reads from it.
        const auto heard = [this] { return m_clock ? m_clock() : 0; };
        if (!m_countAskedAt)
            m_countAskedAt = heard();
        std::optional<qint64> count = m_store->countAtOnce(mayWait);
        // A change of others heard while the count was under way may or may
        // not be in it: it is asked again.
        while (count) {
            const quint64 now = heard();
            if (!std::exchange(m_countAgain, false) && now == *m_countAskedAt) {
                m_countMark = now;
                break;
            }
            m_countAskedAt = now;
            if (!mayWait)
                return false;
            count = m_store->countAtOnce(true);
        }
        if (!count)
            return false;
        m_mapped = true;
        setCounted(int(*count));
        return true;
    }
    do {
        const Sample last = m_samples.back();
        int rowsAfter = 0;
        const qint64 started = clock.nsecsElapsed();
        const std::optional<qint64> next = m_store->keyAfter(last.key, m_step, rowsAfter);
        if (!next) {
            m_mapped = true;
            setCounted(last.rank + 1 + rowsAfter);
            return true;
        }
        addSample(*next, last.rank + m_step);
        if (m_mapped)
            return true;
        // A step is one statement: its length follows how fast the rows
        // come (a filter the database scans for is slow), so that a slice
        // stays within its budget.
        const double ms = double(clock.nsecsElapsed() - started) / 1e6;
        if (ms > std::max(budgetMs, 1) && m_step > kMinStep)
            m_step /= 2;
        else if (ms < std::max(budgetMs, 1) / 4.0 && m_step < kMaxStep)
            m_step *= 2;
    } while (clock.elapsed() < budgetMs);
    return false;
}

void KeyedCursor::addSample(qint64 key, int rank)
{
    m_samples.push_back({ key, rank });
    if (int(m_samples.size()) > kMaxSamples) {
        // Every other one goes: the ranks stay exact, the spacing doubles.
        size_t kept = 0;
        for (size_t i = 0; i < m_samples.size(); i += 2)
            m_samples[kept++] = m_samples[i];
        m_samples.resize(kept);
    }
    if (m_counted)
        return;
    if (m_fromEnd >= 0) {
        // The rows read from the end begin at or before this key: the count
        // follows from where it stands among them.
        const auto it = std::find(m_keys.begin(), m_keys.end(), key);
        if (it != m_keys.end()) {
            m_mapped = true;
            setCounted(rank + m_fromEnd - int(it - m_keys.begin()));
            return;
        }
        raiseLength(rank + 1 + m_fromEnd);
    } else {
        raiseLength(rank + 1);
    }
}

bool KeyedCursor::samplesReach(int index) const
{
    return !m_samples.empty() && (m_mapped || index <= m_samples.back().rank + m_step);
}

std::optional<qint64> KeyedCursor::keyFromSamples(int index)
{
    // The last sample at or before index.
    auto it = std::upper_bound(
        m_samples.begin(), m_samples.end(), index, [](int i, const Sample& s) { return i < s.rank; });
    if (it == m_samples.begin())
        return std::nullopt;
    --it;
    if (it->rank == index)
        return it->key;
    int rowsAfter = 0;
    const std::optional<qint64> key = m_store->keyAfter(it->key, index - it->rank, rowsAfter);
    if (!key && !m_counted) {
        // Fewer rows follow the sample: that is the count.
        m_mapped = m_mapped || it + 1 == m_samples.end();
        setCounted(it->rank + 1 + rowsAfter);
    }
    return key;
}

void KeyedCursor::samplesMoved(int from, int by)
{
    for (Sample& s : m_samples)
        if (s.rank >= from)
            s.rank += by;
}

void KeyedCursor::forgetSamplesFrom(std::vector<Sample>::iterator from)
{
    // The index is built again from the sample before.
    if (from == m_samples.end())
        return;
    m_samples.erase(from, m_samples.end());
    m_mapped = false;
}

void KeyedCursor::setCounted(int count)
{
    if (m_fromEnd >= 0) {
        const int from = base();
        m_length = count;
        m_base = std::max(0, count - m_fromEnd);
        m_fromEnd = -1;
        if (m_base != from)
            noteShift(from, m_base - from);
    }
    m_length = std::max(count, 0);
    if (stretchEnd() > m_length) {
        // Fewer rows than the stretch holds: others deleted some meanwhile.
        m_keys.resize(size_t(std::max(0, m_length - m_base)));
        dropWindows();
    }
    m_atStart = m_atStart || m_base == 0;
    m_atEnd = m_atEnd || stretchEnd() == m_length;
    m_counted = true;
    m_provisional = false;
}

void KeyedCursor::raiseLength(int atLeast)
{
    if (m_counted || atLeast <= m_length)
        return;
    const int from = base();
    m_length = atLeast;
    if (m_fromEnd >= 0)
        noteShift(from, base() - from);
}

void KeyedCursor::noteShift(int from, int by)
{
    if (m_shift.by == 0)
        m_shift.from = from;
    m_shift.by += by;
    dropWindows();
}

int KeyedCursor::estimateLength(qint64 lastKey) const
{
    // In the order of the key (either way): from the density of keys in
    // what is known exactly, the first key and the known row that is
    // furthest in. In another order the keys say nothing of it: the caller
    // takes what is known.
    if (m_keySign == 0 || m_samples.empty())
        return 0;
    const qint64 firstKey = m_keySign * m_samples.front().key;
    qint64 key = m_keySign * m_samples.back().key;
    int rank = m_samples.back().rank;
    if (m_fromEnd < 0 && !m_keys.empty() && stretchEnd() - 1 > rank) {
        key = m_keySign * m_keys.back();
        rank = stretchEnd() - 1;
    }
    lastKey *= m_keySign;
    if (rank <= 0 || key <= firstKey || lastKey <= firstKey)
        return 0;
    const double rows = double(lastKey - firstKey) * double(rank) / double(key - firstKey) + 1;
    return int(std::min(rows, double(std::numeric_limits<int>::max() / 2)));
}

// --- the stretch -------------------------------------------------------------------

bool KeyedCursor::isPlaced(qint64 key) const
{
    return std::find(m_placed.begin(), m_placed.end(), key) != m_placed.end();
}

void KeyedCursor::cover(int first, int end)
{
    first = std::max(first, 0);
    if (!m_counted)
        end = std::max(end, first + 1);
    else
        end = std::min(end, m_length);
    if (first >= end)
        return;
    const int b = base();
    const int e = stretchEnd();
    if (first >= b && end <= e)
        return;
    const int reach = 4 * kWindow;
    if (m_keys.empty() || first >= e + reach || end <= b - reach) {
        place(first, end);
        return;
    }
    if (end > e && !m_atEnd)
        extendForward(end - e);
    if (first < base() && !m_atStart)
        extendBackward(base() - first);
    keepAround(first, end);
}

void KeyedCursor::extendForward(int count)
{
    // From the last key that stands at its place in the order.
    auto edge = m_keys.rbegin();
    while (edge + 1 != m_keys.rend() && isPlaced(*edge))
        ++edge;
    std::vector<qint64> got;
    got.reserve(size_t(count));
    m_store->readKeysFrom(*edge, false, count, got);
    for (qint64 key : got)
        if (!isPlaced(key))
            m_keys.push_back(key);
    extendedForward(int(got.size()) < count);
}

void KeyedCursor::extendedForward(bool atEnd)
{
    if (atEnd) {
        m_atEnd = true;
        if (m_fromEnd < 0)
            setCounted(stretchEnd());
    } else if (m_fromEnd < 0) {
        raiseLength(stretchEnd());
    }
}

void KeyedCursor::extendBackward(int count)
{
    auto edge = m_keys.begin();
    while (edge + 1 != m_keys.end() && isPlaced(*edge))
        ++edge;
    std::vector<qint64> got;
    got.reserve(size_t(count));
    m_store->readKeysFrom(*edge, true, count, got);
    std::vector<qint64> front;
    front.reserve(got.size());
    for (auto it = got.rbegin(); it != got.rend(); ++it)
        if (!isPlaced(*it))
            front.push_back(*it);
    m_keys.insert(m_keys.begin(), front.begin(), front.end());
    const int added = int(front.size());
    const bool atStart = int(got.size()) < count;
    if (m_fromEnd >= 0) {
        m_fromEnd += added;
        if (atStart) {
            m_atStart = true;
            setCounted(m_fromEnd);
        } else if (m_fromEnd >= m_length) {
            // Rows before these that the length left no room for: in
            // another order than the key's, where nothing foretold the
            // length, room for a window more, so that reading back moves
            // the rows once a window, not once a row.
            raiseLength(m_fromEnd + 1 + (m_keySign == 0 ? kWindow : 0));
        }
        return;
    }
    m_base -= added;
    if (atStart || m_base < 0) {
        m_atStart = atStart;
        if (m_base != 0 && atStart) {
            // Others deleted rows before these since they were placed.
            noteShift(m_base + added, -m_base);
            m_base = 0;
        }
        m_base = std::max(m_base, 0);
    }
}

void KeyedCursor::place(int first, int end)
{
    const int reach = 4 * kWindow;
    if (first < reach) {
        std::vector<qint64> keys;
        m_store->readFirstKeys(end, keys);
        const bool atEnd = int(keys.size()) < end;
        setStretch(std::move(keys), 0, atEnd);
        return;
    }
    if ((m_counted || m_provisional) && first >= m_length - reach) {
        placeFromEnd(m_length - first);
        return;
    }
    if (!samplesReach(first)) {
        // A jump into the middle of a result not mapped yet: map it first.
        while (!indexStep(1000, true)) { }
        if (first >= m_length - reach) {
            placeFromEnd(m_length - first);
            return;
        }
    }
    const std::optional<qint64> key = keyFromSamples(first);
    if (!key) {
        placeFromEnd(kWindow);
        return;
    }
    placeAt(first, *key, end - first);
}

void KeyedCursor::placeAt(int index, qint64 key, int rows)
{
    std::vector<qint64> keys { key };
    keys.reserve(size_t(rows));
    m_store->readKeysFrom(key, false, rows - 1, keys);
    const bool atEnd = int(keys.size()) < rows;
    setStretch(std::move(keys), index, atEnd);
}

void KeyedCursor::setStretch(std::vector<qint64> keys, int index, bool atEnd)
{
    m_placedAt = TableChange::heardClock();
    dropWindows();
    m_keys = std::move(keys);
    m_placed.clear();
    m_base = index;
    m_fromEnd = -1;
    m_atStart = index == 0;
    m_atEnd = atEnd;
    if (atEnd)
        setCounted(stretchEnd());
    else
        raiseLength(stretchEnd());
}

void KeyedCursor::placeFromEnd(int rows)
{
    m_placedAt = TableChange::heardClock();
    dropWindows();
    const int wanted = std::max(rows, kWindow);
    std::vector<qint64> tail; // nearest to the end first
    tail.reserve(size_t(wanted));
    RowBlock tailRows(int(columns().size())); // in the order of tail
    tailRows.reserve(wanted);
    m_store->readLastRows(wanted, tail, tailRows);
    const int n = int(tail.size());
    const auto inTail = [&](qint64 key) {
        const auto it = std::find(tail.begin(), tail.end(), key);
        return it == tail.end() ? -1 : int(it - tail.begin());
    };
    // Where the rows known from the start meet these, the count is known.
    int count = -1;
    if (n < wanted)
        count = n;
    else if (m_counted)
        count = m_length;
    else if (m_fromEnd < 0 && !m_keys.empty()) {
        if (const int j = inTail(m_keys.back()); j >= 0)
            count = stretchEnd() + j;
    }
    if (count < 0 && !m_samples.empty())
        if (const int j = inTail(m_samples.back().key); j >= 0)
            count = m_samples.back().rank + j + 1;
    const int knownBefore
        = std::max(m_fromEnd < 0 ? stretchEnd() : 0, m_samples.empty() ? 0 : m_samples.back().rank + 1);
    const int estimate = count < 0 && n > 0 ? estimateLength(tail.front()) : 0;
    m_keys.assign(tail.rbegin(), tail.rend());
    m_placed.clear();
    m_atEnd = true;
    if (count >= 0) {
        m_fromEnd = -1;
        m_base = std::max(0, count - n);
        m_atStart = m_base == 0;
        if (!m_counted)
            setCounted(count);
        m_mapped = m_mapped || m_atStart;
    } else {
        m_atStart = false;
        m_fromEnd = n;
        m_provisional = true;
        m_length = std::max({ m_length, knownBefore + n, estimate });
    }
    // The rows came with the keys: the last window is all there.
    const int first = std::max(0, m_length - 1) / kWindow * kWindow;
    if (n == 0 || first < base())
        return;
    RowBlock last(int(columns().size()), m_length - first);
    for (int index = first; index < m_length; ++index)
        last.setRow(index - first, tailRows.row(m_length - 1 - index));
    keepWindow(first / kWindow, std::move(last));
}

void KeyedCursor::keepAround(int first, int end)
{
    if (int(m_keys.size()) <= kMaxStretch)
        return;
    const int b = base();
    const int e = stretchEnd();
    const int middle = first / 2 + end / 2;
    const int lo = std::clamp(middle - kMaxStretch / 2, b, e - kMaxStretch);
    const int hi = lo + kMaxStretch;
    m_keys.erase(m_keys.begin() + (hi - b), m_keys.end());
    m_keys.erase(m_keys.begin(), m_keys.begin() + (lo - b));
    if (m_fromEnd >= 0)
        m_fromEnd -= lo - b;
    else
        m_base = lo;
    m_atStart = m_atStart && lo == b;
    m_atEnd = m_atEnd && hi == e;
    std::erase_if(
        m_placed, [this](qint64 key) { return std::find(m_keys.begin(), m_keys.end(), key) == m_keys.end(); });
    // The windows within what is kept stay.
    recordsMoved();
    std::erase_if(m_windows,
        [lo, hi](const Window& w) { return w.number * kWindow < lo || w.number * kWindow + w.rows.rowCount() > hi; });
}

qint64 KeyedCursor::keyAt(int index)
{
    cover(index, index + 1);
    const int at = index - base();
    if (at < 0 || at >= int(m_keys.size()))
        throwRecordDeleted();
    return m_keys[size_t(at)];
}

// --- rows ---------------------------------------------------------------------------

void KeyedCursor::dropWindows()
{
    recordsMoved();
    m_windows.clear();
}

std::vector<KeyedCursor::Window>::iterator KeyedCursor::findWindow(int number)
{
    return std::find_if(m_windows.begin(), m_windows.end(), [number](const Window& w) { return w.number == number; });
}

RowBlock& KeyedCursor::keepWindow(int number, RowBlock rows)
{
    std::erase_if(m_windows, [number](const Window& w) { return w.number == number; });
    if (int(m_windows.size()) >= kKeptWindows) {
        // The window furthest from this one goes.
        const auto far
            = std::max_element(m_windows.begin(), m_windows.end(), [number](const Window& a, const Window& b) {
                  return std::abs(a.number - number) < std::abs(b.number - number);
              });
        m_windows.erase(far);
    }
    m_windows.push_back({ number, std::move(rows) });
    return m_windows.back().rows;
}

RowBlock& KeyedCursor::window(int number)
{
    const int first = number * kWindow;
    auto found = findWindow(number);
    const int whole = std::min(kWindow, m_length - first);
    if (found != m_windows.end() && found->rows.rowCount() >= whole)
        return found->rows;
    if (RowBlock* rows = readOn(number))
        return *rows;
    cover(first, first + kWindow);
    const int count = std::max(0, std::min(kWindow, std::min(m_length, stretchEnd()) - first));
    found = findWindow(number);
    if (found != m_windows.end() && first >= base() && found->rows.rowCount() < count) {
        // The first rows of the window are there (the open read them): only
        // the rest is read.
        const int have = found->rows.rowCount();
        RowBlock rest(int(columns().size()), count - have);
        readRowsOf(first + have - base(), count - have, rest);
        recordsMoved();
        found->rows.append(std::move(rest));
        return found->rows;
    }
    recordsMoved();
    RowBlock rows(int(columns().size()), count);
    // A row deleted by someone else since its key was read shows empty.
    const int from = std::max(first, base());
    if (from == first && count > 0) {
        readRowsOf(first - base(), count, rows);
    } else if (first + count > from) {
        RowBlock part(int(columns().size()), first + count - from);
        readRowsOf(from - base(), part.rowCount(), part);
        for (int r = 0; r < part.rowCount(); ++r)
            rows.setRow(from - first + r, part.row(r));
    }
    if (from > first) {
        // The stretch begins inside the window: the rows moved while it
        // grew (takeShift() says so). What is shown empty now is read when
        // it is asked for at its new place, so the window is not kept.
        m_unkept = std::move(rows);
        return m_unkept;
    }
    return keepWindow(number, std::move(rows));
}

RowBlock* KeyedCursor::readOn(int number)
{
    // Only where the stretch is exact, ends before the result does and holds
    // only keys at their place in the order.
    if (m_fromEnd >= 0 || m_atEnd || m_keys.empty() || !m_placed.empty())
        return nullptr;
    const int first = number * kWindow;
    const auto found = findWindow(number);
    const int start = first + (found != m_windows.end() ? found->rows.rowCount() : 0);
    const int end = m_counted ? std::min(first + kWindow, m_length) : first + kWindow;
    const int b = base();
    const int e = stretchEnd();
    if (start < b || start > e || e >= end)
        return nullptr;
    // The rows of the keys known, then those after the last key with their
    // keys, one statement for the two when the window begins at the end.
    RowBlock rows(int(columns().size()), e - start);
    rows.reserve(end - start);
    if (e > start)
        readRowsOf(start - b, e - start, rows);
    std::vector<qint64> keys;
    keys.reserve(size_t(end - e));
    m_store->readRowsAfter(m_keys.back(), end - e, keys, rows);
    m_keys.insert(m_keys.end(), keys.begin(), keys.end());
    extendedForward(int(keys.size()) < end - e);
    recordsMoved();
    const auto again = findWindow(number);
    if (again != m_windows.end())
        again->rows.append(std::move(rows));
    else
        keepWindow(number, std::move(rows));
    keepAround(first, first + kWindow);
    const auto kept = findWindow(number);
    return kept != m_windows.end() ? &kept->rows : nullptr;
}

void KeyedCursor::readRowsOf(int at, int count, RowBlock& into)
{
    const qint64* keys = m_keys.data() + at;
    const bool inOrder = std::none_of(keys, keys + count, [this](qint64 key) { return isPlaced(key); });
    if (!inOrder || count < 2) {
        m_store->readRows(keys, count, into);
        return;
    }
    // Consecutive keys in the order: one scan of their range, and a lookup
    // for a row that is not there now.
    std::vector<char> found(size_t(count), 0);
    m_store->readRowsInRange(keys, count, into, found);
    std::vector<qint64> missing;
    std::vector<int> where;
    for (int i = 0; i < count; ++i)
        if (!found[size_t(i)]) {
            missing.push_back(keys[i]);
            where.push_back(i);
        }
    if (missing.empty())
        return;
    RowBlock rest(int(columns().size()), int(missing.size()));
    m_store->readRows(missing.data(), int(missing.size()), rest);
    for (size_t i = 0; i < where.size(); ++i)
        into.setRow(where[i], rest.row(int(i)));
}

const Row& KeyedCursor::row(int index)
{
    const Checked checked(*this);
    if (index >= m_length)
        reach(index);
    const QVariant* values = record(index);
    if (!values)
        return m_rowCopy = Row(columns().size());
    m_rowCopy = Row(values, values + columns().size());
    return m_rowCopy;
}

const QVariant* KeyedCursor::record(int index)
{
    const Checked checked(*this);
    Q_ASSERT(index >= 0);
    if (index >= m_length)
        return nullptr;
    const int r = index % kWindow;
    if (StepWait::isActive()) {
        // A paint inside another step's wait shows the rows held; the rest
        // is read when the wait is over.
        const auto held = findWindow(index / kWindow);
        if (held != m_windows.end() && r < held->rows.rowCount())
            return held->rows.values(r);
        StepWait::noteMissed();
        return nullptr;
    }
    RowBlock& rows = window(index / kWindow);
    return r < rows.rowCount() ? rows.values(r) : nullptr;
}

int KeyedCursor::last()
{
    const Checked checked(*this);
    if (m_length == 0)
        return -1;
    if (!m_counted && !m_atEnd)
        placeFromEnd(kWindow);
    return m_length - 1;
}

bool KeyedCursor::isLast(int index)
{
    const Checked checked(*this);
    if (index + 1 >= m_length && m_counted)
        return true;
    cover(index, index + 2);
    return index + 1 >= stretchEnd() && m_atEnd;
}

int KeyedCursor::reach(int index)
{
    const Checked checked(*this);
    if (m_length == 0)
        return -1;
    index = std::max(index, 0);
    if (index >= m_length && m_counted)
        return m_length - 1;
    // Just past the stretch (a move down, reading on): the window there is
    // read with its keys.
    if (index < base() || (index >= stretchEnd() && !readOn(index / kWindow)))
        cover(index, index + 1);
    return std::min(index, m_length - 1);
}

QVariant KeyedCursor::rowKey(int index)
{
    const Checked checked(*this);
    if (index < 0 || index >= m_length)
        return {};
    return QVariant(qlonglong(keyAt(index)));
}

int KeyedCursor::indexOfKey(const QVariant& key)
{
    const Checked checked(*this);
    if (key.isNull() || m_length == 0)
        return -1;
    const qint64 k = key.toLongLong();
    if (const auto it = std::find(m_keys.begin(), m_keys.end(), k); it != m_keys.end())
        return base() + int(it - m_keys.begin());
    // Its row number: from the nearest sample before it where the order is
    // the key's, else from the start.
    int rank = 0;
    const qint64 sign = m_keySign;
    if (sign != 0 && !m_samples.empty() && sign * m_samples.front().key <= sign * k) {
        const auto it = std::upper_bound(m_samples.begin(), m_samples.end(), k, [sign](qint64 v, const Sample& s) {
            return sign * v < sign * s.key;
        }) - 1;
        rank = it->rank + int(it->key == k ? 0 : m_store->countBetween(it->key, k));
    } else {
        rank = int(m_store->countBetween(std::nullopt, k));
    }
    if (m_counted && rank >= m_length)
        return -1;
    // The rows from there on are read as a jump there would read them.
    if (!inResult(k, rank))
        return -1;
    placeAt(rank, k, kWindow);
    return rank;
}

bool KeyedCursor::findsKeyNearby(const QVariant& key) const
{
    // A result in another order than its keys' counts from the start
    // whatever is known; so does a key past the last sample until the
    // index has grown past it.
    if (key.isNull() || m_mapped || m_keySign == 0)
        return true;
    const qint64 k = key.toLongLong();
    if (std::find(m_keys.begin(), m_keys.end(), k) != m_keys.end())
        return true;
    return !m_samples.empty() && m_keySign * m_samples.back().key >= m_keySign * k;
}

bool KeyedCursor::inResult(qint64 key, int rank)
{
    // The row before it in the order, and the one after that: a key outside
    // the result (filtered out, or gone) is not found this way.
    std::vector<qint64> probe;
    if (rank == 0) {
        m_store->readFirstKeys(1, probe);
    } else {
        m_store->readKeysFrom(key, true, 1, probe);
        if (probe.empty())
            return false;
        const qint64 before = probe.front();
        probe.clear();
        m_store->readKeysFrom(before, false, 1, probe);
    }
    return !probe.empty() && probe.front() == key;
}

// --- writes -------------------------------------------------------------------------

void KeyedCursor::failStale(qint64 key)
{
    if (m_store->exists(key))
        throwRecordChanged();
    throwRecordDeleted();
}

const Row& KeyedCursor::lockRow(int index)
{
    const Checked checked(*this);
    checkRight(m_store->rights(), kUpdateRight);
    const qint64 key = keyAt(index);
    std::optional<Row> fresh = m_store->lockRow(key);
    if (!fresh)
        throwRecordDeleted();
    m_rowCopy = std::move(*fresh);
    RowBlock& rows = window(index / kWindow);
    if (index % kWindow < rows.rowCount())
        rows.setRow(index % kWindow, m_rowCopy);
    return m_rowCopy;
}

void KeyedCursor::unlockRow()
{
    m_store->unlockRow();
}

// The rows handed to update, insert and remove may be the cursor's own, from
// row(); reading keys or windows frees those, so the writes take copies
// first (shared, so a copy costs a reference count).

void KeyedCursor::update(int index, const Row& originalRow, const Row& valuesRow)
{
    const Checked checked(*this);
    const Row original = originalRow;
    const Row values = valuesRow;
    checkRight(m_store->rights(), kUpdateRight);
    const qint64 key = keyAt(index);
    QVector<int> changed;
    for (int c = 0; c < columns().size(); ++c)
        if (values.value(c) != original.value(c) || values.value(c).isNull() != original.value(c).isNull())
            changed.append(c);
    if (changed.isEmpty()) {
        m_store->unlockRow();
        return;
    }
    Row stored;
    const std::optional<qint64> newKey = m_store->update(key, original, values, changed, stored);
    if (!newKey)
        failStale(key);
    const std::vector<OrderColumn>& order = m_store->order();
    const bool moved = *newKey != key || std::any_of(changed.begin(), changed.end(), [&](int c) {
        return std::any_of(order.begin(), order.end() - 1,
            [&](const OrderColumn& o) { return o.name.compare(columns()[c].name, Qt::CaseInsensitive) == 0; });
    });
    if (moved) {
        // A write of the key or of a column of the order moves the row in
        // the order: it keeps its place here. Its new place may come before
        // any row the index knows, so the index is built again.
        const int at = index - base();
        if (at >= 0 && at < int(m_keys.size()))
            m_keys[size_t(at)] = *newKey;
        if (!isPlaced(*newKey))
            m_placed.push_back(*newKey);
        forgetSamplesFrom(m_samples.begin());
    }
    RowBlock& rows = window(index / kWindow);
    if (index % kWindow < rows.rowCount())
        rows.setRow(index % kWindow, stored);
}

int KeyedCursor::insert(int position, const Row& valuesRow)
{
    const Checked checked(*this);
    const Row values = valuesRow;
    checkRight(m_store->rights(), kInsertRight);
    if (position > m_length)
        position = reach(position - 1) + 1;
    position = std::clamp(position, 0, m_length);
    // The neighbours of the place are in the stretch before the write, so
    // the new key lands between them.
    if (m_length > 0)
        cover(position - 1, position + 1);
    Row stored;
    const qint64 key = m_store->insert(values, stored);
    if (m_keys.empty()) {
        m_base = position;
        m_fromEnd = -1;
        m_atStart = position == 0;
        m_atEnd = m_counted && position == m_length;
    }
    const int at = std::clamp(position - base(), 0, int(m_keys.size()));
    position = base() + at;
    m_keys.insert(m_keys.begin() + at, key);
    m_placed.push_back(key);
    ++m_length;
    if (m_fromEnd >= 0) {
        ++m_fromEnd;
    } else {
        // The new row stands here, not at its place in the order, where the
        // index would count it: the index is built again from here on.
        forgetSamplesFrom(std::find_if(
            m_samples.begin(), m_samples.end(), [position](const Sample& s) { return s.rank >= position; }));
    }
    dropWindows();
    return position;
}

void KeyedCursor::remove(int index, const Row& originalRow)
{
    const Checked checked(*this);
    const Row original = originalRow;
    checkRight(m_store->rights(), kRemoveRight);
    const qint64 key = keyAt(index);
    if (!m_store->remove(key, original))
        failStale(key);
    const int at = index - base();
    m_keys.erase(m_keys.begin() + at);
    std::erase(m_placed, key);
    --m_length;
    if (m_fromEnd >= 0) {
        --m_fromEnd;
    } else {
        forgetSamplesFrom(
            std::find_if(m_samples.begin(), m_samples.end(), [key](const Sample& s) { return s.key == key; }));
        samplesMoved(index + 1, -1);
    }
    dropWindows();
}

// --- others' commits ---------------------------------------------------------------

bool KeyedCursor::showChanges(
    const std::vector<TableChange>& changes, quint64 readMark, const std::function<void()>& before)
{
    const Checked checked(*this);
    // Placed by their keys: only in the key's order, in a stretch whose
    // index is exact and that holds only keys at their place.
    if (m_keySign == 0 || !m_placed.empty() || m_fromEnd >= 0 || m_keys.empty())
        return false;
    const qint64 sign = m_keySign;
    const qint64 front = sign * m_keys.front();
    const qint64 back = sign * m_keys.back();
    const bool whole = m_store->readsWholeTable();

    // Whether each key's row was in this result and is in it now, in a
    // burst's order. A row whose only changes are of values the result's
    // condition does not read stays where it was, in the result or not.
    enum class Known { No, Yes, Unknown };
    struct Touched {
        qint64 key;
        int held; // its place in the stretch, -1 when not held
        Known was;
        Known now;
        bool quiet;
        bool mayBeRead; // heard before the rows were read: they may hold it
        quint64 heardBy = 0; // when the last change of it was heard
        // Heard soon after the stretch was placed: its commit may have come
        // before, and its notice after, the read that placed it.
        bool nearPlacing = false;
    };
    std::vector<Touched> touched;
    QHash<qint64, size_t> slot;
    for (const TableChange& change : changes) {
        if (!change.isPlaceable())
            return false;
        const bool insert = change.op == TableChange::Op::Insert;
        const bool update = change.op == TableChange::Op::Update;
        const bool quiet = update && (whole || !m_store->conditionMayRead(change.columns));
        for (const qint64 key : change.keys) {
            auto at = slot.constFind(key);
            if (at == slot.constEnd()) {
                const auto it = std::find(m_keys.begin(), m_keys.end(), key);
                const qint64 k = sign * key;
                // Between the keys held, or past an end of the result they
                // reach, a row of the result would be held.
                const bool inRange = (k > front || m_atStart) && (k < back || m_atEnd);
                Known was = Known::Unknown;
                if (it != m_keys.end())
                    was = Known::Yes;
                else if (inRange || insert)
                    was = Known::No;
                else if (whole)
                    was = Known::Yes;
                at = slot.insert(key, touched.size());
                touched.push_back(
                    { key, it != m_keys.end() ? int(it - m_keys.begin()) : -1, was, was, true, false, 0, false });
            }
            Touched& t = touched[*at];
            t.quiet = t.quiet && quiet;
            // Heard soon after the stretch was placed: its commit may have
            // come before, and its notice after, the rows were read.
            t.mayBeRead = t.mayBeRead || change.heard <= readMark;
            t.nearPlacing = t.nearPlacing || change.heardAt <= m_placedAt + kSettleMs;
            t.heardBy = change.heard;
            if (change.op == TableChange::Op::Delete)
                t.now = Known::No;
            else if (whole)
                t.now = Known::Yes;
            else if (!quiet)
                t.now = Known::Unknown;
        }
    }

    // The rows held that changed, and the keys whose place in the result
    // only the database knows now: one statement.
    const auto rowHeld = [this](const Touched& t) {
        if (t.held < 0)
            return false;
        const int index = base() + t.held;
        const auto w = findWindow(index / kWindow);
        return w != m_windows.end() && index % kWindow < w->rows.rowCount();
    };
    // Before the stretch, one the rows may hold already would move it by a
    // row it may have counted: only a read of the rows again can tell.
    if (std::any_of(touched.begin(), touched.end(), [&](const Touched& t) {
            return (t.mayBeRead || t.nearPlacing) && !t.quiet && t.held < 0 && sign * t.key < front && !m_atStart;
        }))
        return false;
    std::vector<qint64> ask;
    std::vector<size_t> asked;
    for (size_t i = 0; i < touched.size(); ++i) {
        Touched& t = touched[i];
        if (t.quiet)
            t.now = t.was;
        else if (t.was == Known::Unknown)
            return false;
        if (t.now == Known::Unknown || (t.now == Known::Yes && rowHeld(t))) {
            ask.push_back(t.key);
            asked.push_back(i);
        }
    }
    RowBlock rows(int(columns().size()), int(ask.size()));
    std::vector<char> found(ask.size(), 0);
    if (!ask.empty() && !m_store->readResultRows(ask.data(), int(ask.size()), rows, found))
        return false;
    for (size_t a = 0; a < asked.size(); ++a)
        if (!touched[asked[a]].quiet)
            touched[asked[a]].now = found[a] ? Known::Yes : Known::No;

    // Rows shown move or change only when a row held changed, or one came
    // or went in front of the rows held, among them, or after the last row
    // of the result held; further on only the length moves.
    const auto skipped
        = [&](const Touched& t) { return (t.mayBeRead || t.heardBy <= m_countMark) && sign * t.key > back; };
    const bool rowsChange = std::any_of(touched.begin(), touched.end(),
                                [&](const Touched& t) { return t.was != t.now && (sign * t.key <= back || m_atEnd); })
        || [&] {
               for (size_t a = 0; a < asked.size(); ++a)
                   if (found[a] && rowHeld(touched[asked[a]]))
                       return true;
               return false;
           }();
    if (rowsChange) {
        before();
        recordsMoved();
    }
    for (size_t a = 0; a < asked.size(); ++a) {
        const Touched& t = touched[asked[a]];
        if (!found[a] || !rowHeld(t))
            continue;
        const int index = base() + t.held;
        findWindow(index / kWindow)->rows.setRow(index % kWindow, rows.row(int(a)));
    }
    // Then the rows that came or went, each at its place in the key's order.
    bool moved = false;
    bool lengthMoved = false;
    for (const Touched& t : touched) {
        if (t.was == t.now)
            continue;
        const int by = t.now == Known::Yes ? 1 : -1;
        const qint64 k = sign * t.key;
        // Past the stretch, a change the rows may hold already: the count,
        // asked for after they were read, holds it.
        if (skipped(t))
            continue;
        for (auto s = m_samples.begin(); s != m_samples.end();) {
            if (s->key == t.key && by < 0) {
                s = m_samples.erase(s);
                continue;
            }
            if (sign * s->key > k)
                s->rank += by;
            ++s;
        }
        // Heard before the count was asked for: the count holds it already,
        // wherever the rows held stand.
        if (!m_counted || t.heardBy > m_countMark) {
            m_length = std::max(0, m_length + by);
            lengthMoved = true;
        }
        if (k < front) {
            // Before the stretch: it moves, and the windows, which stand on
            // indexes, are read again when they are asked for.
            m_atStart = m_atStart && by < 0;
            m_base = std::max(0, m_base + by);
            moved = true;
        } else if (k > back) {
            // After it: only the length moves.
            m_atEnd = m_atEnd && by < 0;
        } else {
            if (by > 0)
                m_keys.insert(std::lower_bound(m_keys.begin(), m_keys.end(), t.key,
                                  [sign](qint64 a, qint64 b) { return sign * a < sign * b; }),
                    t.key);
            else
                std::erase(m_keys, t.key);
            moved = true;
        }
    }
    // A count under way may or may not hold what came or went.
    if (!m_counted && lengthMoved)
        m_countAgain = true;
    if (moved)
        dropWindows();
    if (stretchEnd() > m_length) {
        m_keys.resize(size_t(std::max(0, m_length - base())));
        dropWindows();
    }
    if (!m_samples.empty() && m_samples.back().rank >= m_length)
        forgetSamplesFrom(m_samples.end() - 1);
    return true;
}

// --- whole results ---------------------------------------------------------------

WholeCursor::WholeCursor(QVector<ColumnInfo> columns, RowBlock rows)
    : m_columns(std::move(columns))
    , m_rows(std::move(rows))
{
}

const Row& WholeCursor::row(int index)
{
    Q_ASSERT(index >= 0 && index < m_rows.rowCount());
    return m_rowCopy = m_rows.row(index);
}

const QVariant* WholeCursor::record(int index)
{
    Q_ASSERT(index >= 0);
    return index < m_rows.rowCount() ? m_rows.values(index) : nullptr;
}

void WholeCursor::update(int, const Row&, const Row&)
{
    failReadOnly();
}

int WholeCursor::insert(int, const Row&)
{
    failReadOnly();
}

void WholeCursor::remove(int, const Row&)
{
    failReadOnly();
}

} // namespace knigi
