// SQLite result cursors: reading in windows by key, counting on demand, and
// optimistic single-row writes that go straight to the file.
//
// Most cases run on "big": id = 3 * n for n = 1 .. rows, so the key, the
// number and the text of a row can be told from its index.

#include "cursor.h"
#include "exception.h"
#include "keyedcursor.h"
#include "session.h"
#include "tempdatabase.h"
#include "undecodedtext.h"

#include <QRandomGenerator>
#include <QtTest>

#include <limits>
#include <vector>

using knigi::Connection;
using knigi::Cursor;
using knigi::EDBEngineError;
using knigi::ParamValues;
using knigi::Row;

namespace {

constexpr int kWindow = knigi::KeyedCursor::kWindow;
constexpr int kFirstRead = knigi::KeyedCursor::kFirstRead;

QStringList bigTable(int rows)
{
    return { QStringLiteral("CREATE TABLE big (id INTEGER PRIMARY KEY, n INTEGER, t TEXT)"),
        QStringLiteral("WITH RECURSIVE c(i) AS (SELECT 1 WHERE %1 > 0 UNION ALL SELECT i + 1 FROM c WHERE i < %1) "
                       "INSERT INTO big SELECT 3 * i, i, 'row ' || i FROM c")
            .arg(rows) };
}

Row bigRow(qint64 n)
{
    return { qlonglong(3 * n), qlonglong(n), QStringLiteral("row %1").arg(n) };
}

QString engineError(const std::function<void()>& step)
{
    try {
        step();
    } catch (const EDBEngineError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// The first column of every row, read in order.
QList<qlonglong> firstColumn(Cursor& cursor)
{
    QList<qlonglong> result;
    for (int i = 0; i < cursor.rowCount(); ++i)
        result << cursor.row(i).value(0).toLongLong();
    return result;
}

} // namespace

class CursorTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void readsEveryIndex_data();
    void readsEveryIndex();
    void lastBeforeTheCount();
    void writesAwayFromTheStart();
    void smallResultsAreCountedAtOnce_data();
    void smallResultsAreCountedAtOnce();
    void tableOrder_data();
    void tableOrder();
    void otherTextsAreReadWholeAndReadOnly();
    void aQueryRunAgainSeesSchemaChanges_data();
    void aQueryRunAgainSeesSchemaChanges();
    void updateWritesTheFile();
    void updateOfTheKeyColumn();
    void insertPlacesTheRowAndReadsItsKey_data();
    void insertPlacesTheRowAndReadsItsKey();
    void writesKeepEveryIndexRight();
    void staleWritesAreRefused_data();
    void staleWritesAreRefused();
    void rereadSeesOtherWriters();
    void readingOnSeesOtherWriters();
    void aWindowOthersCrowdedStillReadsEveryRow();
    void failedWriteLeavesNothing();
    void valuesAreBoundNeverSpliced();
    void keysAroundAKey_data();
    void keysAroundAKey();
    void serverColumnKinds();
    void storedTextsReadAsTheirBytes_data();
    void storedTextsReadAsTheirBytes();
};

void CursorTest::readsEveryIndex_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<QString>("sql"); // empty: the table itself
    QTest::addColumn<QString>("walk");

    for (const char* walk : { "forwards", "backwards", "random" }) {
        QTest::addRow("table, %s", walk) << 1000 << QString() << walk;
        QTest::addRow("query, %s", walk) << 1000 << "select * from big" << walk;
        QTest::addRow("query with parameter, %s", walk) << 1000 << "select * from big where n > :low" << walk;
    }
    // More windows than the cursor keeps at once.
    QTest::newRow("20000 rows, random") << 20000 << QString() << "random";
    QTest::newRow("20000 rows, backwards") << 20000 << QString() << "backwards";
}

void CursorTest::readsEveryIndex()
{
    QFETCH(int, rows);
    QFETCH(QString, sql);
    QFETCH(QString, walk);

    TempDatabase db(bigTable(rows));
    Connection& connection = db.session().database(db.alias());
    const std::unique_ptr<Cursor> cursor = sql.isEmpty()
        ? connection.openTable(QStringLiteral("big"))
        : connection.openQuery(sql, ParamValues { { QStringLiteral("low"), qlonglong(0) } });

    // Opening reads the first screen's rows only; the rest of the window is
    // read by key when it is asked for.
    QVERIFY(!cursor->isEmpty());
    QVERIFY(!cursor->isCounted());
    QCOMPARE(cursor->fetchedCount(), kFirstRead);
    QCOMPARE(cursor->row(kWindow - 1), bigRow(kWindow));
    QVERIFY(!cursor->isCounted());
    QVERIFY(cursor->canModify());

    std::vector<int> order;
    if (walk == QLatin1String("random")) {
        QRandomGenerator random(20240611);
        for (int i = 0; i < 3000; ++i)
            order.push_back(int(random.bounded(rows)));
    } else {
        for (int i = 0; i < rows; ++i)
            order.push_back(walk == QLatin1String("forwards") ? i : rows - 1 - i);
    }
    for (int index : order) {
        const Row& row = cursor->row(index);
        if (row != bigRow(index + 1))
            QFAIL(qPrintable(QStringLiteral("row %1 reads %2").arg(index).arg(row.value(1).toLongLong())));
    }
    QCOMPARE(cursor->rowCount(), rows);
    QVERIFY(cursor->isCounted());
    QCOMPARE(cursor->fetchedCount(), rows);
    // What the cursor keeps does not grow with the result.
    const auto* keyed = dynamic_cast<const knigi::KeyedCursor*>(cursor.get());
    QVERIFY(keyed);
    QVERIFY(keyed->keysHeld() <= knigi::KeyedCursor::kMaxStretch);
    QVERIFY(keyed->samplesHeld() <= knigi::KeyedCursor::kMaxSamples);
}

// Keys far from evenly spread (n * n), so that a length guessed from them is
// wrong: Last reads the end at once, its rows stand at the end of a
// provisional length, and the count moves them to their exact indexes.
void CursorTest::lastBeforeTheCount()
{
    TempDatabase db({ QStringLiteral("CREATE TABLE sq (id INTEGER PRIMARY KEY, n INTEGER)"),
        QStringLiteral("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 5000) "
                       "INSERT INTO sq SELECT i * i, i FROM c") });
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("sq"));
    const int last = cursor->last();
    QVERIFY(!cursor->isCounted());
    QVERIFY(last >= 5000 - 1);
    QCOMPARE(cursor->fetchedCount(), last + 1);
    QCOMPARE(cursor->row(last).value(1).toInt(), 5000);
    QCOMPARE(cursor->row(last - 300).value(1).toInt(), 4700); // reckoned back from the end
    QVERIFY(cursor->isLast(last));
    QVERIFY(!cursor->isLast(last - 1));
    QCOMPARE(cursor->indexOfKey(qlonglong(4800) * 4800), last - 200);

    int steps = 0;
    while (!cursor->countStep(0))
        ++steps;
    QVERIFY(steps > 0); // a step at a time, however small the budget
    QVERIFY(cursor->isCounted());
    QCOMPARE(cursor->fetchedCount(), 5000);
    const Cursor::Shift shift = cursor->takeShift();
    QVERIFY(shift.from <= last - 300);
    QCOMPARE(last + shift.by, 4999);
    QCOMPARE(cursor->takeShift().by, 0);
    QCOMPARE(cursor->row(4999 - 300).value(1).toInt(), 4700);

    // Jumps anywhere now read from the sparse index, exactly.
    for (int index : { 2500, 17, 4096, 2047, 2048, 4999, 0, 3333 })
        QCOMPARE(cursor->row(index).value(1).toInt(), index + 1);
    QCOMPARE(cursor->indexOfKey(qlonglong(1234) * 1234), 1233);
    QCOMPARE(cursor->indexOfKey(qlonglong(7)), -1); // no such key
    QCOMPARE(cursor->reach(7000), 4999);
}

// Inserts and deletes far from the start keep the indexes of the rows after
// them right, before and after the count.
void CursorTest::writesAwayFromTheStart()
{
    TempDatabase db(bigTable(6000));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    QCOMPARE(cursor->row(3000), bigRow(3001));
    cursor->remove(3000, cursor->row(3000));
    QCOMPARE(cursor->row(3000), bigRow(3002));
    QCOMPARE(cursor->row(2999), bigRow(3000));
    QCOMPARE(cursor->rowCount(), 5999);
    QCOMPARE(cursor->row(5998), bigRow(6000));
    cursor->remove(4500, cursor->row(4500));
    QCOMPARE(cursor->rowCount(), 5998);
    QCOMPARE(cursor->row(4500), bigRow(4503));
    QCOMPARE(cursor->row(4499), bigRow(4501));
    QCOMPARE(cursor->last(), 5997);
    QCOMPARE(cursor->insert(3000, { QVariant(), qlonglong(-1), QStringLiteral("new") }), 3000);
    QCOMPARE(cursor->row(3000).value(1).toInt(), -1);
    QCOMPARE(cursor->row(2999), bigRow(3000));
    QCOMPARE(cursor->row(3001), bigRow(3002));
    QCOMPARE(cursor->rowCount(), 5999);
}

void CursorTest::smallResultsAreCountedAtOnce_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("counted");

    QTest::newRow("no rows") << 0 << true;
    QTest::newRow("one row") << 1 << true;
    QTest::newRow("the first read exactly") << kFirstRead << true;
    QTest::newRow("one row more than that") << kFirstRead + 1 << false;
}

void CursorTest::smallResultsAreCountedAtOnce()
{
    QFETCH(int, rows);
    QFETCH(bool, counted);

    TempDatabase db(bigTable(rows));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    QCOMPARE(cursor->isEmpty(), rows == 0);
    QCOMPARE(cursor->isCounted(), counted);
    QCOMPARE(cursor->fetchedCount(), std::min(rows, kFirstRead));
    QCOMPARE(cursor->rowCount(), rows);
    if (rows > 0)
        QCOMPARE(cursor->row(rows - 1), bigRow(rows));
}

void CursorTest::tableOrder_data()
{
    QTest::addColumn<QStringList>("sql");
    QTest::addColumn<QStringList>("order"); // the first column, row after row
    QTest::addColumn<bool>("writable");
    // On the server only a single integer key is a key to read rows by:
    // other results are read whole, read-only, in the key's order.
    QTest::addColumn<bool>("writableOnServer");

    QTest::newRow("text key") << QStringList { "CREATE TABLE t (code TEXT PRIMARY KEY, v INTEGER)",
        "INSERT INTO t VALUES ('m', 1), ('b', 2), ('x', 3), ('a', 4)" }
                              << QStringList { "a", "b", "m", "x" } << true << false;
    QTest::newRow("INT key is not the rowid") << QStringList { "CREATE TABLE t (k INT PRIMARY KEY, v TEXT)",
        "INSERT INTO t VALUES (30, 'a'), (10, 'b'), (20, 'c')" }
                                              << QStringList { "10", "20", "30" } << true << true;
    QTest::newRow("two-column key") << QStringList { "CREATE TABLE t (a TEXT, b INTEGER, PRIMARY KEY (a, b))",
        "INSERT INTO t VALUES ('y', 1), ('x', 2), ('x', 1), ('w', 9)" }
                                    << QStringList { "w", "x", "x", "y" } << true << false;
    QTest::newRow("no key: rowid order") << QStringList { "CREATE TABLE t (v TEXT)", "INSERT INTO t VALUES ('second')",
        "INSERT INTO t (rowid, v) VALUES (0, 'first')" }
                                         << QStringList { "first", "second" } << true << false;
    QTest::newRow("without rowid: read whole")
        << QStringList { "CREATE TABLE t (code TEXT PRIMARY KEY, v INTEGER) WITHOUT ROWID",
               "INSERT INTO t VALUES ('m', 1), ('b', 2), ('a', 4)" }
        << QStringList { "a", "b", "m" } << false << false;
    QTest::newRow("a view: read whole") << QStringList { "CREATE TABLE s (v TEXT)",
        "INSERT INTO s VALUES ('one'), ('two')", "CREATE VIEW t AS SELECT v FROM s" }
                                        << QStringList { "one", "two" } << false << false;
}

void CursorTest::tableOrder()
{
    QFETCH(QStringList, sql);
    QFETCH(QStringList, order);
    QFETCH(bool, writable);
    QFETCH(bool, writableOnServer);
    if (QByteArray(QTest::currentDataTag()).contains("rowid"))
        KNIGI_SQLITE_ONLY();

    TempDatabase db(sql);
    if (db.isServer())
        writable = writableOnServer;
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("T"));
    QStringList got;
    for (int i = 0; i < cursor->rowCount(); ++i)
        got << cursor->row(i).value(0).toString();
    QCOMPARE(got, order);
    QCOMPARE(cursor->canModify(), writable);
}

void CursorTest::otherTextsAreReadWholeAndReadOnly()
{
    TempDatabase db(bigTable(300));
    Connection& connection = db.session().database(db.alias());

    auto cursor = connection.openQuery(QStringLiteral("select n, t from big where n <= :top order by n desc"),
        { { QStringLiteral("TOP"), qlonglong(3) } });
    QVERIFY(cursor->isCounted());
    QCOMPARE(cursor->rowCount(), 3);
    QCOMPARE(cursor->row(0), (Row { qlonglong(3), QStringLiteral("row 3") }));
    QCOMPARE(cursor->row(2), (Row { qlonglong(1), QStringLiteral("row 1") }));
    QVERIFY(!cursor->canModify());
    const Row original = cursor->row(0);
    QVERIFY(engineError([&] { cursor->update(0, original, { qlonglong(3), QStringLiteral("x") }); }) != "<no error>");
    QCOMPARE(db.scalar("SELECT t FROM big WHERE n = 3"), QVariant("row 3"));

    // Expression columns have no declared type on SQLite; the server knows
    // what a count is.
    auto counted = connection.openQuery(QStringLiteral("select count(*) as c from big"), {});
    QCOMPARE(counted->columns().value(0).name, QStringLiteral("c"));
    QCOMPARE(counted->columns().value(0).type, db.isServer() ? knigi::FieldType::LargeInt : knigi::FieldType::Unknown);
    QCOMPARE(counted->row(0), (Row { qlonglong(300) }));
}

// A connection keeps what it found a query text to read; another program
// changing the schema in between must not make the next run read stale.
void CursorTest::aQueryRunAgainSeesSchemaChanges_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("columns"); // of the run after the change; 0: it fails
    QTest::addColumn<bool>("writable");
    QTest::addColumn<QString>("error");

    QTest::newRow("column added") << "ALTER TABLE big ADD COLUMN extra TEXT DEFAULT 'x'" << 4 << true << "";
    QTest::newRow("table dropped") << "DROP TABLE big" << 0 << false << "Table big does not exist";
    QTest::newRow("replaced by a view") << "ALTER TABLE big RENAME TO old; CREATE VIEW big AS SELECT * FROM old" << 3
                                        << false << "";
}

void CursorTest::aQueryRunAgainSeesSchemaChanges()
{
    QFETCH(QString, change);
    QFETCH(int, columns);
    QFETCH(bool, writable);
    QFETCH(QString, error);
    TempDatabase db(bigTable(300));
    Connection& connection = db.session().database(db.alias());
    const QString sql = QStringLiteral("select * from big where n <= :top");
    const ParamValues top { { QStringLiteral("top"), qlonglong(200) } };
    QCOMPARE(connection.openQuery(sql, top)->rowCount(), 200);

    db.exec(change);
    if (columns == 0) {
        QVERIFY2(engineError([&] { connection.openQuery(sql, top); }).startsWith(error),
            qPrintable(engineError([&] { connection.openQuery(sql, top); })));
        return;
    }
    auto cursor = connection.openQuery(sql, top);
    QCOMPARE(cursor->columns().size(), columns);
    QCOMPARE(cursor->rowCount(), 200);
    QCOMPARE(cursor->row(199).mid(0, 3), bigRow(200));
    QCOMPARE(cursor->value(150, 1), QVariant(qlonglong(151)));
    if (columns == 4)
        QCOMPARE(cursor->value(0, 3), QVariant("x"));
    QCOMPARE(cursor->canModify(), writable);
}

void CursorTest::updateWritesTheFile()
{
    TempDatabase db(bigTable(1000));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));

    // A row beyond the first window, before the cursor has counted.
    const Row original = cursor->lockRow(700);
    QCOMPARE(original, bigRow(701));
    cursor->update(700, original, { qlonglong(2103), qlonglong(-5), QStringLiteral("changed") });
    QCOMPARE(db.scalar("SELECT n || ' ' || t FROM big WHERE id = 2103"), QVariant("-5 changed"));
    QCOMPARE(cursor->row(700), (Row { qlonglong(2103), qlonglong(-5), QStringLiteral("changed") }));
    QCOMPARE(cursor->row(699), bigRow(700));
    QCOMPARE(cursor->row(701), bigRow(702));

    // A value set back to empty is written as NULL.
    const Row second = cursor->row(3);
    cursor->update(3, second, { qlonglong(12), qlonglong(4), QVariant() });
    QCOMPARE(db.scalar("SELECT t IS NULL FROM big WHERE id = 12"), QVariant(qlonglong(1)));
    QCOMPARE(db.scalar("SELECT count(*) FROM big"), QVariant(qlonglong(1000)));
}

void CursorTest::updateOfTheKeyColumn()
{
    // id is an INTEGER PRIMARY KEY, the rowid itself: the cursor must follow
    // the row to its new key.
    TempDatabase db(bigTable(200));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));

    Row original = cursor->row(150);
    cursor->update(150, original, { qlonglong(100000), qlonglong(151), QStringLiteral("row 151") });
    QCOMPARE(cursor->row(150), (Row { qlonglong(100000), qlonglong(151), QStringLiteral("row 151") }));
    QCOMPARE(db.scalar("SELECT n FROM big WHERE id = 100000"), QVariant(qlonglong(151)));
    QCOMPARE(db.scalar("SELECT count(*) FROM big WHERE id = 453"), QVariant(qlonglong(0)));

    // The row can be written again under its new key.
    original = cursor->lockRow(150);
    cursor->update(150, original, { qlonglong(100000), qlonglong(151), QStringLiteral("again") });
    QCOMPARE(db.scalar("SELECT t FROM big WHERE id = 100000"), QVariant("again"));
    cursor->remove(150, cursor->row(150));
    QCOMPARE(db.scalar("SELECT count(*) FROM big"), QVariant(qlonglong(199)));
}

void CursorTest::insertPlacesTheRowAndReadsItsKey_data()
{
    QTest::addColumn<int>("position");
    QTest::newRow("in front") << 0;
    QTest::newRow("inside the first window") << 5;
    QTest::newRow("in a later window") << 500;
    QTest::newRow("on a window boundary") << kWindow;
    QTest::newRow("at the end") << 1000;
}

void CursorTest::insertPlacesTheRowAndReadsItsKey()
{
    QFETCH(int, position);

    TempDatabase db(bigTable(1000));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    QVERIFY(!cursor->isCounted());

    // No key given: the database assigns one, and the cursor reads it back.
    QCOMPARE(cursor->insert(position, { QVariant(), qlonglong(-1), QStringLiteral("new") }), position);
    QCOMPARE(cursor->rowCount(), 1001);
    const Row inserted = cursor->row(position);
    QCOMPARE(inserted.value(0), QVariant(qlonglong(3001)));
    QCOMPARE(inserted.mid(1), (Row { qlonglong(-1), QStringLiteral("new") }));
    QCOMPARE(db.scalar("SELECT t FROM big WHERE id = 3001"), QVariant("new"));
    if (position > 0)
        QCOMPARE(cursor->row(position - 1), bigRow(position));
    if (position < 1000)
        QCOMPARE(cursor->row(position + 1), bigRow(position + 1));
    // Read in order from the start, every row is there once: the new one
    // where it was placed while its neighbours are held, else at its place
    // in the order.
    QList<qlonglong> keys = firstColumn(*cursor);
    std::sort(keys.begin(), keys.end());
    QCOMPARE(std::adjacent_find(keys.begin(), keys.end()), keys.end());
    QCOMPARE(keys.size(), 1001);
}

void CursorTest::writesKeepEveryIndexRight()
{
    TempDatabase db(bigTable(600));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    QList<qlonglong> model;
    for (int n = 1; n <= 600; ++n)
        model << 3 * n;

    auto check = [&](const char* step) {
        QCOMPARE(cursor->rowCount(), int(model.size()));
        if (firstColumn(*cursor) != model)
            QFAIL(qPrintable(QStringLiteral("keys wrong after %1").arg(QLatin1String(step))));
        QCOMPARE(db.scalar("SELECT count(*) FROM big"), QVariant(qlonglong(model.size())));
    };

    // Only the first window is known; the row handed back is the cursor's own.
    cursor->remove(1, cursor->row(1));
    model.removeAt(1);
    check("remove before counting");
    cursor->insert(130, { qlonglong(5000), qlonglong(0), QStringLiteral("a") });
    model.insert(130, 5000);
    check("insert at 130");
    cursor->remove(0, cursor->row(0));
    model.removeAt(0);
    check("remove at 0");
    cursor->insert(int(model.size()), { qlonglong(1), qlonglong(0), QStringLiteral("b") });
    model.append(1);
    check("append");
    cursor->remove(kWindow, cursor->row(kWindow));
    model.removeAt(kWindow);
    check("remove at a window boundary");
    cursor->insert(kWindow - 1, { qlonglong(7000), qlonglong(0), QStringLiteral("c") });
    model.insert(kWindow - 1, 7000);
    check("insert before a window boundary");
    const Row before = cursor->row(400);
    Row after = before;
    after[2] = QStringLiteral("edited");
    cursor->update(400, before, after);
    check("update");
    QCOMPARE(db.scalar(QStringLiteral("SELECT t FROM big WHERE id = %1").arg(model[400])), QVariant("edited"));
    cursor->remove(int(model.size()) - 1, cursor->row(int(model.size()) - 1));
    model.removeLast();
    check("remove the last");
}

void CursorTest::staleWritesAreRefused_data()
{
    QTest::addColumn<QString>("other"); // what another program does meanwhile
    QTest::addColumn<QString>("write"); // what this cursor then tries
    QTest::addColumn<QString>("message");

    QTest::newRow("changed, then update") << "UPDATE big SET t = 'theirs' WHERE id = 600"
                                          << "update"
                                          << "Record changed by another user";
    QTest::newRow("deleted, then update") << "DELETE FROM big WHERE id = 600"
                                          << "update"
                                          << "Record was deleted by another user";
    QTest::newRow("changed, then remove") << "UPDATE big SET t = 'theirs' WHERE id = 600"
                                          << "remove"
                                          << "Record changed by another user";
    QTest::newRow("deleted, then remove") << "DELETE FROM big WHERE id = 600"
                                          << "remove"
                                          << "Record was deleted by another user";
    QTest::newRow("changed to empty, then update") << "UPDATE big SET t = NULL WHERE id = 600"
                                                   << "update"
                                                   << "Record changed by another user";
}

void CursorTest::staleWritesAreRefused()
{
    QFETCH(QString, other);
    QFETCH(QString, write);
    QFETCH(QString, message);

    TempDatabase db(bigTable(300));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    const Row original = cursor->row(199); // id 600, not locked: the other writer comes first
    QCOMPARE(original, bigRow(200));
    QCOMPARE(cursor->rowCount(), 300);
    db.exec(other);
    const QString fileBefore = db.scalar("SELECT group_concat(id || n || ifnull(t, '-')) FROM big").toString();

    const QString got = engineError([&] {
        if (write == QLatin1String("update"))
            cursor->update(199, original, { qlonglong(600), qlonglong(200), QStringLiteral("mine") });
        else
            cursor->remove(199, original);
    });
    QCOMPARE(got, message);
    QCOMPARE(db.scalar("SELECT group_concat(id || n || ifnull(t, '-')) FROM big").toString(), fileBefore);
    QCOMPARE(cursor->rowCount(), 300);
    // The cursor is not left inside a transaction: the next write goes through.
    const Row next = cursor->row(10);
    cursor->update(10, next, { qlonglong(33), qlonglong(11), QStringLiteral("later") });
    QCOMPARE(db.scalar("SELECT t FROM big WHERE id = 33"), QVariant("later"));
}

void CursorTest::rereadSeesOtherWriters()
{
    TempDatabase db(bigTable(300));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    QCOMPARE(cursor->row(250), bigRow(251));
    db.exec(QStringLiteral("UPDATE big SET t = 'theirs' WHERE id = 753"));
    QCOMPARE(cursor->lockRow(250), (Row { qlonglong(753), qlonglong(251), QStringLiteral("theirs") }));
    QCOMPARE(cursor->row(250).value(2), QVariant("theirs"));
    // Held, the lock keeps other writers out on the server; let go, they
    // can delete the record.
    cursor->unlockRow();

    db.exec(QStringLiteral("DELETE FROM big WHERE id = 753"));
    QCOMPARE(engineError([&] { cursor->lockRow(250); }), QStringLiteral("Record was deleted by another user"));
}

// Read on row after row, the rows past what was read come as they are now:
// one another writer deleted is not there, one it added is in its place.
void CursorTest::readingOnSeesOtherWriters()
{
    TempDatabase db(bigTable(600));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(cursor->row(i), bigRow(i + 1));
    db.exec(QStringLiteral("DELETE FROM big WHERE id = 1200"));
    db.exec(QStringLiteral("INSERT INTO big VALUES (1351, 10000, 'theirs')"));
    QVector<Row> expected;
    for (int n = 201; n <= 600; ++n) {
        if (n != 400)
            expected << bigRow(n);
        if (n == 450)
            expected << Row { qlonglong(1351), qlonglong(10000), QStringLiteral("theirs") };
    }
    for (int i = 0; i < expected.size(); ++i) {
        if (cursor->row(200 + i) != expected[i])
            QFAIL(qPrintable(
                QStringLiteral("row %1 reads %2").arg(200 + i).arg(cursor->row(200 + i).value(1).toLongLong())));
    }
    QCOMPARE(cursor->rowCount(), 600);
    QVERIFY(cursor->isCounted());
}

// The rows of keys already known are read by one scan of the range they
// span, which passes over the rows others added in it meanwhile up to a
// limit; once that many came between them, the rest are looked up by key.
void CursorTest::aWindowOthersCrowdedStillReadsEveryRow()
{
    TempDatabase db(bigTable(2000));
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("big"));
    // The keys of a window far down are known, its rows not read yet.
    const int at = 8 * kWindow;
    QCOMPARE(cursor->indexOfKey(qlonglong(3 * (at + 1))), at);
    // Another program fills every gap between those keys: two rows of its
    // own after each one, more than the scan's limit lets through.
    db.exec(
        QStringLiteral("WITH RECURSIVE c(i) AS (SELECT %1 UNION ALL SELECT i + 1 FROM c WHERE i < %2) "
                       "INSERT INTO big SELECT 3 * i + d, -i, 'theirs' FROM c, (SELECT 1 AS d UNION ALL SELECT 2) g")
            .arg(at + 1)
            .arg(at + kWindow));
    for (int i = at; i < at + kWindow; ++i) {
        if (cursor->row(i) != bigRow(i + 1))
            QFAIL(qPrintable(QStringLiteral("row %1 reads %2 for %3")
                                 .arg(i)
                                 .arg(cursor->row(i).value(0).toLongLong())
                                 .arg(3 * (i + 1))));
    }
}

void CursorTest::failedWriteLeavesNothing()
{
    TempDatabase db({ "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT UNIQUE, Cena INTEGER NOT NULL)"
            + TempDatabase::sqliteOnly(" STRICT"),
        "INSERT INTO kng VALUES (1, 'one', 10), (2, 'two', 20)" });
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("kng"));
    const QString fileBefore = db.scalar("SELECT group_concat(NKng || Kng || Cena) FROM kng").toString();

    QString message = engineError([&] { cursor->insert(0, { QVariant(), QStringLiteral("one"), qlonglong(5) }); });
    QVERIFY2(message.contains("unique", Qt::CaseInsensitive), qPrintable(message));
    message = engineError([&] { cursor->insert(0, { QVariant(), QStringLiteral("three"), QStringLiteral("cheap") }); });
    QVERIFY2(message.contains(
                 db.isServer() ? "invalid input syntax for type integer" : "cannot store TEXT value in INTEGER column"),
        qPrintable(message));
    message = engineError([&] { cursor->insert(2, { QVariant(), QStringLiteral("three"), QVariant() }); });
    QVERIFY2(message.contains(db.isServer() ? "not-null" : "NOT NULL"), qPrintable(message));
    const Row original = cursor->row(1);
    message = engineError([&] { cursor->update(1, original, { qlonglong(2), QStringLiteral("one"), qlonglong(20) }); });
    QVERIFY2(message.contains("unique", Qt::CaseInsensitive), qPrintable(message));

    QCOMPARE(db.scalar("SELECT group_concat(NKng || Kng || Cena) FROM kng").toString(), fileBefore);
    QCOMPARE(cursor->rowCount(), 2);
    QCOMPARE(cursor->row(1), original);
    // Nothing was left half open: a good write goes through.
    QCOMPARE(cursor->insert(2, { QVariant(), QStringLiteral("three"), qlonglong(30) }), 2);
    // A server's sequence does not give back the numbers of failed inserts.
    QCOMPARE(cursor->row(2).mid(1), (Row { QStringLiteral("three"), qlonglong(30) }));
    QVERIFY(cursor->row(2).value(0).toLongLong() >= 3);
    QCOMPARE(db.scalar("SELECT count(*) FROM kng"), QVariant(qlonglong(3)));
}

void CursorTest::keysAroundAKey_data()
{
    QTest::addColumn<QString>("sql"); // empty: the table itself
    QTest::addColumn<qlonglong>("from");
    QTest::addColumn<bool>("backward");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QList<qlonglong>>("keys");

    QTest::newRow("after") << QString() << 30LL << false << 3 << QList<qlonglong> { 33, 36, 39 };
    QTest::newRow("before, nearest first") << QString() << 30LL << true << 3 << QList<qlonglong> { 27, 24, 21 };
    QTest::newRow("past the end") << QString() << 897LL << false << 5 << QList<qlonglong> { 900 };
    QTest::newRow("before the start") << QString() << 3LL << true << 5 << QList<qlonglong> {};
    QTest::newRow("filtered by a parameter")
        << "select * from big where n > :low" << 600LL << false << 2 << QList<qlonglong> { 603, 606 };
    QTest::newRow("filtered, backward past the filter")
        << "select * from big where n > :low" << 606LL << true << 5 << QList<qlonglong> { 603 };
}

// What the cursor asks its driver for to page from a known key.
void CursorTest::keysAroundAKey()
{
    QFETCH(QString, sql);
    QFETCH(qlonglong, from);
    QFETCH(bool, backward);
    QFETCH(int, limit);
    QFETCH(QList<qlonglong>, keys);
    TempDatabase db(bigTable(300));
    Connection& connection = db.session().database(db.alias());
    auto cursor = sql.isEmpty() ? connection.openTable(QStringLiteral("big"))
                                : connection.openQuery(sql, { { QStringLiteral("low"), qlonglong(200) } });
    auto* keyed = dynamic_cast<knigi::KeyedCursor*>(cursor.get());
    QVERIFY(keyed);
    std::vector<qint64> got;
    keyed->store().readKeysFrom(from, backward, limit, got);
    QCOMPARE(QList<qlonglong>(got.begin(), got.end()), keys);
}

void CursorTest::serverColumnKinds()
{
    KNIGI_SERVER_ONLY();
    TempDatabase db({ "CREATE TABLE t (a integer PRIMARY KEY, b smallint, c bigint, d numeric(10, 2), e real, "
                      "f double precision, g varchar(30), h char(5), i text, j boolean)",
        "INSERT INTO t VALUES (1, 2, 3, 4.25, 5.5, 6.5, 'seven', 'eight', 'nine', true)",
        "INSERT INTO t VALUES (7, -32768, -9223372036854775808, -0.5, '-Infinity', 1.25e-300, '', "
        "'', '', false)",
        "INSERT INTO t (a) VALUES (8)" });
    auto cursor = db.session().database(db.alias()).openTable(QStringLiteral("t"));
    using knigi::FieldType;
    const QList<FieldType> kinds { FieldType::Integer, FieldType::SmallInt, FieldType::LargeInt, FieldType::BCD,
        FieldType::Float, FieldType::Float, FieldType::String, FieldType::String, FieldType::String,
        FieldType::Boolean };
    const QList<int> sizes { 0, 0, 0, 0, 0, 0, 30, 5, 0, 0 };
    QCOMPARE(cursor->columns().size(), kinds.size());
    for (int c = 0; c < kinds.size(); ++c) {
        QCOMPARE(cursor->columns()[c].type, kinds[c]);
        QCOMPARE(cursor->columns()[c].size, sizes[c]);
    }
    QCOMPARE(cursor->row(0),
        (Row { qlonglong(1), qlonglong(2), qlonglong(3), QStringLiteral("4.25"), 5.5, 6.5, QStringLiteral("seven"),
            QStringLiteral("eight"), QStringLiteral("nine"), true }));
    // The ends of the integer ranges, and floats the C library's locale has
    // no say in.
    QCOMPARE(cursor->row(1),
        (Row { qlonglong(7), qlonglong(-32768), qlonglong(std::numeric_limits<qint64>::min()), QStringLiteral("-0.50"),
            -std::numeric_limits<double>::infinity(), 1.25e-300, QString(), QStringLiteral("     "), QString(),
            false }));
    // Nulls are no values, not empty ones.
    const Row nulls = cursor->row(2);
    QCOMPARE(nulls.value(0), QVariant(qlonglong(8)));
    for (int c = 1; c < nulls.size(); ++c)
        QVERIFY2(!nulls[c].isValid(), qPrintable(QString::number(c)));
    QVERIFY(cursor->row(1)[6].isValid()); // '' is a value
}

void CursorTest::valuesAreBoundNeverSpliced()
{
    const QString title = QStringLiteral("O'Brien \"Q\" :p ?1 '; DROP TABLE kng; --");
    TempDatabase db({ "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, Cena INTEGER)",
        "INSERT INTO kng VALUES (1, 'plain', 10)" });
    Connection& connection = db.session().database(db.alias());
    auto cursor = connection.openTable(QStringLiteral("kng"));

    cursor->update(0, cursor->row(0), { qlonglong(1), title, qlonglong(10) });
    cursor->insert(1, { QVariant(), title + QStringLiteral("2"), qlonglong(20) });
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 1"), QVariant(title));
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 2"), QVariant(title + QStringLiteral("2")));
    QCOMPARE(db.scalar("SELECT count(*) FROM kng"), QVariant(qlonglong(2)));

    // The stored text compares equal on the next write, so it is not stale.
    cursor->update(0, cursor->lockRow(0), { qlonglong(1), title, qlonglong(11) });
    QCOMPARE(db.scalar("SELECT Cena FROM kng WHERE NKng = 1"), QVariant(qlonglong(11)));

    auto found
        = connection.openQuery(QStringLiteral("select * from kng where Kng = :t"), { { QStringLiteral("t"), title } });
    QCOMPARE(found->rowCount(), 1);
    QCOMPARE(found->row(0).value(1), QVariant(title));
    cursor->remove(0, cursor->row(0));
    QCOMPARE(db.scalar("SELECT count(*) FROM kng"), QVariant(qlonglong(1)));
}

void CursorTest::storedTextsReadAsTheirBytes_data()
{
    QTest::addColumn<QByteArray>("hex"); // empty: the empty text
    QTest::addColumn<QString>("text"); // as it reads: a byte that starts no character is U+FFFD
    QTest::addColumn<bool>("utf8");

    QTest::newRow("empty") << QByteArray() << QString() << true;
    QTest::newRow("ascii") << QByteArray("41626320") << QStringLiteral("Abc ") << true;
    QTest::newRow("cyrillic") << QByteArray("d092d0bed0b9d0bdd0b0") << QStringLiteral("Война") << true;
    QTest::newRow("three and four bytes")
        << QByteArray("d0bae2809420f09f939a") << QStringLiteral("к— \U0001F4DA") << true;
    QTest::newRow("replacement character") << QByteArray("d0baefbfbd") << QStringLiteral("к\uFFFD") << true;
    QTest::newRow("cut after the lead") << QByteArray("d0bad0") << QStringLiteral("к\uFFFD") << false;
    QTest::newRow("overlong") << QByteArray("c0afd0ba") << QStringLiteral("\uFFFD\uFFFDк") << false;
    QTest::newRow("lone continuation") << QByteArray("80d0ba") << QStringLiteral("\uFFFDк") << false;
}

void CursorTest::storedTextsReadAsTheirBytes()
{
    // Text of any bytes is how SQLite stores what other programs wrote.
    KNIGI_SQLITE_ONLY();
    QFETCH(QByteArray, hex);
    QFETCH(QString, text);
    QFETCH(bool, utf8);

    // Another program may store any bytes as text; they read as Qt reads
    // them, and bytes that are not UTF-8 are kept as they are besides.
    TempDatabase db({ QStringLiteral("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT)"),
        QStringLiteral("INSERT INTO t VALUES (1, CAST(x'%1' AS TEXT)), (2, NULL)").arg(QString::fromLatin1(hex)) });
    Connection& connection = db.session().database(db.alias());
    for (const QString& sql :
        { QStringLiteral("select * from t"), QStringLiteral("select s, id from t order by id") }) {
        const std::unique_ptr<Cursor> cursor = connection.openQuery(sql, {});
        const int column = cursor->columns().at(0).name == QLatin1String("s") ? 0 : 1;
        const QVariant value = cursor->value(0, column);
        QCOMPARE(value.typeId(), utf8 ? int(QMetaType::QString) : qMetaTypeId<knigi::UndecodedText>());
        QCOMPARE(value.toString(), text);
        if (!utf8)
            QCOMPARE(value.value<knigi::UndecodedText>().bytes, QByteArray::fromHex(hex));
        QVERIFY(cursor->value(1, column).isNull());
    }
}

QTEST_GUILESS_MAIN(CursorTest)
#include "tst_cursor.moc"
