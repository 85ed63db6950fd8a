/*
 * Finds text in one column of whichever grid last had the focus. A focus watch and an event filter
 * on the application pick the grid and catch its shortcut keys, while keys pressed in the box
 * itself arrive in keyPressEvent(). All routes end in findNext(), which has the dataset search in
 * short slices and moves it only once a match is known. m_grid is the shared state: setGrid()
 * changes it together with the column watch, and it becomes null by itself when the grid is
 * deleted.
 */
#include "findbox.h"

#include "application.h"
#include "dataset.h"
#include "datasetmodel.h"
#include "datasource.h"
#include "dbgrid.h"
#include "field.h"
#include "stepwait.h"
#include "ui_findbox.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>

namespace knigi {

namespace {

// How long one slice of a find may hold the window's thread.
constexpr int kFindSliceMs = 20;

// A text folded as a find that ignores case compares it: lower case, and
// "ё" as "е".
QString folded(const QString& text)
{
    // Lowering the case first turns "Ё" into "ё", so one replacement covers both: "Ёлка" becomes
    // "елка".
    QString f = text.toLower();
    f.replace(QChar(0x0451), QChar(0x0435));
    return f;
}

// The grid a widget belongs to (the grid itself, or its cell editor).
DbGrid* gridOf(QObject* object)
{
    // The grid test comes before the window test, so a grid that is itself a window is still
    // found. The walk ends at the first window, so a separate window parented to something inside
    // a grid does not count as part of it.
    for (; object; object = object->parent()) {
        if (auto* grid = qobject_cast<DbGrid*>(object))
            return grid;
        if (object->isWidgetType() && static_cast<QWidget*>(object)->isWindow())
            return nullptr;
    }
    return nullptr;
}

// The label that names a grid (the one whose buddy it is), else its name.
QString gridCaption(DbGrid* grid)
{
    if (QWidget* parent = grid->parentWidget())
        for (QLabel* label : parent->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
            if (label->buddy() == grid)
                return label->text();
    return grid->objectName();
}

} // namespace

FindBox::FindBox(QWidget* parent)
    : QWidget(parent, Qt::Window)
    , m_ui(std::make_unique<Ui::FindBox>())
{
    m_ui->setupUi(this);
    connect(m_ui->findNext, &QPushButton::clicked, this, [this] { findNext(false); });
    connect(m_ui->close, &QPushButton::clicked, this, &QWidget::hide);
    // The connection is kept so that the destructor can cut it before the box's widgets start to
    // lose the focus.
    m_focusWatch
        = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { focusMoved(now); });
    qApp->installEventFilter(this);
}

FindBox::~FindBox()
{
    // The box's own widgets give up the focus as they go, after this.
    disconnect(m_focusWatch);
    disconnect(m_columnWatch);
    qApp->removeEventFilter(this);
}

void FindBox::focusMoved(QWidget* now)
{
    // When the focus goes to the find box, to another kind of widget or nowhere, gridOf() gives
    // null and m_grid keeps the last grid. That is how the box still knows where to search while
    // the user types in it.
    if (DbGrid* grid = gridOf(now); grid && grid != m_grid)
        setGrid(grid);
}

void FindBox::setGrid(DbGrid* grid)
{
    if (grid != m_grid) {
        // The previous grid's watch is cut first, so column changes there no longer alter the
        // caption.
        disconnect(m_columnWatch);
        m_grid = grid;
        // The box says the column the user is in.
        m_columnWatch = connect(grid->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current, const QModelIndex& previous) {
                // Moving between records in one column leaves the caption as it is.
                if (current.column() != previous.column())
                    sayWhere();
            });
    }
    sayWhere();
}

bool FindBox::eventFilter(QObject* watched, QEvent* event)
{
    // Qt passes a key press to the window object before the focused widget. Skipping objects that
    // are not widgets keeps one press from being handled twice.
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType())
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // The keypad flag is dropped so that keys from the numeric pad compare equal to the plain
    // ones.
    const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
    // The key goes to the widget that has the focus, a grid or its editor:
    // taken here, it goes to nobody else.
    DbGrid* grid = gridOf(watched);
    if (!grid)
        return false;
    if (key->key() == Qt::Key_F && mods == Qt::ControlModifier) {
        showFor(grid);
        return true;
    }
    if (key->key() == Qt::Key_F3 && (mods == Qt::NoModifier || mods == Qt::ShiftModifier)) {
        // Has to come before findNext(), which searches m_grid and not the grid the key was
        // pressed in.
        setGrid(grid);
        findNext(mods == Qt::ShiftModifier);
        return true;
    }
    return false;
}

void FindBox::keyPressEvent(QKeyEvent* event)
{
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (mods == Qt::NoModifier || mods == Qt::ShiftModifier) {
            findNext(mods == Qt::ShiftModifier);
            return;
        }
        break;
    case Qt::Key_F3:
        if (mods == Qt::NoModifier || mods == Qt::ShiftModifier) {
            findNext(mods == Qt::ShiftModifier);
            return;
        }
        break;
    case Qt::Key_Escape:
        hide();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void FindBox::showFor(DbGrid* grid)
{
    // The grid is set first so the caption is right when the box appears, and the empty status
    // removes the result of an earlier find.
    setGrid(grid);
    say(QString());
    show();
    raise();
    activateWindow();
    m_ui->entry->setFocus(Qt::ShortcutFocusReason);
    m_ui->entry->selectAll();
}

void FindBox::sayWhere()
{
    QString where;
    if (m_grid) {
        // With no current cell the column is -1, which becomes the first column. findNext() uses
        // the same rule, so the caption names the column that is searched.
        const int column = std::max(m_grid->currentIndex().column(), 0);
        where = gridCaption(m_grid) + QStringLiteral(": ")
            + m_grid->model()->headerData(column, Qt::Horizontal).toString();
    }
    m_ui->where->setText(where);
}

void FindBox::say(const QString& text)
{
    m_ui->status->setText(text);
}

bool FindBox::findNext(bool backward)
{
    const QString text = m_ui->entry->text();
    if (!m_grid || text.isEmpty())
        return false;
    sayWhere();
    say(QString());
    DbGrid* grid = m_grid;
    const int column = std::max(grid->currentIndex().column(), 0);
    bool found = false;
    guarded([&] {
        Dataset* dataSet = grid->dataSource() ? grid->dataSource()->dataSet() : nullptr;
        Field* field = grid->datasetModel()->field(column);
        if (!dataSet || !dataSet->active() || !field)
            return;
        const bool matchCase = m_ui->matchCase->isChecked();
        // The wanted text is folded once here, and each record's text in the predicate below. Both
        // sides must be folded alike: "ЁЛ" then matches "елка", while with matchCase neither is
        // changed.
        const QString wanted = matchCase ? text : folded(text);
        std::unique_ptr<CursorFind> find = dataSet->find(
            field, text,
            [matchCase, wanted](const QString& shown) { return (matchCase ? shown : folded(shown)).contains(wanted); },
            backward);
        if (!find) {
            say(QStringLiteral("Не найдено"));
            return;
        }
        {
            // The inner block ends the wait before a result is reported or the dataset moves.
            StepWait wait(dataSet->databaseName(), QStringLiteral("finding \"%1\"").arg(text));
            // step() is called until it returns true. When breathe() returns false the find is
            // given up, with found still false and the dataset not moved.
            while (!find->step(kFindSliceMs))
                if (!wait.breathe())
                    return;
        }
        if (find->found() < 0) {
            say(QStringLiteral("Не найдено"));
            return;
        }
        dataSet->moveTo(find->found());
        found = true;
        if (find->wrapped())
            say(QStringLiteral("Поиск продолжен с начала"));
    });
    // Stays false after an early return or an error inside guarded(), because it is set only after
    // moveTo() has succeeded.
    return found;
}

} // namespace knigi
