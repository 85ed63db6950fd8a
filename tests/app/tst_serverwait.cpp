// Steps that wait for a server: the window's timers run meanwhile, the wait
// box cancels a step that waits for a stalled line, the server's bounds end
// a wait once, the client gives up on a server that answers nothing, and
// each step costs the round trips it must. The line to the server runs
// through a proxy that can hold its traffic and counts it.

#include "aliasregistry.h"
#include "busywait.h"
#include "driver.h"
#include "exception.h"
#include "field.h"
#include "pgproxy.h"
#include "query.h"
#include "stepwait.h"
#include "table.h"
#include "tempdatabase.h"
#include "waituser.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QtTest>

#include <libpq-fe.h>

#include <functional>
#include <memory>

using knigi::DataSetState;

namespace {

QStringList demoData()
{
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 3), (2, 'Поэзия', 'Петров', 2)")
        << QStringLiteral("INSERT INTO kng VALUES (1, 'Война и мир', 1, 500), (2, 'Анна Каренина', 1, 400), "
                          "(3, 'Стихи', 2, 120)");
    return sql;
}

// The demo database on the server, reached through a proxy, with the
// alias's bounds given.
class ProxiedDatabase {
public:
    explicit ProxiedDatabase(const QMap<QString, QString>& params = {})
        : m_proxy(TempDatabase::overTls() ? PgProxy::testServerTcp() : PgProxy::testServerSocket())
    {
        QVERIFY(m_proxy.listen());
        QMap<QString, QString> all = params;
        all.insert(QLatin1String(knigi::kConnectionKey), m_proxy.redirect(m_db.connectionString()));
        knigi::AliasRegistry(m_db.registryPath()).set({ m_db.alias(), QStringLiteral("postgresql"), {}, all });
    }

    TempDatabase& db() { return m_db; }
    PgProxy& proxy() { return m_proxy; }

    // A dataset of the alias, open.
    std::unique_ptr<knigi::Table> table(const QString& name)
    {
        auto table = std::make_unique<knigi::Table>();
        table->setObjectName(QStringLiteral("Table1"));
        table->setSession(&m_db.session());
        table->setDatabaseName(m_db.alias());
        table->setTableName(name);
        table->open();
        return table;
    }

private:
    TempDatabase m_db { demoData() };
    PgProxy m_proxy;
};

// Another session of the server that holds a lock until it goes.
class LockHolder {
public:
    LockHolder(const QString& conninfo, const QString& lockSql)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
    {
        QVERIFY2(PQstatus(m_conn) == CONNECTION_OK, PQerrorMessage(m_conn));
        PGresult* r = PQexec(m_conn, ("BEGIN; " + lockSql).toUtf8().constData());
        QVERIFY2(
            PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK, PQresultErrorMessage(r));
        PQclear(r);
    }
    ~LockHolder() { PQfinish(m_conn); }

private:
    PGconn* m_conn;
};

} // namespace

class ServerWaitTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void initTestCase_data() { TempDatabase::addBackends(); }
    void init() { KNIGI_SERVER_ONLY(); }

    void timersRunWhileALockIsWaitedFor();
    void timersRunWhileTheLineStalls();
    void cancelDropsTheLineAndKeepsTheRecord();
    void aServerThatAnswersNothingIsGivenUp();
    void sessionsAreBoundedOnTheServer();
    void commitsMadeWhileTheListenerWasAwayShow();
    void aCommitWhoseAnswerIsLostCountsOnce_data();
    void aCommitWhoseAnswerIsLostCountsOnce();
    void stepsCostTheirRoundTrips_data();
    void stepsCostTheirRoundTrips();
};

void ServerWaitTest::initTestCase()
{
    knigi::StepWait::setHook(&knigi::waitWhileBusy);
}

void ServerWaitTest::timersRunWhileALockIsWaitedFor()
{
    ProxiedDatabase server({ { QLatin1String(knigi::kBusyTimeoutKey), QStringLiteral("600") } });
    auto books = server.table(QStringLiteral("kng"));
    LockHolder other(server.db().connectionString(), QStringLiteral("LOCK TABLE kng IN ACCESS EXCLUSIVE MODE"));

    Ticker ticker;
    server.proxy().reset();
    const QString message = errorOf([&] { books->refresh(); });
    QVERIFY2(message.contains(QLatin1String("another program holds a lock")), qPrintable(message));
    QVERIFY(ticker.ticks > 0);
    // The lock's bound ends the wait once: the open is not sent again.
    QCOMPARE(server.proxy().total().roundTrips, 1);
    QCOMPARE(books->state(), DataSetState::Browse);
}

void ServerWaitTest::timersRunWhileTheLineStalls()
{
    ProxiedDatabase server;
    auto books = server.table(QStringLiteral("kng"));
    server.proxy().stall();
    // A timer of the window's thread runs while the step waits; the line
    // comes back from such a timer too.
    Ticker ticker;
    ticker.onTick = [&](int ticks) {
        if (ticks == 20)
            server.proxy().resume();
    };
    const QString message = errorOf([&] { books->refresh(); });
    QCOMPARE(message, QStringLiteral("<no error>"));
    QVERIFY(ticker.ticks >= 20);
    QCOMPARE(books->fieldByName(QStringLiteral("Kng"))->asString(), QStringLiteral("Война и мир"));
}

void ServerWaitTest::cancelDropsTheLineAndKeepsTheRecord()
{
    ProxiedDatabase server;
    auto departments = server.table(QStringLiteral("Otdel"));
    departments->edit();
    departments->fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Новый"));
    server.proxy().stall();

    CancellingUser user;
    const QString message = errorOf([&] { departments->post(); });
    QVERIFY(user.clicked);
    QCOMPARE(user.label, QStringLiteral("Waiting for database Otdel: the server has not answered yet"));
    QVERIFY2(message.contains(QLatin1String("connection to database Otdel was lost")), qPrintable(message));
    QCOMPARE(departments->state(), DataSetState::Edit);
    QCOMPARE(departments->fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Новый"));
    QVERIFY(!QApplication::activeModalWidget());

    // The line is back: the same post connects again and goes through.
    user.stop();
    server.proxy().resume();
    departments->post();
    QCOMPARE(departments->state(), DataSetState::Browse);
    QCOMPARE(server.db().scalar(QStringLiteral("SELECT Boss FROM Otdel WHERE NOtdel = 1")), QVariant("Новый"));
}

void ServerWaitTest::aServerThatAnswersNothingIsGivenUp()
{
    // The server's own bound cannot end a statement it never received: the
    // program's deadline, the bound and a few seconds, does.
    ProxiedDatabase server({ { QLatin1String(knigi::kStatementTimeoutKey), QStringLiteral("200") } });
    auto books = server.table(QStringLiteral("kng"));
    server.proxy().stall();
    const QString message = errorOf([&] { books->refresh(); });
    QVERIFY2(message.contains(QLatin1String("was lost")) && message.contains(QLatin1String("sent nothing")),
        qPrintable(message));
    server.proxy().resume();
    // The next step connects again.
    books->refresh();
    QCOMPARE(books->fieldByName(QStringLiteral("Kng"))->asString(), QStringLiteral("Война и мир"));
}

void ServerWaitTest::commitsMadeWhileTheListenerWasAwayShow()
{
    ProxiedDatabase server;
    auto books = server.table(QStringLiteral("kng"));
    QCOMPARE(books->fieldByName(QStringLiteral("Kng"))->asString(), QStringLiteral("Война и мир"));
    // The line breaks; another program commits before the program listens
    // again, so that no notice ever tells of it.
    server.proxy().dropAll();
    server.db().exec(QStringLiteral("UPDATE kng SET Kng = 'Воскресение' WHERE NKng = 1"));
    QTRY_COMPARE_WITH_TIMEOUT(
        books->fieldByName(QStringLiteral("Kng"))->asString(), QStringLiteral("Воскресение"), 20000);
}

void ServerWaitTest::sessionsAreBoundedOnTheServer()
{
    // What the server applies to every session of the program, and what
    // the alias gives in its place.
    ProxiedDatabase server({ { QStringLiteral("idle_in_transaction_session_timeout"), QStringLiteral("120000") },
        { QLatin1String(knigi::kBusyTimeoutKey), QStringLiteral("700") } });
    knigi::Connection& connection = server.db().session().database(server.db().alias());
    auto show = [&](const char* name) {
        return connection.execute(QStringLiteral("SELECT current_setting('%1')").arg(QLatin1String(name)), {})
            .toString();
    };
    QCOMPARE(show("idle_in_transaction_session_timeout"), QStringLiteral("2min"));
    QCOMPARE(show("client_connection_check_interval"), QStringLiteral("5s"));
    QCOMPARE(show("statement_timeout"), QStringLiteral("30s"));
    QCOMPARE(show("lock_timeout"), QStringLiteral("700ms"));
}

void ServerWaitTest::aCommitWhoseAnswerIsLostCountsOnce_data()
{
    QTest::addColumn<bool>("insert");
    QTest::newRow("an edited book") << false;
    QTest::newRow("a new book") << true;
}

void ServerWaitTest::aCommitWhoseAnswerIsLostCountsOnce()
{
    // The line breaks right after the server's answer to the commit leaves
    // it: the server committed, the program never hears so. The proxy reads
    // the answer, so the line is not encrypted.
    KNIGI_UNENCRYPTED_ONLY();
    QFETCH(bool, insert);
    ProxiedDatabase server;
    auto books = server.table(QStringLiteral("kng"));
    if (insert) {
        books->append();
        books->fieldByName(QStringLiteral("Kng"))->setValue(QStringLiteral("Новая"));
        books->fieldByName(QStringLiteral("NOtdel"))->setValue(1);
    } else {
        books->edit();
    }
    books->fieldByName(QStringLiteral("Cena"))->setValue(777);
    server.proxy().dropWhenServerSends(QByteArray("COMMIT"));
    QCOMPARE(errorOf([&] { books->post(); }), QStringLiteral("<no error>"));
    QCOMPARE(server.proxy().openConnections() > 0, true); // the program connected again
    QCOMPARE(books->state(), DataSetState::Browse);
    QCOMPARE(books->fieldByName(QStringLiteral("Cena"))->asString(), QStringLiteral("777"));
    QCOMPARE(server.db().scalar(QStringLiteral("SELECT count(*) FROM kng WHERE Cena = 777")), QVariant(1));
    QCOMPARE(server.db().scalar(QStringLiteral("SELECT count(*) FROM kng")), QVariant(insert ? 4 : 3));
    // The next edit of the same record is no conflict with itself.
    books->edit();
    books->fieldByName(QStringLiteral("Cena"))->setValue(778);
    books->post();
    QCOMPARE(server.db().scalar(QStringLiteral("SELECT count(*) FROM kng WHERE Cena = 778")), QVariant(1));
}

void ServerWaitTest::stepsCostTheirRoundTrips_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("roundTrips");
    QTest::newRow("Edit: begin and the lock") << "edit" << 1;
    QTest::newRow("the post of an edit") << "post" << 2;
    QTest::newRow("cancel of an edit") << "cancel" << 1;
    // The new record's number first, then the whole transaction in one
    // pipeline.
    QTest::newRow("insert and post") << "insert" << 2;
    QTest::newRow("delete") << "delete" << 1;
    QTest::newRow("a reopen of the books query") << "reopen" << 1;
}

void ServerWaitTest::stepsCostTheirRoundTrips()
{
    // The proxy counts the messages it sees cross the line.
    KNIGI_UNENCRYPTED_ONLY();
    QFETCH(QString, step);
    QFETCH(int, roundTrips);
    ProxiedDatabase server;
    auto books = server.table(QStringLiteral("kng"));
    knigi::Query query;
    query.setObjectName(QStringLiteral("Query1"));
    query.setSession(&server.db().session());
    query.setDatabaseName(server.db().alias());
    query.addSql(QStringLiteral("select * from kng where NOtdel = :NOtdel"));
    query.paramByName(QStringLiteral("NOtdel")).setAsInteger(1);
    query.open();
    // The statements are prepared and a connection for locks is kept, as
    // after the first steps of a run.
    books->edit();
    books->fieldByName(QStringLiteral("Cena"))->setValue(501);
    books->post();
    books->append();
    books->fieldByName(QStringLiteral("Kng"))->setValue(QStringLiteral("Черновик"));
    books->post();
    books->remove();
    query.close();
    query.open();
    books->first();
    QCOMPARE(books->fieldByName(QStringLiteral("Kng"))->asString(), QStringLiteral("Война и мир"));

    server.proxy().reset();
    if (step == QLatin1String("edit")) {
        books->edit();
    } else if (step == QLatin1String("post") || step == QLatin1String("cancel")) {
        books->edit();
        books->fieldByName(QStringLiteral("Cena"))->setValue(502);
        server.proxy().reset();
        step == QLatin1String("post") ? books->post() : books->cancel();
    } else if (step == QLatin1String("insert")) {
        books->append();
        books->fieldByName(QStringLiteral("Kng"))->setValue(QStringLiteral("Новая"));
        books->post();
    } else if (step == QLatin1String("delete")) {
        books->remove();
    } else if (step == QLatin1String("reopen")) {
        query.close();
        query.paramByName(QStringLiteral("NOtdel")).setAsInteger(2);
        query.open();
    }
    QCOMPARE(server.proxy().total().roundTrips, roundTrips);
}

QTEST_MAIN(ServerWaitTest)
#include "tst_serverwait.moc"
