#include "keyedcursor.h"

#include <QElapsedTimer>

#include <algorithm>

namespace knigi {

// A find over a keyed result, as Cursor::find describes it. It reads on
// from the key it reached, a slice of rows with their values at a time, in
// the result's order: first past the row it started from to the end, then
// from the other end up to that row. Where the database has a find index of
// the column that can serve the text, and it names few enough rows, only
// those rows are read (the test still decides). The row found is then
// placed: its index comes from the sparse index, built on in slices first
// when it does not reach the row yet.
class KeyedFind : public CursorFind {
public:
    // Rows one statement reads at first, and at most: a slice that took
    // less than a quarter of its budget reads twice as many next time.
    static constexpr int kFirstSlice = 256;
    static constexpr int kMaxSlice = 8192;
    static constexpr int kMinSlice = 32;
    // An index that names more rows than this is not read: rows it names lie
    // so close that reading on finds one as soon, and reading all of its rows
    // in the order would cost a statement longer than a slice.
    static constexpr int kMostCandidates = 20000;

    KeyedFind(KeyedCursor& cursor, std::optional<qint64> from, int fromIndex, FindRequest request)
        : m_cursor(cursor)
        , m_from(from)
        , m_fromIndex(fromIndex)
        , m_request(std::move(request))
        , m_reached(from)
        , m_round(!from)
    {
    }

    bool step(int budgetMs) override
    {
        QElapsedTimer clock;
        clock.start();
        while (!m_done) {
            if (m_foundKey) {
                place(budgetMs - int(clock.elapsed()));
            } else {
                if (!m_indexAsked)
                    askIndex();
                readSlice();
            }
            if (!m_done && clock.elapsed() >= budgetMs)
                return false;
        }
        return true;
    }

private:
    void askIndex()
    {
        m_indexAsked = true;
        std::unique_ptr<KeyedStore> candidates = m_cursor.store().findCandidates(m_request.column, m_request.text);
        if (candidates && candidates->countUpTo(kMostCandidates + 1) <= kMostCandidates)
            m_candidates = std::move(candidates);
    }

    void readSlice()
    {
        KeyedStore& source = m_candidates ? *m_candidates : m_cursor.store();
        std::vector<qint64> keys;
        RowBlock rows(int(m_cursor.columns().size()));
        QElapsedTimer clock;
        clock.start();
        const int asked = m_slice;
        source.readRowsBeyond(m_reached, m_request.backward, asked, keys, rows);
        // The next slice as long as fits the time of one.
        if (clock.elapsed() * 4 < kSliceMs)
            m_slice = std::min(m_slice * 2, kMaxSlice);
        else if (clock.elapsed() > kSliceMs)
            m_slice = std::max(m_slice / 2, kMinSlice);
        for (size_t i = 0; i < keys.size(); ++i) {
            if (m_request.accepts(rows.values(int(i)))) {
                m_foundKey = keys[i];
                m_wrapped = m_round && m_from;
                return;
            }
            // Round again at the row it started from: no other row holds it.
            if (m_round && m_from && keys[i] == *m_from) {
                m_done = true;
                return;
            }
        }
        if (keys.size() < size_t(asked)) {
            if (m_round) {
                m_done = true;
                return;
            }
            m_round = true;
            m_reached.reset();
            return;
        }
        m_reached = keys.back();
    }

    void place(int budgetMs)
    {
        const QVariant key { qlonglong(*m_foundKey) };
        if (placeFromStart())
            return;
        if (!m_cursor.findsKeyNearby(key)) {
            m_cursor.indexStep(std::max(budgetMs, 1), false);
            return;
        }
        m_found = m_cursor.indexOfKey(key);
        m_done = true;
    }

    // On a server, in the order of the keys of a counted result: the row's
    // place is the place of the row the find started from and the count of
    // the rows between the two, one statement over the stretch of the key
    // between them (the server keeps no sparse index to count from).
    bool placeFromStart()
    {
        if (!m_cursor.store().countsAtOnce() || m_cursor.m_keySign == 0 || !m_cursor.isCounted() || !m_from
            || m_fromIndex < 0)
            return false;
        const qint64 found = *m_foundKey;
        KeyedStore& store = m_cursor.store();
        const bool after = m_cursor.m_keySign * (found - *m_from) > 0;
        const int rank = after ? m_fromIndex + int(store.countBetween(*m_from, found))
                               : m_fromIndex - int(store.countBetween(found, *m_from));
        m_done = true;
        if (rank < 0 || rank >= m_cursor.m_length || !m_cursor.inResult(found, rank)) {
            m_found = -1;
            return true;
        }
        m_cursor.placeAt(rank, found, KeyedCursor::kWindow);
        m_cursor.checkInvariants();
        m_found = rank;
        return true;
    }

    static constexpr int kSliceMs = 20;

    KeyedCursor& m_cursor;
    std::optional<qint64> m_from;
    int m_fromIndex; // the index of the row of m_from
    FindRequest m_request;
    std::optional<qint64> m_reached; // the last key read; none: from the end of the result
    bool m_round; // reading from the other end towards m_from
    bool m_indexAsked = false;
    std::unique_ptr<KeyedStore> m_candidates;
    int m_slice = kFirstSlice;
    std::optional<qint64> m_foundKey;
    bool m_done = false;
};

std::unique_ptr<CursorFind> KeyedCursor::find(int index, FindRequest request)
{
    std::optional<qint64> from;
    if (index >= 0 && index < m_length)
        from = keyAt(index);
    return std::make_unique<KeyedFind>(*this, from, from ? index : -1, std::move(request));
}

} // namespace knigi
