#pragma once

#include <QAccessibleWidget>

#include <QHash>

namespace knigi {

class DbGrid;

// What a screen reader learns of a grid: a table as long as its whole list,
// though the grid holds one screen of rows. Its row count is the list's
// length as far as it is known (an estimate while the list is being counted,
// as the scroll bar shows it); a cell's row index is its record's place in
// the list, so the current record reads as "row 30 of 30" at the end of a
// list of 30. A row's cells are built only when asked for, and at most
// kKeptCells of them are kept. The first child is the grid's vertical
// scroll bar, with its value; then the column titles, then the cells row by
// row.
//
// install() makes every DbGrid answer with one (QAccessible::installFactory).
class GridAccessible : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    static constexpr int kKeptCells = 512;

    explicit GridAccessible(DbGrid* grid);
    ~GridAccessible() override;

    static void install();

    // QAccessibleInterface
    QAccessible::Role role() const override { return QAccessible::Table; }
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    QAccessibleInterface* focusChild() const override;
    void* interface_cast(QAccessible::InterfaceType type) override;

    // QAccessibleTableInterface
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    int columnCount() const override;
    int rowCount() const override;
    QAccessibleInterface* cellAt(int row, int column) const override;
    QString columnDescription(int column) const override;
    QString rowDescription(int row) const override;
    int selectedCellCount() const override;
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override;
    QList<QAccessibleInterface*> selectedCells() const override;
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override;
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override { }

    DbGrid* grid() const;
    // The record index of the current record, -1 for none.
    int currentRecord() const;
    int currentColumn() const;
    // A cell's text: the field's display text of that record.
    QString cellText(int row, int column) const;
    // Where a cell stands on the screen; empty when its row is not shown.
    QRect cellRect(int row, int column) const;
    QAccessibleInterface* title(int column) const;

private:
    // The kept interface of a cell (row -1: a column's title), made when asked.
    QAccessibleInterface* cell(int row, int column) const;

    mutable QHash<QPair<int, int>, QAccessible::Id> m_cells;
};

} // namespace knigi
