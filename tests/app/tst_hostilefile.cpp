// Files that another program made hostile or holds: a trigger or a view that
// never ends keeps the windows going and is ended by the wait box's Cancel;
// a rollback-journal file that another program's sqlite3 shell holds
// exclusively is read once it lets go, with the windows going meanwhile, and
// the idle check for other programs' commits never waits for it.

#include "programfixture.h"

#include "aliasregistry.h"
#include "busywait.h"
#include "driver.h"
#include "exception.h"
#include "faultvfs.h"
#include "field.h"
#include "messageboxwatcher.h"
#include "query.h"
#include "sqliteshell.h"
#include "stepwait.h"
#include "table.h"
#include "waituser.h"

#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

#include <functional>
#include <memory>

using knigi::DataSetState;

namespace {

// A join of the books with themselves twenty times: 5^20 rows to count.
QString endlessJoin()
{
    QStringList copies;
    for (int i = 0; i < 20; ++i)
        copies << QStringLiteral("kng k%1").arg(i);
    return QStringLiteral("SELECT count(*) FROM ") + copies.join(QLatin1String(", "));
}

// The demo, with a trigger that runs that join when a department is edited.
QStringList endlessTriggerOnOtdel()
{
    return ProgramFixture::demoData()
        << QStringLiteral("CREATE TRIGGER endless AFTER UPDATE ON Otdel BEGIN %1; END").arg(endlessJoin());
}

// The main window shown, and the first department's head typed.
void startEditingTheHead(TForm1& form)
{
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Table1->edit();
    form.Table1->fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Новый"));
}

// A recursion without an end that never gives a row.
const char kEndlessView[] = "CREATE VIEW kng AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                            "SELECT n AS NKng, 'Книга' AS Kng, 1 AS NOtdel, 100 AS Cena FROM r WHERE n < 0";

QStringList rollbackJournalData()
{
    return QStringList { QStringLiteral("PRAGMA journal_mode = DELETE") } + ProgramFixture::demoData();
}

// A dataset of the program's alias on the file, open.
std::unique_ptr<knigi::Table> openTable(TempDatabase& db, const QString& name)
{
    auto table = std::make_unique<knigi::Table>();
    table->setObjectName(QStringLiteral("Table1"));
    table->setSession(&db.session());
    table->setDatabaseName(db.alias());
    table->setTableName(name);
    table->open();
    return table;
}

} // namespace

class HostileFileTest : public QObject {
    Q_OBJECT

private slots:
    void anEndlessTriggerIsCancelled_data();
    void anEndlessTriggerIsCancelled();
    void anEndlessViewAtTheStartIsCancelled();
    void theEndOfTheRunWaitsForNoStatement();
    void aCloseInsideTheWaitComesAfterTheStep();

    void readsWaitForAnotherProgramsLock_data();
    void readsWaitForAnotherProgramsLock();
    void cancelEndsTheReadsWait();
    void theReadsWaitIsBounded();
    void theIdleCheckNeverWaitsForTheLock();
};

void HostileFileTest::anEndlessTriggerIsCancelled_data()
{
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("typed");
    QTest::newRow("a trigger on Otdel") << "Otdel"
                                        << "Boss"
                                        << "Новый";
    QTest::newRow("a trigger on kng") << "kng"
                                      << "Kng"
                                      << "Новая книга";
}

void HostileFileTest::anEndlessTriggerIsCancelled()
{
    QFETCH(QString, table);
    QFETCH(QString, field);
    QFETCH(QString, typed);
    ProgramFixture program(ProgramFixture::demoData()
        << QStringLiteral("CREATE TRIGGER endless AFTER UPDATE ON %1 BEGIN %2; END").arg(table, endlessJoin()));
    program.form1().show();
    QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    std::unique_ptr<knigi::Table> records = openTable(program.db(), table);
    const QVariant before = records->fieldByName(field)->value();
    records->edit();
    records->fieldByName(field)->setValue(typed);

    // The window's timers run while the trigger does; the user cancels.
    Ticker ticker;
    CancellingUser user;
    const QString message = errorOf([&] { records->post(); });
    QVERIFY(user.clicked);
    QVERIFY(ticker.ticks > 0);
    QCOMPARE(user.label, QStringLiteral("Waiting for database Otdel: a statement is still running"));
    QVERIFY2(message.contains(QLatin1String("Cancelled")) && message.contains(program.db().path())
            && message.contains(QLatin1String("alias Otdel")),
        qPrintable(message));
    // The post failed as a failed step does: the record is in editing still,
    // the file as it was.
    QCOMPARE(records->state(), DataSetState::Edit);
    QCOMPARE(records->fieldByName(field)->asString(), typed);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(program.db().scalar(QStringLiteral("SELECT %1 FROM %2 WHERE rowid = 1").arg(field, table)), before);

    // Without the trigger the same post goes through.
    user.stop();
    program.db().exec(QStringLiteral("DROP TRIGGER endless"));
    records->post();
    QCOMPARE(
        program.db().scalar(QStringLiteral("SELECT %1 FROM %2 WHERE rowid = 1").arg(field, table)), QVariant(typed));
}

void HostileFileTest::anEndlessViewAtTheStartIsCancelled()
{
    // The books are a view that never gives its first row.
    TempDatabase db({ QStringLiteral("CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel VARCHAR(60), "
                                     "Boss VARCHAR(60), KolStd INTEGER)"),
        QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5)"), QLatin1String(kEndlessView) });
    Ticker ticker;
    CancellingUser user;
    std::unique_ptr<TForm1> form;
    const QString message = errorOf([&] { form = std::make_unique<TForm1>(); });
    QVERIFY(!form);
    QVERIFY(user.clicked);
    QVERIFY(ticker.ticks > 0);
    QCOMPARE(user.label, QStringLiteral("Waiting for database Otdel: a statement is still running"));
    QVERIFY2(message.contains(QLatin1String("Cancelled")) && message.contains(db.path()), qPrintable(message));
    QVERIFY(!QApplication::activeModalWidget());
}

// What a signal's end of the run posts ends at once when it would wait: the
// trigger is interrupted at its first turn, and no box waits for an answer.
void HostileFileTest::theEndOfTheRunWaitsForNoStatement()
{
    ProgramFixture program(endlessTriggerOnOtdel());
    TForm1& form = program.form1();
    startEditingTheHead(form);
    // Nobody answers a box; a box that showed is closed here, after a while,
    // and the case fails.
    bool boxShown = false;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, this, [&] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            boxShown = true;
            if (auto* wait = qobject_cast<QProgressDialog*>(box))
                wait->cancel();
            else
                box->close();
        }
    });
    watcher.start(1000);
    form.shutDown();
    QVERIFY(!boxShown);
    QCOMPARE(program.db().scalar(QStringLiteral("SELECT Boss FROM Otdel WHERE NOtdel = 1")), QVariant("Иванов"));
    // The hook of the windows again, for the cases that follow.
    knigi::StepWait::setHook(&knigi::waitWhileBusy);
}

// The main window closed while a post runs a trigger that never ends: no
// second post starts inside the first one's wait. The wait ends as its
// Cancel would, and the close comes once the post has returned: it posts the
// record, the user cancels that too and hears why, and the window stays with
// the record in editing.
void HostileFileTest::aCloseInsideTheWaitComesAfterTheStep()
{
    ProgramFixture program(endlessTriggerOnOtdel());
    TForm1& form = program.form1();
    startEditingTheHead(form);

    bool closed = false;
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (!closed && knigi::StepWait::isActive()) {
            closed = true;
            form.close();
        }
    });
    closer.start(20);
    const QString message = errorOf([&] { form.Table1->post(); });
    closer.stop();
    QVERIFY(closed);
    QVERIFY2(message.contains(QLatin1String("Cancelled")), qPrintable(message));
    QCOMPARE(form.Table1->state(), DataSetState::Edit);
    QVERIFY(form.isVisible());

    MessageBoxWatcher boxes;
    CancellingUser user;
    QTRY_VERIFY_WITH_TIMEOUT(!boxes.seen().isEmpty(), 20000);
    QVERIFY(user.clicked);
    QVERIFY2(boxes.texts().value(0).contains(QLatin1String("Cancelled")), qPrintable(boxes.texts().join('\n')));
    QVERIFY(form.isVisible());
    QCOMPARE(form.Table1->state(), DataSetState::Edit);
    QCOMPARE(form.Table1->fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Новый"));
    QCOMPARE(program.db().scalar(QStringLiteral("SELECT Boss FROM Otdel WHERE NOtdel = 1")), QVariant("Иванов"));
}

void HostileFileTest::readsWaitForAnotherProgramsLock_data()
{
    QTest::addColumn<QString>("step");
    QTest::newRow("Refresh") << "refresh";
    QTest::newRow("Edit") << "edit";
    QTest::newRow("a search") << "search";
}

void HostileFileTest::readsWaitForAnotherProgramsLock()
{
    QFETCH(QString, step);
    ProgramFixture program(rollbackJournalData());
    TForm1& form = program.form1();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    SqliteShell shell(program.db().path(), "BEGIN EXCLUSIVE");
    shell.write("UPDATE Otdel SET Boss = 'Другой' WHERE NOtdel = 1");
    // A timer of the window's thread runs while the read waits; the other
    // program commits from such a timer.
    Ticker ticker;
    ticker.onTick = [&](int ticks) {
        if (ticks == 20)
            shell.release();
    };
    const QString message = errorOf([&] {
        if (step == QLatin1String("refresh")) {
            form.Table1->refresh();
        } else if (step == QLatin1String("edit")) {
            form.Table1->edit();
        } else {
            program.search(QStringLiteral("120"));
            if (!form.Query1->active())
                throw knigi::Exception(QStringLiteral("the search did not open the books"));
        }
    });
    QCOMPARE(message, QStringLiteral("<no error>"));
    QVERIFY(ticker.ticks >= 20);
    // What was read is what the other program committed.
    if (step == QLatin1String("search"))
        QCOMPARE(program.bookTitles(), QStringList({ "Война и мир", "Евгений Онегин" }));
    else
        QCOMPARE(form.Table1->fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Другой"));
    QCOMPARE(form.Table1->state(), step == QLatin1String("edit") ? DataSetState::Edit : DataSetState::Browse);
    QVERIFY(!QApplication::activeModalWidget());
}

void HostileFileTest::cancelEndsTheReadsWait()
{
    ProgramFixture program(rollbackJournalData());
    TForm1& form = program.form1();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    SqliteShell shell(program.db().path(), "BEGIN EXCLUSIVE");
    CancellingUser user;
    const QString message = errorOf([&] { form.Table1->refresh(); });
    QVERIFY(user.clicked);
    QCOMPARE(user.label, QStringLiteral("Waiting for database Otdel: another program is writing to it"));
    // As a post's wait says it: the file, the alias and the cause.
    QVERIFY2(message.startsWith(QStringLiteral("Cannot read database file %1 (alias Otdel): another program is "
                                               "writing to it (waited ")
                                    .arg(program.db().path())),
        qPrintable(message));
    QVERIFY(!QApplication::activeModalWidget());

    // Once the other program is done, the same step goes through.
    user.stop();
    shell.release();
    form.Table1->refresh();
    QCOMPARE(form.Table1->fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Иванов"));
}

void HostileFileTest::theReadsWaitIsBounded()
{
    TempDatabase db(rollbackJournalData());
    knigi::AliasRegistry(db.registryPath())
        .set({ db.alias(), QStringLiteral("sqlite"), db.path(), { { QLatin1String(knigi::kBusyTimeoutKey), "300" } } });
    std::unique_ptr<knigi::Table> departments = openTable(db, QStringLiteral("Otdel"));
    SqliteShell shell(db.path(), "BEGIN EXCLUSIVE");
    // Nobody cancels: the alias's bound ends the wait.
    const QString message = errorOf([&] { departments->refresh(); });
    QVERIFY2(message.contains(QLatin1String("another program is writing to it")) && message.contains(db.path()),
        qPrintable(message));
    // Opening the file waits the same way.
    knigi::Session other { knigi::AliasRegistry(db.registryPath()) };
    const QString atOpen = errorOf([&] { other.database(db.alias()); });
    QVERIFY2(atOpen.startsWith(QStringLiteral("Cannot read database file %1").arg(db.path()))
            && atOpen.contains(QLatin1String("another program is writing to it")),
        qPrintable(atOpen));
    shell.release();
    departments->refresh();
    QCOMPARE(departments->recordCount(), 3);
}

void HostileFileTest::theIdleCheckNeverWaitsForTheLock()
{
    // Every attempt at a lock of the file is counted.
    FaultInjector disk;
    ProgramFixture program(rollbackJournalData());
    TForm1& form = program.form1();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    SqliteShell shell(program.db().path(), "BEGIN EXCLUSIVE");
    shell.write("UPDATE Otdel SET Boss = 'Другой' WHERE NOtdel = 1");
    // Between two ticks of a timer of the window's thread, the check for
    // other programs' commits tries the lock once: it does not wait for it,
    // inside SQLite (which would try it again and again before the next
    // tick) or outside (a step's wait).
    disk.restartCount();
    int last = 0;
    int mostBetweenTicks = 0;
    bool waited = false;
    Ticker ticker;
    ticker.onTick = [&](int) {
        const int now = disk.steps(FaultInjector::Lock);
        mostBetweenTicks = std::max(mostBetweenTicks, now - last);
        last = now;
        waited = waited || knigi::StepWait::isActive();
    };
    QTRY_VERIFY_WITH_TIMEOUT(disk.steps(FaultInjector::Lock) >= 3, 10000);
    QVERIFY2(mostBetweenTicks <= 1, qPrintable(QString::number(mostBetweenTicks)));
    QVERIFY(!waited);
    QCOMPARE(form.Table1->fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Иванов"));
    // A check after the other program let go finds its commit.
    shell.release();
    QTRY_COMPARE_WITH_TIMEOUT(
        form.Table1->fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Другой"), 10000);
}

QTEST_MAIN(HostileFileTest)
#include "tst_hostilefile.moc"
