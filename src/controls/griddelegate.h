#pragma once

#include <QLineEdit>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QStyledItemDelegate>

namespace knigi {

class DbGrid;

// Paints and edits the cells of a DbGrid.
//
// The current cell is painted highlighted while the grid has the focus. The
// cell editor is a line edit: an integer field's accepts only "+", "-" and
// digits, a string field's at most the field's size in characters. There is
// at most one editor at a time. Its text goes into the field only when the
// grid says so (leaving the cell, Enter, a post); losing the focus keeps it.
// Tab, Backtab, Enter, Esc and Ctrl+Delete typed into the editor are handed
// to the grid.
class GridDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit GridDelegate(DbGrid* grid);

    // The open editor and its cell; null and invalid when none is open.
    QLineEdit* editor() const { return m_editor.data(); }
    QModelIndex editorIndex() const { return m_editorIndex; }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // The cell's text cut to what the cell being painted can show: a
    // character is at least a pixel wide, so no more characters than the
    // cell has pixels.
    QString displayText(const QVariant& value, const QLocale& locale) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void destroyEditor(QWidget* editor, const QModelIndex& index) const override;
    // Shows the field's edit text unless the user has changed the editor.
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    // Writes a changed editor through the model; an error is shown.
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

signals:
    // The user changed the editor's text.
    void editorEdited();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    // Paints a cell of one line that fits itself; false, painting nothing,
    // for any other cell.
    static bool paintLine(QPainter* painter, const QStyleOptionViewItem& option, const QStyle* style);

    DbGrid* m_grid;
    // Characters the cell being painted can show; a cell's text is laid out
    // no further.
    mutable qsizetype m_shownChars;
    mutable QPointer<QLineEdit> m_editor;
    mutable QPersistentModelIndex m_editorIndex;
};

} // namespace knigi
