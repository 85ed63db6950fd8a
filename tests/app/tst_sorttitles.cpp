// The program's windows sorted by clicks on the grids' column titles, with
// the mouse as the user clicks them: ascending, descending, back to the
// list's own order; the sort mark on the title; the current record kept; the
// navigator, Link and a search following the order.

#include "programfixture.h"

#include "datasetmodel.h"
#include "datasource.h"
#include "dbgrid.h"
#include "dbnavigator.h"
#include "integerfield.h"
#include "messageboxwatcher.h"
#include "query.h"
#include "stringfield.h"
#include "table.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QLineEdit>
#include <QtTest>

using Button = knigi::DbNavigator::Button;

namespace {

void clickTitle(knigi::DbGrid* grid, int column)
{
    QHeaderView* titles = grid->horizontalHeader();
    const QPoint at(titles->sectionViewportPosition(column) + titles->sectionSize(column) / 2, titles->height() / 2);
    QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, at);
}

// The title's sort mark: "column ascending", "column descending" or "none".
QString mark(knigi::DbGrid* grid)
{
    QHeaderView* titles = grid->horizontalHeader();
    if (titles->sortIndicatorSection() < 0 || titles->sortIndicatorSection() >= titles->count())
        return QStringLiteral("none");
    return QStringLiteral("%1 %2")
        .arg(titles->sortIndicatorSection())
        .arg(titles->sortIndicatorOrder() == Qt::AscendingOrder ? "ascending" : "descending");
}

QStringList departments(TForm1& f)
{
    QStringList names;
    for (int row = 0; row < f.Table1->recordCount(); ++row) {
        knigi::Dataset::RecordScope scope(*f.Table1, row);
        names << f.Table1->fieldByName(QStringLiteral("Otdel"))->displayText();
    }
    return names;
}

} // namespace

class SortTitlesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void clicksSortTheBooks_data();
    void clicksSortTheBooks();
    void theCurrentBookStaysCurrent();
    void departmentsSortAndTheNavigatorFollows();
    void theOrderStaysAcrossLinkAndSearch();
    void aMovedBookStaysCurrentInTheGrid();
};

void SortTitlesTest::clicksSortTheBooks_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<QStringList>("ascending");
    QTest::addColumn<QStringList>("descending");
    const QStringList byTitle { "Анна Каренина", "Война и мир", "Евгений Онегин", "Мцыри", "Физика" };
    QStringList byTitleDown = byTitle;
    std::reverse(byTitleDown.begin(), byTitleDown.end());
    // Level prices in the order of the books' numbers, each way.
    const QStringList byPrice { "Мцыри", "Война и мир", "Евгений Онегин", "Анна Каренина", "Физика" };
    const QStringList byPriceDown { "Физика", "Анна Каренина", "Евгений Онегин", "Война и мир", "Мцыри" };
    QTest::newRow("title") << 1 << byTitle << byTitleDown;
    QTest::newRow("price") << 3 << byPrice << byPriceDown;
    QTest::newRow("discount: as the price") << 4 << byPrice << byPriceDown;
}

// A click ascending, a second descending, a third the list's own order; the
// title's mark says which.
void SortTitlesTest::clicksSortTheBooks()
{
    QFETCH(int, column);
    QFETCH(QStringList, ascending);
    QFETCH(QStringList, descending);
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    MessageBoxWatcher boxes;
    const QStringList own = program.bookTitles();
    QCOMPARE(mark(f.DBGrid2), QStringLiteral("none"));
    clickTitle(f.DBGrid2, column);
    QCOMPARE(program.bookTitles(), ascending);
    QCOMPARE(mark(f.DBGrid2), QStringLiteral("%1 ascending").arg(column));
    clickTitle(f.DBGrid2, column);
    QCOMPARE(program.bookTitles(), descending);
    QCOMPARE(mark(f.DBGrid2), QStringLiteral("%1 descending").arg(column));
    clickTitle(f.DBGrid2, column);
    QCOMPARE(program.bookTitles(), own);
    QCOMPARE(mark(f.DBGrid2), QStringLiteral("none"));
    QCOMPARE(boxes.texts(), QStringList());
    // What the grid shows is the list in that order, row after row.
    clickTitle(f.DBGrid2, column);
    QAbstractItemModel* model = f.DBGrid2->model();
    for (int row = 0; row < ascending.size(); ++row)
        QCOMPARE(model->index(row, 1).data().toString(), ascending[row]);
}

// The book the user stood on stays current, the grid's cell on it.
void SortTitlesTest::theCurrentBookStaysCurrent()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.Query1->moveTo(2); // Евгений Онегин
    clickTitle(f.DBGrid2, 1);
    QCOMPARE(f.Query1Kng->displayText(), QStringLiteral("Евгений Онегин"));
    QCOMPARE(f.Query1->recNo(), 2);
    clickTitle(f.DBGrid2, 3);
    QCOMPARE(f.Query1Kng->displayText(), QStringLiteral("Евгений Онегин"));
    QCOMPARE(f.Query1->recNo(), 2);
    clickTitle(f.DBGrid2, 3);
    QCOMPARE(f.Query1Kng->displayText(), QStringLiteral("Евгений Онегин"));
    QCOMPARE(f.Query1->recNo(), 2);
    QCOMPARE(f.DBGrid2->currentIndex().row(), f.DBGrid2->datasetModel()->currentRow());
    // Moving on goes on in the order: the next book by price downwards.
    QTest::keyClick(f.DBGrid2, Qt::Key_Down);
    QCOMPARE(f.Query1Kng->displayText(), QStringLiteral("Война и мир"));
}

// The department grid sorts its table; the navigator's First and Last walk
// the table in that order.
void SortTitlesTest::departmentsSortAndTheNavigatorFollows()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    const int name = int(f.DBGrid1->datasetModel()->columnFields().indexOf(QStringLiteral("Otdel")));
    QVERIFY(name >= 0);
    clickTitle(f.DBGrid1, name);
    QCOMPARE(departments(f), (QStringList { "Наука", "Поэзия", "Проза" }));
    QTest::mouseClick(f.DBNavigator1->button(Button::Last), Qt::LeftButton);
    QCOMPARE(f.Table1->fieldByName(QStringLiteral("Otdel"))->displayText(), QStringLiteral("Проза"));
    QTest::mouseClick(f.DBNavigator1->button(Button::Prior), Qt::LeftButton);
    QCOMPARE(f.Table1->fieldByName(QStringLiteral("Otdel"))->displayText(), QStringLiteral("Поэзия"));
    QTest::mouseClick(f.DBNavigator1->button(Button::First), Qt::LeftButton);
    QCOMPARE(f.Table1->fieldByName(QStringLiteral("Otdel"))->displayText(), QStringLiteral("Наука"));
    QVERIFY(!f.DBNavigator1->button(Button::Prior)->isEnabled());
    clickTitle(f.DBGrid1, name);
    QCOMPARE(departments(f), (QStringList { "Проза", "Поэзия", "Наука" }));
    QCOMPARE(f.Table1->fieldByName(QStringLiteral("Otdel"))->displayText(), QStringLiteral("Наука"));
}

// The book list keeps its order across Link, the department's moves and a
// search: all of them reopen it.
void SortTitlesTest::theOrderStaysAcrossLinkAndSearch()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    MessageBoxWatcher boxes;
    clickTitle(f.DBGrid2, 1);
    clickTitle(f.DBGrid2, 1); // titles descending
    program.clickLink();
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Анна Каренина" }));
    QTest::mouseClick(f.DBNavigator1->button(Button::Next), Qt::LeftButton);
    QCOMPARE(program.bookTitles(), (QStringList { "Мцыри", "Евгений Онегин" }));
    QCOMPARE(mark(f.DBGrid2), QStringLiteral("1 descending"));
    program.search(QStringLiteral("120"));
    QCOMPARE(program.bookTitles(), (QStringList { "Евгений Онегин", "Война и мир" }));
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::PriceSearch });
    program.clickLink();
    QCOMPARE(program.bookTitles(), (QStringList { "Мцыри", "Евгений Онегин" }));
    QCOMPARE(boxes.texts(), QStringList());
}

// Editing in a sorted list: a price typed into the grid moves the book to
// its new place when the row is left, the book current there.
void SortTitlesTest::aMovedBookStaysCurrentInTheGrid()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    MessageBoxWatcher boxes;
    program.pickMode(QStringLiteral("Edit"));
    clickTitle(f.DBGrid2, 3); // by price: Мцыри 19 first
    f.DBGrid2->setFocus();
    QTest::keyClick(f.DBGrid2, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(f.Query1Kng->displayText(), QStringLiteral("Мцыри"));
    f.DBGrid2->setCurrentIndex(f.DBGrid2->model()->index(f.DBGrid2->currentIndex().row(), 3));
    QTest::keyClick(f.DBGrid2, Qt::Key_F2);
    QLineEdit* editor = f.DBGrid2->findChild<QLineEdit*>();
    QVERIFY(editor);
    editor->selectAll();
    QTest::keyClicks(editor, QStringLiteral("500"));
    QTest::keyClick(editor, Qt::Key_Return);
    f.Query1->post();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(f.Query1Kng->displayText(), QStringLiteral("Мцыри"));
    QCOMPARE(f.Query1->recNo(), 4);
    QCOMPARE(
        program.bookTitles(), (QStringList { "Война и мир", "Евгений Онегин", "Анна Каренина", "Физика", "Мцыри" }));
    QCOMPARE(f.DBGrid2->currentIndex().row(), f.DBGrid2->datasetModel()->currentRow());
}

QTEST_MAIN(SortTitlesTest)
#include "tst_sorttitles.moc"
