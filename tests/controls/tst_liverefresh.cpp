// What another program commits shows by itself in the lists that are open:
// values, new rows and gone rows, with the user's place, typing and linked
// list kept.

#include "gridfixture.h"
#include "pgproxy.h"

#include "aliasregistry.h"
#include "busywait.h"
#include "stepwait.h"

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
    void changeReadsOnlyWhatItTouched_data();
    void changeReadsOnlyWhatItTouched();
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

void LiveRefreshTest::changeReadsOnlyWhatItTouched_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("rows"); // after the change
    QTest::addColumn<int>("roundTrips"); // what the list sends the server to show it; -1: a read of the list again

    // 300 departments but number 155; the list stands on department 150
    // (row 149), the screen around it, the rows held from the first to about
    // 256, counted.
    QTest::newRow("an update of a held row") << "UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 152" << 299 << 1;
    QTest::newRow("an update of the current row") << "UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 150" << 299 << 1;
    QTest::newRow("an update of a row not held") << "UPDATE Otdel SET Boss = 'Их' WHERE NOtdel = 290" << 299 << 0;
    QTest::newRow("an insert before the screen") << "INSERT INTO Otdel VALUES (0, 'Otdel 0', 'Boss 0', 0)" << 300 << 1;
    QTest::newRow("an insert inside the screen")
        << "INSERT INTO Otdel VALUES (155, 'Otdel 155', 'Boss 155', 0)" << 300 << 1;
    QTest::newRow("an insert after the held rows")
        << "INSERT INTO Otdel VALUES (1000, 'Otdel 1000', 'Boss 1000', 0)" << 300 << 0;
    // A row held that goes: the screen's rows again, and one key more for
    // the rows held.
    QTest::newRow("a delete before the screen") << "DELETE FROM Otdel WHERE NOtdel = 3" << 298 << 2;
    QTest::newRow("a delete inside the screen") << "DELETE FROM Otdel WHERE NOtdel = 151" << 298 << 2;
    QTest::newRow("a delete of the current row") << "DELETE FROM Otdel WHERE NOtdel = 150" << 298 << 2;
    QTest::newRow("a delete after the held rows") << "DELETE FROM Otdel WHERE NOtdel = 290" << 298 << 0;
    QTest::newRow("a burst of updates of held rows")
        << "UPDATE Otdel SET Boss = 'a' WHERE NOtdel = 148;\nUPDATE Otdel SET Boss = 'b' WHERE NOtdel = 149;\n"
           "UPDATE Otdel SET Boss = 'c' WHERE NOtdel = 153"
        << 299 << 1;
    QTest::newRow("an import of a thousand rows")
        << "INSERT INTO Otdel SELECT n, 'Otdel ' || n, 'Boss', 1 FROM generate_series(1001, 2000) n" << 1299 << -1;
    // On the server each row its own statement, its own notice.
    QTest::newRow("a thousand rows one at a time")
        << "DO $$BEGIN FOR n IN 1001..2100 LOOP INSERT INTO Otdel VALUES (n, 'Otdel', 'Boss', 1); END LOOP; END$$"
        << 1399 << -1;
}

// Another desk's commit costs the list what the change touched: a row it
// holds is read again, a row it neither holds nor sees costs nothing, a row
// that comes or goes moves the length without a count. Whatever it costs,
// the list shows what a fresh open shows, on the same record.
void LiveRefreshTest::changeReadsOnlyWhatItTouched()
{
    QFETCH(QString, change);
    QFETCH(int, rows);
    QFETCH(int, roundTrips);
    QStringList sql = sampleDatabase(300);
    sql << QStringLiteral("DELETE FROM Otdel WHERE NOtdel = 155");
    TempDatabase db(sql);
    if (change.contains(QLatin1String("1001")) && !db.isServer())
        change = QStringLiteral("WITH RECURSIVE s(n) AS (SELECT 1001 UNION ALL SELECT n + 1 FROM s WHERE n < %1) "
                                "INSERT INTO Otdel SELECT n, 'Otdel ' || n, 'Boss', 1 FROM s")
                     .arg(rows - 299 + 1000);
    std::unique_ptr<PgProxy> proxy;
    // The list's waits run the event loop, as the program's do, so that the
    // proxy in it forwards.
    knigi::StepWait::setHook(&knigi::waitWhileBusy);
    const auto noHook = qScopeGuard([] { knigi::StepWait::setHook(nullptr); });
    if (db.isServer()) {
        // The list's own statements are counted at a proxy.
        proxy = std::make_unique<PgProxy>(
            TempDatabase::overTls() ? PgProxy::testServerTcp() : PgProxy::testServerSocket());
        QVERIFY(proxy->listen());
        QMap<QString, QString> params;
        params.insert(QLatin1String(knigi::kConnectionKey), proxy->redirect(db.connectionString()));
        knigi::AliasRegistry(db.registryPath()).set({ db.alias(), QStringLiteral("postgresql"), {}, params });
    }
    Table table;
    openDepartments(table, db);
    GridWindow w(table, { "NOtdel", "Otdel", "Boss", "KolStd" });
    QAbstractItemModelTester tester(w.grid()->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    const knigi::DatasetModel* model = w.grid()->datasetModel();
    table.moveTo(149);
    QTRY_VERIFY(table.isCounted());
    QCOMPARE(keyAt(table, table.recNo()), 150);
    QTest::qWait(200);
    if (proxy)
        proxy->reset();

    for (const QString& statement : change.split(QLatin1String(";\n")))
        db.exec(statement);
    QTRY_COMPARE(table.recordCount(), rows);
    QTest::qWait(300); // a paint that reads, and anything that comes late
    if (proxy) {
        if (roundTrips >= 0)
            QCOMPARE(proxy->total().roundTrips, roundTrips);
        else
            QVERIFY(proxy->total().roundTrips > 0);
    }
    QCOMPARE(table.state(), DataSetState::Browse);
    QVERIFY(table.isCounted());

    // Against a fresh open: the length, the current record's place, the
    // rows on the screen.
    Table fresh;
    openDepartments(fresh, db);
    QCOMPARE(fresh.recordCount(), rows);
    const int current = keyAt(table, table.recNo());
    QCOMPARE(current,
        change.endsWith(QLatin1String("NOtdel = 150")) && change.startsWith(QLatin1String("DELETE")) ? 151 : 150);
    QCOMPARE(fresh.indexOfKey(current), table.recNo());
    QVERIFY(table.recNo() >= model->top() && table.recNo() < model->top() + model->capacity());
    for (int row = model->top(); row < std::min(rows, model->top() + model->capacity()); ++row) {
        QCOMPARE(keyAt(table, row), keyAt(fresh, row));
        QCOMPARE(bossAt(table, row), bossAt(fresh, row));
        QCOMPARE(w.cell(row - model->top(), 2), bossAt(fresh, row));
    }
}

QTEST_MAIN(LiveRefreshTest)
#include "tst_liverefresh.moc"
