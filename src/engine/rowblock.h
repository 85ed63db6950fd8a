#pragma once

#include "cursor.h"

#include <vector>

namespace knigi {

// Rows of one result with the same columns, kept side by side in one array:
// the values of row r are [r * columns, (r + 1) * columns). A window of rows
// costs one allocation, not one per row, and reading a value is an index.
// Text stays the QString it was read as, so a grid that paints it again does
// not convert it again.
class RowBlock {
public:
    // rows empty rows (every value null) of the given width.
    explicit RowBlock(int columns = 0, int rows = 0);

    int columns() const { return m_columns; }
    // A result has one column at least, so a block with values has rows.
    int rowCount() const { return m_columns > 0 ? int(m_values.size() / size_t(m_columns)) : 0; }
    bool isEmpty() const { return m_values.empty(); }
    // Makes room for rows in all without further allocations.
    void reserve(int rows) { m_values.reserve(size_t(rows) * size_t(m_columns)); }

    // Adds the next value, made in place from what a QVariant is made of:
    // rows are filled one after another, value after value.
    template <typename... Args> void emplace(Args&&... args) { m_values.emplace_back(std::forward<Args>(args)...); }
    // A new empty row at the end, for filling.
    QVariant* appendRow()
    {
        m_values.resize(m_values.size() + size_t(m_columns));
        return m_values.data() + m_values.size() - size_t(m_columns);
    }
    // The values of row, for filling; 0 <= row < rowCount().
    QVariant* values(int row) { return m_values.data() + size_t(row) * size_t(m_columns); }

    const QVariant& value(int row, int column) const
    {
        return m_values[size_t(row) * size_t(m_columns) + size_t(column)];
    }
    // A copy of row as one Row.
    Row row(int row) const;
    // The rows of other, of the same width, after these.
    void append(RowBlock&& other);
    // Replaces the values of row; values has columns() of them.
    void setRow(int row, const Row& values);

private:
    int m_columns;
    std::vector<QVariant> m_values;
};

} // namespace knigi
