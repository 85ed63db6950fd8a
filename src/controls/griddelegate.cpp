#include "griddelegate.h"

#include "datasetmodel.h"
#include "dbgrid.h"
#include "field.h"
#include "fieldtype.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>

namespace knigi {

GridDelegate::GridDelegate(DbGrid* grid)
    : QStyledItemDelegate(grid)
    , m_grid(grid)
    , m_shownChars(DatasetModel::kShownChars)
{
}

QString GridDelegate::displayText(const QVariant& value, const QLocale& locale) const
{
    // The model gives a line of text; the base class would go through all of
    // it (for line breaks), and the style would lay all of it out.
    if (value.metaType() == QMetaType::fromType<QString>())
        return Field::firstLine(*static_cast<const QString*>(value.constData()), m_shownChars);
    return QStyledItemDelegate::displayText(value, locale);
}

void GridDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt(option);
    // Two more characters than pixels: a text cut there is wider than the
    // cell, which elides it.
    m_shownChars = std::max(option.rect.width(), 0) + 2;
    initStyleOption(&opt, index);
    m_shownChars = DatasetModel::kShownChars;
    // The grid selects nothing; its current cell is shown as selected while
    // the grid has the focus, as the one place where typing goes.
    const QWidget* focus = QApplication::focusWidget();
    const bool focused = focus && (focus == m_grid || m_grid->isAncestorOf(focus));
    if (focused && index == m_grid->currentIndex())
        opt.state |= QStyle::State_Selected;
    QStyle* style = opt.widget ? opt.widget->style() : QApplication::style();
    if (!paintLine(painter, opt, style))
        style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, opt.widget);
}

bool GridDelegate::paintLine(QPainter* painter, const QStyleOptionViewItem& opt, const QStyle* style)
{
    // The cell of nearly every paint: one line of text that fits, no icon, no
    // check box, not the focus cell, not being edited. The style lays out a
    // cell's text three times (to measure it, to elide it, to draw it); here
    // it is laid out once, placed and coloured as the style places it. The
    // rest is left to the style.
    constexpr auto kOwnFeatures = QStyleOptionViewItem::WrapText | QStyleOptionViewItem::HasCheckIndicator
        | QStyleOptionViewItem::HasDecoration;
    if ((opt.features & kOwnFeatures) || (opt.state & (QStyle::State_HasFocus | QStyle::State_Editing))
        || opt.text.contains(QChar::LineSeparator))
        return false;
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, opt.widget) + 1;
    const QRect area = opt.rect.adjusted(margin, 0, -margin, 0);
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::ManualWrap);
    textOption.setTextDirection(opt.direction);
    textOption.setAlignment(QStyle::visualAlignment(opt.direction, opt.displayAlignment));
    QTextLayout layout(opt.text, opt.font);
    layout.setTextOption(textOption);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) {
        line.setLineWidth(area.width());
        line.setPosition(QPointF(0, 0));
    }
    const bool oneLine = !layout.createLine().isValid();
    layout.endLayout();
    if (line.isValid() && (!oneLine || line.naturalTextWidth() > area.width()))
        return false;

    // The panel: background and selection.
    QStyleOptionViewItem panel(opt);
    panel.text.clear();
    style->drawControl(QStyle::CE_ItemViewItem, &panel, painter, opt.widget);
    if (!line.isValid())
        return true;
    QPalette::ColorGroup group = (opt.state & QStyle::State_Enabled) ? QPalette::Normal : QPalette::Disabled;
    if (group == QPalette::Normal && !(opt.state & QStyle::State_Active))
        group = QPalette::Inactive;
    painter->save();
    painter->setClipRect(opt.rect, Qt::IntersectClip);
    painter->setPen(
        opt.palette.color(group, (opt.state & QStyle::State_Selected) ? QPalette::HighlightedText : QPalette::Text));
    const QRect placed
        = QStyle::alignedRect(opt.direction, opt.displayAlignment, QSize(area.width(), qCeil(line.height())), area);
    layout.draw(painter, QPointF(area.x(), placed.top()));
    painter->restore();
    return true;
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
        || (key->key() == Qt::Key_Delete && key->modifiers() == Qt::ControlModifier)
        || (key->key() == Qt::Key_H && key->modifiers() == Qt::ControlModifier);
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
