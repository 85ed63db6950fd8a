/*
 * Gives cursors a default find that tests rows one by one by index. Each step() goes on after the
 * m_tried rows already tested and stops at a match, after a full round or when its budget is
 * spent. The constructor asks for the full row count, which may count the whole result.
 */
#include "cursor.h"

#include <QElapsedTimer>

namespace knigi {

namespace {

// A find over a cursor's rows by index: each row once, from the one after
// the start on round to the start itself.
class IndexFind : public CursorFind {
public:
    IndexFind(Cursor& cursor, int index, FindRequest request)
        : m_cursor(cursor)
        , m_request(std::move(request))
        , m_total(cursor.rowCount())
    {
        m_origin = index >= 0 ? index : (m_request.backward ? m_total : -1);
        m_fromRow = index >= 0;
    }

    bool step(int budgetMs) override
    {
        QElapsedTimer clock;
        clock.start();
        while (m_tried < m_total) {
            ++m_tried;
            int at = m_request.backward ? m_origin - m_tried : m_origin + m_tried;
            const bool round = at < 0 || at >= m_total;
            // % keeps the sign of a negative index, so m_total is added: of 5 rows, -1 becomes 4.
            at = (at % m_total + m_total) % m_total;
            if (m_request.accepts(m_cursor.row(at).constData())) {
                m_found = at;
                m_wrapped = round && m_fromRow;
                return true;
            }
            // Checked only after a row was tested, so even a budget of 0 moves the find on.
            if (clock.elapsed() >= budgetMs)
                return false;
        }
        return true;
    }

private:
    Cursor& m_cursor;
    FindRequest m_request;
    int m_total;
    int m_origin = -1;
    bool m_fromRow = false;
    int m_tried = 0;
};

} // namespace

std::unique_ptr<CursorFind> Cursor::find(int index, FindRequest request)
{
    return std::make_unique<IndexFind>(*this, index, std::move(request));
}

} // namespace knigi
