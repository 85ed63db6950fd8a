// The dataset state machine on the department table: opening, moving,
// editing, inserting, posting, cancelling, deleting and refreshing, with
// every write checked in the file.

#include "bookfixture.h"
#include "datalink.h"
#include "rolewrites.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

using knigi::Dataset;
using knigi::DataSetState;
using knigi::Field;
using knigi::Table;

namespace {

// Departments A..C with keys 10, 20, 30; names are unique, staff not negative.
QStringList departments()
{
    // The first string creates the table and the second fills it, so emptyDataset() can take
    // element 0 alone. The UNIQUE and CHECK constraints are there to be broken by the failing
    // posts, and the gaps between the keys leave room for rows put in between.
    return { "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT UNIQUE, Boss TEXT, "
             "KolStd INTEGER CHECK (KolStd >= 0))"
            + TempDatabase::sqliteOnly(" STRICT"),
        "INSERT INTO Otdel VALUES (10, 'A', 'Анна', 1), (20, 'B', 'Борис', 2), (30, 'C', 'Вера', 3)" };
}

// A control that notes when its dataset asks it for what it holds
// (updateData) and tells it the record is about to be left (checkBrowseMode).
class AskedLink : public knigi::DataLink {
public:
    // Calls in the order they came; the order is part of what aPostAsksTheControlsOnce() compares.
    QStringList asked;

protected:
    // Notes the call and writes nothing to a field, so the value a test typed is the one that gets
    // posted.
    void updateData() override { asked << QStringLiteral("update"); }
    void checkBrowseMode() override { asked << QStringLiteral("check"); }
};

// One table component and its data source on the department table, configured but left closed. It
// points at the session of the database, so declare it after the TempDatabase: it is then
// destroyed first.
struct Departments {
    explicit Departments(TempDatabase& db)
    {
        Table1.setObjectName(QStringLiteral("Table1"));
        Table1.setSession(&db.session());
        Table1.setDatabaseName(db.alias());
        Table1.setTableName(QStringLiteral("Otdel.db"));
        DataSource1.setDataSet(&Table1);
    }

    // Looks the field up anew on each call. The field reads the current record, or the one a
    // RecordScope has chosen.
    Field* field(const char* name) { return Table1.fieldByName(QLatin1String(name)); }
    QString name() { return field("Otdel")->asString(); }

    // The names of the records as shown, a new record as "*".
    QString shown()
    {
        QStringList result;
        for (int i = 0; i < Table1.recordCount(); ++i) {
            // Makes the fields read row i until the end of this turn of the loop; the dataset's
            // own current record is not moved by it.
            Dataset::RecordScope scope(Table1, i);
            const QString n = field("Otdel")->asString();
            // A new record has no name yet, so its empty text marks it. A stored row without a
            // name would look the same.
            result << (n.isEmpty() ? QStringLiteral("*") : n);
        }
        return result.join(QLatin1Char(' '));
    }

    Table Table1;
    knigi::DataSource DataSource1;
};

// The whole table as the database holds it, read past the dataset: key:name:boss:staff for each
// row in key order, as in "31:AB:-:-". The ifnull calls matter because joining NULL to a text
// gives NULL, and group_concat leaves such a row out; key and name have no such guard, so rows
// compared this way need both.
QString fileOf(const TempDatabase& db)
{
    return db
        .scalar("SELECT group_concat(NOtdel || ':' || Otdel || ':' || ifnull(Boss, '-') || ':' || "
                "ifnull(KolStd, '-'), ' ') FROM (SELECT * FROM Otdel ORDER BY NOtdel) AS rows")
        .toString();
}

} // namespace

// Each test builds its own TempDatabase and components, so the tests share no data and do not
// depend on their order. What was written is checked with SQL through the database object rather
// than by asking the dataset, which could still be showing its own copy.
class DatasetTest : public QObject {
    Q_OBJECT

private slots:
    // Global data: QtTest runs each test once for every row added here, combined with the rows of
    // the test's own _data function.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void openAndClose();
    void movesWithBofAndEof();
    void largeResultIsCountedOnlyWhenNeeded();
    void fieldsReadTheRowAsItIsNow();
    void emptyDataset();
    void editRereadsAndPostUpdates();
    void insertInFrontAndAppend();
    void cancelDropsTheChanges();
    void removeDeletesAndKeepsAPlace();
    void refreshStaysOnTheRecord();
    void untouchedNewRecordIsDroppedOnTheWayOut_data();
    void untouchedNewRecordIsDroppedOnTheWayOut();
    void failedPostKeepsTheRecordInEditing_data();
    void failedPostKeepsTheRecordInEditing();
    void writesGoByTheirRights_data();
    void writesGoByTheirRights();
    void closedDatasetRefusesOperations_data();
    void closedDatasetRefusesOperations();
    void notifications();
    void aPostAsksTheControlsOnce_data();
    void aPostAsksTheControlsOnce();
    void twoSessionsEditTheSameBook();
    void lostServerKeepsTheEditAndComesBack();
    void eachDatasetHoldsItsOwnLock();
};

void DatasetTest::openAndClose()
{
    TempDatabase db(departments());
    Departments d(db);
    QSignalSpy active(&d.DataSource1, &knigi::DataSource::activeChanged);

    QCOMPARE(d.Table1.state(), DataSetState::Inactive);
    QCOMPARE(d.Table1.recNo(), -1);
    // The property and the method are two ways to the same state. The second call finds the
    // dataset open already, so one activeChanged is counted, not two.
    d.Table1.setActive(true);
    d.Table1.open();
    QCOMPARE(active.count(), 1);
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QCOMPARE(d.Table1.recNo(), 0);
    QCOMPARE(d.name(), QStringLiteral("A"));
    QCOMPARE(d.Table1.fields().size(), 4);

    // Leaves the first record, so that the reopening below can show that the old place is not
    // remembered.
    d.Table1.next();
    d.Table1.close();
    // Closing a closed dataset is silent as well: one signal for opening and one for closing make
    // 2.
    d.Table1.setActive(false);
    QCOMPARE(active.count(), 2);
    QCOMPARE(d.Table1.state(), DataSetState::Inactive);
    // -1 means that there is no current record, here as in an open dataset without rows.
    QCOMPARE(d.Table1.recNo(), -1);
    QVERIFY(d.Table1.isEmpty());
    QCOMPARE(d.Table1.recordCount(), 0);

    // Opened again, it stands on the first record.
    d.Table1.open();
    QCOMPARE(d.Table1.recNo(), 0);
    QCOMPARE(d.name(), QStringLiteral("A"));
}

void DatasetTest::movesWithBofAndEof()
{
    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    QSignalSpy scrolled(&d.DataSource1, &knigi::DataSource::dataSetScrolled);

    // One move and what must hold after it. The moves run in sequence on one dataset, so each row
    // starts where the one before it ended. "by" moves by a distance and "to" goes to an index
    // counted from 0.
    struct Step {
        const char* move;
        int recNo;
        bool bof;
        bool eof;
        int scrolls; // total so far: a move that stays put tells nobody
    };
    // Targets outside the rows are cut to the nearest end. From record 2, "by-5" would be -3 and
    // gives 0, then "by+5" would be 5 and gives 2. These still count as scrolls because the record
    // changes, while "next" on record 2 and "prior" on record 0 add none. bof and eof hold as soon
    // as the first or last record is current, without a further move against the end.
    const Step steps[] = {
        { "start", 0, true, false, 0 },
        { "next", 1, false, false, 1 },
        { "next", 2, false, true, 2 },
        { "next", 2, false, true, 2 },
        { "prior", 1, false, false, 3 },
        { "first", 0, true, false, 4 },
        { "prior", 0, true, false, 4 },
        { "last", 2, false, true, 5 },
        { "by-5", 0, true, false, 6 },
        { "by+5", 2, false, true, 7 },
        { "to1", 1, false, false, 8 },
        { "to9", 2, false, true, 9 },
        { "to-3", 0, true, false, 10 },
    };
    for (const Step& step : steps) {
        // "start" matches no branch below, so its row checks the state straight after opening.
        const QByteArray m(step.move);
        if (m == "next")
            d.Table1.next();
        else if (m == "prior")
            d.Table1.prior();
        else if (m == "first")
            d.Table1.first();
        else if (m == "last")
            d.Table1.last();
        else if (m.startsWith("by"))
            d.Table1.moveBy(m.mid(2).toInt());
        else if (m.startsWith("to"))
            d.Table1.moveTo(m.mid(2).toInt());
        // QVERIFY2 prints the move, which tells the steps apart when one of them fails.
        QVERIFY2(d.Table1.recNo() == step.recNo, step.move);
        QVERIFY2(d.Table1.bof() == step.bof, step.move);
        QVERIFY2(d.Table1.eof() == step.eof, step.move);
        QVERIFY2(scrolled.count() == step.scrolls, step.move);
        // The names follow the keys, so record 0 is A and record 2 is C.
        QCOMPARE(d.name(), QString(QChar(u'A' + step.recNo)));
    }
}

void DatasetTest::largeResultIsCountedOnlyWhenNeeded()
{
    // The recursive query makes rows 1 to 1000 named d1 to d1000, so index n shows d(n + 1).
    TempDatabase db({ "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT)",
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000) "
        "INSERT INTO Otdel SELECT i, 'd' || i FROM c" });
    Departments d(db);
    d.Table1.open();
    QVERIFY(!d.Table1.isCounted());
    // Opening reads a first batch and leaves the total unknown.
    QCOMPARE(d.Table1.fetchedRecordCount(), 32);
    d.Table1.moveTo(100);
    // With no total to compare with, the end can be told only by whether another row follows.
    QVERIFY(!d.Table1.eof());
    QVERIFY(!d.Table1.isCounted());
    d.Table1.moveTo(127);
    QVERIFY(!d.Table1.eof()); // finding that out reads on a little, no more
    QVERIFY(!d.Table1.isCounted());
    // Last reads the end at once; the count comes from the event loop.
    d.Table1.last();
    QVERIFY(!d.Table1.isCounted());
    QVERIFY(d.Table1.eof());
    QCOMPARE(d.name(), QStringLiteral("d1000"));
    // The spy is set up before the event loop runs again, so it cannot miss the signal that comes
    // with the count.
    QSignalSpy length(&d.DataSource1, &knigi::DataSource::lengthChanged);
    // Runs the event loop until the count has arrived; a plain check here would fail.
    QTRY_VERIFY(d.Table1.isCounted());
    QVERIFY(length.count() >= 1);
    // The count gives the current record its final index and must leave the record itself in
    // place.
    QCOMPARE(d.Table1.recNo(), 999);
    QCOMPARE(d.Table1.fetchedRecordCount(), 1000);
    QCOMPARE(d.name(), QStringLiteral("d1000"));
    // 999 - 500 = 499, which is the row with key 500.
    d.Table1.moveBy(-500);
    QCOMPARE(d.name(), QStringLiteral("d500"));
    // Editing far from the top writes the right row.
    d.Table1.edit();
    d.field("Otdel")->setValue(QStringLiteral("пятисотый"));
    d.Table1.post();
    QCOMPARE(db.scalar("SELECT Otdel FROM Otdel WHERE NOtdel = 500"), QVariant("пятисотый"));
    // 1000 names less the one just changed: no other row was overwritten.
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE Otdel LIKE 'd%'"), QVariant(qlonglong(999)));
}

void DatasetTest::fieldsReadTheRowAsItIsNow()
{
    TempDatabase db({ "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT)",
        "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300) "
        "INSERT INTO Otdel SELECT i, 'd' || i FROM c" });
    Departments d(db);
    d.Table1.open();
    // The index counts from 0 and the keys from 1, so index 100 is key 101.
    d.Table1.moveTo(100);
    QCOMPARE(d.name(), QStringLiteral("d101"));
    // Counting reads the rows again by key: the window the name came from is gone.
    QCOMPARE(d.Table1.recordCount(), 300);
    QCOMPARE(d.name(), QStringLiteral("d101"));
    d.Table1.edit();
    d.field("Otdel")->setValue(QStringLiteral("сотый"));
    d.Table1.post();
    QCOMPARE(d.name(), QStringLiteral("сотый"));
    // Rows read from windows far apart, then the same one again.
    {
        // Reads the last row through the same field object, then lets the scope end. The name read
        // after it must be that of record 100 again, not a leftover of row 299.
        Dataset::RecordScope scope(d.Table1, 299);
        QCOMPARE(d.name(), QStringLiteral("d300"));
    }
    QCOMPARE(d.name(), QStringLiteral("сотый"));
    // Written past the dataset, so its copy of the row is now out of date until the refresh.
    db.exec(QStringLiteral("UPDATE Otdel SET Otdel = 'чужой' WHERE NOtdel = 101"));
    d.Table1.refresh();
    QCOMPARE(d.name(), QStringLiteral("чужой"));
    // The same once more with close and open: a reopened dataset must not serve a row it read
    // before.
    db.exec(QStringLiteral("UPDATE Otdel SET Otdel = 'снова' WHERE NOtdel = 101"));
    d.Table1.close();
    d.Table1.open();
    d.Table1.moveTo(100);
    QCOMPARE(d.name(), QStringLiteral("снова"));
}

void DatasetTest::emptyDataset()
{
    // Only the statement that creates the table, so there are no rows.
    TempDatabase db({ departments()[0] });
    Departments d(db);
    d.Table1.open();
    QVERIFY(d.Table1.isEmpty());
    QVERIFY(d.Table1.bof());
    QVERIFY(d.Table1.eof());
    QCOMPARE(d.Table1.recNo(), -1);
    // Moves on an empty dataset do nothing and raise nothing, unlike remove() below.
    d.Table1.next();
    d.Table1.last();
    QCOMPARE(d.Table1.recNo(), -1);
    // With no current record a field reads as null, and as 0 when asked for an integer.
    QVERIFY(d.field("Otdel")->isNull());
    QCOMPARE(d.field("KolStd")->asInteger(), 0);
    QCOMPARE(errorOf([&] { d.Table1.remove(); }),
        QStringLiteral("Table1: Cannot perform this operation on an empty dataset"));

    // Edit on no rows starts a new record; left untouched it is never written.
    d.Table1.edit();
    QCOMPARE(d.Table1.state(), DataSetState::Insert);
    QCOMPARE(d.Table1.recNo(), 0);
    // The new record counts as a row while it is being edited, though nothing is stored.
    QVERIFY(!d.Table1.isEmpty());
    // Posting a new record without changes drops it instead of writing a row of nulls, so the
    // dataset is empty again with recNo -1.
    d.Table1.post();
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QVERIFY(d.Table1.isEmpty());
    QCOMPARE(d.Table1.recNo(), -1);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel"), QVariant(qlonglong(0)));

    d.Table1.edit();
    d.field("Otdel")->setValue(QStringLiteral("Первый"));
    d.Table1.post();
    QCOMPARE(d.Table1.recNo(), 0);
    // No key was typed. The database gave 1, the first key in an empty table, and the post read it
    // back.
    QCOMPARE(d.field("NOtdel")->asInteger(), 1);
    QCOMPARE(fileOf(db), QStringLiteral("1:Первый:-:-"));
}

void DatasetTest::editRereadsAndPostUpdates()
{
    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    d.Table1.next();
    // A change made elsewhere while the dataset is only browsing.
    db.exec(QStringLiteral("UPDATE Otdel SET Boss = 'Глеб' WHERE NOtdel = 20"));
    QCOMPARE(d.field("Boss")->asString(), QStringLiteral("Борис")); // as read

    // Edit fetches the row again before it can be changed, so the user starts from the stored
    // value. That reading does not count as a modification.
    d.Table1.edit();
    QCOMPARE(d.Table1.state(), DataSetState::Edit);
    QCOMPARE(d.field("Boss")->asString(), QStringLiteral("Глеб"));
    QVERIFY(!d.Table1.modified());
    d.Table1.edit(); // already editing: nothing happens
    QCOMPARE(d.Table1.state(), DataSetState::Edit);

    // Text is converted to the field's type: "12" is read back below as the integer 12.
    d.field("KolStd")->setAsString(QStringLiteral("12"));
    d.field("Boss")->clear();
    QVERIFY(d.Table1.modified());
    // Typed values stay in the dataset until the post. Boss is Глеб here because of the outside
    // update above.
    QCOMPARE(fileOf(db), QStringLiteral("10:A:Анна:1 20:B:Глеб:2 30:C:Вера:3")); // nothing yet
    d.Table1.post();
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QVERIFY(!d.Table1.modified());
    QCOMPARE(d.Table1.recNo(), 1);
    QCOMPARE(d.field("KolStd")->asInteger(), 12);
    QVERIFY(d.field("Boss")->isNull());
    QCOMPARE(fileOf(db), QStringLiteral("10:A:Анна:1 20:B:-:12 30:C:Вера:3"));

    // Fields change only while editing.
    QCOMPARE(errorOf([&] { d.field("Boss")->setValue(QStringLiteral("x")); }),
        QStringLiteral("Table1: Dataset not in edit or insert mode"));
}

void DatasetTest::insertInFrontAndAppend()
{
    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    d.Table1.next();

    // The new record takes the index of the current one and pushes it down: B goes from 1 to 2.
    d.Table1.insert();
    QCOMPARE(d.Table1.state(), DataSetState::Insert);
    QCOMPARE(d.Table1.recNo(), 1);
    QCOMPARE(d.shown(), QStringLiteral("A * B C"));
    QVERIFY(d.field("NOtdel")->isNull());
    d.field("Otdel")->setValue(QStringLiteral("AB"));
    d.Table1.post();
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    // The posted record keeps the place where it was inserted. In key order 31 would come last,
    // and the dataset does not move it there.
    QCOMPARE(d.Table1.recNo(), 1);
    QCOMPARE(d.field("NOtdel")->asInteger(), 31); // given by the database, read back
    QCOMPARE(d.shown(), QStringLiteral("A AB B C"));
    QCOMPARE(fileOf(db), QStringLiteral("10:A:Анна:1 20:B:Борис:2 30:C:Вера:3 31:AB:-:-"));

    // Four rows are shown, so the appended record gets index 4 whatever record was current.
    d.Table1.append();
    QCOMPARE(d.Table1.recNo(), 4);
    QCOMPARE(d.shown(), QStringLiteral("A AB B C *"));
    QVERIFY(d.Table1.eof());
    // The typed key 5 is kept as it is. It is the lowest of all, yet the record stays at index 4
    // after the post.
    d.field("NOtdel")->setValue(5);
    d.field("Otdel")->setValue(QStringLiteral("E"));
    d.Table1.post();
    QCOMPARE(d.Table1.recNo(), 4);
    QCOMPARE(d.field("NOtdel")->asInteger(), 5);
    QCOMPARE(d.shown(), QStringLiteral("A AB B C E"));
    QCOMPARE(db.scalar("SELECT Otdel FROM Otdel WHERE NOtdel = 5"), QVariant("E"));

    // Insert while a changed record is being edited posts that one first.
    d.Table1.first();
    d.Table1.edit();
    d.field("Boss")->setValue(QStringLiteral("Ася"));
    // The pending change to A is written first, and then the new record opens in front of A at
    // index 0.
    d.Table1.insert();
    QCOMPARE(d.Table1.recNo(), 0);
    QCOMPARE(d.shown(), QStringLiteral("* A AB B C E"));
    QCOMPARE(db.scalar("SELECT Boss FROM Otdel WHERE NOtdel = 10"), QVariant("Ася"));
}

void DatasetTest::cancelDropsTheChanges()
{
    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    // What the file must look like at the end, after all the cancelled work below.
    const QString file = fileOf(db);

    d.Table1.next();
    d.Table1.edit();
    d.field("Otdel")->setValue(QStringLiteral("changed"));
    // Brings back the values from before the edit; the current record stays the same.
    d.Table1.cancel();
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QCOMPARE(d.name(), QStringLiteral("B"));

    d.Table1.insert();
    d.field("Otdel")->setValue(QStringLiteral("new"));
    d.Table1.cancel();
    // Cancelling an insert returns to the record it was opened in front of, here B.
    QCOMPARE(d.Table1.recNo(), 1);
    QCOMPARE(d.name(), QStringLiteral("B"));
    QCOMPARE(d.shown(), QStringLiteral("A B C"));

    d.Table1.append();
    d.field("Otdel")->setValue(QStringLiteral("new"));
    d.Table1.cancel();
    // Cancelling an append ends on the last record, C, and not on B, where append() was called.
    QCOMPARE(d.Table1.recNo(), 2);
    QCOMPARE(d.name(), QStringLiteral("C"));

    // Removing a new record only drops it.
    d.Table1.insert();
    d.field("Otdel")->setValue(QStringLiteral("new"));
    // The record was not stored yet, so there is nothing to delete in the database and B must
    // survive.
    d.Table1.remove();
    QCOMPARE(d.shown(), QStringLiteral("A B C"));
    // Closing drops it too.
    d.Table1.edit();
    d.field("Otdel")->setValue(QStringLiteral("closing"));
    // Closing does not post, unlike moving away from a changed record.
    d.Table1.close();
    QCOMPARE(fileOf(db), file);
}

void DatasetTest::removeDeletesAndKeepsAPlace()
{
    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    d.Table1.next();
    d.Table1.remove();
    // The row after the deleted one moves up into its index, so recNo stays 1 and the name changes
    // from B to C.
    QCOMPARE(d.Table1.recNo(), 1);
    QCOMPARE(d.name(), QStringLiteral("C"));
    QCOMPARE(fileOf(db), QStringLiteral("10:A:Анна:1 30:C:Вера:3"));

    d.Table1.remove(); // the last one: the one before becomes current
    QCOMPARE(d.Table1.recNo(), 0);
    QCOMPARE(d.name(), QStringLiteral("A"));

    // Removing a record that is being edited throws the typed values away and deletes the stored
    // row, the last one left.
    d.Table1.edit();
    d.field("Boss")->setValue(QStringLiteral("never written"));
    d.Table1.remove();
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QVERIFY(d.Table1.isEmpty());
    QCOMPARE(d.Table1.recNo(), -1);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel"), QVariant(qlonglong(0)));
}

void DatasetTest::refreshStaysOnTheRecord()
{
    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    d.Table1.next(); // B, key 20

    // Keys 5 and 15 sort before B, so its index must change although the record stays the same.
    db.exec(QStringLiteral("INSERT INTO Otdel VALUES (5, 'front', NULL, 0), (15, 'between', NULL, 0); "
                           "UPDATE Otdel SET Boss = 'Глеб' WHERE NOtdel = 20"));
    d.Table1.refresh();
    QCOMPARE(d.shown(), QStringLiteral("front A between B C"));
    // The refresh finds the record by its key 20, which now has three rows before it, and not by
    // the old index 1.
    QCOMPARE(d.Table1.recNo(), 3);
    QCOMPARE(d.field("Boss")->asString(), QStringLiteral("Глеб"));

    // A changed record is posted before the refresh.
    d.Table1.edit();
    d.field("KolStd")->setValue(9);
    // The refresh would otherwise lose the typed 9, so it posts first and ends in Browse.
    d.Table1.refresh();
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QCOMPARE(db.scalar("SELECT KolStd FROM Otdel WHERE NOtdel = 20"), QVariant(qlonglong(9)));

    // When the current record is gone, the place is kept.
    db.exec(QStringLiteral("DELETE FROM Otdel WHERE NOtdel IN (5, 20)"));
    d.Table1.refresh();
    QCOMPARE(d.shown(), QStringLiteral("A between C"));
    // recNo was 3, and three rows are left with indexes 0 to 2, so the last row becomes current.
    QCOMPARE(d.Table1.recNo(), 2);
    db.exec(QStringLiteral("DELETE FROM Otdel"));
    d.Table1.refresh();
    QVERIFY(d.Table1.isEmpty());
    QCOMPARE(d.Table1.recNo(), -1);
    db.exec(QStringLiteral("INSERT INTO Otdel VALUES (1, 'again', NULL, 0)"));
    d.Table1.refresh();
    // An empty dataset has no place to keep; when rows appear, the first one becomes current.
    QCOMPARE(d.Table1.recNo(), 0);
    QCOMPARE(d.name(), QStringLiteral("again"));
}

void DatasetTest::untouchedNewRecordIsDroppedOnTheWayOut_data()
{
    // Index 3 is one past the three stored rows.
    QTest::addColumn<int>("at"); // where the new record stands; 3 appends
    QTest::addColumn<QString>("move");
    QTest::addColumn<bool>("typed"); // something was typed into it
    QTest::addColumn<QString>("lands"); // the record that is current afterwards

    // With the new record at 1 the rows shown are A * B C. A move counts in these rows, the new
    // one included, and the new one is dropped on leaving.
    QTest::newRow("next from a new record in the middle") << 1 << "next" << false << "B";
    QTest::newRow("prior from a new record in the middle") << 1 << "prior" << false << "A";
    QTest::newRow("next from a new first record") << 0 << "next" << false << "A";
    QTest::newRow("prior from an appended record") << 3 << "prior" << false << "C";
    QTest::newRow("first from an appended record") << 3 << "first" << false << "A";
    QTest::newRow("last from a new record in the middle") << 1 << "last" << false << "C";
    // From 1 two rows on is index 3 as shown, which is C. Once the new record is gone C has index
    // 2, so counting after the drop would miss it.
    QTest::newRow("two rows on, by distance") << 1 << "by2" << false << "C";
    QTest::newRow("to the row shown below it") << 1 << "to2" << false << "B";
    QTest::newRow("to the last row shown") << 1 << "to3" << false << "C";
    QTest::newRow("to the row shown above it") << 1 << "to0" << false << "A";
    // A typed record is posted at its index 1 and stays there, so next reaches B and prior reaches
    // A just as before.
    QTest::newRow("typed: next posts it and moves on") << 1 << "next" << true << "B";
    QTest::newRow("typed: prior posts it and moves on") << 1 << "prior" << true << "A";
}

void DatasetTest::untouchedNewRecordIsDroppedOnTheWayOut()
{
    QFETCH(int, at);
    QFETCH(QString, move);
    QFETCH(bool, typed);
    QFETCH(QString, lands);

    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    // Inserting in front of a record cannot reach the place after the last one, so index 3 needs
    // append().
    if (at == 3) {
        d.Table1.append();
    } else {
        d.Table1.moveTo(at);
        d.Table1.insert();
    }
    // One typed value is enough to make the record modified, and that decides whether leaving
    // posts it or drops it.
    if (typed)
        d.field("Otdel")->setValue(QStringLiteral("N"));

    if (move == QLatin1String("next"))
        d.Table1.next();
    else if (move == QLatin1String("prior"))
        d.Table1.prior();
    else if (move == QLatin1String("first"))
        d.Table1.first();
    else if (move == QLatin1String("last"))
        d.Table1.last();
    else if (move.startsWith(QLatin1String("by")))
        d.Table1.moveBy(move.mid(2).toInt());
    else if (move.startsWith(QLatin1String("to")))
        d.Table1.moveTo(move.mid(2).toInt());

    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QCOMPARE(d.name(), lands);
    QCOMPARE(d.Table1.recordCount(), typed ? 4 : 3);
    // Checked in the table too: a dropped record must leave no row behind, and a typed one exactly
    // one.
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel").toInt(), typed ? 4 : 3);
}

void DatasetTest::failedPostKeepsTheRecordInEditing_data()
{
    QTest::addColumn<bool>("inserting");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    // A word from the database's own message, looked for without regard to case, so the wording
    // around it may differ.
    QTest::addColumn<QString>("says");

    // The record is B in the rows that edit, so "A", key 10 and a staff of -1 each break one
    // constraint of the table.
    QTest::newRow("edit, name taken") << false << "Otdel" << QVariant("A") << "UNIQUE";
    QTest::newRow("edit, negative staff") << false << "KolStd" << QVariant(-1) << "CHECK";
    QTest::newRow("edit, key taken") << false << "NOtdel" << QVariant(10) << "UNIQUE";
    QTest::newRow("insert, name taken") << true << "Otdel" << QVariant("C") << "UNIQUE";
    QTest::newRow("insert, negative staff") << true << "KolStd" << QVariant(-5) << "CHECK";
}

void DatasetTest::failedPostKeepsTheRecordInEditing()
{
    QFETCH(bool, inserting);
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(QString, says);

    TempDatabase db(departments());
    Departments d(db);
    d.Table1.open();
    d.Table1.next();
    const QString file = fileOf(db);
    // Either way the record in hand is at index 1, so the check of recNo below serves both cases.
    inserting ? d.Table1.insert() : d.Table1.edit();
    // A valid value next to the bad one: it must neither be written alone nor be lost when the
    // post fails.
    d.field("Boss")->setValue(QStringLiteral("Новый"));
    d.Table1.fieldByName(field)->setValue(value);

    const QString message = errorOf([&] { d.Table1.post(); });
    QVERIFY2(message.contains(says, Qt::CaseInsensitive), qPrintable(message));
    // After a failed post the user can go on correcting: state, modified flag, place and typed
    // values are as before, and the file is unchanged.
    QCOMPARE(d.Table1.state(), inserting ? DataSetState::Insert : DataSetState::Edit);
    QVERIFY(d.Table1.modified());
    QCOMPARE(d.Table1.recNo(), 1);
    // Compared as text, so that it does not matter which integer type the QVariant holds.
    QCOMPARE(d.Table1.fieldByName(field)->value().toString(), value.toString());
    QCOMPARE(d.field("Boss")->asString(), QStringLiteral("Новый"));
    QCOMPARE(fileOf(db), file);

    // Moving away tries the post again and fails the same way, staying put.
    QVERIFY(errorOf([&] { d.Table1.next(); }).contains(says, Qt::CaseInsensitive));
    // The error comes out of next() before the move, so the record cannot be left unsaved.
    QCOMPARE(d.Table1.recNo(), 1);
    // Put right, the record posts.
    d.Table1.fieldByName(field)->setValue(field == QLatin1String("NOtdel") ? QVariant(25)
            : field == QLatin1String("Otdel")                              ? QVariant("BB")
                                                                           : QVariant(0));
    // The free key 25, the unused name BB and a staff of 0 satisfy the constraints. Boss was typed
    // once, before the first failure, and finding it in the file shows that the earlier input was
    // kept all along.
    d.Table1.post();
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE Boss = 'Новый'"), QVariant(qlonglong(1)));
}

void DatasetTest::writesGoByTheirRights_data()
{
    // Each row grants one right or none, so a check that mixes up two rights shows in some row.
    QTest::addColumn<QString>("grants"); // to a role that may read the departments
    QTest::addColumn<QString>("operation"); // on department B; a change is typed and posted
    QTest::addColumn<QString>("says"); // empty: done
    QTest::addColumn<QString>("file"); // afterwards

    // The operation types D as the name. An allowed insert therefore adds "31:D:-:-", with 31
    // given by the database, and an allowed edit turns B into D.
    const QString before = "10:A:Анна:1 20:B:Борис:2 30:C:Вера:3";
    const QString cannotInsert = "Table1: Cannot insert into this dataset: this user may not insert records";
    const QString cannotEdit = "Table1: Cannot edit this dataset: this user may not change records";
    const QString cannotDelete = "Table1: Cannot delete from this dataset: this user may not delete records";
    QTest::newRow("insert only: Insert") << "INSERT"
                                         << "insert" << QString() << before + " 31:D:-:-";
    QTest::newRow("insert only: Append") << "INSERT"
                                         << "append" << QString() << before + " 31:D:-:-";
    QTest::newRow("insert only: Edit") << "INSERT"
                                       << "edit" << cannotEdit << before;
    QTest::newRow("insert only: Delete") << "INSERT"
                                         << "remove" << cannotDelete << before;
    QTest::newRow("update only: Edit") << "UPDATE"
                                       << "edit" << QString() << "10:A:Анна:1 20:D:Борис:2 30:C:Вера:3";
    QTest::newRow("update only: Insert") << "UPDATE"
                                         << "insert" << cannotInsert << before;
    QTest::newRow("update only: Append") << "UPDATE"
                                         << "append" << cannotInsert << before;
    QTest::newRow("delete only: Delete") << "DELETE"
                                         << "remove" << QString() << "10:A:Анна:1 30:C:Вера:3";
    QTest::newRow("delete only: Edit") << "DELETE"
                                       << "edit" << cannotEdit << before;
    // With no right to write at all, the general read-only message comes instead of the one about
    // changing records.
    QTest::newRow("reading only: Edit") << ""
                                        << "edit"
                                        << "Table1: Cannot modify a read-only dataset" << before;
}

// What a role may not do fails at once with the dataset's own words, the
// record left as it was; what it may do goes through.
void DatasetTest::writesGoByTheirRights()
{
    KNIGI_SERVER_ONLY();
    QFETCH(QString, grants);
    QFETCH(QString, operation);
    QFETCH(QString, says);
    QFETCH(QString, file);
    TempDatabase db(departments());
    // The rights are set up before the dataset opens, as it is asked about them right after
    // opening.
    loginWithWrites(db, QStringLiteral("Otdel"), grants);
    Departments d(db);
    d.Table1.open();
    d.Table1.next();
    QCOMPARE(d.Table1.canInsert(), grants.contains("INSERT"));
    QCOMPARE(d.Table1.canEdit(), grants.contains("UPDATE"));
    QCOMPARE(d.Table1.canDelete(), grants.contains("DELETE"));
    // One right of the three is enough for canModify(), so it does not say which operation will
    // succeed.
    QCOMPARE(d.Table1.canModify(), !grants.isEmpty());

    // When the right is missing, the insert, append or edit call itself raises, and the typing and
    // the post are not reached.
    const QString message = errorOf([&] {
        if (operation == "remove") {
            d.Table1.remove();
            return;
        }
        operation == "insert" ? d.Table1.insert() : operation == "append" ? d.Table1.append() : d.Table1.edit();
        d.field("Otdel")->setAsString(QStringLiteral("D"));
        d.Table1.post();
    });
    QCOMPARE(message, says.isEmpty() ? QStringLiteral("<no error>") : says);
    // Tells a refusal at the start from one at the post: a failed post would have left the dataset
    // in Edit or Insert.
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QCOMPARE(fileOf(db), file);
    if (!says.isEmpty()) {
        QCOMPARE(d.Table1.recNo(), 1);
        QCOMPARE(d.name(), QStringLiteral("B"));
    }
}

void DatasetTest::closedDatasetRefusesOperations_data()
{
    QTest::addColumn<QString>("operation");
    // Each name must also be a key of the map in closedDatasetRefusesOperations(), since at()
    // throws for a name it does not know.
    for (const char* op : { "edit", "insert", "append", "post", "remove", "refresh", "first", "prior", "next", "last",
             "moveBy", "moveTo" })
        QTest::newRow(op) << op;
}

void DatasetTest::closedDatasetRefusesOperations()
{
    QFETCH(QString, operation);
    TempDatabase db(departments());
    Departments d(db);
    Table& t = d.Table1;
    // The calls are stored as functions and not run here; errorOf() runs the one that the row
    // names.
    const std::map<QString, std::function<void()>> ops {
        { "edit", [&] { t.edit(); } },
        { "insert", [&] { t.insert(); } },
        { "append", [&] { t.append(); } },
        { "post", [&] { t.post(); } },
        { "remove", [&] { t.remove(); } },
        { "refresh", [&] { t.refresh(); } },
        { "first", [&] { t.first(); } },
        { "prior", [&] { t.prior(); } },
        { "next", [&] { t.next(); } },
        { "last", [&] { t.last(); } },
        { "moveBy", [&] { t.moveBy(1); } },
        { "moveTo", [&] { t.moveTo(1); } },
    };
    QCOMPARE(errorOf(ops.at(operation)), QStringLiteral("Table1: Cannot perform this operation on a closed dataset"));
    // The refused operation must not have opened the dataset on its own.
    QVERIFY(!t.active());
    t.cancel(); // nothing to cancel: no error
}

void DatasetTest::aPostAsksTheControlsOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("asked");
    // The order tells the two paths apart. post() asks for the controls' values first and then
    // tells them that the record is left; checkBrowseMode(), and a move with it, tells first and
    // then asks.
    QTest::newRow("post") << "post"
                          << "update, check";
    QTest::newRow("a move") << "next"
                            << "check, update";
    QTest::newRow("checkBrowseMode") << "checkBrowseMode"
                                     << "check, update";
}

// However the changed record is posted, the controls are asked once for what
// they hold and told once that the record is left.
void DatasetTest::aPostAsksTheControlsOnce()
{
    QFETCH(QString, how);
    QFETCH(QString, asked);
    TempDatabase db(departments());
    Departments d(db);
    // Declared after the components, so it is destroyed before the data source it is attached to.
    AskedLink link;
    link.setDataSource(&d.DataSource1);
    d.Table1.open();
    d.Table1.edit();
    d.field("Boss")->setValue(QStringLiteral("Новый"));
    if (how == QLatin1String("post"))
        d.Table1.post();
    else if (how == QLatin1String("next"))
        d.Table1.next();
    else
        d.Table1.checkBrowseMode();
    // The list is not cleared after attaching, so the match also shows that opening, editing and
    // setting a value asked nothing of the controls.
    QCOMPARE(link.asked.join(QLatin1String(", ")), asked);
    QCOMPARE(d.Table1.state(), DataSetState::Browse);
    QCOMPARE(db.scalar("SELECT count(*) FROM Otdel WHERE Boss = 'Новый'"), QVariant(qlonglong(1)));
}

void DatasetTest::notifications()
{
    TempDatabase db(departments());
    Departments d(db);
    // The five signals of the data source in the order they arrive, each as a word.
    QStringList log;
    knigi::DataSource& s = d.DataSource1;
    connect(&s, &knigi::DataSource::activeChanged, this, [&] { log << "active"; });
    connect(&s, &knigi::DataSource::dataSetChanged, this, [&] { log << "changed"; });
    connect(&s, &knigi::DataSource::dataSetScrolled, this, [&] { log << "scrolled"; });
    connect(&s, &knigi::DataSource::stateChanged, this, [&] { log << "state"; });
    // A null field means that the whole record changed. Names are put in lower case, so the
    // spelling a database returns does not matter.
    connect(&s, &knigi::DataSource::recordChanged, this,
        [&](Field* f) { log << (f ? QStringLiteral("field ") + f->fieldName().toLower() : QStringLiteral("record")); });

    // Runs one operation and returns the signals of that operation alone, as the log is emptied
    // first.
    auto step = [&](const std::function<void()>& run) {
        log.clear();
        run();
        return log.join(QLatin1String(", "));
    };
    // The steps build on each other: each starts in the state the one before it left.
    QCOMPARE(step([&] { d.Table1.open(); }), QStringLiteral("active"));
    QCOMPARE(step([&] { d.Table1.next(); }), QStringLiteral("scrolled"));
    // Edit reads the row again, so the whole record is reported along with the new state.
    QCOMPARE(step([&] { d.Table1.edit(); }), QStringLiteral("state, record"));
    QCOMPARE(step([&] { d.field("Boss")->setValue(QStringLiteral("x")); }), QStringLiteral("field boss"));
    QCOMPARE(step([&] { d.Table1.post(); }), QStringLiteral("state, changed"));
    // A new record shifts the rows below it, so the whole dataset is reported, not just one
    // record.
    QCOMPARE(step([&] { d.Table1.insert(); }), QStringLiteral("state, changed"));
    QCOMPARE(step([&] { d.Table1.cancel(); }), QStringLiteral("state, changed"));
    // The dataset was browsing and stays so: no state signal.
    QCOMPARE(step([&] { d.Table1.remove(); }), QStringLiteral("changed"));
    QCOMPARE(step([&] { d.Table1.refresh(); }), QStringLiteral("changed"));
    QCOMPARE(step([&] { d.Table1.close(); }), QStringLiteral("active"));
}

void DatasetTest::twoSessionsEditTheSameBook()
{
    TempDatabase db(bookData());
    BookComponents mine(db.session());
    // A second session on the same database, so that the two copies meet as two users would.
    OtherCopy other(db);
    BookComponents& theirs = other.c;
    for (BookComponents* c : { &mine, &theirs }) {
        // Asks for a result that can be edited; it is set before the query opens.
        c->Query1.setRequestLive(true);
        c->Query1.open();
    }
    mine.Query1.edit();
    // The backends settle the conflict at different moments: the server refuses the second Edit,
    // while the other lets both edit and refuses the second post.
    if (db.isServer()) {
        // The server locks the record at Edit: the second copy is refused
        // and keeps browsing until the first one posts.
        QCOMPARE(errorOf([&] { theirs.Query1.edit(); }), QStringLiteral("Record locked by another user"));
        QCOMPARE(theirs.Query1.state(), DataSetState::Browse);
        // A lock held by someone else is a passing refusal and does not turn the dataset
        // read-only.
        QVERIFY(theirs.Query1.canModify());
        theirs.Query1.next();
        theirs.Query1.edit(); // another record is free
        theirs.Query1.cancel();
        // Back to the first book, the one the other copy is editing.
        theirs.Query1.prior();
        mine.Query1Cena.setAsInteger(100);
        mine.Query1.post();
        theirs.Query1.edit();
        // The lock ended with the post, and Edit read the row again, so the second copy starts
        // from 100 and not from the 120 it opened with.
        QCOMPARE(theirs.Query1Cena.asInteger(), 100);
        // Now the first copy is the one refused, until the second cancels.
        QCOMPARE(errorOf([&] { mine.Query1.edit(); }), QStringLiteral("Record locked by another user"));
        theirs.Query1.cancel();
        // Cancel gives the lock back just as a post does.
        mine.Query1.edit();
    } else {
        theirs.Query1.edit();
    }
    // The server's part ends here. What follows needs both copies in Edit on one record, which the
    // lock rules out.
    if (db.isServer()) {
        mine.Query1.cancel();
        return;
    }
    mine.Query1Cena.setAsInteger(100);
    theirs.Query1Cena.setAsInteger(90);
    theirs.Query1Kng.setAsString(QStringLiteral("Война и мир, т. 1"));
    // The first post to arrive wins. Both copies began with a price of 120.
    mine.Query1.post();
    QCOMPARE(db.scalar("SELECT Cena FROM kng WHERE NKng = 1"), QVariant(qlonglong(100)));

    // The stored row is no longer the one the second copy started from, so writing 90 over 100 is
    // refused instead of losing the first copy's change.
    QCOMPARE(errorOf([&] { theirs.Query1.post(); }), QStringLiteral("Record changed by another user"));
    QCOMPARE(theirs.Query1.state(), DataSetState::Edit);
    QCOMPARE(theirs.Query1Cena.asInteger(), 90);
    QCOMPARE(theirs.Query1Kng.asString(), QStringLiteral("Война и мир, т. 1"));
    // Nothing of the refused post was stored, not even the title, which the first copy had left
    // alone.
    QCOMPARE(db.scalar("SELECT Kng || ' ' || Cena FROM kng WHERE NKng = 1"), QVariant("Война и мир 100"));

    // Starting again from what is stored now, the second copy can write.
    theirs.Query1.cancel();
    // Edit reads the row again and so takes 100 as the new starting point; the same price of 90 is
    // then accepted.
    theirs.Query1.edit();
    QCOMPARE(theirs.Query1Cena.asInteger(), 100);
    theirs.Query1Cena.setAsInteger(90);
    theirs.Query1.post();
    QCOMPARE(db.scalar("SELECT Cena FROM kng WHERE NKng = 1"), QVariant(qlonglong(90)));

    // A book the other copy deleted cannot be edited.
    mine.Query1.next();
    theirs.Query1.next();
    theirs.Query1.remove();
    // The first copy still shows the book. The fresh reading at Edit finds no row, which gives an
    // error of its own.
    QCOMPARE(errorOf([&] { mine.Query1.edit(); }), QStringLiteral("Record was deleted by another user"));
    QCOMPARE(mine.Query1.state(), DataSetState::Browse);
}

void DatasetTest::eachDatasetHoldsItsOwnLock()
{
    KNIGI_SERVER_ONLY();
    TempDatabase db(bookData());
    BookComponents mine(db.session());
    OtherCopy other(db);
    BookComponents& theirs = other.c;
    for (BookComponents* c : { &mine, &theirs }) {
        c->Table1.open();
        c->Query1.setRequestLive(true);
        c->Query1.open();
    }
    const QString locked = QStringLiteral("Record locked by another user");
    // One session holds two locks from here on, one for the department and one for the book.
    mine.Table1.edit();
    mine.Query1.edit();
    QCOMPARE(errorOf([&] { theirs.Table1.edit(); }), locked);
    QCOMPARE(errorOf([&] { theirs.Query1.edit(); }), locked);
    // A delete takes the same lock for its statement.
    QCOMPARE(errorOf([&] { theirs.Query1.remove(); }), locked);
    // The refused delete left all five books in place.
    QCOMPARE(db.scalar("SELECT count(*) FROM kng"), QVariant(qlonglong(5)));

    // The department's post ends its lock only; the book stays locked.
    mine.Table1.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Новый"));
    mine.Table1.post();
    theirs.Table1.edit();
    // The lock is free again, and Edit reads the value just posted.
    QCOMPARE(theirs.Table1.fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Новый"));
    // Were the locks tied to the session as a whole, the department's post would have let this one
    // through.
    QCOMPARE(errorOf([&] { theirs.Query1.edit(); }), locked);
    mine.Query1.cancel();
    theirs.Query1.edit();
    QCOMPARE(theirs.Query1.state(), DataSetState::Edit);
    // Closing drops the record and its lock with it.
    theirs.Query1.close();
    // Succeeds only if closing the other dataset in the middle of an edit gave its lock back.
    mine.Query1.edit();
    QCOMPARE(mine.Query1.state(), DataSetState::Edit);
}

namespace {

// Runs the cluster script of ./test.sh; its standard output.
QString cluster(const QStringList& args)
{
    // The first argument is the command, such as "start" or "kill", and the second the directory
    // of the cluster. Failure, or more than 60 seconds, gives a warning and not an error, so a
    // caller has to check the effect itself.
    QProcess script;
    script.start(qEnvironmentVariable("KNIGI_PGCLUSTER"), args);
    if (!script.waitForFinished(60000) || script.exitCode() != 0)
        qWarning("cluster %s failed: %s", qPrintable(args.join(' ')), script.readAllStandardError().constData());
    return QString::fromUtf8(script.readAllStandardOutput());
}

} // namespace

void DatasetTest::lostServerKeepsTheEditAndComesBack()
{
    KNIGI_SERVER_ONLY();
    QVERIFY2(qEnvironmentVariableIsSet("KNIGI_PGCLUSTER"), "KNIGI_PGCLUSTER names the cluster script (./test.sh)");
    // A server of its own, since this one goes down under the test.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Runs on every way out, a failed check included. It is declared after dir, so the cluster is
    // removed before its directory is.
    const auto removal = qScopeGuard([&] { cluster({ QStringLiteral("remove"), dir.path() }); });
    // The script prints the settings of the new server as shell export lines.
    const QString exports = cluster({ QStringLiteral("start"), dir.path() });
    // Kept to prove below that the settings really point to another server.
    const QByteArray port = qgetenv("KNIGI_TEST_PGPORT");
    // Its socket, port and CA, for the database made here only.
    QList<std::pair<QByteArray, QByteArray>> shared;
    // Splits a line such as "export KNIGI_TEST_PGPORT=NUMBER" into the name and the value; the
    // value ends at the first white space.
    static const QRegularExpression line(QStringLiteral("export (KNIGI_TEST_PG\\w+)=(\\S+)"));
    for (auto it = line.globalMatch(exports); it.hasNext();) {
        const auto m = it.next();
        const QByteArray name = m.captured(1).toLatin1();
        // The old value has to be read before the next line replaces it.
        shared.append({ name, qgetenv(name.constData()) });
        qputenv(name.constData(), m.captured(2).toUtf8());
    }
    // An unchanged port would mean that the private server did not start, and the test would go on
    // with the shared one.
    QVERIFY(qgetenv("KNIGI_TEST_PGPORT") != port);
    // Created while the variables name the private server. It is held by pointer so that it can be
    // dropped at a chosen moment.
    auto db = std::make_unique<TempDatabase>(bookData());
    // Put back at once, so that databases made by later tests go to the shared server again.
    for (const auto& [name, value] : shared)
        qputenv(name.constData(), value);

    {
        // The inner block ends the components before the database whose session they use is
        // dropped.
        BookComponents c(db->session());
        c.Query1.setRequestLive(true);
        c.Query1.open();
        c.Query1.edit();
        // Two changed fields, so that a post that saves just one of them would be noticed.
        c.Query1Cena.setAsInteger(500);
        c.Query1Kng.setAsString(QStringLiteral("Новое название"));

        cluster({ QStringLiteral("kill"), dir.path() });
        const QString message = errorOf([&] { c.Query1.post(); });
        // The message names the database by its alias, which tells a lost connection from a
        // refused value.
        QVERIFY2(message.contains(QLatin1String("database Otdel")), qPrintable(message));
        // As with a refused value, the failure leaves the record in Edit with all that was typed.
        QCOMPARE(c.Query1.state(), DataSetState::Edit);
        QCOMPARE(c.Query1Cena.asInteger(), 500);
        QCOMPARE(c.Query1Kng.asString(), QStringLiteral("Новое название"));
        // Still down: the next try fails the same way, at once.
        QVERIFY(errorOf([&] { c.Query1.post(); }).contains(QLatin1String("database Otdel")));

        cluster({ QStringLiteral("restart"), dir.path() });
        // The same post is simply repeated: no reopening and no second Edit are needed once the
        // server is back.
        c.Query1.post();
        QCOMPARE(c.Query1.state(), DataSetState::Browse);
        QCOMPARE(db->scalar("SELECT Kng || ' ' || Cena FROM kng WHERE NKng = 1"), QVariant("Новое название 500"));
        // Reading goes on over a new connection too.
        c.Query1.last();
        // Book 5 is the last of the five in bookData().
        QCOMPARE(c.Query1NKng.asInteger(), 5);
        c.Query1.refresh();
        QCOMPARE(c.titles().size(), 5);
    }
    // Dropped while its server is still running; the guard removes the cluster afterwards.
    db.reset();
}

// No widgets are needed here. The core application still has an event loop, which
// largeResultIsCountedOnlyWhenNeeded() waits on.
QTEST_GUILESS_MAIN(DatasetTest)
#include "tst_dataset.moc"
