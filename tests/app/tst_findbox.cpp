// The find box "Найти" over the program's windows, with the keys and clicks
// a user gives: Ctrl+F in a grid, Enter, Shift+Enter, F3, Shift+F3 and the
// box's button; in the grid that last had the focus, in its current column,
// in the list's present order (a sorted one too), with the database's find
// index and without it; Ctrl+Tab out of a grid.

#include "programfixture.h"

#include "dataset.h"
#include "dbgrid.h"
#include "findbox.h"
#include "findindexes.h"
#include "messageboxwatcher.h"
#include "query.h"
#include "stringfield.h"
#include "table.h"

#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {

// Five books of their own, then "Книга 1" .. "Книга 25" (numbers 6 .. 30):
// a list longer than the grid's screen.
QStringList findData(bool withIndex)
{
    // Rows follow the book numbers from 0: book 1 is row 0, "Книга 1" (number 6) is row 5, "Книга
    // 25" (number 30) is row 29. The expected rows in the tests rest on this order, so a book
    // added in the middle shifts them.
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5), (2, 'Поэзия', 'Петров', 3), "
                          "(3, 'Наука', 'Сидоров', 7)")
        << QStringLiteral("INSERT INTO kng VALUES (1, 'Война и мир', 1, 120), (2, 'Анна Каренина', 1, 150), "
                          "(3, 'Ёлка', 2, 120), (4, 'ежевика', 2, 19), (5, 'Физика', 3, 300)");
    QStringList books;
    // The price is 1000 + n, so the added books' prices start at 1001 and match neither "300" nor
    // the five first books' prices. For n = 2 the row is (7, 'Книга 2', 1, 1002).
    for (int n = 1; n <= 25; ++n)
        books << QStringLiteral("(%1, 'Книга %2', 1, %3)").arg(5 + n).arg(n).arg(1000 + n);
    sql << QStringLiteral("INSERT INTO kng VALUES ") + books.join(QStringLiteral(", "));
    if (withIndex) {
        // PostgreSQL gets the extension before the index made with it. The SQLite text holds a
        // statement a line, so it is split into the list's separate statements and empty lines are
        // dropped.
        if (TempDatabase::currentBackend() == QLatin1String("postgresql"))
            sql << knigi::pgFindExtensionSql() << knigi::pgFindIndexSql();
        else
            sql << knigi::sqliteFindIndexSql().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return sql;
}

// Types text as a keyboard of its letters would: a key event a character.
void typeText(QWidget* widget, const QString& text)
{
    // Qt::Key has no names for Cyrillic letters, so the key is left unknown and the letter travels
    // as the event's text, which is what a line edit inserts.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

void clickTitle(knigi::DbGrid* grid, int column)
{
    QHeaderView* titles = grid->horizontalHeader();
    // The middle of the title keeps clear of the section's edges, where a press would start
    // resizing the column. The position is in viewport coordinates, so the click goes to the
    // viewport and not to the header itself.
    const QPoint at(titles->sectionViewportPosition(column) + titles->sectionSize(column) / 2, titles->height() / 2);
    QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, at);
}

// The program's windows as main() builds them, the find box last.
class FindFixture {
public:
    explicit FindFixture(bool withIndex)
        : program(findData(withIndex))
    {
        // Focus and key tests need a shown, active window: without one QApplication::focusWidget()
        // would not report the grid.
        program.form1().show();
        QApplication::setActiveWindow(&program.form1());
    }

    TForm1& form() { return program.form1(); }
    // The box's widgets are reached by their object names. If a name changes in the box, findChild
    // gives null and these accessors or their callers crash instead of failing with a message.
    QLineEdit* entry() const { return box.findChild<QLineEdit*>(QStringLiteral("entry")); }
    QString status() const { return box.findChild<QLabel*>(QStringLiteral("status"))->text(); }
    QString where() const { return box.findChild<QLabel*>(QStringLiteral("where"))->text(); }

    // Puts the books' current record at row, in column, from the keyboard.
    void goTo(knigi::DbGrid* grid, int row, int column)
    {
        // Back in the main window, as a click into the grid brings the user.
        QApplication::setActiveWindow(grid->window());
        grid->setFocus();
        // Only the column changes here; the row is then set by keys, Ctrl+Home and one Down for
        // each row. Those keys have to keep the column, which findsInTheColumn confirms by
        // comparing where() with that column's title.
        grid->setCurrentIndex(grid->model()->index(grid->currentIndex().row(), column));
        QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier);
        for (int i = 0; i < row; ++i)
            QTest::keyClick(grid, Qt::Key_Down);
    }
    // Ctrl+F in the grid, the text typed into the box.
    void open(knigi::DbGrid* grid, const QString& text)
    {
        QTest::keyClick(grid, Qt::Key_F, Qt::ControlModifier);
        // On a timeout the macro returns from open() alone, and the test goes on to its own checks
        // with nothing typed.
        QTRY_VERIFY(box.isVisible());
        // With the old text selected, the first letter typed replaces it, so open() can be called
        // again with another text.
        entry()->selectAll();
        typeText(entry(), text);
    }

    MessageBoxWatcher boxes; // an error box is answered, and fails the case at its end
    // Members are built in this order and destroyed in reverse: the watcher is there before any
    // window can show an error, and the find box goes before the program's windows do.
    ProgramFixture program;
    knigi::FindBox box;
};

// Reads the title field at the query's current record, so it tells where a search has stopped.
QString currentTitle(TForm1& f)
{
    return f.Query1Kng->displayText();
}

} // namespace

// Each test builds its own database and windows, for every data row too, so no test depends on
// what another has found or edited. Qt Test pairs a test with its rows by the _data suffix.
class FindBoxTest : public QObject {
    Q_OBJECT

private slots:
    // Rows added here are global: Qt Test runs every test of the class once for each of them, and
    // TempDatabase::currentBackend() picks the matching index SQL.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void findsInTheColumn_data();
    void findsInTheColumn();
    void f3InTheGridFindsAgain();
    void findsInASortedList_data();
    void findsInASortedList();
    void findsFarAway_data();
    void findsFarAway();
    void postsTheRecordInEditingFirst();
    void findsInTheGridThatLastHadTheFocus();
    void ctrlTabLeavesTheGrid();
};

void FindBoxTest::findsInTheColumn_data()
{
    // The values streamed into a row below must keep the order and types of these columns. Plain
    // literals such as "Enter" are stored as QString.
    QTest::addColumn<bool>("withIndex");
    QTest::addColumn<int>("startRow");
    QTest::addColumn<int>("column"); // of the book grid
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("matchCase");
    QTest::addColumn<QString>("how"); // Enter, Shift+Enter, F3, Shift+F3, button
    QTest::addColumn<int>("foundRow");
    QTest::addColumn<QString>("status");

    // The same text is expected when a backward search passes the start and goes on from the end.
    const QString wrapped = QStringLiteral("Поиск продолжен с начала");
    const QString none = QStringLiteral("Не найдено");
    // Every case runs with and without the index and expects the same row and status: the index
    // may change the speed of a search, not its result. The prefix keeps the row names distinct.
    for (const bool index : { false, true }) {
        const auto row = [index](const char* name) -> QTestData& {
            return QTest::newRow(qPrintable(QStringLiteral("%1, %2").arg(index ? "index" : "no index", name)));
        };
        row("forward, case ignored") << index << 0 << 1 << "каренина" << false << "Enter" << 1 << "";
        // Two letters are shorter than a trigram, yet must be found inside a word: "ик" first
        // occurs in "ежевика", row 3.
        row("a short text") << index << 0 << 1 << "ик" << false << "button" << 3 << "";
        row("F3 in the box") << index << 3 << 1 << "книга 1" << false << "F3" << 5 << "";
        // From row 10 ("Книга 6") the search goes up to "Книга 2" in row 6. "Книга 20" and the
        // later matches lie below and must not be taken.
        row("backward") << index << 10 << 1 << "книга 2" << false << "Shift+Enter" << 6 << "";
        row("backward by Shift+F3") << index << 5 << 1 << "а" << false << "Shift+F3" << 4 << "";
        // With case ignored, е and ё count as one letter, whichever of them is typed and whichever
        // is stored; with case kept they differ.
        row("ё found as е") << index << 0 << 1 << "елк" << false << "Enter" << 2 << "";
        row("е found as ё") << index << 0 << 1 << "ЁЖЕВ" << false << "Enter" << 3 << "";
        row("case kept: found") << index << 0 << 1 << "Ёлка" << true << "Enter" << 2 << "";
        row("case kept: not found, nothing moves") << index << 4 << 1 << "ёлка" << true << "Enter" << 4 << none;
        row("case kept: ё is not е") << index << 0 << 1 << "Елка" << true << "Enter" << 0 << none;
        row("wraps to the start") << index << 5 << 1 << "Война" << false << "Enter" << 0 << wrapped;
        row("wraps to the end backward") << index << 1 << 1 << "книга 25" << false << "Shift+Enter" << 29 << wrapped;
        // The search starts past the current record and comes to it last, after going round. So a
        // lone match leaves the row as it was but reports the wrap, unlike "Не найдено".
        row("the only match is the current record") << index << 4 << 1 << "Физ" << false << "F3" << 4 << wrapped;
        row("no match") << index << 2 << 1 << "Гарри Поттер" << false << "Enter" << 2 << none;
        row("an integer column, the number's text") << index << 0 << 3 << "300" << false << "Enter" << 4 << "";
        // Numbers are searched as text: "02" is first met in 1002, the price of "Книга 2" in row
        // 6.
        row("an integer column, part of a number") << index << 0 << 3 << "02" << false << "Enter" << 6 << "";
        row("the discount column's text") << index << 0 << 4 << "114" << false << "Enter" << 2 << "";
        row("the book's number") << index << 0 << 0 << "30" << false << "Enter" << 29 << "";
    }
}

void FindBoxTest::findsInTheColumn()
{
    QFETCH(bool, withIndex);
    QFETCH(int, startRow);
    QFETCH(int, column);
    QFETCH(QString, text);
    QFETCH(bool, matchCase);
    QFETCH(QString, how);
    QFETCH(int, foundRow);
    QFETCH(QString, status);
    FindFixture f(withIndex);
    knigi::DbGrid* grid = f.form().DBGrid2;
    f.goTo(grid, startRow, column);
    // Confirms the start row, as recNo() counts from 0; a wrong start could otherwise pass for a
    // wrong search.
    QCOMPARE(f.form().Query1->recNo(), startRow);
    f.open(grid, text);
    QCOMPARE(f.where(), QStringLiteral("Книги: ") + grid->model()->headerData(column, Qt::Horizontal).toString());
    // The click is near the left edge, on the indicator: the middle of a check box stretched wide
    // can lie past its label and not toggle it. The check after it also proves that the box starts
    // unticked.
    if (matchCase)
        QTest::mouseClick(f.box.findChild<QCheckBox*>(), Qt::LeftButton, {}, QPoint(4, 4));
    QCOMPARE(f.box.findChild<QCheckBox*>()->isChecked(), matchCase);
    if (how == QLatin1String("Enter"))
        QTest::keyClick(f.entry(), Qt::Key_Return);
    else if (how == QLatin1String("Shift+Enter"))
        QTest::keyClick(f.entry(), Qt::Key_Return, Qt::ShiftModifier);
    else if (how == QLatin1String("F3"))
        QTest::keyClick(f.entry(), Qt::Key_F3);
    else if (how == QLatin1String("Shift+F3"))
        QTest::keyClick(f.entry(), Qt::Key_F3, Qt::ShiftModifier);
    else
        QTest::mouseClick(f.box.findChild<QPushButton*>(QStringLiteral("findNext")), Qt::LeftButton);
    // Checked before the row, so that a failed search shows the error box's text and not just a
    // wrong number.
    QVERIFY2(f.boxes.texts().isEmpty(), qPrintable(f.boxes.texts().join(QLatin1Char('\n'))));
    QCOMPARE(f.form().Query1->recNo(), foundRow);
    QCOMPARE(f.status(), status);
    // The grid shows the record found, and the list is whole.
    QCOMPARE(grid->currentIndex().row() >= 0, true);
    // All 30 books must remain: finding moves the current record and does not filter the list.
    QCOMPARE(f.form().Query1->recordCount(), 30);
}

void FindBoxTest::f3InTheGridFindsAgain()
{
    FindFixture f(true);
    knigi::DbGrid* grid = f.form().DBGrid2;
    f.goTo(grid, 0, 1);
    f.open(grid, QStringLiteral("книга 1"));
    QTest::keyClick(f.entry(), Qt::Key_Return);
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 1"));
    // From the grid itself, with the box left as it is.
    grid->setFocus();
    // "книга 1" matches any title that contains it, so after "Книга 1" in row 5 come "Книга 10" in
    // row 14 and "Книга 11" in row 15. Shift+F3 then steps back one match.
    QTest::keyClick(grid, Qt::Key_F3);
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 10"));
    QTest::keyClick(grid, Qt::Key_F3);
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 11"));
    QTest::keyClick(grid, Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 10"));
    QCOMPARE(f.status(), QString());
}

void FindBoxTest::findsInASortedList_data()
{
    QTest::addColumn<bool>("withIndex");
    QTest::newRow("no index") << false;
    QTest::newRow("index") << true;
}

void FindBoxTest::findsInASortedList()
{
    QFETCH(bool, withIndex);
    FindFixture f(withIndex);
    knigi::DbGrid* grid = f.form().DBGrid2;
    // The titles descending: ... "Книга 3", "Книга 25", "Книга 24", ...
    // "Книга 20", "Книга 2", "Книга 19", ...
    clickTitle(grid, 1);
    // The first click on the title sorts ascending, the second turns the order round.
    clickTitle(grid, 1);
    QCOMPARE(grid->horizontalHeader()->sortIndicatorOrder(), Qt::DescendingOrder);
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(grid->currentIndex().row(), 1));
    knigi::Query* books = f.form().Query1;
    const int three = [&] {
        for (int row = 0; row < books->recordCount(); ++row) {
            // The scope puts the query on the row so that the field reads that row's title; the
            // lambda needs it for each row it looks at.
            knigi::Dataset::RecordScope scope(*books, row);
            if (f.form().Query1Kng->displayText() == QStringLiteral("Книга 3"))
                return row;
        }
        return -1;
    }();
    // Zero fails as well as -1: "Книга 9" to "Книга 4" stand above "Книга 3" in descending order.
    QVERIFY2(three > 0, qPrintable(f.program.bookTitles().join(QLatin1Char(','))));
    books->moveTo(three);
    f.open(grid, QStringLiteral("Книга 2"));
    QTest::keyClick(f.entry(), Qt::Key_Return);
    // This tells the list's order from the order of numbers: by number, the next match after
    // "Книга 3" would be "Книга 20".
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 25"));
    QCOMPARE(books->recNo(), three + 1);
    QTest::keyClick(f.entry(), Qt::Key_Return, Qt::ShiftModifier);
    // No match stands above "Книга 25", so the search goes round to the end and climbs. "Книга 2"
    // is the lowest match there, with "Книга 20" right above it for the next step.
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 2"));
    QCOMPARE(f.status(), QStringLiteral("Поиск продолжен с начала"));
    QTest::keyClick(f.entry(), Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(currentTitle(f.form()), QStringLiteral("Книга 20"));
    QCOMPARE(f.status(), QString());
}

void FindBoxTest::findsFarAway_data()
{
    QTest::addColumn<bool>("withIndex");
    QTest::newRow("no index") << false;
    QTest::newRow("index") << true;
}

// Past many slices of the rows read, each way, and round.
void FindBoxTest::findsFarAway()
{
    QFETCH(bool, withIndex);
    QStringList sql = TempDatabase::standardSchema();
    // Book i is "Том i" in row i - 1, so each expected row below is the number found less one.
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5)")
        << QStringLiteral("INSERT INTO kng (NKng, Kng, NOtdel, Cena) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                          "SELECT i + 1 FROM n WHERE i < 6000) SELECT i, 'Том ' || i, 1, i FROM n");
    if (withIndex && TempDatabase::currentBackend() == QLatin1String("postgresql"))
        sql << knigi::pgFindExtensionSql() << knigi::pgFindIndexSql();
    else if (withIndex)
        sql << knigi::sqliteFindIndexSql().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    MessageBoxWatcher boxes;
    ProgramFixture program(sql);
    knigi::FindBox box;
    program.form1().show();
    knigi::DbGrid* grid = program.form1().DBGrid2;
    knigi::Query* books = program.form1().Query1;
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 1));
    QTest::keyClick(grid, Qt::Key_F, Qt::ControlModifier);
    QLineEdit* entry = box.findChild<QLineEdit*>(QStringLiteral("entry"));
    typeText(entry, QStringLiteral("Том 5999"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(books->recNo(), 5998);
    entry->clear();
    typeText(entry, QStringLiteral("Том 2"));
    QTest::keyClick(entry, Qt::Key_Return, Qt::ShiftModifier);
    // Going up from row 5998, no title with 5, 4 or 3 as its first digit contains "Том 2". The
    // search passes some three thousand rows before "Том 2999".
    QCOMPARE(books->recNo(), 2998); // "Том 2999"
    QTest::keyClick(entry, Qt::Key_End, Qt::ControlModifier);
    entry->clear();
    typeText(entry, QStringLiteral("Том 6000"));
    QTest::keyClick(entry, Qt::Key_Return);
    QCOMPARE(books->recNo(), 5999);
    entry->clear();
    typeText(entry, QStringLiteral("Том 3"));
    QTest::keyClick(entry, Qt::Key_Return);
    // Starting from the last row, the search must go round at once, and the first match from the
    // top is "Том 3" itself in row 2.
    QCOMPARE(books->recNo(), 2);
    QCOMPARE(box.findChild<QLabel*>(QStringLiteral("status"))->text(), QStringLiteral("Поиск продолжен с начала"));
    QVERIFY2(boxes.texts().isEmpty(), qPrintable(boxes.texts().join(QLatin1Char('\n'))));
}

void FindBoxTest::postsTheRecordInEditingFirst()
{
    FindFixture f(true);
    // The mode is picked before F2, which is to open an editor on the cell.
    f.program.pickMode(QStringLiteral("Edit"));
    knigi::DbGrid* grid = f.form().DBGrid2;
    f.goTo(grid, 0, 1);
    // The title typed into the cell and not posted yet.
    QTest::keyClick(grid, Qt::Key_F2);
    // The editor has the focus now, so the keys go to it and not to the grid. End drops any
    // selection, so " 2" is added to the title instead of replacing it.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_End);
    typeText(QApplication::focusWidget(), QStringLiteral(" 2"));
    QCOMPARE(f.form().Query1->state(), knigi::DataSetState::Edit);
    // "мир 2" exists only in the title not yet posted. A search of the stored rows before posting
    // would find nothing.
    f.open(grid, QStringLiteral("мир 2"));
    QTest::keyClick(f.entry(), Qt::Key_Return);
    // Posted, then found: round to the record itself, as it is stored now.
    QCOMPARE(f.form().Query1->state(), knigi::DataSetState::Browse);
    QCOMPARE(f.form().Query1->recNo(), 0);
    QCOMPARE(f.status(), QStringLiteral("Поиск продолжен с начала"));
    // Read by SQL from the database, to prove that the new title was stored and not merely shown
    // in the grid.
    QCOMPARE(f.program.db().scalar(QStringLiteral("SELECT Kng FROM kng WHERE NKng = 1")).toString(),
        QStringLiteral("Война и мир 2"));
}

void FindBoxTest::findsInTheGridThatLastHadTheFocus()
{
    FindFixture f(false);
    knigi::DbGrid* departments = f.form().DBGrid1;
    f.goTo(departments, 0, 2);
    f.open(departments, QStringLiteral("сидор"));
    QCOMPARE(f.where(), QStringLiteral("Отдел: Начальник"));
    QTest::keyClick(f.entry(), Qt::Key_Return);
    QCOMPARE(f.form().Table1->recNo(), 2);
    // A search among the departments must leave the books' current record alone; the last check of
    // this test proves the same the other way round.
    QCOMPARE(f.form().Query1->recNo(), 0);
    // The books' grid takes the focus: the box finds there from now on.
    f.goTo(f.form().DBGrid2, 0, 1);
    // Waits, as the box may take note of the new grid only once events have been processed.
    QTRY_COMPARE(f.where(), QStringLiteral("Книги: Книга"));
    f.entry()->selectAll();
    typeText(f.entry(), QStringLiteral("физ"));
    QTest::keyClick(f.entry(), Qt::Key_Return);
    QCOMPARE(f.form().Query1->recNo(), 4);
    QCOMPARE(f.form().Table1->recNo(), 2);
}

void FindBoxTest::ctrlTabLeavesTheGrid()
{
    FindFixture f(false);
    knigi::DbGrid* books = f.form().DBGrid2;
    f.goTo(books, 1, 1);
    QTRY_COMPARE(QApplication::focusWidget(), books);
    // Tab moves between cells; Ctrl+Tab leaves from any cell.
    QTest::keyClick(books, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), books);
    QTest::keyClick(books, Qt::Key_Tab, Qt::ControlModifier);
    QVERIFY(QApplication::focusWidget() != books);
    // An open cell editor is a child of the grid, so comparing with the grid alone would not show
    // that the focus has really left it.
    QVERIFY(!books->isAncestorOf(QApplication::focusWidget()));
    // Ctrl+Shift+Tab comes back to the previous control from the next one.
    QWidget* next = QApplication::focusWidget();
    books->setFocus();
    // Qt reports Shift+Tab as Key_Backtab, so the test sends that key with both modifiers. The
    // focus must land on a control other than the one Ctrl+Tab reached.
    QTest::keyClick(books, Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier);
    QVERIFY(QApplication::focusWidget() != books);
    QVERIFY(QApplication::focusWidget() != next);
    // From an open cell editor too.
    f.program.pickMode(QStringLiteral("Edit"));
    f.goTo(books, 1, 1);
    QTest::keyClick(books, Qt::Key_F2);
    QVERIFY(books->isAncestorOf(QApplication::focusWidget()));
    // The key goes to the editor, which has the focus, so it must be handled there too; otherwise
    // the focus would stay within the grid.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
    QVERIFY(QApplication::focusWidget() != books && !books->isAncestorOf(QApplication::focusWidget()));
}

// Makes the QApplication that the windows need and runs the tests. The moc file is included below
// because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(FindBoxTest)
#include "tst_findbox.moc"
