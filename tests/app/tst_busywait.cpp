// A post while another program holds the database's write lock: the windows
// go on painting, the wait is bounded, and Cancel in the wait box ends it
// with the record still in editing.

#include "programfixture.h"

#include "aliasregistry.h"
#include "driver.h"
#include "exception.h"
#include "field.h"
#include "sqliteshell.h"
#include "table.h"
#include "waituser.h"

#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

using knigi::DataSetState;

namespace {

// The main window shown, and the first department's head typed.
void startEditing(ProgramFixture& program)
{
    TForm1& form = program.form1();
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Table1->edit();
    form.Table1->fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Новый"));
}

} // namespace

class BusyWaitTest : public QObject {
    Q_OBJECT

private slots:
    void postWaitsWithTheWindowsPainted();
    void cancelEndsTheWait();
    void theWaitIsBounded();
};

void BusyWaitTest::postWaitsWithTheWindowsPainted()
{
    ProgramFixture program;
    knigi::Table& table = *program.form1().Table1;
    startEditing(program);

    SqliteShell shell(program.db().path(), "BEGIN IMMEDIATE");
    // A timer of the window's thread runs while the post waits; the other
    // program finishes its write from such a timer too.
    Ticker ticker;
    ticker.onTick = [&](int ticks) {
        if (ticks == 20)
            shell.release();
    };
    const QString message = errorOf([&] { table.post(); });
    QCOMPARE(message, QStringLiteral("<no error>"));
    QVERIFY(ticker.ticks >= 20);
    QCOMPARE(table.state(), DataSetState::Browse);
    QCOMPARE(program.db().scalar("SELECT Boss FROM Otdel WHERE NOtdel = 1"), QVariant("Новый"));
    // The wait box is gone with the wait.
    QVERIFY(!program.form1().findChild<QProgressDialog*>() && !QApplication::activeModalWidget());
}

void BusyWaitTest::cancelEndsTheWait()
{
    ProgramFixture program;
    knigi::Table& table = *program.form1().Table1;
    startEditing(program);

    SqliteShell shell(program.db().path(), "BEGIN IMMEDIATE");
    CancellingUser user;
    const QString message = errorOf([&] { table.post(); });
    QVERIFY(user.clicked);
    QVERIFY2(user.label.contains(QLatin1String("another program is writing")), qPrintable(user.label));
    QVERIFY2(
        message.contains(QLatin1String("another program is writing to it")) && message.contains(program.db().path()),
        qPrintable(message));
    QCOMPARE(table.state(), DataSetState::Edit);
    QCOMPARE(table.fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Новый"));
    QVERIFY(!QApplication::activeModalWidget());

    // Once the other program is done, the same post goes through.
    shell.release();
    user.stop();
    table.post();
    QCOMPARE(program.db().scalar("SELECT Boss FROM Otdel WHERE NOtdel = 1"), QVariant("Новый"));
}

void BusyWaitTest::theWaitIsBounded()
{
    TempDatabase db(ProgramFixture::demoData());
    knigi::AliasRegistry(db.registryPath())
        .set({ db.alias(), QStringLiteral("sqlite"), db.path(), { { QLatin1String(knigi::kBusyTimeoutKey), "200" } } });
    knigi::Table table;
    table.setObjectName(QStringLiteral("Table1"));
    table.setSession(&db.session());
    table.setDatabaseName(db.alias());
    table.setTableName(QStringLiteral("Otdel.db"));
    table.open();
    table.edit();
    table.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Новый"));

    SqliteShell shell(db.path(), "BEGIN IMMEDIATE");
    // Without windows the engine waits by itself, up to the alias's bound.
    const QString message = errorOf([&] { table.post(); });
    QVERIFY2(message.contains(QLatin1String("another program is writing to it")), qPrintable(message));
    QCOMPARE(table.state(), DataSetState::Edit);
    shell.release();
    table.post();
    QCOMPARE(db.scalar("SELECT Boss FROM Otdel WHERE NOtdel = 1"), QVariant("Новый"));
}

QTEST_MAIN(BusyWaitTest)
#include "tst_busywait.moc"
