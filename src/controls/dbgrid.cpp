#include "dbgrid.h"

#include "application.h"
#include "dataset.h"
#include "datasetmodel.h"
#include "datasource.h"
#include "field.h"
#include "gridaccessible.h"
#include "griddelegate.h"
#include "gridheader.h"
#include "placebar.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QTimer>

namespace knigi {

namespace {

constexpr int kIndicatorWidth = 12;
constexpr int kTitleMargin = GridHeader::kTitleMargin;

bool editing(const Dataset* dataSet)
{
    return dataSet && (dataSet->state() == DataSetState::Edit || dataSet->state() == DataSetState::Insert);
}

} // namespace

// Lets the current cell change only through the grid's gate, so that no
// view code (keys, clicks, header clicks, focus) can move it past a record
// that failed to post or a cell whose text does not convert.
class GridSelection : public QItemSelectionModel {
public:
    GridSelection(QAbstractItemModel* model, DbGrid* grid)
        : QItemSelectionModel(model, grid)
        , m_grid(grid)
    {
    }

    void setCurrentIndex(const QModelIndex& index, QItemSelectionModel::SelectionFlags command) override
    {
        if (m_grid->m_following || !index.isValid())
            QItemSelectionModel::setCurrentIndex(index, command);
        else
            m_grid->changeCurrent(index);
    }

private:
    DbGrid* m_grid;
};

DbGrid::DbGrid(QWidget* parent)
    : QTableView(parent)
    , m_model(new DatasetModel(this))
    , m_delegate(new GridDelegate(this))
{
    // A screen reader is told of the whole list, not of the screen held.
    GridAccessible::install();
    setHorizontalHeader(new GridHeader(Qt::Horizontal, this));
    setVerticalHeader(new GridHeader(Qt::Vertical, this));
    setVerticalScrollBar(new PlaceBar(Qt::Vertical, this));
    setModel(m_model);
    QItemSelectionModel* plain = selectionModel();
    m_selection = new GridSelection(m_model, this);
    setSelectionModel(m_selection);
    delete plain;
    setItemDelegate(m_delegate);

    // Nothing is selected; the current cell is the record's place. Clicks on
    // the current cell and Enter are handled here, the rest by the view.
    setSelectionMode(NoSelection);
    setEditTriggers(EditKeyPressed | AnyKeyPressed);
    setTabKeyNavigation(true);
    setWordWrap(false);
    setCornerButtonEnabled(false);

    QHeaderView* titles = horizontalHeader();
    titles->setSectionsMovable(true);
    // A click on a title sorts; it never moves the current cell, as the
    // view's own selection of the column would.
    titles->setSectionsClickable(true);
    disconnect(titles, &QHeaderView::sectionPressed, this, nullptr);
    disconnect(titles, &QHeaderView::sectionEntered, this, nullptr);
    titles->setSortIndicatorShown(true);
    titles->setSortIndicator(-1, Qt::AscendingOrder);
    connect(titles, &QHeaderView::sectionClicked, this, &DbGrid::titleClicked);
    titles->setHighlightSections(false);
    titles->setMinimumSectionSize(kTitleMargin * 2);
    titles->setSectionResizeMode(QHeaderView::Interactive);
    titles->setStretchLastSection(false);
    titles->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    QHeaderView* indicator = verticalHeader();
    indicator->setSectionsClickable(false);
    indicator->setHighlightSections(false);
    indicator->setSectionResizeMode(QHeaderView::Fixed);
    indicator->setFixedWidth(kIndicatorWidth);
    updateRowHeight();

    connect(m_model, &DatasetModel::currentRecordChanged, this, [this] {
        if (!m_moving)
            followDataSet();
    });
    connect(m_model, &DatasetModel::fieldsChanged, this, [this] {
        updateColumnWidths(false);
        showOrder();
    });
    connect(m_model, &DatasetModel::currentRecordChanged, this, &DbGrid::showOrder);
    connect(m_model, &DatasetModel::positionChanged, this, &DbGrid::syncScrollBar);
    // The scroll bar stands for the whole result; the view itself never
    // scrolls vertically (all its rows fit).
    connect(verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] {
        if (!m_syncingBar)
            showFrom(verticalScrollBar()->sliderPosition());
    });
    connect(m_delegate, &GridDelegate::editorEdited, this, &DbGrid::editorEdited);
    connect(qApp, &QApplication::focusChanged, this, &DbGrid::focusMoved);
    m_model->setUpdateDataHandler([this] { writeEditor(); });
    updateColumnWidths(true);
}

DbGrid::~DbGrid()
{
    // The focus leaves while the widget goes; nothing of the grid may run then.
    disconnect(qApp, nullptr, this, nullptr);
    m_model->setUpdateDataHandler(nullptr);
}

DataSource* DbGrid::dataSource() const
{
    return m_model->dataSource();
}

void DbGrid::setDataSource(DataSource* source)
{
    m_model->setDataSource(source);
}

void DbGrid::titleClicked(int column)
{
    DataSource* source = dataSource();
    Dataset* dataSet = source ? source->dataSet() : nullptr;
    const Field* field = m_model->field(column);
    const QString name = field ? field->orderFieldName() : QString();
    if (dataSet && !name.isEmpty()) {
        // Ascending, descending, then the list's own order again.
        const std::vector<OrderColumn>& now = dataSet->order();
        const bool sorted = now.size() == 1 && now.front().name.compare(name, Qt::CaseInsensitive) == 0;
        std::vector<OrderColumn> next;
        if (!sorted)
            next = { { name, false } };
        else if (!now.front().descending)
            next = { { name, true } };
        // The current record keeps its screen row, the rows sorted round it.
        m_model->keepCurrentAt(m_model->currentRow());
        guarded([&] {
            dataSet->setOrder(std::move(next));
            m_sortColumn = column;
        });
        m_model->keepCurrentAt(-1);
    }
    showOrder();
}

void DbGrid::showOrder()
{
    DataSource* source = dataSource();
    const Dataset* dataSet = source ? source->dataSet() : nullptr;
    QHeaderView* titles = horizontalHeader();
    const std::vector<OrderColumn> none;
    const std::vector<OrderColumn>& order = dataSet ? dataSet->order() : none;
    const auto names = [&](int column) {
        const Field* field = m_model->field(column);
        return !order.empty() && field && field->orderFieldName().compare(order.front().name, Qt::CaseInsensitive) == 0;
    };
    int column = -1;
    if (m_sortColumn >= 0 && m_sortColumn < m_model->columnCount() && names(m_sortColumn))
        column = m_sortColumn;
    for (int c = 0; column < 0 && c < m_model->columnCount(); ++c)
        if (names(c))
            column = c;
    const Qt::SortOrder direction = column >= 0 && order.front().descending ? Qt::DescendingOrder : Qt::AscendingOrder;
    if (titles->sortIndicatorSection() != column || titles->sortIndicatorOrder() != direction)
        titles->setSortIndicator(column, direction);
}

QStringList DbGrid::columnFields() const
{
    return m_model->columnFields();
}

void DbGrid::setColumnFields(const QStringList& fields)
{
    m_model->setColumnFields(fields);
    updateColumnWidths(true);
}

QStringList DbGrid::columnTitles() const
{
    return m_model->columnTitles();
}

void DbGrid::setColumnTitles(const QStringList& titles)
{
    m_model->setColumnTitles(titles);
    updateColumnWidths(true);
}

// --- layout -----------------------------------------------------------------

void DbGrid::updateRowHeight()
{
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 3);
}

void DbGrid::updateColumnWidths(bool force)
{
    const int columns = m_model->columnCount();
    const Dataset* ds = m_model->dataSet();
    const bool open = ds && ds->active();
    // A closed dataset has no fields to measure; the widths from its last
    // open stay, so that a reopen with the same fields keeps what the user
    // dragged.
    if (!force && !open && m_defaultWidths.size() == columns)
        return;
    if (force || m_defaultWidths.size() != columns)
        m_defaultWidths = QList<int>(columns, -1);
    const QFontMetrics cell(font());
    const QFontMetrics title(horizontalHeader()->font());
    const int zero = cell.horizontalAdvance(QLatin1Char('0'));
    for (int c = 0; c < columns; ++c) {
        int width = title.horizontalAdvance(m_model->columnTitle(c)) + 2 * kTitleMargin;
        if (const Field* f = m_model->field(c))
            width = std::max(width, f->displayWidth() * zero + 2 * kTitleMargin);
        if (m_defaultWidths[c] != width) {
            horizontalHeader()->resizeSection(c, width);
            m_defaultWidths[c] = width;
        }
    }
}

void DbGrid::changeEvent(QEvent* event)
{
    QTableView::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        updateRowHeight();
        updateColumnWidths(true);
        updateCapacity();
    }
}

void DbGrid::updateCapacity()
{
    const int rowHeight = std::max(1, verticalHeader()->defaultSectionSize());
    m_model->setCapacity(std::max(1, viewport()->height() / rowHeight));
}

void DbGrid::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    updateCapacity();
}

void DbGrid::updateGeometries()
{
    {
        const QScopedValueRollback syncing(m_syncingBar, true);
        QTableView::updateGeometries();
    }
    syncScrollBar();
}

void DbGrid::scrollContentsBy(int dx, int dy)
{
    // The rows never scroll: the scroll bar's value is the screen's place in
    // the list, which the model has shown already. Passing a vertical move on
    // with dx 0 would still have the view scroll its viewport by nothing,
    // which marks the whole grid for painting on every page.
    (void)dy;
    if (dx == 0)
        return;
    QTableView::scrollContentsBy(dx, 0);
    viewport()->update();
    horizontalHeader()->viewport()->update();
}

void DbGrid::syncScrollBar()
{
    QScrollBar* bar = verticalScrollBar();
    const QScopedValueRollback syncing(m_syncingBar, true);
    const int capacity = m_model->capacity();
    const int length = m_model->length();
    const bool counted = m_model->isCounted();
    bar->setRange(0, std::max(0, length - capacity));
    bar->setPageStep(std::min(capacity, 1 << 20));
    bar->setSingleStep(1);
    bar->setValue(m_model->top());
    bar->setEnabled(counted);
    bar->setToolTip(counted ? QString() : tr("Counting the records..."));
}

void DbGrid::showFrom(int top)
{
    Dataset* ds = m_model->dataSet();
    if (!ds || !ds->active()) {
        syncScrollBar();
        return;
    }
    top = std::clamp(top, 0, std::max(0, m_model->length() - m_model->capacity()));
    const int row = std::max(0, m_model->currentRow());
    if (top != m_model->top() && leaveCell()) {
        m_model->keepCurrentAt(row);
        guarded([&] { ds->moveTo(top + row); });
        m_model->keepCurrentAt(-1);
    }
    syncScrollBar();
}

void DbGrid::moveRecord(int distance, bool keepRow)
{
    Dataset* ds = m_model->dataSet();
    if (!ds || !ds->active() || !leaveCell())
        return;
    if (keepRow)
        m_model->keepCurrentAt(std::max(0, m_model->currentRow()));
    guarded([&] { ds->moveBy(distance); });
    m_model->keepCurrentAt(-1);
}

void DbGrid::wheelEvent(QWheelEvent* event)
{
    // The wheel scrolls the records three at a time, also while the scroll
    // bar waits for the count.
    if (event->angleDelta().y() == 0)
        return QTableView::wheelEvent(event);
    m_wheelDelta += event->angleDelta().y();
    const int steps = m_wheelDelta / 120;
    m_wheelDelta -= steps * 120;
    if (steps != 0)
        moveRecord(-steps * 3, true);
    event->accept();
}

// --- the current cell -------------------------------------------------------

void DbGrid::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    QTableView::currentChanged(current, previous);
    if (current.isValid())
        m_lastColumn = current.column();
}

void DbGrid::followDataSet(int column)
{
    const int row = m_model->currentRow();
    if (column < 0 || column >= m_model->columnCount())
        column = m_lastColumn;
    if (column < 0 || column >= m_model->columnCount())
        column = horizontalHeader()->logicalIndex(0);
    QModelIndex target;
    if (row >= 0 && row < m_model->rowCount() && column >= 0)
        target = m_model->index(row, column);
    if (target == currentIndex())
        return;
    const QScopedValueRollback following(m_following, true);
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
}

void DbGrid::changeCurrent(const QModelIndex& target)
{
    const QModelIndex current = currentIndex();
    if (target == current)
        return;
    // Without a current cell the grid is between a reset and its catching up
    // with the dataset (the view then picks a cell of its own when it gets the
    // focus); while the gate moves the dataset, the view may react to what
    // the move does to it. In both cases the dataset's record decides.
    if (!current.isValid() || m_moving) {
        followDataSet(target.column());
        return;
    }
    if (!commitEditor())
        return;
    Dataset* ds = m_model->dataSet();
    if (ds && ds->active() && target.row() != m_model->currentRow()) {
        // The dataset decides where the record ends up: a post may reorder,
        // a dropped new record shifts the rows behind it.
        bool moved = false;
        {
            const QScopedValueRollback moving(m_moving, true);
            moved = guarded([&] { ds->moveTo(m_model->recordOf(target.row())); });
        }
        followDataSet(moved ? target.column() : current.column());
        return;
    }
    const QScopedValueRollback following(m_following, true);
    selectionModel()->setCurrentIndex(target, QItemSelectionModel::NoUpdate);
}

// --- the editor -------------------------------------------------------------

bool DbGrid::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event)
{
    // Only the current cell is edited, and only while its field can be written.
    if (!index.isValid() || index != currentIndex() || !m_model->canEdit(index))
        return false;
    return QTableView::edit(index, trigger, event);
}

QLineEdit* DbGrid::openEditor() const
{
    return m_delegate->editor();
}

bool DbGrid::editorModified() const
{
    const QLineEdit* editor = openEditor();
    return editor && editor->isModified();
}

void DbGrid::writeEditor()
{
    QLineEdit* editor = openEditor();
    if (!editor || !editor->isModified())
        return;
    m_model->writeCell(m_delegate->editorIndex(), editor->text());
    if (QLineEdit* still = openEditor())
        still->setModified(false);
}

bool DbGrid::commitEditor()
{
    return guarded([this] { writeEditor(); });
}

bool DbGrid::leaveCell()
{
    // The editor goes before the record moves, the focus staying with the
    // grid; the rows it stood on are about to show other records.
    if (!commitEditor())
        return false;
    closeOpenEditor(false);
    return true;
}

void DbGrid::closeOpenEditor(bool revert)
{
    if (QLineEdit* editor = openEditor())
        closeEditor(editor, revert ? QAbstractItemDelegate::RevertModelCache : QAbstractItemDelegate::NoHint);
}

void DbGrid::editorEdited()
{
    Dataset* ds = m_model->dataSet();
    if (!ds || ds->state() != DataSetState::Browse)
        return;
    // The first change puts the record into editing; if it cannot be, the
    // text has nowhere to go.
    bool started = false;
    if (!guarded([&] { started = dataSource()->edit(); }) || !started)
        closeOpenEditor(true);
}

void DbGrid::keyFromEditor(QKeyEvent* event)
{
    if (leavesGrid(event))
        return;
    switch (event->key()) {
    case Qt::Key_Tab:
        tab(false);
        break;
    case Qt::Key_Backtab:
        tab(true);
        break;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        enter();
        break;
    case Qt::Key_Escape:
        escape();
        break;
    case Qt::Key_Delete:
        deleteRecord();
        break;
    case Qt::Key_H:
        if ((event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier)
            requestHistory();
        break;
    default:
        break;
    }
}

void DbGrid::focusMoved(QWidget* old, QWidget* now)
{
    const auto inside = [this](const QWidget* w) { return w == this || isAncestorOf(w); };
    if (!old || !inside(old) || !now || inside(now) || now->window() != window())
        return;
    Dataset* ds = m_model->dataSet();
    if (ds && ds->state() == DataSetState::Insert && !ds->modified() && !editorModified()) {
        closeOpenEditor(true);
        guarded([ds] { ds->cancel(); });
    }
}

// --- keys and clicks ----------------------------------------------------------

bool DbGrid::leavesGrid(QKeyEvent* event)
{
    // Ctrl+Tab and Ctrl+Shift+Tab go on to the next and previous control,
    // as Tab does where Tab moves inside a widget; the cell is left first.
    const Qt::KeyboardModifiers mods = event->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier);
    if ((event->key() != Qt::Key_Tab && event->key() != Qt::Key_Backtab) || mods != Qt::ControlModifier)
        return false;
    const bool backward = event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier);
    if (leaveCell())
        QWidget::focusNextPrevChild(!backward);
    return true;
}

void DbGrid::keyPressEvent(QKeyEvent* event)
{
    if (leavesGrid(event))
        return;
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Down:
        if (mods == Qt::NoModifier)
            return moveDownOrAppend();
        break;
    case Qt::Key_Up:
        if (mods == Qt::NoModifier)
            return moveRecord(-1, false);
        break;
    case Qt::Key_PageDown:
    case Qt::Key_PageUp:
        if (mods == Qt::NoModifier)
            return moveRecord((event->key() == Qt::Key_PageDown ? 1 : -1) * std::max(1, m_model->rowCount()), true);
        break;
    case Qt::Key_Home:
    case Qt::Key_End:
        if (mods == Qt::ControlModifier) {
            Dataset* ds = m_model->dataSet();
            if (ds && ds->active() && leaveCell())
                guarded([&] { event->key() == Qt::Key_Home ? ds->first() : ds->last(); });
            return;
        }
        break;
    case Qt::Key_Insert:
        if (mods == Qt::NoModifier)
            return insertRecord();
        break;
    case Qt::Key_Delete:
        if (mods == Qt::ControlModifier)
            return deleteRecord();
        break;
    case Qt::Key_H:
        if (mods == Qt::ControlModifier) {
            requestHistory();
            return;
        }
        break;
    case Qt::Key_Escape:
        if (openEditor() || editing(m_model->dataSet()))
            return escape();
        event->ignore();
        return;
    case Qt::Key_Enter:
    case Qt::Key_Return:
        return enter();
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
        // With no cell to go to, the focus goes on to the next control.
        if (!tab(event->key() == Qt::Key_Backtab))
            event->ignore();
        return;
    default:
        break;
    }
    QTableView::keyPressEvent(event);
}

void DbGrid::requestHistory()
{
    Dataset* ds = m_model->dataSet();
    if (ds && ds->active() && !ds->isEmpty())
        emit historyRequested();
}

void DbGrid::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    if (!index.isValid())
        return;
    // The record clicked on becomes the current one, as a left click would
    // make it, so the history is of the record the user pointed at.
    if (index.row() != currentIndex().row()) {
        changeCurrent(index);
        if (currentIndex().row() != index.row())
            return;
    }
    QMenu menu(this);
    QAction* history = menu.addAction(historyItemText());
    if (menu.exec(event->globalPos()) == history)
        requestHistory();
}

void DbGrid::keyboardSearch(const QString&)
{
    // Typing is for the cell editor; it never moves the record.
}

void DbGrid::moveDownOrAppend()
{
    Dataset* ds = m_model->dataSet();
    if (!ds || !ds->active())
        return;
    // On a new last record nobody typed into, Down has nothing to add.
    if (ds->state() == DataSetState::Insert && !ds->modified() && !editorModified())
        return;
    bool atEnd = false;
    if (!guarded([&] { atEnd = ds->eof(); }))
        return;
    if (!atEnd || !ds->canInsert())
        return moveRecord(1, false);
    if (leaveCell())
        guarded([ds] { ds->append(); });
}

void DbGrid::insertRecord()
{
    Dataset* ds = m_model->dataSet();
    if (ds && ds->canInsert())
        guarded([ds] { ds->insert(); });
}

void DbGrid::deleteRecord()
{
    Dataset* ds = m_model->dataSet();
    if (!ds || !ds->canDelete() || ds->isEmpty())
        return;
    if (confirmDelete())
        guarded([ds] { ds->remove(); });
}

void DbGrid::escape()
{
    if (QLineEdit* editor = openEditor()) {
        const bool changed = editor->isModified();
        closeOpenEditor(true);
        if (changed)
            return;
    }
    Dataset* ds = m_model->dataSet();
    if (editing(ds))
        guarded([ds] { ds->cancel(); });
}

void DbGrid::enter()
{
    if (QLineEdit* editor = openEditor()) {
        if (commitEditor() && openEditor() == editor)
            closeOpenEditor(false);
        return;
    }
    if (currentIndex().isValid())
        edit(currentIndex(), EditKeyPressed, nullptr);
}

bool DbGrid::tab(bool backward)
{
    const QModelIndex current = currentIndex();
    const QModelIndex next = moveCursor(backward ? MovePrevious : MoveNext, Qt::NoModifier);
    // Tab walks the row and on to the next one, never round from the last
    // cell to the first.
    if (!next.isValid() || next == current
        || (current.isValid() && (backward ? next.row() > current.row() : next.row() < current.row())))
        return false;
    const bool wasEditing = openEditor() != nullptr;
    selectionModel()->setCurrentIndex(next, QItemSelectionModel::NoUpdate);
    if (wasEditing && !openEditor() && currentIndex().isValid())
        edit(currentIndex(), EditKeyPressed, nullptr);
    return true;
}

void DbGrid::mousePressEvent(QMouseEvent* event)
{
    const QModelIndex at = indexAt(event->position().toPoint());
    m_pressedOnCurrent = event->button() == Qt::LeftButton && at.isValid() && at == currentIndex();
    QTableView::mousePressEvent(event);
    // An error box opened by the press took the release with it; the view
    // must not go on dragging a selection with no button held.
    if (state() == DragSelectingState && !(QApplication::mouseButtons() & Qt::LeftButton))
        setState(NoState);
}

void DbGrid::mouseReleaseEvent(QMouseEvent* event)
{
    QTableView::mouseReleaseEvent(event);
    const bool again = m_pressedOnCurrent && event->button() == Qt::LeftButton
        && indexAt(event->position().toPoint()) == currentIndex();
    m_pressedOnCurrent = false;
    if (again && !openEditor())
        edit(currentIndex(), EditKeyPressed, nullptr);
}

} // namespace knigi
