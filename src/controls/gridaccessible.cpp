/*
 * Presents the grid to screen readers as a table whose rows are the dataset's records, not just
 * the few rows on screen. A factory gives each DbGrid a GridAccessible, which makes GridCell
 * objects on demand and keeps their ids in m_cells by row and column. Column titles are cells of
 * row -1. Cells hold only their place and ask the table for text, position and selection, so they
 * follow the dataset as it moves. Record numbers become shown rows by subtracting the model's
 * top().
 */
#include "gridaccessible.h"

#include "dataset.h"
#include "datasetmodel.h"
#include "dbgrid.h"
#include "field.h"

#include <QHeaderView>
#include <QScrollBar>

namespace knigi {

namespace {

// One cell of the table, or a column's title (row -1), by its place.
class GridCell : public QAccessibleInterface, public QAccessibleTableCellInterface {
public:
    // Keeps the grid in a QPointer besides the table pointer: once the grid is gone, isValid()
    // turns false and the methods that need the grid or the table answer with empty values.
    GridCell(GridAccessible* table, int row, int column)
        : m_table(table)
        , m_grid(table->grid())
        , m_row(row)
        , m_column(column)
    {
    }

    bool isValid() const override { return !m_grid.isNull(); }
    // A cell has no QObject behind it, so Qt cannot find its interface by object; cell() registers
    // it explicitly instead.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_grid ? m_grid->window()->windowHandle() : nullptr; }
    QAccessibleInterface* parent() const override { return m_grid ? m_table : nullptr; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QString text(QAccessible::Text t) const override
    {
        if (!m_grid || (t != QAccessible::Name && t != QAccessible::Value))
            return {};
        if (m_row < 0)
            return m_grid->model()->headerData(m_column, Qt::Horizontal).toString();
        return m_table->cellText(m_row, m_column);
    }
    void setText(QAccessible::Text, const QString&) override { }
    QRect rect() const override
    {
        if (!m_grid)
            return {};
        if (m_row < 0) {
            // The section's viewport position takes horizontal scrolling into account, so the
            // title's place matches the screen.
            QHeaderView* titles = m_grid->horizontalHeader();
            const QPoint at = titles->mapToGlobal(QPoint(titles->sectionViewportPosition(m_column), 0));
            return { at, QSize(titles->sectionSize(m_column), titles->height()) };
        }
        return m_table->cellRect(m_row, m_column);
    }
    QAccessible::Role role() const override { return m_row < 0 ? QAccessible::ColumnHeader : QAccessible::Cell; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        // Titles report a plain state: they can be neither selected nor focused.
        if (!m_grid || m_row < 0)
            return s;
        s.selectable = true;
        s.focusable = true;
        // cellRect() is empty for a record outside the shown rows, so such a cell exists for the
        // reader but is marked invisible and off screen.
        s.invisible = rect().isEmpty();
        s.offscreen = s.invisible;
        const bool current = isSelected();
        s.selected = current;
        // The current cell stays selected when the focus is elsewhere, but counts as focused only
        // while the grid itself has the focus.
        s.focused = current && m_grid->hasFocus();
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast picks the right base of the two this class inherits; a plain this turned into
        // void* would point at the wrong one. A title gets null because it is not a table cell.
        return type == QAccessible::TableCellInterface && m_row >= 0 ? static_cast<QAccessibleTableCellInterface*>(this)
                                                                     : nullptr;
    }

    bool isSelected() const override
    {
        return m_grid && m_row >= 0 && m_row == m_table->currentRecord() && m_column == m_table->currentColumn();
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override
    {
        return m_grid ? QList<QAccessibleInterface*> { m_table->title(m_column) } : QList<QAccessibleInterface*> {};
    }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return m_column; }
    int rowIndex() const override { return m_row; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return m_grid ? m_table : nullptr; }

private:
    GridAccessible* m_table;
    QPointer<DbGrid> m_grid;
    int m_row;
    int m_column;
};

QAccessibleInterface* gridFactory(const QString&, QObject* object)
{
    // Null for other objects lets Qt go on to its other factories.
    if (auto* grid = qobject_cast<DbGrid*>(object))
        return new GridAccessible(grid);
    return nullptr;
}

} // namespace

GridAccessible::GridAccessible(DbGrid* grid)
    : QAccessibleWidget(grid, QAccessible::Table)
{
}

GridAccessible::~GridAccessible()
{
    // Registered interfaces belong to QAccessible's cache, so they are deleted through it by id.
    // Doing it here keeps the cells from outliving the table they point to.
    for (const QAccessible::Id id : std::as_const(m_cells))
        QAccessible::deleteAccessibleInterface(id);
}

void GridAccessible::install()
{
    // A static local is initialised once, so repeated calls install the factory a single time.
    static const bool installed = [] {
        QAccessible::installFactory(gridFactory);
        return true;
    }();
    (void)installed;
}

DbGrid* GridAccessible::grid() const
{
    // The cast holds because the constructor accepts nothing but a DbGrid.
    return static_cast<DbGrid*>(widget());
}

int GridAccessible::currentRecord() const
{
    const Dataset* dataSet = grid()->datasetModel()->dataSet();
    // -1 stands for no current record, and the selection and focus methods below all treat a
    // negative number that way.
    return dataSet && dataSet->active() ? dataSet->recNo() : -1;
}

int GridAccessible::currentColumn() const
{
    return std::max(grid()->currentIndex().column(), 0);
}

void* GridAccessible::interface_cast(QAccessible::InterfaceType type)
{
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
}

int GridAccessible::columnCount() const
{
    return grid()->model()->columnCount();
}

int GridAccessible::rowCount() const
{
    return grid()->datasetModel()->length();
}

int GridAccessible::childCount() const
{
    // The scroll bar, one row of titles and the records: 5 records in 3 columns give 1 + 6 * 3 =
    // 19. child() and indexOfChild() must keep to this numbering.
    return 1 + (rowCount() + 1) * columnCount();
}

QAccessibleInterface* GridAccessible::child(int index) const
{
    const int columns = columnCount();
    if (index == 0)
        return QAccessible::queryAccessibleInterface(grid()->verticalScrollBar());
    // The test for zero columns also protects the division below.
    if (index < 0 || columns == 0 || index >= childCount())
        return nullptr;
    // With 3 columns, index 1 is place 0, the first title (row -1, column 0). Index 8 is place 7:
    // row 7 / 3 - 1 = 1 and column 7 % 3 = 1.
    const int place = index - 1;
    return cell(place / columns - 1, place % columns);
}

int GridAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    if (!child)
        return -1;
    if (child->object() == grid()->verticalScrollBar())
        return 0;
    if (child->parent() != this)
        return -1;
    const QAccessibleInterface* cellChild = child;
    // A title offers no table cell interface to ask for its column, so it is found by comparing it
    // with each column's title.
    if (child->role() == QAccessible::ColumnHeader) {
        for (int c = 0; c < columnCount(); ++c)
            if (title(c) == cellChild)
                return 1 + c;
        return -1;
    }
    auto* tableCell = const_cast<QAccessibleInterface*>(child)->tableCellInterface();
    if (!tableCell)
        return -1;
    // The reverse of child(): row 1, column 1 of 3 columns gives 1 + 2 * 3 + 1 = 8.
    return 1 + (tableCell->rowIndex() + 1) * columnCount() + tableCell->columnIndex();
}

QAccessibleInterface* GridAccessible::childAt(int x, int y) const
{
    QScrollBar* bar = grid()->verticalScrollBar();
    const QPoint global(x, y);
    // The bar is tested first, in screen coordinates, because it lies outside the viewport that
    // indexAt() works in.
    if (bar->isVisible() && QRect(bar->mapToGlobal(QPoint(0, 0)), bar->size()).contains(global))
        return child(0);
    const QPoint at = grid()->viewport()->mapFromGlobal(global);
    const QModelIndex index = grid()->indexAt(at);
    if (!index.isValid())
        return nullptr;
    // The index counts shown rows, while cells are kept by record, so the row is translated first.
    return cell(grid()->datasetModel()->recordOf(index.row()), index.column());
}

QAccessibleInterface* GridAccessible::focusChild() const
{
    const int row = currentRecord();
    return row >= 0 ? cell(row, currentColumn()) : nullptr;
}

QAccessibleInterface* GridAccessible::cellAt(int row, int column) const
{
    // Row -1 is refused here, so titles are reached through title() or child(), not as table
    // cells.
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return nullptr;
    return cell(row, column);
}

QAccessibleInterface* GridAccessible::title(int column) const
{
    return cell(-1, column);
}

QAccessibleInterface* GridAccessible::cell(int row, int column) const
{
    // Looks up the place and makes the cell if it is not kept. Callers check the range themselves,
    // since a title's row -1 must pass. When the store is full, all kept cells are deleted at
    // once, which ends the life of the pointers handed out for them.
    const QPair<int, int> place(row, column);
    if (const auto it = m_cells.constFind(place); it != m_cells.constEnd())
        return QAccessible::accessibleInterface(*it);
    // What a reader went through goes; what it asks for now is made anew.
    if (m_cells.size() >= kKeptCells) {
        for (const QAccessible::Id id : std::as_const(m_cells))
            QAccessible::deleteAccessibleInterface(id);
        m_cells.clear();
    }
    auto* made = new GridCell(const_cast<GridAccessible*>(this), row, column);
    // Registering hands the cell to QAccessible and returns the id by which it is found and
    // deleted later.
    m_cells.insert(place, QAccessible::registerAccessibleInterface(made));
    return made;
}

QString GridAccessible::columnDescription(int column) const
{
    return grid()->model()->headerData(column, Qt::Horizontal).toString();
}

QString GridAccessible::rowDescription(int row) const
{
    // The record indicator: its glyph on the current record's row.
    DatasetModel* model = grid()->datasetModel();
    const int shown = row - model->top();
    if (shown < 0 || shown >= model->rowCount())
        return {};
    return model->headerData(shown, Qt::Vertical).toString();
}

int GridAccessible::selectedCellCount() const
{
    // The current cell is the whole selection, so the counts are 0 or 1 and agree with
    // selectedCells() and selectedRows().
    return currentRecord() >= 0 ? 1 : 0;
}

int GridAccessible::selectedRowCount() const
{
    return currentRecord() >= 0 ? 1 : 0;
}

QList<QAccessibleInterface*> GridAccessible::selectedCells() const
{
    const int row = currentRecord();
    if (row < 0)
        return {};
    return { cell(row, currentColumn()) };
}

QList<int> GridAccessible::selectedRows() const
{
    const int row = currentRecord();
    return row >= 0 ? QList<int> { row } : QList<int> {};
}

bool GridAccessible::isRowSelected(int row) const
{
    return row >= 0 && row == currentRecord();
}

QString GridAccessible::cellText(int row, int column) const
{
    DatasetModel* model = grid()->datasetModel();
    Dataset* dataSet = model->dataSet();
    Field* field = model->field(column);
    // A record that has not been fetched yet gives an empty text; asking for it here does not
    // fetch it.
    if (!dataSet || !dataSet->active() || !field || row < 0 || row >= dataSet->fetchedRecordCount())
        return {};
    // With top() at 40 and 10 rows shown, record 45 is shown row 5 and is read from the model.
    // Record 12 gives -28 and is read from the dataset below.
    const int shown = row - model->top();
    if (shown >= 0 && shown < model->rowCount())
        return model->data(model->index(shown, column)).toString();
    // The scope must last until the text has been read, as displayText() takes no record number.
    const Dataset::RecordScope scope(*dataSet, row);
    return field->displayText();
}

QRect GridAccessible::cellRect(int row, int column) const
{
    DatasetModel* model = grid()->datasetModel();
    const int shown = row - model->top();
    // A record above or below the shown rows has no place on screen; state() relies on the empty
    // rectangle to tell.
    if (shown < 0 || shown >= model->rowCount())
        return {};
    const QRect local = grid()->visualRect(model->index(shown, column));
    return { grid()->viewport()->mapToGlobal(local.topLeft()), local.size() };
}

} // namespace knigi
