// The grids as a screen reader sees them through Qt's accessibility
// interfaces, in process: a table as long as the whole list though the grid
// holds a screen of it, the current record's place as its row index, cells
// built when asked for, and the vertical scroll bar with its value.

#include "programfixture.h"

#include "datasetmodel.h"
#include "dbgrid.h"
#include "query.h"

#include <QAccessible>
#include <QScrollBar>
#include <QtTest>

namespace {

// Books numbered 1 .. count, titled "Книга <number>".
QStringList books(int count)
{
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5)")
        << QStringLiteral("INSERT INTO kng (NKng, Kng, NOtdel, Cena) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                          "SELECT i + 1 FROM n WHERE i < %1) SELECT i, 'Книга ' || i, 1, i FROM n")
               .arg(count);
    return sql;
}

QAccessibleTableInterface* tableOf(QWidget* grid)
{
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(grid);
    return face ? face->tableInterface() : nullptr;
}

} // namespace

class GridAccessibleTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void theTableIsTheWholeList();
    void theRowCountIsTheLengthAsFarAsKnown();
};

void GridAccessibleTest::theTableIsTheWholeList()
{
    ProgramFixture program(books(30));
    TForm1& form = program.form1();
    form.show();
    knigi::DbGrid* grid = form.DBGrid2;
    QTRY_VERIFY(form.Query1->isCounted());
    // The grid holds a screen of the list, the table all of it.
    QVERIFY(grid->model()->rowCount() < 30);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(grid);
    QVERIFY(face);
    QCOMPARE(face->role(), QAccessible::Table);
    QAccessibleTableInterface* table = face->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), 30);
    QCOMPARE(table->columnCount(), 5);
    QCOMPARE(face->childCount(), 1 + 31 * 5);
    QCOMPARE(table->selectedRows(), QList<int> { 0 });

    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(grid->currentIndex().row(), 1));
    QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(form.Query1->recNo(), 29);
    // The last book reads as row 30 of 30.
    QCOMPARE(table->selectedRows(), QList<int> { 29 });
    QCOMPARE(table->selectedCellCount(), 1);
    QAccessibleInterface* current = table->selectedCells().value(0);
    QVERIFY(current && current->tableCellInterface());
    QCOMPARE(current->tableCellInterface()->rowIndex(), 29);
    QCOMPARE(current->tableCellInterface()->columnIndex(), 1);
    QCOMPARE(current->text(QAccessible::Name), QStringLiteral("Книга 30"));
    QVERIFY(current->state().selected);
    QCOMPARE(face->focusChild(), current);
    QVERIFY(!current->rect().isEmpty());
    // A row far from the screen is built when asked, from its record.
    QAccessibleInterface* first = table->cellAt(0, 1);
    QVERIFY(first);
    QCOMPARE(first->text(QAccessible::Name), QStringLiteral("Книга 1"));
    QCOMPARE(first->tableCellInterface()->rowIndex(), 0);
    QVERIFY(first->rect().isEmpty());
    QVERIFY(!first->state().selected);
    QCOMPARE(table->cellAt(5, 3)->text(QAccessible::Name), QStringLiteral("6"));
    QCOMPARE(table->cellAt(30, 1), nullptr);
    QCOMPARE(face->indexOfChild(first), 1 + 1 * 5 + 1);
    QCOMPARE(face->child(1 + 1 * 5 + 1), first);
    QCOMPARE(face->child(1)->role(), QAccessible::ColumnHeader);
    QCOMPARE(face->child(2)->text(QAccessible::Name), QStringLiteral("Книга"));
    // The vertical scroll bar, with its value: the screen's place.
    QAccessibleInterface* bar = face->child(0);
    QVERIFY(bar);
    QCOMPARE(bar->role(), QAccessible::ScrollBar);
    QVERIFY(bar->valueInterface());
    QVERIFY(grid->verticalScrollBar()->value() > 0);
    QCOMPARE(bar->valueInterface()->currentValue().toInt(), grid->verticalScrollBar()->value());
    QCOMPARE(face->indexOfChild(bar), 0);
    // Back at the start, the place follows.
    QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(table->selectedCells().value(0)->tableCellInterface()->rowIndex(), 0);
    QCOMPARE(bar->valueInterface()->currentValue().toInt(), 0);
}

void GridAccessibleTest::theRowCountIsTheLengthAsFarAsKnown()
{
    ProgramFixture program(books(20000));
    TForm1& form = program.form1();
    form.show();
    knigi::DbGrid* grid = form.DBGrid2;
    QAccessibleTableInterface* table = tableOf(grid);
    QVERIFY(table);
    // Before the count, what the scroll bar shows; once counted, the count.
    QCOMPARE(table->rowCount(), grid->datasetModel()->length());
    QTRY_VERIFY(form.Query1->isCounted());
    QCOMPARE(table->rowCount(), 20000);
}

QTEST_MAIN(GridAccessibleTest)
#include "tst_gridaccessible.moc"
