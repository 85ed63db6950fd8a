// A primary server and its streaming standby named by one connection string
// (host=a,b target_session_attrs=read-write): when the primary fails and the
// standby is promoted, the program's next step goes to the new primary, and
// a record in editing keeps its values and is posted there once.

#include "bookfixture.h"
#include "connection.h"
#include "cursor.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <libpq-fe.h>

#include <memory>
#include <utility>

using knigi::DataSetState;

namespace {

// A primary and a streaming standby of it, each a cluster of its own made
// with the cluster script of ./test.sh (KNIGI_PGCLUSTER), removed at the
// end. While names() lives, the KNIGI_TEST_PG* variables name the two
// servers in that order, so that a TempDatabase made then reaches both.
class ServerPair {
public:
    ServerPair()
    {
        if (!m_primaryDir.isValid() || !m_standbyDir.isValid())
            qFatal("no temporary folder for the servers");
        m_primary = exportsOf(run({ QStringLiteral("start"), m_primaryDir.path() }));
        m_standby = exportsOf(run({ QStringLiteral("standby"), m_standbyDir.path(), m_primaryDir.path() }));
    }
    ~ServerPair()
    {
        run({ QStringLiteral("remove"), m_standbyDir.path() });
        run({ QStringLiteral("remove"), m_primaryDir.path() });
    }
    ServerPair(const ServerPair&) = delete;
    ServerPair& operator=(const ServerPair&) = delete;

    bool isValid() const { return !m_primary.isEmpty() && !m_standby.isEmpty(); }

    // The variables name both servers, their hosts and ports as "a,b",
    // until the result goes. The two share the database, the roles and the
    // CA.
    [[nodiscard]] auto names()
    {
        QList<std::pair<QByteArray, QByteArray>> shared;
        for (auto it = m_primary.cbegin(); it != m_primary.cend(); ++it) {
            shared.append({ it.key(), qgetenv(it.key().constData()) });
            const bool listed = it.key() == "KNIGI_TEST_PGHOST" || it.key() == "KNIGI_TEST_PGTLSHOST"
                || it.key() == "KNIGI_TEST_PGPORT";
            qputenv(it.key().constData(), listed ? it.value() + ',' + m_standby.value(it.key()) : it.value());
        }
        return qScopeGuard([shared] {
            for (const auto& [name, value] : shared)
                qputenv(name.constData(), value);
        });
    }

    // Waits until the standby has replayed all that the primary has
    // written by now.
    bool standbyCaughtUp() const
    {
        const QByteArray written = value(m_primary, "SELECT pg_current_wal_lsn()");
        if (written.isEmpty())
            return false;
        QDeadlineTimer deadline(30000);
        const QByteArray caughtUp = "SELECT pg_last_wal_replay_lsn() >= '" + written + "'::pg_lsn";
        while (value(m_standby, caughtUp) != "t") {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(20);
        }
        return true;
    }

    // The primary stops at once, as a crashed machine would.
    void killPrimary() { run({ QStringLiteral("kill"), m_primaryDir.path() }); }
    // The standby takes over; returns once it takes writes.
    void promoteStandby() { run({ QStringLiteral("promote"), m_standbyDir.path() }); }

    QString standbyPort() const { return QString::fromUtf8(m_standby.value("KNIGI_TEST_PGPORT")); }

private:
    using Exports = QMap<QByteArray, QByteArray>;

    static QString run(const QStringList& args)
    {
        QProcess script;
        script.start(qEnvironmentVariable("KNIGI_PGCLUSTER"), args);
        if (!script.waitForFinished(60000) || script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
            qWarning("cluster %s failed: %s", qPrintable(args.join(' ')), script.readAllStandardError().constData());
            return {};
        }
        return QString::fromUtf8(script.readAllStandardOutput());
    }

    static Exports exportsOf(const QString& output)
    {
        static const QRegularExpression line(QStringLiteral("export (KNIGI_TEST_PG\\w+)=(\\S+)"));
        Exports exports;
        for (auto it = line.globalMatch(output); it.hasNext();) {
            const auto m = it.next();
            exports.insert(m.captured(1).toLatin1(), m.captured(2).toUtf8());
        }
        return exports;
    }

    // The first value of a query on one of the servers, over its socket.
    static QByteArray value(const Exports& server, const QByteArray& sql)
    {
        const QByteArray conninfo = "host=" + server.value("KNIGI_TEST_PGHOST")
            + " port=" + server.value("KNIGI_TEST_PGPORT") + " dbname=" + server.value("KNIGI_TEST_PGDATABASE")
            + " user=" + server.value("KNIGI_TEST_PGUSER");
        PGconn* conn = PQconnectdb(conninfo.constData());
        PGresult* result = PQexec(conn, sql.constData());
        QByteArray text;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            text = PQgetvalue(result, 0, 0);
        PQclear(result);
        PQfinish(conn);
        return text;
    }

    QTemporaryDir m_primaryDir;
    QTemporaryDir m_standbyDir;
    Exports m_primary;
    Exports m_standby;
};

} // namespace

class StandbyTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void init()
    {
        KNIGI_SERVER_ONLY();
        QVERIFY2(qEnvironmentVariableIsSet("KNIGI_PGCLUSTER"), "KNIGI_PGCLUSTER names the cluster script (./test.sh)");
    }

    void promotedStandbyTakesThePost_data();
    void promotedStandbyTakesThePost();
};

void StandbyTest::promotedStandbyTakesThePost_data()
{
    QTest::addColumn<bool>("insert"); // a new record, or a change of one
    QTest::addColumn<bool>("triedMeanwhile"); // posted once while no server took writes

    QTest::newRow("change, posted after the promotion") << false << false;
    QTest::newRow("new record, posted after the promotion") << true << false;
    QTest::newRow("change, posted while no server takes it, then after") << false << true;
    QTest::newRow("new record, posted while no server takes it, then after") << true << true;
}

void StandbyTest::promotedStandbyTakesThePost()
{
    QFETCH(bool, insert);
    QFETCH(bool, triedMeanwhile);
    ServerPair servers;
    QVERIFY(servers.isValid());
    std::unique_ptr<TempDatabase> db;
    {
        const auto names = servers.names();
        db = std::make_unique<TempDatabase>(bookData());
    }
    // Only a server that takes writes will do: the standby is passed over
    // until it is promoted.
    db->setConnectionWord(QStringLiteral("target_session_attrs"), QStringLiteral("read-write"));
    QVERIFY2(db->connectionString().contains(QLatin1Char(',')), qPrintable(db->connectionString()));

    {
        BookComponents c(db->session());
        c.Query1.setRequestLive(true);
        c.Query1.open();
        QCOMPARE(c.titles().size(), 5);
        if (insert) {
            c.Query1.append();
            c.Query1NOtdel.setAsInteger(2);
        } else {
            c.Query1.edit();
        }
        c.Query1Kng.setAsString(QStringLiteral("Новое название"));
        c.Query1Cena.setAsInteger(500);
        const DataSetState editing = c.Query1.state();
        QCOMPARE(editing, insert ? DataSetState::Insert : DataSetState::Edit);

        QVERIFY(servers.standbyCaughtUp());
        servers.killPrimary();
        if (triedMeanwhile) {
            // The standby only reads until it is promoted: the post fails,
            // and the record stays as it was typed.
            const QString message = errorOf([&] { c.Query1.post(); });
            QVERIFY2(message.contains(QLatin1String("database Otdel")), qPrintable(message));
            QCOMPARE(c.Query1.state(), editing);
            QCOMPARE(c.Query1Kng.asString(), QStringLiteral("Новое название"));
            QCOMPARE(c.Query1Cena.asInteger(), 500);
            // A failed connect answers for the next steps for two seconds,
            // so that the many cells of a grid do not each wait for the
            // network: the user tries again after that.
            QTest::qWait(2500);
        }
        servers.promoteStandby();
        QCOMPARE(errorOf([&] { c.Query1.post(); }), QStringLiteral("<no error>"));
        QCOMPARE(c.Query1.state(), DataSetState::Browse);
        QCOMPARE(c.Query1Kng.asString(), QStringLiteral("Новое название"));

        // The program's connection is the new primary's.
        knigi::Connection& connection = db->session().database(db->alias());
        const knigi::Row server
            = connection.openQuery(QStringLiteral("select current_setting('port'), pg_is_in_recovery()"), {})->row(0);
        QCOMPARE(server.value(0).toString(), servers.standbyPort());
        QCOMPARE(server.value(1).toBool(), false);
        // Reading goes on there, and so does the next change.
        c.Query1.refresh();
        QCOMPARE(c.titles().size(), insert ? 6 : 5);
        c.Query1.first();
        c.Query1.edit();
        c.Query1Cena.setAsInteger(c.Query1Cena.asInteger() + 1);
        c.Query1.post();
    }

    // The fixture's own line reaches the new primary too. The record is
    // there once, with what was typed.
    QCOMPARE(db->scalar("SELECT current_setting('port')"), QVariant(servers.standbyPort()));
    QCOMPARE(db->scalar("SELECT count(*) FROM kng WHERE Kng = 'Новое название' AND Cena IN (500, 501)"),
        QVariant(qlonglong(1)));
    QCOMPARE(db->scalar("SELECT count(*) FROM kng"), QVariant(qlonglong(insert ? 6 : 5)));
    if (!insert)
        QCOMPARE(
            db->scalar("SELECT count(*) FROM kng WHERE NKng = 1 AND Kng = 'Новое название'"), QVariant(qlonglong(1)));
    db.reset();
}

QTEST_GUILESS_MAIN(StandbyTest)
#include "tst_standby.moc"
