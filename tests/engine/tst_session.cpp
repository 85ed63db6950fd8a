// Opening databases through the session: what fails, with which text, and
// what an opened SQLite connection is set up with.

#include "changewatcher.h"
#include "cursor.h"
#include "exception.h"
#include "rolewrites.h"
#include "session.h"
#include "sqliteconnection.h"
#include "tempdatabase.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <sqlite3.h>

#include <sys/stat.h>

using knigi::Alias;
using knigi::AliasRegistry;
using knigi::Connection;
using knigi::EDBEngineError;
using knigi::Row;
using knigi::WriteRights;

namespace {

// Opens databases through a session and checks what comes of it: error texts, write rights,
// connection settings, file modes, change notices and TLS. A case builds a TempDatabase, may
// rewrite an alias through AliasRegistry, and then asks the session for the connection, which
// opens at that request; aliases, file modes and the login therefore have to be in place first.
// engineError runs a step and returns the message of the EDBEngineError it throws, or a marker
// text when it throws nothing, so that success and failure can both be compared as strings.
// Results are read back through the TempDatabase, apart from the connection under test.
QString engineError(const std::function<void()>& step)
{
    try {
        step();
    } catch (const EDBEngineError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// Gives the marker text when the file cannot be opened, so that a missing file does not compare
// equal to an empty one.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

} // namespace

class SessionTest : public QObject {
    Q_OBJECT

private slots:
    // Rows added here are QtTest's global data: the cases run once for each of them, and a case
    // with a table of its own runs for each pairing of the two.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void openFailuresNameWhatIsWrong_data();
    void openFailuresNameWhatIsWrong();
    void failedOpenIsNotKept();
    void oneConnectionPerNameIgnoringCase();
    void missingTable();
    void readOnlyFileOpensForReading();
    void serverLockWaitIsBounded();
    void commitsAreHeardOnTheSessionsChannel();
    void connectionSettings_data();
    void connectionSettings();
    void readOnlyOpensLeaveNothingBehind_data();
    void readOnlyOpensLeaveNothingBehind();
    void roleThatMayOnlyReadGetsReadOnlyResults_data();
    void roleThatMayOnlyReadGetsReadOnlyResults();
    void eachWriteGoesByItsOwnRight_data();
    void eachWriteGoesByItsOwnRight();
    void createdDatabaseIsPrivate();
    void encryptedLinkTrustsTheServersCa_data();
    void encryptedLinkTrustsTheServersCa();
    void untrustedServerIsRefused_data();
    void untrustedServerIsRefused();
};

void SessionTest::openFailuresNameWhatIsWrong_data()
{
    QTest::addColumn<QString>("setup"); // what the alias "Broken" points at
    QTest::addColumn<QString>("name"); // the name the program asks for
    QTest::addColumn<QStringList>("says"); // fragments of the message; {dir} and {registry} expand

    QTest::newRow("unknown alias") << "none"
                                   << "Nowhere" << QStringList { "Nowhere", "{registry}" };
    // Asked for as "broken", yet the message must contain "Broken": contains() minds the case, so
    // the text has to carry the alias as the registry spells it.
    QTest::newRow("missing file") << "missing"
                                  << "broken" << QStringList { "{dir}/broken.sqlite", "does not exist", "Broken" };
    QTest::newRow("not a database") << "text"
                                    << "Broken" << QStringList { "{dir}/broken.sqlite", "not a database", "Broken" };
    // SQLite itself accepts a file of no bytes as a new, empty database, so this refusal has to
    // come from the engine.
    QTest::newRow("empty file") << "empty"
                                << "Broken" << QStringList { "{dir}/broken.sqlite", "not a database", "Broken" };
    QTest::newRow("folder, not a file") << "folder"
                                        << "Broken" << QStringList { "{dir}/broken.sqlite", "not a file" };
    QTest::newRow("alias without a path") << "nopath"
                                          << "Broken" << QStringList { "Broken", "no database file" };
    QTest::newRow("unknown driver") << "driver"
                                    << "Broken" << QStringList { "Broken", "nosuchdriver" };
}

// The word in setup decides what is put at the path of broken.sqlite and what the alias says. One
// failing open is then checked twice over: its message must hold each fragment, and the folder
// must look as it did before.
void SessionTest::openFailuresNameWhatIsWrong()
{
    QFETCH(QString, setup);
    QFETCH(QString, name);
    QFETCH(QStringList, says);

    TempDatabase db;
    const QString file = db.dir() + QStringLiteral("/broken.sqlite");
    QByteArray before;
    if (setup == QLatin1String("text") || setup == QLatin1String("empty")) {
        before = setup == QLatin1String("text") ? QByteArray("a list of books, not a database\n") : QByteArray();
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    } else if (setup == QLatin1String("folder")) {
        // Makes a folder at the very path where the database file is expected.
        QVERIFY(QDir().mkpath(file));
    }
    // With "none" no alias is written, so the lookup of the name is what fails. The other rows
    // share one entry in which just the driver or the path is spoiled.
    if (setup != QLatin1String("none"))
        AliasRegistry(db.registryPath())
            .set({ QStringLiteral("Broken"),
                setup == QLatin1String("driver") ? QStringLiteral("nosuchdriver") : QStringLiteral("sqlite"),
                setup == QLatin1String("nopath") ? QString() : file, {} });

    const QString message = engineError([&] { db.session().database(name); });
    for (QString fragment : says) {
        fragment.replace(QLatin1String("{dir}"), db.dir()).replace(QLatin1String("{registry}"), db.registryPath());
        QVERIFY2(message.contains(fragment), qPrintable(message + QStringLiteral("  lacks  ") + fragment));
    }

    // Opening never makes or touches a file.
    if (setup == QLatin1String("missing") || setup == QLatin1String("driver") || setup == QLatin1String("none"))
        QVERIFY(!QFileInfo::exists(file));
    // A file that is refused must keep its bytes, the empty one included: a database header
    // written into it would show here.
    if (setup == QLatin1String("text") || setup == QLatin1String("empty"))
        QCOMPARE(contents(file), before);
    // Opening an SQLite file for writing can leave these beside it, so they are looked for as well
    // as the file itself.
    QVERIFY(!QFileInfo::exists(file + QStringLiteral("-wal")));
    QVERIFY(!QFileInfo::exists(file + QStringLiteral("-journal")));
}

// The same session is asked twice for one alias, with the file put in place between the two. If
// the session remembered the failure, or kept a connection that was only half opened, the second
// request could not read the 7.
void SessionTest::failedOpenIsNotKept()
{
    KNIGI_SQLITE_ONLY();
    TempDatabase db({ "CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (7)" });
    const QString file = db.dir() + QStringLiteral("/later.sqlite");
    AliasRegistry(db.registryPath()).set({ QStringLiteral("Later"), QStringLiteral("sqlite"), file, {} });

    QVERIFY(engineError([&] { db.session().database(QStringLiteral("Later")); }).contains("does not exist"));
    QVERIFY(QFile::copy(db.path(), file));
    Connection& connection = db.session().database(QStringLiteral("Later"));
    QCOMPARE(connection.openTable(QStringLiteral("t"))->row(0), (Row { qlonglong(7) }));
}

// database() returns a reference, so equal addresses prove that the three spellings share one
// connection and not three equal ones. Its name stays "Otdel", whatever spelling is used later.
void SessionTest::oneConnectionPerNameIgnoringCase()
{
    TempDatabase db;
    Connection& first = db.session().database(QStringLiteral("Otdel"));
    QCOMPARE(&db.session().database(QStringLiteral("OTDEL")), &first);
    QCOMPARE(&db.session().database(QStringLiteral("otdel")), &first);
    QCOMPARE(first.databaseName(), QStringLiteral("Otdel"));
    QVERIFY(!first.isReadOnly());
}

void SessionTest::missingTable()
{
    TempDatabase db;
    Connection& connection = db.session().database(QStringLiteral("Otdel"));

    QString message = engineError([&] { connection.openTable(QStringLiteral("Nosuch")); });
    QVERIFY2(message.contains("Nosuch") && message.contains("does not exist"), qPrintable(message));
    // No row is read from the result, so the error has to come from openQuery itself. The count
    // below is tried separately because an aggregate has no key of the table to be read by.
    message = engineError([&] { connection.openQuery(QStringLiteral("select * from nosuch"), {}); });
    QVERIFY2(message.contains("nosuch"), qPrintable(message));
    message = engineError([&] { connection.openQuery(QStringLiteral("select count(*) from nosuch"), {}); });
    QVERIFY2(message.contains("nosuch"), qPrintable(message));

    // The table names of the program match ignoring case.
    QVERIFY(connection.openTable(QStringLiteral("KNG"))->isEmpty());
    QVERIFY(connection.openQuery(QStringLiteral("SELECT * FROM OTDEL"), {})->isEmpty());
}

void SessionTest::readOnlyFileOpensForReading()
{
    KNIGI_SQLITE_ONLY();
    TempDatabase db(
        { "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT)", "INSERT INTO kng VALUES (1, 'Stored')" });
    // The mode is taken away before the connection is asked for, since what may be written is
    // found out when it opens.
    QVERIFY(::chmod(QFile::encodeName(db.path()).constData(), 0444) == 0);

    Connection& connection = db.session().database(QStringLiteral("Otdel"));
    QVERIFY(connection.isReadOnly());
    auto cursor = connection.openTable(QStringLiteral("kng"));
    QCOMPARE(cursor->row(0), (Row { qlonglong(1), QStringLiteral("Stored") }));
    QVERIFY(!cursor->canModify());
    const Row stored = cursor->row(0);
    // Each way of writing is tried by itself, through the cursor and as a bare statement, and each
    // must throw rather than pass silently without effect.
    QVERIFY(engineError([&] {
        cursor->update(0, stored, { qlonglong(1), QStringLiteral("Changed") });
    }) != "<no error>");
    QVERIFY(engineError([&] { cursor->insert(0, { qlonglong(2), QStringLiteral("New") }); }) != "<no error>");
    QVERIFY(engineError([&] { cursor->remove(0, stored); }) != "<no error>");
    QVERIFY(engineError([&] { connection.execute(QStringLiteral("DELETE FROM kng")); }) != "<no error>");
    QVERIFY(!connection.openQuery(QStringLiteral("select * from kng"), {})->canModify());

    // One string covers the key, the text and the number of rows: a write that got through would
    // give "1Changed" or add "2New", and the delete would leave nothing to join.
    QCOMPARE(db.scalar("SELECT group_concat(NKng || Kng) FROM kng"), QVariant("1Stored"));
    QVERIFY(::chmod(QFile::encodeName(db.path()).constData(), 0600) == 0);
}

void SessionTest::roleThatMayOnlyReadGetsReadOnlyResults_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("a role that may only read") << "role";
    QTest::newRow("a session that may only read") << "session";
}

// Two different reasons for not writing lead to the same cursors. As a role, the login lacks
// rights on the table though its transactions could write; as a session, the role has its rights
// but each transaction starts read-only.
void SessionTest::roleThatMayOnlyReadGetsReadOnlyResults()
{
    KNIGI_SERVER_ONLY();
    QFETCH(QString, how);
    TempDatabase db(
        { "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT)", "INSERT INTO kng VALUES (1, 'Stored')" });
    if (how == QLatin1String("role")) {
        db.loginAs(QStringLiteral("knigi_ro"), true);
    } else {
        // As on a standby server, every transaction may only read.
        QString conninfo = db.connectionString();
        // The setting is put in front of the options already there. This needs the connection
        // string to contain options=' as written; without it replace() changes nothing and the
        // session could still write.
        conninfo.replace(QLatin1String("options='"), QLatin1String("options='-c default_transaction_read_only=on "));
        AliasRegistry(db.registryPath())
            .set({ db.alias(), QStringLiteral("postgresql"), {}, { { QStringLiteral("connection"), conninfo } } });
    }

    Connection& connection = db.session().database(QStringLiteral("Otdel"));
    // A whole table and a query with a condition are both opened, as each has to find out for
    // itself that it may not be modified.
    std::unique_ptr<knigi::Cursor> cursors[] = { connection.openTable(QStringLiteral("kng")),
        connection.openQuery(QStringLiteral("select * from kng where NKng = :n"), { { "n", qlonglong(1) } }) };
    for (auto& cursor : cursors) {
        QCOMPARE(cursor->row(0), (Row { qlonglong(1), QStringLiteral("Stored") }));
        QVERIFY(!cursor->canModify());
        const Row stored = cursor->row(0);
        QVERIFY(engineError([&] {
            cursor->update(0, stored, { qlonglong(1), QStringLiteral("Changed") });
        }) != "<no error>");
    }
    QCOMPARE(db.scalar("SELECT Kng FROM kng"), QVariant("Stored"));
    // Missing rights on a table do not make the connection read-only, since the same role may hold
    // rights on another one; a session whose transactions may only read does.
    QCOMPARE(connection.isReadOnly(), how == QLatin1String("session"));
}

void SessionTest::eachWriteGoesByItsOwnRight_data()
{
    QTest::addColumn<QString>("grants"); // to a role that may read; "*": the database's owner, a writable file
    QTest::addColumn<QString>("rights"); // I(nsert) U(pdate) D(elete) as the results report them, "-" for none

    QTest::newRow("the owner, a writable file") << "*"
                                                << "IUD";
    QTest::newRow("insert only") << "INSERT"
                                 << "I--";
    QTest::newRow("update only") << "UPDATE"
                                 << "-U-";
    QTest::newRow("delete only") << "DELETE"
                                 << "--D";
    QTest::newRow("insert and update") << "INSERT, UPDATE"
                                       << "IU-";
    QTest::newRow("update and delete") << "UPDATE, DELETE"
                                       << "-UD";
    QTest::newRow("reading only") << ""
                                  << "---";
}

// A role's rights on a table come apart: each write works when its own right
// is held and is refused before it reaches the server when not, whatever the
// other rights.
void SessionTest::eachWriteGoesByItsOwnRight()
{
    QFETCH(QString, grants);
    QFETCH(QString, rights);
    // The owner's row has no need of a role, so it can run on an SQLite file too. The others grant
    // rights to a role, which SQLite does not have.
    if (grants != QLatin1String("*"))
        KNIGI_SERVER_ONLY();
    TempDatabase db(
        { "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT)", "INSERT INTO kng VALUES (1, 'One'), (2, 'Two')" });
    if (grants != QLatin1String("*"))
        loginWithWrites(db, QStringLiteral("kng"), grants);

    Connection& connection = db.session().database(QStringLiteral("Otdel"));
    // The places are fixed and a missing right leaves a dash, so insert alone gives "I--" and
    // update with delete gives "-UD", as in the table of rows.
    const auto letters = [](const WriteRights& r) {
        return QString(r.insert ? u'I' : u'-') + (r.update ? u'U' : u'-') + (r.remove ? u'D' : u'-');
    };
    auto query = connection.openQuery(QStringLiteral("select * from kng where NKng > :n"), { { "n", qlonglong(0) } });
    QCOMPARE(letters(query->rights()), rights);
    auto cursor = connection.openTable(QStringLiteral("kng"));
    QCOMPARE(letters(cursor->rights()), rights);

    // Three outcomes are told apart. With the right held, the write succeeds; with no right at
    // all, the result as a whole refuses; with some other right, the message names the one
    // missing. For "-U-" the insert must therefore say "no right to insert rows". A check that
    // fails in here returns from the lambda and not from the case, so the writes after it still
    // run.
    const auto expect = [&](QChar right, const QString& error, const char* refusal) {
        if (rights.contains(right))
            QCOMPARE(error, QStringLiteral("<no error>"));
        else if (rights == QLatin1String("---"))
            QCOMPARE(error, QStringLiteral("The result cannot be modified"));
        else
            QVERIFY2(error.contains(QLatin1String(refusal)), qPrintable(error));
    };
    // Read before anything is written, as update takes the row's former values along with the new
    // ones.
    const Row one = cursor->row(0);
    // Locking and changing form one step, so a refusal from either of them lands in the same
    // message.
    expect(u'U', engineError([&] {
        cursor->lockRow(0);
        cursor->update(0, one, { qlonglong(1), QStringLiteral("Changed") });
    }),
        "no right to change rows");
    // Without the right to update, the delete takes no lock of its own.
    expect(u'D', engineError([&] { cursor->remove(1, cursor->row(1)); }), "no right to delete rows");
    // A number typed in, which the sequence is not moved past by a role that
    // may only take numbers from it.
    expect(u'I', engineError([&] {
        cursor->insert(0, { qlonglong(7), QStringLiteral("New") });
    }),
        "no right to insert rows");

    // The table's contents are worked out from the rights. With "IUD" the first row is changed,
    // the second deleted and a third added, "1Changed,7New"; with "I--" it is "1One,2Two,7New";
    // with "---" it stays "1One,2Two".
    QString stored = rights.contains(u'U') ? QStringLiteral("1Changed") : QStringLiteral("1One");
    if (!rights.contains(u'D'))
        stored += QStringLiteral(",2Two");
    if (rights.contains(u'I'))
        stored += QStringLiteral(",7New");
    // The rows are sorted in the inner select so that they are joined in the order of the key,
    // which the expected string relies on.
    QCOMPARE(db.scalar("SELECT group_concat(NKng || Kng) FROM (SELECT * FROM kng ORDER BY NKng) t"), QVariant(stored));
}

// The lock is held by the test's own connection and released further down in this same function.
// An open that waited without limit would never get there, so the busy_timeout in the alias is
// what lets the case end.
void SessionTest::serverLockWaitIsBounded()
{
    KNIGI_SERVER_ONLY();
    TempDatabase db(
        { "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT)", "INSERT INTO kng VALUES (1, 'Stored')" });
    AliasRegistry(db.registryPath())
        .set({ db.alias(), QStringLiteral("postgresql"), {},
            { { QStringLiteral("connection"), db.connectionString() }, { QStringLiteral("busy_timeout"), "200" } } });
    // Another program takes the whole table and keeps it.
    db.exec(QStringLiteral("BEGIN; LOCK TABLE kng IN ACCESS EXCLUSIVE MODE"));
    // Connecting succeeds while the table is locked. The wait begins with openTable, because an
    // ACCESS EXCLUSIVE lock keeps out even plain reading.
    Connection& connection = db.session().database(QStringLiteral("Otdel"));
    const QString message = engineError([&] { connection.openTable(QStringLiteral("kng")); });
    QVERIFY2(message.contains("Database Otdel is busy: another program holds a lock"), qPrintable(message));
    // Once the lock is gone the same connection must read the table: running out of time may not
    // leave it stuck in a failed transaction.
    db.exec(QStringLiteral("ROLLBACK"));
    QCOMPARE(connection.openTable(QStringLiteral("kng"))->row(0), (Row { qlonglong(1), QStringLiteral("Stored") }));
}

// The engine listens on the channel a session names, and on no other: the
// server's triggers notify the catalogue's; SQLite's file needs none.
void SessionTest::commitsAreHeardOnTheSessionsChannel()
{
    TempDatabase db;
    // Three sessions share one database: this one names no channel, the next names a wrong one,
    // and db's own session is the one expected to hear the commit.
    knigi::Session none(AliasRegistry(db.registryPath()));
    knigi::Session other(AliasRegistry(db.registryPath()));
    // Named before the database is opened, so that the connection can listen on it from the start.
    other.setChangesChannel(QStringLiteral("another_channel"));
    knigi::ChangeWatcher* heard = db.session().database(db.alias()).changes();
    QVERIFY(heard);
    knigi::ChangeWatcher* unheard = none.database(db.alias()).changes();
    knigi::ChangeWatcher* elsewhere = other.database(db.alias()).changes();
    // Without a channel a server connection has no watcher at all, while an SQLite connection has
    // one regardless.
    QCOMPARE(unheard == nullptr, db.isServer());
    QVERIFY(elsewhere);
    QSignalSpy heardSpy(heard, &knigi::ChangeWatcher::changed);
    QSignalSpy elsewhereSpy(elsewhere, &knigi::ChangeWatcher::changed);
    // Both listeners are set up before the commit: a round of the loop.
    QTest::qWait(0);
    db.exec(QStringLiteral("INSERT INTO Otdel VALUES (7, 'Архив', 'Никто', 1)"));
    // wait() sees just the signals that arrive while it runs; the count covers a notice that came
    // in before it began.
    QVERIFY(heardSpy.wait(10000) || heardSpy.count() > 0);
    if (db.isServer()) {
        // Notices of one commit reach every listener of their channel at
        // once; a few more turns of the loop for a wrong one to come.
        QTest::qWait(300);
        QCOMPARE(elsewhereSpy.count(), 0);
    } else {
        // On SQLite the channel's name makes no difference, so the session with the other name
        // must hear of the commit as well.
        QTRY_VERIFY_WITH_TIMEOUT(elsewhereSpy.count() > 0, 10000);
    }
}

void SessionTest::connectionSettings_data()
{
    QTest::addColumn<QString>("journal");
    QTest::newRow("write-ahead log") << "wal";
    QTest::newRow("rollback journal") << "delete";
}

void SessionTest::connectionSettings()
{
    KNIGI_SQLITE_ONLY();
    QFETCH(QString, journal);
    TempDatabase db({ "CREATE TABLE t (a INTEGER)" });
    // SQLite records write-ahead logging in the file itself, so the mode set here is what the
    // engine's connection finds later.
    db.exec(QStringLiteral("PRAGMA journal_mode=%1").arg(journal));
    // Taken after the journal mode is set, as that may rewrite the header; from here on, opening
    // and asking for settings must not change a byte.
    const QByteArray before = contents(db.path());

    Connection& connection = db.session().database(QStringLiteral("Otdel"));
    // synchronous and foreign_keys belong to a connection and not to the file, so they have to be
    // asked for through the engine's connection; the test's own would answer for itself.
    auto pragma = [&](const char* name) {
        return connection.openQuery(QStringLiteral("PRAGMA %1").arg(QLatin1String(name)), {})->row(0).value(0);
    };
    // The journal mode is the file's own: opening never changes it.
    QCOMPARE(pragma("journal_mode"), QVariant(journal));
    QCOMPARE(pragma("synchronous"), QVariant(qlonglong(2))); // FULL
    // SQLite leaves foreign keys unchecked unless a connection turns them on or the library was
    // built otherwise.
    QCOMPARE(pragma("foreign_keys"), QVariant(qlonglong(1)));
    QVERIFY(!connection.isReadOnly());
    QCOMPARE(contents(db.path()), before);
}

namespace {

// Goes through the suffixes in a fixed order, so that lists taken before and after can be compared
// as they are.
QStringList companions(const QString& path)
{
    QStringList found;
    for (const char* suffix : { "-wal", "-shm", "-journal" })
        if (QFileInfo::exists(path + QLatin1String(suffix)))
            found << QLatin1String(suffix);
    return found;
}

} // namespace

void SessionTest::readOnlyOpensLeaveNothingBehind_data()
{
    QTest::addColumn<QString>("journal");
    QTest::addColumn<int>("fileMode");
    QTest::addColumn<int>("folderMode");
    QTest::addColumn<bool>("writerRunning"); // another connection has it open for writing
    QTest::addColumn<QString>("refusal"); // empty: it opens read-only

    QTest::newRow("log, nobody may write") << "wal" << 0444 << 0755 << false << "";
    QTest::newRow("journal, nobody may write") << "delete" << 0444 << 0755 << false << "";
    QTest::newRow("journal, folder may not be written") << "delete" << 0644 << 0555 << false << "";
    // Reading a write-ahead log needs its -shm file. In a folder that may not be written it cannot
    // be made, but here the running writer has made it already.
    QTest::newRow("log, folder may not be written, a writer has it open") << "wal" << 0644 << 0555 << true << "";
    // The same modes without a writer: the log's files are gone and cannot be made again, so the
    // open has to be refused with a reason.
    QTest::newRow("log, folder may not be written, nobody has it open")
        << "wal" << 0644 << 0555 << false << "write-ahead log that no program is using now";
}

// Sets up a journal mode, file modes and perhaps a writer, then opens the database in a session of
// its own. Whether that open succeeds or is refused, the files beside the database and its bytes
// must be the same afterwards; with no writer about, the database must then be writable again.
void SessionTest::readOnlyOpensLeaveNothingBehind()
{
    KNIGI_SQLITE_ONLY();
    QFETCH(QString, journal);
    QFETCH(int, fileMode);
    QFETCH(int, folderMode);
    QFETCH(bool, writerRunning);
    QFETCH(QString, refusal);
    TempDatabase db({ "CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (1)" });
    db.exec(QStringLiteral("PRAGMA journal_mode=%1").arg(journal));
    const QString folder = QFileInfo(db.path()).absolutePath();

    // A writer of its own, as another user's program would be.
    sqlite3* writer = nullptr;
    // The writer stays open after its insert. Closing the last connection would fold the log into
    // the database and remove the files that the reader depends on.
    if (writerRunning) {
        QCOMPARE(sqlite3_open(QFile::encodeName(db.path()).constData(), &writer), SQLITE_OK);
        QCOMPARE(sqlite3_exec(writer, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // Recorded after the writer has started, so its -wal and -shm count as present already and not
    // as left behind by the engine.
    const QStringList before = companions(db.path());
    const QByteArray file = contents(db.path());
    QVERIFY(::chmod(QFile::encodeName(db.path()).constData(), mode_t(fileMode)) == 0);
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), mode_t(folderMode)) == 0);
    auto restoreModes = [&] {
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        ::chmod(QFile::encodeName(db.path()).constData(), 0644);
        // Closing a null handle does nothing, so rows without a writer can run this too.
        sqlite3_close(writer);
        writer = nullptr;
    };
    // A failed check returns early, and the guard then restores the modes. It is declared after db
    // and so runs before db is destroyed, when the folder can be written again.
    auto restore = qScopeGuard(restoreModes);

    {
        // The session lives in this block alone, so that its connection is closed before the files
        // are looked at.
        knigi::Session session(AliasRegistry(db.registryPath()));
        if (!refusal.isEmpty()) {
            const QString message = engineError([&] { session.database(QStringLiteral("Otdel")); });
            QVERIFY2(message.contains(refusal) && message.contains(db.path()), qPrintable(message));
        } else {
            Connection& connection = session.database(QStringLiteral("Otdel"));
            QVERIFY(connection.isReadOnly());
            auto cursor = connection.openTable(QStringLiteral("t"));
            // With a writer the second row has been committed to the log, so a count of 2 shows
            // that the read-only connection reads the log and not just the main file.
            QCOMPARE(cursor->rowCount(), writerRunning ? 2 : 1);
            QVERIFY(!cursor->canModify());
        }
    }
    // Nothing new beside the file, and the file as it was.
    QCOMPARE(companions(db.path()), before);
    QCOMPARE(contents(db.path()), file);

    // Its owner can write it again as soon as its mode allows.
    restore.dismiss();
    restoreModes();
    if (!writerRunning) {
        // A fresh session opens the file anew, after a refused open as well as after a read-only
        // one. The insert goes to index 1, behind the one row stored, and makes two.
        knigi::Session session(AliasRegistry(db.registryPath()));
        Connection& connection = session.database(QStringLiteral("Otdel"));
        QVERIFY(!connection.isReadOnly());
        auto cursor = connection.openTable(QStringLiteral("t"));
        QCOMPARE(cursor->insert(1, { qlonglong(3) }), 1);
        QCOMPARE(db.scalar("SELECT count(*) FROM t"), QVariant(qlonglong(2)));
    }
}

void SessionTest::createdDatabaseIsPrivate()
{
    TempDatabase db({ "CREATE TABLE t (a INTEGER)" });
    // Neither "new" nor "folder" exists yet, so create has to make both, and the mode of each is
    // checked.
    const QString path = db.dir() + QStringLiteral("/new/folder/Otdel.sqlite");
    {
        auto connection = knigi::SqliteConnection::create(QStringLiteral("New"), path);
        connection->execute(QStringLiteral("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"));
        // The mask drops the bits for the kind of file, so 0100600 of a regular file becomes 0600.
        // A path that cannot be examined gives -1, which matches no expected mode.
        auto modeOf = [](const QString& p) {
            struct stat st { };
            return ::stat(QFile::encodeName(p).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
        };
        QCOMPARE(modeOf(path), 0600);
        // The log holds the same data as the database, so it must be just as private. It is
        // checked while the connection is open, since closing the last one removes it.
        QCOMPARE(modeOf(path + QStringLiteral("-wal")), 0600);
        QCOMPARE(modeOf(db.dir() + QStringLiteral("/new/folder")), 0700);
        QCOMPARE(modeOf(db.dir() + QStringLiteral("/new")), 0700);
    }
    // The first connection has been closed by now, so it is the file on disk that makes the second
    // create fail.
    const QString message = engineError([&] { knigi::SqliteConnection::create(QStringLiteral("New"), path); });
    QVERIFY2(message.contains(QLatin1String("exists already")), qPrintable(message));
    // The existing database is untouched by the refused create.
    AliasRegistry(db.registryPath()).set({ QStringLiteral("New"), QStringLiteral("sqlite"), path, {} });
    QCOMPARE(
        db.session().database(QStringLiteral("New")).openTable(QStringLiteral("t"))->row(0), (Row { qlonglong(1) }));
}

namespace {

// Points HOME, where libpq looks for a CA of its own, at home for as long as
// it lives.
class HomeFolder {
public:
    // The old value is saved in the initializer, before the body overwrites the variable.
    explicit HomeFolder(const QString& home)
        : m_old(qgetenv("HOME"))
    {
        qputenv("HOME", QFile::encodeName(home));
    }
    ~HomeFolder() { qputenv("HOME", m_old); }
    // A copy would put HOME back at its own end, while the first object still counts on the
    // changed value.
    HomeFolder(const HomeFolder&) = delete;
    HomeFolder& operator=(const HomeFolder&) = delete;

private:
    QByteArray m_old;
};

} // namespace

void SessionTest::encryptedLinkTrustsTheServersCa_data()
{
    QTest::addColumn<bool>("inAlias"); // sslrootcert in the connection string, or libpq's own file
    QTest::newRow("sslrootcert in the alias") << true;
    QTest::newRow("libpq's own place") << false;
}

// The alias asks for the server's certificate checked against its CA and
// host name (sslmode=verify-full); every statement goes over TLS.
void SessionTest::encryptedLinkTrustsTheServersCa()
{
    KNIGI_TLS_ONLY();
    QFETCH(bool, inAlias);
    TempDatabase db(
        { "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT)", "INSERT INTO kng VALUES (1, 'Stored')" });
    // libpq's own file is ~/.postgresql/root.crt; the home is the test's.
    const HomeFolder home(db.dir());
    // Moves the CA from the connection string to the place where libpq looks by itself. The file
    // has to be there and the word gone before the connection is opened below.
    if (!inAlias) {
        QVERIFY(QDir(db.dir()).mkpath(QStringLiteral(".postgresql")));
        QVERIFY(QFile::copy(qEnvironmentVariable("KNIGI_TEST_PGSSLROOTCERT"), db.dir() + "/.postgresql/root.crt"));
        db.setConnectionWord(QStringLiteral("sslrootcert"), {});
    }
    QVERIFY(db.connectionString().contains(QLatin1String("sslmode=verify-full")));
    // Shows that the word really was taken out for the second row; otherwise both rows would test
    // the same thing.
    QCOMPARE(db.connectionString().contains(QLatin1String("sslrootcert=")), inAlias);

    Connection& connection = db.session().database(QStringLiteral("Otdel"));
    // pg_stat_ssl has a row for each server process; the condition picks the one serving this very
    // connection, not the test's own.
    const Row ssl
        = connection.openQuery(QStringLiteral("select ssl, version from pg_stat_ssl where pid = pg_backend_pid()"), {})
              ->row(0);
    QCOMPARE(ssl.value(0).toBool(), true);
    // The dot lets TLSv1.2 and TLSv1.3 through but not a bare "TLSv1".
    QVERIFY2(ssl.value(1).toString().startsWith(QLatin1String("TLSv1.")), qPrintable(ssl.value(1).toString()));
    auto table = connection.openTable(QStringLiteral("kng"));
    table->update(0, table->row(0), { qlonglong(1), QStringLiteral("Over TLS") });
    QCOMPARE(db.scalar("SELECT Kng FROM kng"), QVariant("Over TLS"));
}

void SessionTest::untrustedServerIsRefused_data()
{
    QTest::addColumn<QString>("key"); // the word of the connection string that is changed
    QTest::addColumn<QString>("value"); // its new value; {other} is another CA's file
    QTest::addColumn<QString>("says"); // libpq's message, in part

    // The address differs from the name the certificate was issued for, and verify-full compares
    // the host exactly as the connection string gives it.
    QTest::newRow("host name not in the certificate")
        << "host"
        << "127.0.0.1"
        << "server certificate for \"localhost\" (and 1 other name) does not match host name \"127.0.0.1\"";
    QTest::newRow("certificate of another CA") << "sslrootcert"
                                               << "{other}"
                                               << "certificate verify failed";
    // An empty value takes the word out, so libpq turns to its own file under HOME, which this
    // case does not create.
    QTest::newRow("no CA in libpq's own place")
        << "sslrootcert" << QString() << "/.postgresql/root.crt\" does not exist";
}

// A server whose certificate does not prove it to be the one the alias
// names is not talked to: the open fails with libpq's reason, naming the
// alias.
void SessionTest::untrustedServerIsRefused()
{
    KNIGI_TLS_ONLY();
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, says);
    TempDatabase db({ "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT)" });
    // Keeps a root.crt in the real home of whoever runs the test from being found, which would
    // change the reason for the refusal.
    const HomeFolder home(db.dir());
    db.setConnectionWord(
        key, value == QLatin1String("{other}") ? qEnvironmentVariable("KNIGI_TEST_PGOTHERROOTCERT") : value);

    const QString message = engineError([&] { db.session().database(QStringLiteral("Otdel")); });
    // The opening words, with the alias, are the engine's; the reason after them is libpq's and is
    // checked separately.
    QVERIFY2(message.startsWith(QLatin1String("Cannot connect to database Otdel: ")), qPrintable(message));
    QVERIFY2(message.contains(says), qPrintable(message));
}

QTEST_GUILESS_MAIN(SessionTest)
#include "tst_session.moc"
