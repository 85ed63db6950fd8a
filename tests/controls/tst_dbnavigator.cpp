/*
 * Drives a DbNavigator with real mouse clicks over datasets opened on temporary databases, and
 * checks which buttons are enabled, what a click does to the dataset and the database, and which
 * message boxes appear. The _data functions supply the cases; a test then builds the database,
 * opens a dataset, puts a NavigatorWindow over it, runs the setup words through takeSteps and
 * compares the outcome. Enabled states are compared as ten-character strings made by states(). A
 * new MessageBoxWatcher is in place before each case, since clicks may open a box that has to be
 * answered while the click is still running.
 */
#include "dbnavigator.h"
#include "gridfixture.h"
#include "messageboxwatcher.h"
#include "rolewrites.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QtTest>

#include <memory>

using namespace knigi;
using Button = DbNavigator::Button;

namespace {

// The order matters: states() pairs it with its letters by index, and buttons() derives tooltips
// and x positions from the same index. A reordering here changes the meaning of the expected
// strings below.
const QList<Button> kAll { Button::First, Button::Prior, Button::Next, Button::Last, Button::Insert, Button::Delete,
    Button::Edit, Button::Post, Button::Cancel, Button::Refresh };

// Legend of the enabled states: one letter per button, in order, "-" for a
// disabled one: F P N L I D E O(post) C R.
QString states(const DbNavigator& navigator)
{
    static const QString letters = QStringLiteral("FPNLIDEOCR");
    QString result;
    // On the first of three records First, Prior, Post and Cancel are disabled, which gives
    // "--NLIDE--R".
    for (int i = 0; i < kAll.size(); ++i)
        result += navigator.button(kAll[i])->isEnabled() ? letters[i] : QLatin1Char('-');
    return result;
}

// A shown navigator over a dataset.
struct NavigatorWindow {
    // Keeps a pointer to the dataset, so the dataset has to outlive the window; the tests declare
    // it first for that reason.
    explicit NavigatorWindow(Dataset& dataSet)
    {
        source.setDataSet(&dataSet);
        navigator.setDataSource(&source);
        navigator.resize(240, 25);
        navigator.show();
        QApplication::setActiveWindow(&navigator);
        QVERIFY(QTest::qWaitForWindowActive(&navigator));
    }
    // Unhooks the navigator while both members are still alive; they are destroyed only after this
    // body has run.
    ~NavigatorWindow() { navigator.setDataSource(nullptr); }

    // Goes through the button's own mouse handling instead of calling the dataset, so a click on a
    // disabled button does nothing, as for a user.
    void click(Button which) { QTest::mouseClick(navigator.button(which), Qt::LeftButton); }

    // Declared before the navigator and therefore destroyed after it.
    DataSource source;
    DbNavigator navigator;
};

// Takes the steps of a case's setup, words apart: close, next, last, edit,
// insert, change (the head of the current department typed over), outside (another
// program writes department 2's head).
void takeSteps(Dataset& table, TempDatabase& db, const QString& setup)
{
    // An empty setup gives no steps at all. Order counts: "next edit change" moves to the second
    // record, opens it for editing and types over its head, but leaves the change unposted, so the
    // database still holds the old value.
    for (const QString& step : setup.split(' ', Qt::SkipEmptyParts)) {
        if (step == "close")
            table.close();
        else if (step == "next")
            table.next();
        else if (step == "last")
            table.last();
        else if (step == "edit")
            table.edit();
        else if (step == "insert")
            table.insert();
        else if (step == "change")
            table.fieldByName("Boss")->setAsString("Changed");
        else if (step == "outside")
            db.exec("UPDATE Otdel SET Boss = 'Outside' WHERE NOtdel = 2");
        else
            QFAIL(qPrintable("unknown step " + step));
    }
}

} // namespace

// Qt Test keeps column values in its data table by metatype, so the enum has to be declared as one
// before addColumn and QFETCH can use it. The macro must stand at global scope.
Q_DECLARE_METATYPE(knigi::DbNavigator::Button)
Q_DECLARE_METATYPE(knigi::DataSetState)

class TestDbNavigator : public QObject {
    Q_OBJECT

private slots:
    // Rows added here are Qt Test's global data: the test functions run once for each of them,
    // multiplied by their own rows.
    void initTestCase_data() { TempDatabase::addBackends(); }
    // Runs before each data row, so the boxes counted in a case are only its own.
    void init() { m_boxes = std::make_unique<MessageBoxWatcher>(); }
    // Destroys the old watcher before init() builds the next; assignment alone would construct the
    // new one while the old still existed.
    void cleanup() { m_boxes.reset(); }

    void buttons();
    void enabledStates_data();
    void enabledStates();
    void enabledStatesFollowTheRights_data();
    void enabledStatesFollowTheRights();
    void roleThatMayOnlyInsertPostsANewRecord();
    void buttonsAct_data();
    void buttonsAct();
    void deleteAsksFirst_data();
    void deleteAsksFirst();
    void deletingTheLastRecord();
    void dataSourceGoesFirst();
    void heldNextRepeats();
    void errorIsShown();

private:
    std::unique_ptr<MessageBoxWatcher> m_boxes;
};

void TestDbNavigator::buttons()
{
    DbNavigator navigator;
    navigator.resize(240, 25);
    const QStringList tips { "First record", "Prior record", "Next record", "Last record", "Insert record",
        "Delete record", "Edit record", "Post edit", "Cancel edit", "Refresh data" };
    for (int i = 0; i < kAll.size(); ++i) {
        QAbstractButton* b = navigator.button(kAll[i]);
        // Ten buttons of 24 pixels fill the width of 240: Prior, at index 1, starts at x = 24, and
        // Refresh, at index 9, at x = 216.
        QCOMPARE(b->geometry(), QRect(i * 24, 0, 24, 25));
        QCOMPARE(b->toolTip(), tips[i]);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(b);
        QVERIFY(accessible);
        QCOMPARE(accessible->text(QAccessible::Name), tips[i]);
        // Without a focus policy a click leaves the keyboard focus in the control the user is
        // typing in.
        QCOMPARE(b->focusPolicy(), Qt::NoFocus);
        QVERIFY(!b->icon().isNull());
        const bool repeats = kAll[i] == Button::Prior || kAll[i] == Button::Next;
        QCOMPARE(b->autoRepeat(), repeats);
        if (repeats) {
            // Milliseconds: a held button acts first after 400, then every 100, so at about 400,
            // 500 and 600.
            QCOMPARE(b->autoRepeatDelay(), 400);
            QCOMPARE(b->autoRepeatInterval(), 100);
        }
    }
    QCOMPARE(navigator.focusPolicy(), Qt::NoFocus);
    QCOMPARE(states(navigator), QStringLiteral("----------")); // no data source
}

void TestDbNavigator::enabledStates_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("live"); // false: a read-only query over the books
    QTest::addColumn<QString>("setup"); // what is done before the states are read
    QTest::addColumn<QString>("states");

    QTest::newRow("closed") << 3 << true << "close"
                            << "----------";
    // With no record there is nothing to move to or delete, yet Insert and Edit stay enabled.
    QTest::newRow("empty") << 0 << true << ""
                           << "----I-E--R";
    // A single record is first and last at once, so all four moves are off.
    QTest::newRow("one record") << 1 << true << ""
                                << "----IDE--R";
    QTest::newRow("on the first") << 3 << true << ""
                                  << "--NLIDE--R";
    QTest::newRow("in the middle") << 3 << true << "next"
                                   << "FPNLIDE--R";
    QTest::newRow("on the last") << 3 << true << "last"
                                 << "FP--IDE--R";
    // Edit gives way to Post and Cancel. The moves stay enabled because a move posts the pending
    // change first, as buttonsAct() checks.
    QTest::newRow("editing") << 3 << true << "next edit"
                             << "FPNLID-OCR";
    QTest::newRow("inserting") << 3 << true << "next insert"
                               << "FPNLID-OCR";
    // A read-only dataset keeps its moves but loses Refresh along with the writing buttons.
    QTest::newRow("read-only, in the middle") << 3 << false << "next"
                                              << "FPNL------";
}

void TestDbNavigator::enabledStates()
{
    QFETCH(int, rows);
    QFETCH(bool, live);
    QFETCH(QString, setup);
    QFETCH(QString, states);
    // The second argument is the number of books, the rows of the query under test; no departments
    // are needed.
    TempDatabase db(sampleDatabase(0, rows));
    Books books(db, live);
    NavigatorWindow w(books.query);

    // The steps come after the navigator is connected, so it has to follow the dataset's changes
    // and not just read its state once.
    takeSteps(books.query, db, setup);
    // The fetched column hides the function of the same name, hence the leading colons.
    QCOMPARE(::states(w.navigator), states);
}

void TestDbNavigator::enabledStatesFollowTheRights_data()
{
    QTest::addColumn<QString>("grants"); // to a role that may read the departments
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("states");

    QTest::newRow("insert only") << "INSERT"
                                 << "next"
                                 << "FPNLI----R";
    // Post and Cancel depend on the dataset's state: the right to insert is enough to finish a new
    // record, while Edit and Delete remain off.
    QTest::newRow("insert only, inserting") << "INSERT"
                                            << "next insert"
                                            << "FPNLI--OCR";
    QTest::newRow("update only") << "UPDATE"
                                 << "next"
                                 << "FPNL--E--R";
    QTest::newRow("update only, editing") << "UPDATE"
                                          << "next edit"
                                          << "FPNL---OCR";
    QTest::newRow("delete only") << "DELETE"
                                 << "next"
                                 << "FPNL-D---R";
    QTest::newRow("insert and update") << "INSERT, UPDATE"
                                       << "next"
                                       << "FPNLI-E--R";
    QTest::newRow("update and delete") << "UPDATE, DELETE"
                                       << "next"
                                       << "FPNL-DE--R";
    // No grants at all gives the same string as the read-only query in enabledStates_data().
    QTest::newRow("reading only") << ""
                                  << "next"
                                  << "FPNL------";
}

// Insert, Delete and Edit each need the role's own right on the table.
void TestDbNavigator::enabledStatesFollowTheRights()
{
    KNIGI_SERVER_ONLY();
    QFETCH(QString, grants);
    QFETCH(QString, setup);
    QFETCH(QString, states);
    TempDatabase db(sampleDatabase(3));
    // The login comes before the table is opened, so that the table is opened with the role's
    // rights.
    loginWithWrites(db, QStringLiteral("Otdel"), grants);
    Table table;
    openDepartments(table, db);
    NavigatorWindow w(table);
    takeSteps(table, db, setup);
    QCOMPARE(::states(w.navigator), states);
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbNavigator::roleThatMayOnlyInsertPostsANewRecord()
{
    KNIGI_SERVER_ONLY();
    TempDatabase db(sampleDatabase(3));
    loginWithWrites(db, QStringLiteral("Otdel"), QStringLiteral("INSERT"));
    Table table;
    openDepartments(table, db);
    NavigatorWindow w(table);
    table.next();

    w.click(Button::Edit); // disabled: nothing happens
    w.click(Button::Delete);
    QCOMPARE(table.state(), DataSetState::Browse);
    w.click(Button::Insert);
    QCOMPARE(table.state(), DataSetState::Insert);
    table.fieldByName("Otdel")->setAsString("Planning");
    w.click(Button::Post);
    QCOMPARE(table.state(), DataSetState::Browse);
    // Counted in the database itself, not in the table's rows: three departments before, four
    // after the post.
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), 4);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE Otdel = 'Planning'").toInt(), 1);
    // The posted record stands neither first nor last in the list, so all four moves are enabled
    // again.
    QCOMPARE(::states(w.navigator), QStringLiteral("FPNLI----R"));
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbNavigator::buttonsAct_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<Button>("button");
    // Counted from 0, while departments are numbered from 1: Prior from the last of five goes from
    // 4 to 3, which shows "Boss 4".
    QTest::addColumn<int>("recNo");
    QTest::addColumn<DataSetState>("state");
    QTest::addColumn<QString>("bossShown"); // of the current record
    QTest::addColumn<QString>("bossInFile"); // of department 2

    QTest::newRow("First") << "last" << Button::First << 0 << DataSetState::Browse << "Boss 1"
                           << "Boss 2";
    QTest::newRow("Prior") << "last" << Button::Prior << 3 << DataSetState::Browse << "Boss 4"
                           << "Boss 2";
    QTest::newRow("Next") << "" << Button::Next << 1 << DataSetState::Browse << "Boss 2"
                          << "Boss 2";
    QTest::newRow("Last") << "" << Button::Last << 4 << DataSetState::Browse << "Boss 5"
                          << "Boss 2";
    // The new, empty record takes the place of the current one, so the record number stays 1 and
    // the head reads empty.
    QTest::newRow("Insert") << "next" << Button::Insert << 1 << DataSetState::Insert << ""
                            << "Boss 2";
    QTest::newRow("Edit") << "next" << Button::Edit << 1 << DataSetState::Edit << "Boss 2"
                          << "Boss 2";
    QTest::newRow("Post") << "next edit change" << Button::Post << 1 << DataSetState::Browse << "Changed"
                          << "Changed";
    QTest::newRow("Cancel") << "next edit change" << Button::Cancel << 1 << DataSetState::Browse << "Boss 2"
                            << "Boss 2";
    // The typed head reaches department 2 in the database although Post was never clicked, and the
    // dataset then stands on department 3.
    QTest::newRow("a move posts first") << "next edit change" << Button::Next << 2 << DataSetState::Browse << "Boss 3"
                                        << "Changed";
    QTest::newRow("Refresh") << "next outside" << Button::Refresh << 1 << DataSetState::Browse << "Outside"
                             << "Outside";
}

void TestDbNavigator::buttonsAct()
{
    QFETCH(QString, setup);
    QFETCH(Button, button);
    QFETCH(int, recNo);
    QFETCH(DataSetState, state);
    QFETCH(QString, bossShown);
    QFETCH(QString, bossInFile);
    TempDatabase db(sampleDatabase(5));
    Table table;
    openDepartments(table, db);
    NavigatorWindow w(table);

    takeSteps(table, db, setup);
    w.click(button);
    QCOMPARE(table.recNo(), recNo);
    QCOMPARE(table.state(), state);
    QCOMPARE(table.fieldByName("Boss")->asString(), bossShown);
    // Read past the dataset, to tell a value that is merely shown from one that was written.
    QCOMPARE(db.scalar("SELECT Boss FROM Otdel WHERE NOtdel = 2").toString(), bossInFile);
    QVERIFY(m_boxes->texts().isEmpty());
}

void TestDbNavigator::deleteAsksFirst_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("deleted");

    QTest::newRow("OK") << "OK" << true;
    QTest::newRow("Enter takes the default") << "Enter" << true;
    QTest::newRow("Cancel") << "Cancel" << false;
    QTest::newRow("Esc") << "Esc" << false;
    QTest::newRow("close box") << "close" << false;
}

void TestDbNavigator::deleteAsksFirst()
{
    QFETCH(QString, answer);
    QFETCH(bool, deleted);
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    NavigatorWindow w(table);
    table.next();
    // The answer is arranged beforehand because the click returns only once the box is closed. The
    // "OK" row sets none and relies on the watcher accepting the box by itself.
    if (answer == "Enter")
        m_boxes->answerWithKey(Qt::Key_Return);
    else if (answer == "Cancel")
        m_boxes->answerWithButton(QMessageBox::Cancel);
    else if (answer == "Esc")
        m_boxes->answerWithKey(Qt::Key_Escape);
    else if (answer == "close")
        m_boxes->answerWithCloseBox();

    w.click(Button::Delete);
    QCOMPARE(m_boxes->seen().size(), 1);
    const MessageBoxWatcher::Seen& box = m_boxes->seen().first();
    QCOMPARE(box.title, QStringLiteral("Confirm"));
    QCOMPARE(box.text, QStringLiteral("Delete record?"));
    QCOMPARE(box.icon, QMessageBox::Question);
    QCOMPARE(box.defaultButton, QMessageBox::Ok);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE NOtdel = 2").toInt(), deleted ? 0 : 1);
    // After a deletion the following record becomes current, so department 3 takes the place of 2;
    // a refusal leaves the dataset on 2.
    QCOMPARE(table.fieldByName("NOtdel")->asInteger(), deleted ? 3 : 2);
}

void TestDbNavigator::deletingTheLastRecord()
{
    TempDatabase db(sampleDatabase(1));
    Table table;
    openDepartments(table, db);
    NavigatorWindow w(table);
    QCOMPARE(states(w.navigator), QStringLiteral("----IDE--R"));
    table.insert();
    table.fieldByName("Otdel")->setAsString("Second");
    table.post();
    // The record just posted is the first of two, hence moves forward only.
    QCOMPARE(states(w.navigator), QStringLiteral("--NLIDE--R"));

    w.click(Button::Delete);
    QCOMPARE(states(w.navigator), QStringLiteral("----IDE--R"));
    // Leaves the table empty, so Delete switches itself off while Insert stays available.
    w.click(Button::Delete);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), 0);
    QCOMPARE(states(w.navigator), QStringLiteral("----I-E--R"));
}

void TestDbNavigator::dataSourceGoesFirst()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    openDepartments(table, db);
    DbNavigator navigator;
    // Held by pointer so that it can be destroyed while the navigator lives on; NavigatorWindow
    // would detach the navigator first.
    auto source = std::make_unique<DataSource>();
    source->setDataSet(&table);
    navigator.setDataSource(source.get());
    QCOMPARE(states(navigator), QStringLiteral("--NLIDE--R"));

    // The table is still open here, so the dashes below come from the missing source alone.
    source.reset();
    QCOMPARE(navigator.dataSource(), nullptr);
    QCOMPARE(states(navigator), QStringLiteral("----------"));
}

// Held down, Next goes on moving; let go, it stops.
void TestDbNavigator::heldNextRepeats()
{
    TempDatabase db(sampleDatabase(50));
    Table table;
    openDepartments(table, db);
    NavigatorWindow w(table);
    QAbstractButton* next = w.navigator.button(Button::Next);

    QTest::mousePress(next, Qt::LeftButton);
    QCOMPARE(table.recNo(), 0); // a press alone does not move
    // Three repeats take roughly 600 ms; the ten seconds are just an upper limit for a slow
    // machine.
    QTRY_VERIFY_WITH_TIMEOUT(table.recNo() >= 3, 10000);
    QTest::mouseRelease(next, Qt::LeftButton);
    // Read after the release, so a move made by the release itself is already included.
    const int stopped = table.recNo();
    // Three repeat intervals long, enough for a repeat still running to show up as a changed
    // record number.
    QTest::qWait(300);
    QCOMPARE(table.recNo(), stopped);
}

// An action that fails shows the error box and leaves the dataset as it was.
void TestDbNavigator::errorIsShown()
{
    TempDatabase db(sampleDatabase(3));
    Table table;
    // Shown live, the deletion would move the record while the box is up.
    table.setLiveRefresh(false);
    openDepartments(table, db);
    NavigatorWindow w(table);
    table.next();
    // Deleted behind the dataset's back: the table still shows department 2, so Edit stays enabled
    // and the click discovers the loss.
    db.exec("DELETE FROM Otdel WHERE NOtdel = 2");

    w.click(Button::Edit);
    QCOMPARE(m_boxes->seen().size(), 1);
    QCOMPARE(m_boxes->seen().first().icon, QMessageBox::Critical);
    QCOMPARE(m_boxes->seen().first().text, QStringLiteral("Record was deleted by another user."));
    QCOMPARE(table.state(), DataSetState::Browse);
    // The failed edit removes nothing from the list: the dataset still stands in the middle, with
    // Edit enabled.
    QCOMPARE(states(w.navigator), QStringLiteral("FPNLIDE--R"));
}

// Supplies main() with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestDbNavigator)
#include "tst_dbnavigator.moc"
