#include "griddelegate.h"

#include "datasetmodel.h"
#include "dbgrid.h"
#include "field.h"
#include "fieldtype.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpressionValidator>

namespace knigi {

GridDelegate::GridDelegate(DbGrid* grid)
    : QStyledItemDelegate(grid)
    , m_grid(grid)
{
}

void GridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    // The grid selects nothing; its current cell is shown as selected while
    // the grid has the focus, as the one place where typing goes.
    const QWidget* focus = QApplication::focusWidget();
    const bool focused = focus && (focus == m_grid || m_grid->isAncestorOf(focus));
    if (focused && index == m_grid->currentIndex())
        opt.state |= QStyle::State_Selected;
    QStyledItemDelegate::paint(painter, opt, index);
}

QWidget* GridDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const
{
    auto* editor = new QLineEdit(parent);
    editor->setFrame(false);
    if (const Field* field = m_grid->datasetModel()->field(index.column())) {
        if (isIntegerFamily(field->dataType())) {
            static const QRegularExpression integerChars(QStringLiteral("[-+0-9]*"));
            editor->setValidator(new QRegularExpressionValidator(integerChars, editor));
        } else if (field->size() > 0) {
            editor->setMaxLength(field->size());
        }
        editor->setAlignment(field->alignment() | Qt::AlignVCenter);
    }
    connect(editor, &QLineEdit::textEdited, this, &GridDelegate::editorEdited);
    m_editor = editor;
    m_editorIndex = index;
    return editor;
}

void GridDelegate::destroyEditor(QWidget* editor, const QModelIndex& index) const
{
    if (editor == m_editor) {
        m_editor = nullptr;
        m_editorIndex = QPersistentModelIndex();
    }
    QStyledItemDelegate::destroyEditor(editor, index);
}

void GridDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line || line->isModified())
        return;
    line->setText(index.data(Qt::EditRole).toString());
}

void GridDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* line = qobject_cast<QLineEdit*>(editor);
    if (!line || !line->isModified())
        return;
    if (model->setData(index, line->text(), Qt::EditRole))
        line->setModified(false);
}

bool GridDelegate::eventFilter(QObject* object, QEvent* event)
{
    // None of the base class's handling: it would write the editor and close
    // it on losing the focus or on Tab whether or not the text converts.
    if (object != m_editor)
        return false;
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const bool forGrid = key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab || key->key() == Qt::Key_Enter
        || key->key() == Qt::Key_Return || key->key() == Qt::Key_Escape
        || (key->key() == Qt::Key_Delete && key->modifiers() == Qt::ControlModifier);
    if (!forGrid)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        // Deliver it as a key press rather than to a shortcut.
        event->accept();
        return true;
    }
    m_grid->keyFromEditor(key);
    return true;
}

} // namespace knigi
