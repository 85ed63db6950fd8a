// What another program commits shows by itself in the lists that are open:
// values, new rows and gone rows, with the user's place, typing and linked
// list kept.

#include "gridfixture.h"

#include "changewatcher.h"
#include "datasetmodel.h"
#include "dbgrid.h"
#include "field.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QtTest>

using knigi::DataSetState;
using knigi::Table;

namespace {

QString bossAt(Table& table, int row)
{
    knigi::Dataset::RecordScope scope(table, row);
    return table.fieldByName(QStringLiteral("Boss"))->asString();
}

int keyAt(Table& table, int row)
{
    return table.recordKey(row).toInt();
}

// The departments, and the books linked to them standing on department 2,
// which holds books 2 and 10 (live ones when asked).
struct DepartmentTwoLinked {
    DepartmentTwoLinked(TempDatabase& db, bool liveBooks)
        : books(db, liveBooks)
    {
        db.exec(QStringLiteral("INSERT INTO kng VALUES (10, 'Book 10', 2, 5)"));
        openDepartments(table, db);
        departments.setDataSet(&table);
        books.linkTo(departments);
        table.next();
        if (books.query.recordCount() != 2)
            qFatal("department 2 does not show its two books");
    }

    Table table;
    knigi::DataSource departments;
    Books books;
};

} // namespace

class LiveRefreshTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void othersCommitsShowInPlace_data();
    void othersCommitsShowInPlace();
    void recordBeingEditedIsLeftAlone();
    void ownPostsDoNotRefresh();
    void linkedBooksFollowOnlyAMove();
    void bookBeingEditedHoldsOffItsDepartments_data();
    void bookBeingEditedHoldsOffItsDepartments();
    void topRowStaysOnTop();
    void rowsFarDownAreCountedFirst();
};

void LiveRefreshTest::othersCommitsShowInPlace_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("rows"); // after the change
    QTest::addColumn<int>("currentKey"); // the record the dataset stands on then
    QTest::addColumn<QString>("bossOfCurrent");

    // The dataset stands on department 4 (row 3) of 6.
    QTest::newRow("a value changed") << "UPDATE Otdel SET Boss = 'Новый' WHERE NOtdel = 4" << 6 << 4 << "Новый";
    QTest::newRow("a row added in front")
        << "INSERT INTO Otdel VALUES (0, 'Otdel 0', 'Boss 0', 0)" << 7 << 4 << "Boss 4";
    QTest::newRow("a row added at the end")
        << "INSERT INTO Otdel VALUES (9, 'Otdel 9', 'Boss 9', 90)" << 7 << 4 << "Boss 4";
    QTest::newRow("a row in front deleted") << "DELETE FROM Otdel WHERE NOtdel = 1" << 5 << 4 << "Boss 4";
    QTest::newRow("the current row deleted: the one at its place")
        << "DELETE FROM Otdel WHERE NOtdel = 4" << 5 << 5 << "Boss 5";
}

void LiveRefreshTest::othersCommitsShowInPlace()
{
    QFETCH(QString, change);
    QFETCH(int, rows);
    QFETCH(int, currentKey);
    QFETCH(QString, bossOfCurrent);
    TempDatabase db(sampleDatabase(6));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, { "NOtdel", "Otdel", "Boss", "KolStd" });
    QAbstractItemModelTester tester(w.grid()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    w.click(3, 2);
    QCOMPARE(keyAt(table, table.recNo()), 4);
    QSignalSpy resets(w.grid()->model(), &QAbstractItemModel::modelReset);
    QWidget* focused = QApplication::focusWidget();

    QSignalSpy shown(w.grid()->model(), &QAbstractItemModel::dataChanged);
    db.exec(change);
    QTRY_VERIFY(shown.count() > 0);
    QCOMPARE(table.recordCount(), rows);
    QCOMPARE(keyAt(table, table.recNo()), currentKey);
    QCOMPARE(table.fieldByName(QStringLiteral("Boss"))->asString(), bossOfCurrent);
    QCOMPARE(w.grid()->model()->rowCount(), rows);
    QCOMPARE(w.cell(table.recNo(), 2), bossOfCurrent);
    // The grid kept its place: same record and column, no reset, no focus move.
    QCOMPARE(w.grid()->currentIndex().row(), table.recNo());
    QCOMPARE(w.grid()->currentIndex().column(), 2);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(QApplication::focusWidget(), focused);
    QCOMPARE(table.state(), DataSetState::Browse);
}

void LiveRefreshTest::recordBeingEditedIsLeftAlone()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    table.next();
    table.edit();
    table.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Мой"));
    knigi::DataSource source;
    source.setDataSet(&table);
    QSignalSpy shown(&source, &knigi::DataSource::rowsRefreshed);

    db.exec(QStringLiteral("UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 3"));
    // Whatever comes meanwhile, the typed value stays and nothing is re-read.
    QTest::qWait(800);
    QCOMPARE(shown.count(), 0);
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(table.fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Мой"));
    QCOMPARE(bossAt(table, 2), QStringLiteral("Boss 3"));
    // After the post the other program's change shows too.
    table.post();
    QTRY_COMPARE(bossAt(table, 2), QStringLiteral("Их"));
    QCOMPARE(bossAt(table, 1), QStringLiteral("Мой"));
    QCOMPARE(keyAt(table, table.recNo()), 2);
}

void LiveRefreshTest::ownPostsDoNotRefresh()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    knigi::DataSource source;
    source.setDataSet(&table);
    QSignalSpy shown(&source, &knigi::DataSource::rowsRefreshed);
    table.edit();
    table.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Мой"));
    table.post();
    table.insert();
    table.fieldByName(QStringLiteral("NOtdel"))->setValue(7);
    table.post();
    // The checks of the watcher come and go; none of them re-reads the rows.
    QTest::qWait(800);
    QCOMPARE(shown.count(), 0);
    // Another program's commit does.
    db.exec(QStringLiteral("UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 3"));
    QTRY_COMPARE(shown.count(), 1);
}

void LiveRefreshTest::linkedBooksFollowOnlyAMove()
{
    TempDatabase db(sampleDatabase(3, 3));
    DepartmentTwoLinked linked(db, false);
    Table& table = linked.table;
    Books& books = linked.books;
    knigi::DataSource bookSource;
    bookSource.setDataSet(&books.query);
    QSignalSpy reopened(&bookSource, &knigi::DataSource::activeChanged);

    // Another department changes: the books stay as they are.
    db.exec(QStringLiteral("UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 3"));
    QTRY_COMPARE(bossAt(table, 2), QStringLiteral("Их"));
    QCOMPARE(reopened.count(), 0);
    // A book of the department comes: the list shows it, without a reopen.
    db.exec(QStringLiteral("INSERT INTO kng VALUES (11, 'Book 11', 2, 7)"));
    QTRY_COMPARE(books.query.recordCount(), 3);
    QCOMPARE(reopened.count(), 0);
    // The current department goes: the list follows the one now current.
    db.exec(QStringLiteral("DELETE FROM Otdel WHERE NOtdel = 2"));
    QTRY_COMPARE(keyAt(table, table.recNo()), 3);
    QTRY_COMPARE(books.query.recordCount(), 1);
    QVERIFY(reopened.count() > 0);
}

void LiveRefreshTest::bookBeingEditedHoldsOffItsDepartments_data()
{
    QTest::addColumn<QString>("change"); // to department 2, the current one
    QTest::addColumn<int>("editMs"); // how long the book stays in editing after the commit is heard
    QTest::addColumn<int>("currentAfter"); // the department current once the change shows
    QTest::addColumn<QString>("bossAfter");

    QTest::newRow("its boss changed, a short edit")
        << "UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 2" << 100 << 2 << "Их";
    QTest::newRow("its boss changed, a long edit")
        << "UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 2" << 1200 << 2 << "Их";
    QTest::newRow("it is deleted, a long edit") << "DELETE FROM Otdel WHERE NOtdel = 2" << 1200 << 3 << "Boss 3";
}

// A department list shows another program's commit only once no book of the
// current department is typed into: showing it earlier could move the list to
// another department and take the typed book with the books it shows. After
// the book's post the change shows, however long the book was in editing.
void LiveRefreshTest::bookBeingEditedHoldsOffItsDepartments()
{
    QFETCH(QString, change);
    QFETCH(int, editMs);
    QFETCH(int, currentAfter);
    QFETCH(QString, bossAfter);
    TempDatabase db(sampleDatabase(3, 3));
    DepartmentTwoLinked linked(db, true);
    Table& table = linked.table;
    Books& books = linked.books;
    knigi::ChangeWatcher* watcher = db.session().database(QStringLiteral("Otdel")).changes();
    QVERIFY(watcher);

    books.query.edit();
    books.kng.setValue(QStringLiteral("Набрано"));
    db.exec(change);
    emit watcher->changed(knigi::TableChange {}); // heard now, not at the watcher's next look
    QTest::qWait(editMs);
    QCOMPARE(books.query.state(), DataSetState::Edit);
    QCOMPARE(books.kng.asString(), QStringLiteral("Набрано"));
    QCOMPARE(keyAt(table, table.recNo()), 2);
    QCOMPARE(bossAt(table, 1), QStringLiteral("Boss 2"));

    books.query.post();
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 2"), QVariant(QStringLiteral("Набрано")));
    QTRY_COMPARE(keyAt(table, table.recNo()), currentAfter);
    QTRY_COMPARE(bossAt(table, table.recNo()), bossAfter);
    QCOMPARE(books.query.fieldByName(QStringLiteral("NOtdel"))->asInteger(), currentAfter);
}

void LiveRefreshTest::topRowStaysOnTop()
{
    TempDatabase db(sampleDatabase(200));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, { "NOtdel", "Otdel", "Boss", "KolStd" });
    QAbstractItemModelTester tester(w.grid()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    const knigi::DatasetModel* model = w.grid()->datasetModel();
    table.moveTo(100);
    const int top = model->top();
    QVERIFY(top > 50);
    const int topKey = keyAt(table, top);

    // Rows arrive in front of the ones shown: what the user looks at stays.
    db.exec(QStringLiteral("INSERT INTO Otdel VALUES (-1, 'a', 'b', 1), (-2, 'c', 'd', 2), (-3, 'e', 'f', 3)"));
    QTRY_COMPARE(table.recordCount(), 203);
    QTRY_COMPARE(keyAt(table, model->top()), topKey);
    db.exec(QStringLiteral("DELETE FROM Otdel WHERE NOtdel BETWEEN 1 AND 10"));
    QTRY_COMPARE(table.recordCount(), 193);
    QTRY_COMPARE(keyAt(table, model->top()), topKey);
}

void LiveRefreshTest::rowsFarDownAreCountedFirst()
{
    TempDatabase db(sampleDatabase(300));
    Table table;
    openDepartments(table, db);
    GridWindow w(table, { "NOtdel", "Otdel", "Boss", "KolStd" });
    QAbstractItemModelTester tester(w.grid()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    table.moveTo(250);
    QTRY_VERIFY(table.isCounted());
    knigi::ChangeWatcher* watcher = db.session().database(QStringLiteral("Otdel")).changes();
    QVERIFY(watcher);

    // Far down the list the new rows are counted before they show: until
    // then the grid shows the old ones, then the new ones at the same record.
    db.exec(QStringLiteral("UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 251"));
    db.exec(QStringLiteral("INSERT INTO Otdel VALUES (0, 'Otdel 0', 'Boss 0', 0)"));
    emit watcher->changed(knigi::TableChange {}); // heard now, not at the watcher's next look
    const auto currentCell = [&] { return w.cell(w.grid()->currentIndex().row(), 2); };
    QCOMPARE(currentCell(), QStringLiteral("Boss 251"));
    QCOMPARE(table.recNo(), 250);
    QTRY_COMPARE(table.recNo(), 251);
    QCOMPARE(keyAt(table, table.recNo()), 251);
    QCOMPARE(currentCell(), QStringLiteral("Их"));

    // A post of the user's own before the new rows show: the rows shown
    // afterwards hold it, and the other program's change as well.
    db.exec(QStringLiteral("UPDATE Otdel SET Boss = 'Тоже их' WHERE NOtdel = 200"));
    emit watcher->changed(knigi::TableChange {});
    table.moveTo(3);
    table.edit();
    table.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Мой"));
    table.post();
    QTRY_COMPARE(bossAt(table, 200), QStringLiteral("Тоже их"));
    QCOMPARE(bossAt(table, 3), QStringLiteral("Мой"));
    QCOMPARE(keyAt(table, table.recNo()), 3);
}

QTEST_MAIN(LiveRefreshTest)
#include "tst_liverefresh.moc"
