#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

namespace Ui {
class FindBox;
}

namespace knigi {

class DbGrid;

// The find box "Найти": a modeless window that finds a text in the current
// column of the grid that last had the focus, moving that grid's dataset to
// the next record (in the order of its rows) whose display text in the column
// holds it. The list is never filtered. Ignoring case (the default) "е" and
// "ё" are one letter.
//
// Ctrl+F in any grid shows it for that grid, its entry's text selected; F3
// and Shift+F3 in a grid, and Enter, "Найти далее", F3 in the box, find the
// next record, Shift+Enter and Shift+F3 the previous one. At the end of the
// rows the find goes on from the other end, and the box says so; when no
// record holds the text the box says "Не найдено" and nothing moves. A find
// that takes long works in slices on the window's thread with the busy box
// and its Cancel (see waitWhileBusy), which ends it with nothing moved.
//
// One box serves every grid of the program: it watches the application's key
// presses and focus for that, so it is made once, at start-up, and lives as
// long as the windows it serves may get keys.
class FindBox : public QWidget {
    Q_OBJECT
public:
    explicit FindBox(QWidget* parent = nullptr);
    ~FindBox() override;

    // The grid it finds in; null before any grid had the focus.
    DbGrid* grid() const { return m_grid; }
    // Shows the box for grid, raised and active, its entry ready.
    void showFor(DbGrid* grid);
    // Finds the next (previous) record; false when nothing was found or the
    // find could not run.
    bool findNext(bool backward);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void focusMoved(QWidget* now);
    void setGrid(DbGrid* grid);
    void sayWhere();
    void say(const QString& text);

    std::unique_ptr<Ui::FindBox> m_ui;
    QPointer<DbGrid> m_grid;
    QMetaObject::Connection m_focusWatch;
    QMetaObject::Connection m_columnWatch;
};

} // namespace knigi
