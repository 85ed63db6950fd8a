/*
 * Copies rows into and out of a block and joins blocks, finding a row by multiplying its index by
 * the width.
 */
#include "rowblock.h"

namespace knigi {

RowBlock::RowBlock(int columns, int rows)
    : m_columns(columns)
    , m_values(size_t(rows) * size_t(columns))
{
}

Row RowBlock::row(int row) const
{
    const QVariant* first = m_values.data() + size_t(row) * size_t(m_columns);
    return Row(first, first + m_columns);
}

void RowBlock::setRow(int row, const Row& values)
{
    Q_ASSERT(values.size() == m_columns);
    std::copy(values.begin(), values.end(), this->values(row));
}

void RowBlock::append(RowBlock&& other)
{
    Q_ASSERT(other.m_columns == m_columns);
    m_values.insert(
        m_values.end(), std::make_move_iterator(other.m_values.begin()), std::make_move_iterator(other.m_values.end()));
    // Moved-from values still count towards rowCount(), so the clear is what leaves other empty.
    other.m_values.clear();
}

} // namespace knigi
