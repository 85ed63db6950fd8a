#pragma once

#include "datasource.h"
#include "dbgrid.h"
#include "integerfield.h"
#include "query.h"
#include "stringfield.h"
#include "table.h"
#include "tempdatabase.h"

#include <QLineEdit>
#include <QStringList>
#include <QWidget>

// Departments "Otdel" and books "kng" with rows 1..count: department i is
// ("Otdel i", "Boss i", i * 10); book i belongs to department i and costs i * 20.
QStringList sampleDatabase(int departments, int books = 0);

// The department table as the program opens it: no persistent fields.
void openDepartments(knigi::Table& table, TempDatabase& db);

// The books query with the program's five persistent fields; Cena_Skid is
// calculated and shows 95 % of Cena, truncated.
struct Books {
    Books(TempDatabase& db, bool live);
    // Shows the books of the current department of departments, as the
    // program's department mode does, and opens them again.
    void linkTo(knigi::DataSource& departments);

    knigi::Query query;
    knigi::IntegerField nkng;
    knigi::StringField kng;
    knigi::IntegerField notdel;
    knigi::IntegerField cena;
    knigi::StringField skid;
};

// A shown, active window holding a grid over a dataset and a line edit that
// can take the focus away from it. Keys go to whatever has the focus.
class GridWindow {
public:
    GridWindow(knigi::Dataset& dataSet, const QStringList& fields, const QStringList& titles = {});
    ~GridWindow();

    knigi::DbGrid* grid() const { return m_grid; }
    QLineEdit* other() const { return m_other; }
    knigi::DataSource& source() { return m_source; }

    // The cell's text as the grid shows it.
    QString cell(int row, int column) const;
    // The glyph the indicator column shows for a row.
    QString indicator(int row) const;
    // Makes (row, column) the current cell, as a click would.
    void click(int row, int column);
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);
    void type(const QString& text);
    // The open cell editor's text; null when no editor is open.
    QString editorText() const;
    // Has the grid paint its rows now; false when it did not within the
    // usual timeout.
    [[nodiscard]] bool paintGrid();

private:
    QWidget* focused();

    knigi::DataSource m_source;
    QWidget m_window;
    knigi::DbGrid* m_grid;
    QLineEdit* m_other;
};
