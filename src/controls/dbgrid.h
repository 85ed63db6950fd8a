#pragma once

#include <QStringList>
#include <QTableView>

class QKeyEvent;
class QLineEdit;

namespace knigi {

class DataSource;
class DatasetModel;
class GridDelegate;
class GridSelection;

// A data-aware grid over a data source: a title row, an indicator column
// (an arrow on the current record while browsing, an I-beam while editing,
// an asterisk while inserting) and one column per listed field name.
//
// Column widths follow the fields whenever the dataset opens with different
// ones: display width times the width of "0" in the grid's font, plus 4
// pixels, at least the title's width plus 4. Columns may be resized and
// moved with the mouse; nothing of it is kept.
//
// The current cell is the dataset's current record, both ways: a move of the
// dataset moves the cell, and moving the cell to another row moves the
// dataset, which posts the record it leaves if changed and drops it if not.
// A cell is editable when the dataset can be modified and the field is a
// bound data field. Typing, F2, Enter or a click on the current cell opens
// the editor; the first change puts the record into editing (autoEdit). The
// editor's text goes into the field through Field::setAsString() when the
// cell is left, on Enter, and before any post; when that fails the error is
// shown and the editor stays with its text.
//
// Keys: Down on the last row of a modifiable dataset appends a record,
// Insert inserts one in front of the current row, Ctrl+Delete deletes the
// current record after confirmDelete(), Esc first undoes the editor's text
// and then drops the record's changes, Tab and Backtab move between columns
// (on to the next row, never round from the last cell to the first; from
// there the focus goes on to the next control), Ctrl+Tab and Ctrl+Shift+Tab
// leave the grid for the next and previous control from any cell.
// A new record nobody typed into is dropped when the focus leaves the grid.
//
// Every dataset operation started here runs through guarded(): an error is
// shown in the error box and nothing unwinds into Qt.
//
// The grid shows a screen of records (the model holds only those), so its
// cost does not grow with the length of the result. The vertical scroll bar
// is the place of the screen in the whole result: dragging it, its arrows,
// the wheel, PageUp/PageDown, Up/Down and Ctrl+Home/Ctrl+End move the
// dataset, and the screen follows its record. While the dataset is still
// counting a large result, the scroll bar is disabled and says so in its
// tooltip; its range is the count once that is known.
//
// A click on a column's title sorts the dataset by the column's field
// (Field::orderFieldName(); a column without one takes no click): ascending,
// a second click descending, a third back to the dataset's own order. The
// title shows the sort mark of the dataset's order, whoever set it; the
// current record stays current.
class DbGrid : public QTableView {
    Q_OBJECT
    Q_PROPERTY(QStringList columnFields READ columnFields WRITE setColumnFields)
    Q_PROPERTY(QStringList columnTitles READ columnTitles WRITE setColumnTitles)
public:
    explicit DbGrid(QWidget* parent = nullptr);
    ~DbGrid() override;

    DataSource* dataSource() const;
    void setDataSource(DataSource* source);

    QStringList columnFields() const;
    void setColumnFields(const QStringList& fields);
    QStringList columnTitles() const;
    void setColumnTitles(const QStringList& titles);

    DatasetModel* datasetModel() const { return m_model; }

    // The text of the grid's context menu's one item.
    static QString historyItemText() { return QStringLiteral("История записи"); }

signals:
    // The user asked for the history of the current record: the context
    // menu's item on a record (which the right click made current) or
    // Ctrl+H. Not emitted while the grid's dataset is closed or empty.
    void historyRequested();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyboardSearch(const QString& search) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void updateGeometries() override;
    void scrollContentsBy(int dx, int dy) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    friend class GridDelegate;
    friend class GridSelection;

    // The gate every change of the current cell passes: the editor's text
    // goes into its field, a row change moves the dataset. Refused (the cell
    // stays) when either fails.
    void changeCurrent(const QModelIndex& target);
    // The current cell goes to the dataset's current record, in column (or
    // the current column when -1).
    void followDataSet(int column = -1);
    void updateColumnWidths(bool force);
    // The next order of the column's field after a click on its title.
    void titleClicked(int column);
    // The title's sort mark shows the dataset's order: on the column last
    // clicked while it still names that order, else on the first column
    // that does.
    void showOrder();
    void updateRowHeight();

    QLineEdit* openEditor() const;
    bool editorModified() const;
    // Writes a changed editor into its field; throws the field's error.
    void writeEditor();
    // As writeEditor(), with the error shown; false when it failed.
    bool commitEditor();
    // As commitEditor(), then closes the editor; false when the text failed.
    bool leaveCell();
    void closeOpenEditor(bool revert);
    void editorEdited();
    void keyFromEditor(QKeyEvent* event);
    // Ctrl+Tab, Ctrl+Shift+Tab: the focus leaves the grid; false for other keys.
    bool leavesGrid(QKeyEvent* event);
    void focusMoved(QWidget* old, QWidget* now);

    void moveDownOrAppend();
    void requestHistory();
    // Moves the dataset by distance records; with keepRow the current record
    // stays on its screen row and the rows scroll under it.
    void moveRecord(int distance, bool keepRow);
    // Shows the records from top on, the current record moving with them.
    void showFrom(int top);
    void syncScrollBar();
    void updateCapacity();
    void insertRecord();
    void deleteRecord();
    void escape();
    void enter();
    // Moves to the next (previous) cell; false when there is none.
    bool tab(bool backward);

    DatasetModel* m_model;
    GridDelegate* m_delegate;
    GridSelection* m_selection;
    QList<int> m_defaultWidths; // per column, the width last computed from its field
    bool m_following = false; // the current cell is being set from the dataset
    bool m_syncingBar = false; // the scroll bar is being set from the model
    int m_wheelDelta = 0;
    bool m_moving = false; // the gate is moving the dataset
    int m_lastColumn = -1; // the column of the current cell, kept across resets
    int m_sortColumn = -1; // the column whose title was clicked last
    bool m_pressedOnCurrent = false;
};

} // namespace knigi
