// The test proxy of the server protocol, over the test server that ./test.sh
// starts: a libpq client on a thread of its own talks through it while the
// test's event loop serves the proxy.

#include "pgproxy.h"

#include <QElapsedTimer>
#include <QtTest>

#include <libpq-fe.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>

namespace {

// Spins the event loop until done() or timeoutMs have passed; done() then.
bool waitFor(const std::function<bool()>& done, int timeoutMs = 30000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QTest::qWait(1);
    return done();
}

// Runs work on a thread of its own while this thread's event loop serves the
// proxy. False if it has not ended within timeoutMs; the proxy's
// connections are dropped then, so that it ends.
bool runBeside(PgProxy& proxy, const std::function<void()>& work, int timeoutMs = 30000)
{
    std::atomic<bool> done = false;
    std::thread thread([&] {
        work();
        done = true;
    });
    const bool ended = waitFor([&] { return done.load(); }, timeoutMs);
    if (!ended)
        proxy.dropAll();
    waitFor([&] { return done.load(); }, std::numeric_limits<int>::max());
    thread.join();
    return ended;
}

// The first value of a result, or the error.
QString firstValue(PGconn* conn, PGresult* result)
{
    QString value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0
        ? QString::fromUtf8(PQgetvalue(result, 0, 0))
        : QStringLiteral("error: ") + QString::fromUtf8(PQerrorMessage(conn));
    PQclear(result);
    return value;
}

} // namespace

class TestPgProxy : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void countsStatements_data();
    void countsStatements();
    void countsConnectionSetUp_data();
    void countsConnectionSetUp();
    void delaysEachWay_data();
    void delaysEachWay();
    void notificationIsNoRoundTrip();
    void stallHoldsQueryUntilResume();
    void dropAllEndsConnections();

private:
    // Connects through the proxy; the test fails if that does not work.
    void connectThrough(const QString& options = {});

    std::unique_ptr<PgProxy> m_proxy;
    PGconn* m_conn = nullptr;
};

void TestPgProxy::initTestCase()
{
    if (!qEnvironmentVariableIsSet("KNIGI_TEST_PGHOST")) {
        if (qEnvironmentVariableIsSet("CI"))
            QFAIL("no PostgreSQL server for the tests: run them through ./test.sh");
        QSKIP("no PostgreSQL server (./test.sh starts one)");
    }
}

void TestPgProxy::init()
{
    m_proxy = std::make_unique<PgProxy>(PgProxy::testServerSocket());
    QVERIFY(m_proxy->listen());
    QVERIFY(m_proxy->port() != 0);
}

void TestPgProxy::cleanup()
{
    if (m_conn)
        runBeside(*m_proxy, [this] { PQfinish(m_conn); });
    m_conn = nullptr;
    m_proxy.reset();
}

void TestPgProxy::connectThrough(const QString& options)
{
    // The server's own connection string (the form of an alias's), led
    // through the proxy; or the proxy's own for the test server.
    const QString direct
        = QStringLiteral("host='%1' port=%2 dbname=%3 user=%4 application_name='a b'")
              .arg(qEnvironmentVariable("KNIGI_TEST_PGHOST"), qEnvironmentVariable("KNIGI_TEST_PGPORT"),
                  qEnvironmentVariable("KNIGI_TEST_PGDATABASE"), qEnvironmentVariable("KNIGI_TEST_PGUSER"));
    const QByteArray conninfo
        = (options.isEmpty() ? m_proxy->redirect(direct) : m_proxy->testConnectionString() + QLatin1Char(' ') + options)
              .toUtf8();
    QVERIFY(runBeside(*m_proxy, [&] { m_conn = PQconnectdb(conninfo.constData()); }));
    QVERIFY2(PQstatus(m_conn) == CONNECTION_OK, PQerrorMessage(m_conn));
}

void TestPgProxy::countsStatements_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("clientMessages");
    QTest::addColumn<int>("serverMessages");
    // The statement the round trip is known by.
    QTest::addColumn<QByteArray>("statement");
    // Query | RowDescription, DataRow, CommandComplete, ReadyForQuery.
    QTest::newRow("simple query") << "simple" << 0 << 1 << 4 << QByteArray("SELECT 42");
    QTest::newRow("simple query, delayed") << "simple" << 15 << 1 << 4 << QByteArray("SELECT 42");
    // Parse, Bind, Describe, Execute, Sync | ParseComplete, BindComplete, and the four above.
    QTest::newRow("parameters") << "parameters" << 0 << 5 << 6 << QByteArray("SELECT $1::int * 2");
    // Bind, Describe, Execute, Sync | BindComplete and the four.
    QTest::newRow("prepared") << "prepared" << 0 << 4 << 5 << QByteArray("twice");
    QTest::newRow("prepared, delayed") << "prepared" << 15 << 4 << 5 << QByteArray("twice");
    // Three of Parse, Bind, Describe, Execute, then one Sync | three of
    // ParseComplete, BindComplete, RowDescription, DataRow, CommandComplete, and ReadyForQuery.
    QTest::newRow("pipeline") << "pipeline" << 0 << 13 << 16 << QByteArray("SELECT 1");
    QTest::newRow("pipeline, delayed") << "pipeline" << 15 << 13 << 16 << QByteArray("SELECT 1");
}

void TestPgProxy::countsStatements()
{
    QFETCH(QString, kind);
    QFETCH(int, delay);
    QFETCH(int, clientMessages);
    QFETCH(int, serverMessages);
    QFETCH(QByteArray, statement);
    m_proxy->setDelay(delay);
    connectThrough();
    if (kind == QLatin1String("prepared")) {
        QString prepared;
        QVERIFY(runBeside(*m_proxy, [&] {
            PGresult* result = PQprepare(m_conn, "twice", "SELECT $1::int * 2", 1, nullptr);
            prepared = PQresultStatus(result) == PGRES_COMMAND_OK ? QStringLiteral("ok")
                                                                  : QString::fromUtf8(PQerrorMessage(m_conn));
            PQclear(result);
        }));
        QCOMPARE(prepared, QStringLiteral("ok"));
    }
    QList<QByteArray> statements;
    connect(
        m_proxy.get(), &PgProxy::roundTrip, this, [&statements](int, const QByteArray& text) { statements << text; });
    m_proxy->reset();

    QStringList values;
    QVERIFY(runBeside(*m_proxy, [&] {
        const char* param = "21";
        if (kind == QLatin1String("simple")) {
            values << firstValue(m_conn, PQexec(m_conn, "SELECT 42"));
        } else if (kind == QLatin1String("parameters")) {
            values << firstValue(
                m_conn, PQexecParams(m_conn, "SELECT $1::int * 2", 1, nullptr, &param, nullptr, nullptr, 0));
        } else if (kind == QLatin1String("prepared")) {
            values << firstValue(m_conn, PQexecPrepared(m_conn, "twice", 1, &param, nullptr, nullptr, 0));
        } else {
            PQenterPipelineMode(m_conn);
            for (const char* sql : { "SELECT 1", "SELECT $1::int * 2", "SELECT 3" })
                PQsendQueryParams(m_conn, sql, qstrcmp(sql, "SELECT 1") && qstrcmp(sql, "SELECT 3") ? 1 : 0, nullptr,
                    &param, nullptr, nullptr, 0);
            PQpipelineSync(m_conn);
            for (int i = 0; i < 3; ++i) {
                values << firstValue(m_conn, PQgetResult(m_conn));
                PQclear(PQgetResult(m_conn)); // the end of the statement's results
            }
            PGresult* sync = PQgetResult(m_conn);
            if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC)
                values << QStringLiteral("no sync");
            PQclear(sync);
            PQexitPipelineMode(m_conn);
        }
    }));
    const QStringList expected
        = kind == QLatin1String("pipeline") ? QStringList { "1", "42", "3" } : QStringList { "42" };
    QCOMPARE(values, expected);
    const PgProxy::Counts total = m_proxy->total();
    QCOMPARE(total.clientMessages, clientMessages);
    QCOMPARE(total.serverMessages, serverMessages);
    QCOMPARE(total.roundTrips, 1);
    QCOMPARE(statements.size(), 1);
    QCOMPARE(statements.first(), statement);
    const std::vector<PgProxy::Counts> connections = m_proxy->connections();
    QCOMPARE(connections.size(), size_t(1));
    QCOMPARE(connections.front().roundTrips, 1);
    QCOMPARE(connections.front().clientMessages, clientMessages);
}

void TestPgProxy::countsConnectionSetUp_data()
{
    QTest::addColumn<QString>("sslmode");
    QTest::addColumn<int>("clientMessages");
    QTest::addColumn<int>("roundTrips");
    // The startup message alone, answered at once (no password here).
    QTest::newRow("no SSL") << "disable" << 1 << 1;
    // The SSL request first, refused with one byte; then the startup message.
    QTest::newRow("SSL asked for") << "prefer" << 2 << 2;
}

void TestPgProxy::countsConnectionSetUp()
{
    QFETCH(QString, sslmode);
    QFETCH(int, clientMessages);
    QFETCH(int, roundTrips);
    connectThrough(QStringLiteral("gssencmode=disable sslmode=") + sslmode);
    const PgProxy::Counts setUp = m_proxy->total();
    QCOMPARE(setUp.clientMessages, clientMessages);
    QCOMPARE(setUp.roundTrips, roundTrips);
    // The server's messages after the one-byte answer are counted by their
    // frames: a statement after it still counts as one message out, four in.
    m_proxy->reset();
    QString value;
    QVERIFY(runBeside(*m_proxy, [&] { value = firstValue(m_conn, PQexec(m_conn, "SELECT 'x'")); }));
    QCOMPARE(value, QStringLiteral("x"));
    QCOMPARE(m_proxy->total().clientMessages, 1);
    QCOMPARE(m_proxy->total().serverMessages, 4);
}

void TestPgProxy::delaysEachWay_data()
{
    QTest::addColumn<int>("delay");
    QTest::newRow("20 ms") << 20;
    QTest::newRow("60 ms") << 60;
}

void TestPgProxy::delaysEachWay()
{
    QFETCH(int, delay);
    connectThrough();
    m_proxy->setDelay(delay);
    qint64 tookMs = 0;
    QString value;
    QVERIFY(runBeside(*m_proxy, [&] {
        QElapsedTimer clock;
        clock.start();
        value = firstValue(m_conn, PQexec(m_conn, "SELECT 7"));
        tookMs = clock.elapsed();
    }));
    QCOMPARE(value, QStringLiteral("7"));
    // The statement went one way and its answer the other.
    QVERIFY2(tookMs >= 2 * delay, qPrintable(QStringLiteral("%1 ms").arg(tookMs)));
}

void TestPgProxy::notificationIsNoRoundTrip()
{
    connectThrough();
    const QByteArray channel = "pgproxy_" + QByteArray::number(QCoreApplication::applicationPid());
    QString listening;
    QVERIFY(runBeside(*m_proxy, [&] {
        PGresult* result = PQexec(m_conn, "LISTEN " + channel);
        listening = PQresultStatus(result) == PGRES_COMMAND_OK ? QStringLiteral("ok")
                                                               : QString::fromUtf8(PQerrorMessage(m_conn));
        PQclear(result);
    }));
    QCOMPARE(listening, QStringLiteral("ok"));
    m_proxy->reset();
    // Another session notifies over the server's own socket: the server
    // sends to the listening client without being asked.
    const QString direct
        = QStringLiteral("host=%1 port=%2 dbname=%3 user=%4")
              .arg(qEnvironmentVariable("KNIGI_TEST_PGHOST"), qEnvironmentVariable("KNIGI_TEST_PGPORT"),
                  qEnvironmentVariable("KNIGI_TEST_PGDATABASE"), qEnvironmentVariable("KNIGI_TEST_PGUSER"));
    PGconn* other = PQconnectdb(direct.toUtf8().constData());
    QVERIFY2(PQstatus(other) == CONNECTION_OK, PQerrorMessage(other));
    PQclear(PQexec(other, "NOTIFY " + channel));
    PQfinish(other);
    // NotificationResponse.
    QVERIFY(waitFor([this] { return m_proxy->total().serverMessages == 1; }));
    QCOMPARE(m_proxy->total().roundTrips, 0);
    QString value;
    QVERIFY(runBeside(*m_proxy, [&] { value = firstValue(m_conn, PQexec(m_conn, "SELECT 3")); }));
    QCOMPARE(value, QStringLiteral("3"));
    QCOMPARE(m_proxy->total().roundTrips, 1);
}

void TestPgProxy::stallHoldsQueryUntilResume()
{
    connectThrough();
    m_proxy->reset();
    m_proxy->stall();
    QVERIFY(m_proxy->isStalled());
    std::atomic<bool> answered = false;
    QString value;
    std::thread client([&] {
        value = firstValue(m_conn, PQexec(m_conn, "SELECT 5"));
        answered = true;
    });
    // The statement came and was kept; nothing went on, so no answer came.
    const bool statementCame = waitFor([this] { return m_proxy->total().clientMessages == 1; });
    QTest::qWait(300);
    const bool answeredWhileStalled = answered;
    const int roundTripsWhileStalled = m_proxy->total().roundTrips;
    m_proxy->resume();
    const bool answeredAfterResume = waitFor([&] { return answered.load(); });
    if (!answeredAfterResume)
        m_proxy->dropAll();
    waitFor([&] { return answered.load(); }, std::numeric_limits<int>::max());
    client.join();
    QVERIFY(statementCame);
    QVERIFY(!answeredWhileStalled);
    QVERIFY(answeredAfterResume);
    QCOMPARE(roundTripsWhileStalled, 0);
    QCOMPARE(value, QStringLiteral("5"));
    QCOMPARE(m_proxy->total().roundTrips, 1);
}

void TestPgProxy::dropAllEndsConnections()
{
    connectThrough();
    QCOMPARE(m_proxy->openConnections(), 1);
    m_proxy->dropAll();
    QCOMPARE(m_proxy->openConnections(), 0);
    QString value;
    QVERIFY(runBeside(*m_proxy, [&] { value = firstValue(m_conn, PQexec(m_conn, "SELECT 1")); }));
    QVERIFY2(value.startsWith(QLatin1String("error: ")), qPrintable(value));
    QCOMPARE(PQstatus(m_conn), CONNECTION_BAD);
    // The closed connection's counts stay until the next reset.
    QCOMPARE(m_proxy->connections().size(), size_t(1));
    m_proxy->reset();
    QCOMPARE(m_proxy->connections().size(), size_t(0));
    // New connections are served as before.
    runBeside(*m_proxy, [this] { PQfinish(m_conn); });
    m_conn = nullptr;
    connectThrough();
    QCOMPARE(m_proxy->openConnections(), 1);
}

QTEST_GUILESS_MAIN(TestPgProxy)
#include "tst_pgproxy.moc"
