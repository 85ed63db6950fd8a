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

} // namespace knigi
