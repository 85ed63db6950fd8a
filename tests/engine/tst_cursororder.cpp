// Tables read in another order than their keys': a keyed cursor pages by any
// order that ends in the key, empty values first ascending and last
// descending, on every driver alike.
//
// The cases run on "ord": id = 1 .. kRows; g is empty on every seventh row,
// else (id * 37) % 101, so that many rows share a value and their keys put
// them in order.

#include "cursor.h"
#include "keyedcursor.h"
#include "session.h"
#include "tempdatabase.h"

#include <QtTest>

#include <algorithm>
#include <optional>
#include <vector>

using knigi::Cursor;
using knigi::OrderColumn;
using knigi::Row;

namespace {

constexpr int kRows = 2000;

QStringList orderTable()
{
    return { QStringLiteral("CREATE TABLE ord (id INTEGER PRIMARY KEY, g INTEGER, t TEXT)"),
        QStringLiteral("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %1) "
                       "INSERT INTO ord SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE (i * 37) % 101 END, "
                       "'row ' || i FROM c")
            .arg(kRows) };
}

std::optional<int> gOf(int id)
{
    if (id % 7 == 0)
        return std::nullopt;
    return id * 37 % 101;
}

// The keys in the order of g, then of the key: empty values the smallest;
// the whole of it reversed when descending.
QList<qlonglong> expectedKeys(bool descending, const std::function<std::optional<int>(int)>& g = gOf)
{
    std::vector<int> ids(kRows);
    for (int i = 0; i < kRows; ++i)
        ids[size_t(i)] = i + 1;
    std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
        const std::optional<int> ga = g(a);
        const std::optional<int> gb = g(b);
        if (ga.has_value() != gb.has_value())
            return !ga.has_value();
        if (ga && *ga != *gb)
            return *ga < *gb;
        return a < b;
    });
    if (descending)
        std::reverse(ids.begin(), ids.end());
    return QList<qlonglong>(ids.begin(), ids.end());
}

std::unique_ptr<Cursor> openByG(TempDatabase& db, bool descending)
{
    auto cursor = db.session()
                      .database(db.alias())
                      .openOrdered(QStringLiteral("ord"), { OrderColumn { QStringLiteral("g"), descending } });
    if (!dynamic_cast<knigi::KeyedCursor*>(cursor.get()))
        qFatal("the table is not read by keys");
    return cursor;
}

// The key of the row at index, read as the grid reads it.
qlonglong keyAt(Cursor& cursor, int index)
{
    return cursor.row(index).value(0).toLongLong();
}

} // namespace

class CursorOrderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void pagesForwardAndBack_data();
    void pagesForwardAndBack();
    void lastThenBackToTheStart_data() { pagesForwardAndBack_data(); }
    void lastThenBackToTheStart();
    void jumpsAndFindsKeys_data() { pagesForwardAndBack_data(); }
    void jumpsAndFindsKeys();
    void aWrittenRowKeepsItsPlace_data();
    void aWrittenRowKeepsItsPlace();
    void aConditionOfAlternativesPagesAsOne();
};

void CursorOrderTest::pagesForwardAndBack_data()
{
    QTest::addColumn<bool>("descending");
    QTest::newRow("ascending") << false;
    QTest::newRow("descending") << true;
}

// Reading on from the start, row after row, then back to it: every row at
// its place, the empty values' segment and its edges included.
void CursorOrderTest::pagesForwardAndBack()
{
    QFETCH(bool, descending);
    TempDatabase db(orderTable());
    auto cursor = openByG(db, descending);
    const QList<qlonglong> expected = expectedKeys(descending);
    QList<qlonglong> forward;
    for (int i = 0; i <= kRows; ++i) { // each row once, then no more
        const Row row = cursor->row(i);
        forward << row.value(0).toLongLong();
        const std::optional<int> g = gOf(int(forward.back()));
        QCOMPARE(row.value(1).isNull(), !g.has_value());
        if (cursor->isLast(i))
            break;
    }
    QCOMPARE(forward, expected);
    QVERIFY(cursor->isCounted());
    QCOMPARE(cursor->rowCount(), kRows);
    QList<qlonglong> back;
    for (int i = kRows - 1; i >= 0; --i)
        back.prepend(keyAt(*cursor, i));
    QCOMPARE(back, expected);
}

// Last reads the end of the order at once, before the count; reading back
// from there reaches the start, each row at its place counted from the end.
void CursorOrderTest::lastThenBackToTheStart()
{
    QFETCH(bool, descending);
    TempDatabase db(orderTable());
    auto cursor = openByG(db, descending);
    const QList<qlonglong> expected = expectedKeys(descending);
    const int last = cursor->last();
    QCOMPARE(keyAt(*cursor, last), expected.back());
    QVERIFY(cursor->isLast(last));
    for (int fromEnd = 0; fromEnd < kRows; ++fromEnd) {
        // A read further back may find the result longer than reckoned: the
        // rows move (the row asked for shows empty then), and the one asked
        // for is asked for again.
        for (;;) {
            const qlonglong key = cursor->row(cursor->fetchedCount() - 1 - fromEnd).value(0).toLongLong();
            if (cursor->takeShift().by != 0)
                continue;
            QCOMPARE(key, expected[kRows - 1 - fromEnd]);
            break;
        }
    }
    QCOMPARE(cursor->rowCount(), kRows);
    cursor->takeShift();
    QCOMPARE(keyAt(*cursor, 0), expected.front());
    QCOMPARE(keyAt(*cursor, kRows - 1), expected.back());
}

// A jump to an index reads from the sparse index built in the result's
// order; the row number of a key is counted in it.
void CursorOrderTest::jumpsAndFindsKeys()
{
    QFETCH(bool, descending);
    TempDatabase db(orderTable());
    const QList<qlonglong> expected = expectedKeys(descending);
    auto cursor = openByG(db, descending);
    for (int index : { 1500, 17, kRows - 1, 700, 1000, 0, 1234 })
        QCOMPARE(keyAt(*cursor, index), expected[index]);

    // Keys at the edges of the empty values' segment, the first and last
    // rows, and one among many of the same value, each on a fresh cursor
    // and on the one read around already.
    const int edge = descending ? kRows - kRows / 7 : kRows / 7; // the first row after the edge
    for (int index : { 0, edge - 1, edge, kRows - 1, 1000 }) {
        auto fresh = openByG(db, descending);
        QCOMPARE(fresh->indexOfKey(expected[index]), index);
        QCOMPARE(keyAt(*fresh, index), expected[index]);
        QCOMPARE(cursor->indexOfKey(expected[index]), index);
    }
    QCOMPARE(cursor->indexOfKey(qlonglong(kRows + 5)), -1); // no such key
}

void CursorOrderTest::aWrittenRowKeepsItsPlace_data()
{
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QVariant>("g"); // the value written
    QTest::newRow("ascending, past every value") << false << QVariant(1000);
    QTest::newRow("ascending, emptied") << false << QVariant();
    QTest::newRow("descending, past every value") << true << QVariant(1000);
    QTest::newRow("descending, emptied") << true << QVariant();
}

// A write of the order's column moves the row in the order: the cursor keeps
// it at its place, every other row at its own, and reads each row once; a
// cursor opened afterwards finds it at its new place.
void CursorOrderTest::aWrittenRowKeepsItsPlace()
{
    QFETCH(bool, descending);
    QFETCH(QVariant, g);
    TempDatabase db(orderTable());
    auto cursor = openByG(db, descending);
    const QList<qlonglong> expected = expectedKeys(descending);
    constexpr int kAt = 300;
    const qlonglong moved = expected[kAt];
    QVERIFY(gOf(int(moved)).has_value()); // a row whose value changes either way
    const Row original = cursor->lockRow(kAt);
    cursor->update(kAt, original, { qlonglong(moved), g, original.value(2) });
    QCOMPARE(cursor->row(kAt).value(0).toLongLong(), moved);
    QCOMPARE(cursor->row(kAt).value(1), g.isNull() ? QVariant() : QVariant(qlonglong(1000)));
    const QVariant stored = db.scalar(QStringLiteral("SELECT g FROM ord WHERE id = %1").arg(moved));
    QCOMPARE(stored.isNull(), g.isNull());
    if (!g.isNull())
        QCOMPARE(stored.toInt(), 1000);
    QList<qlonglong> read;
    for (int i = 0; i < cursor->rowCount(); ++i)
        read << keyAt(*cursor, i);
    QCOMPARE(read, expected);
    // A jump far off and back reads from the index built again.
    QCOMPARE(keyAt(*cursor, kRows - 1), expected.back());
    QCOMPARE(keyAt(*cursor, kAt + 1), expected[kAt + 1]);

    const auto written
        = [&](int id) { return id == moved ? (g.isNull() ? std::nullopt : std::optional<int>(1000)) : gOf(id); };
    const QList<qlonglong> after = expectedKeys(descending, written);
    QVERIFY(after != expected);
    auto reopened = openByG(db, descending);
    QList<qlonglong> again;
    for (int i = 0; i < reopened->rowCount(); ++i)
        again << keyAt(*reopened, i);
    QCOMPARE(again, after);
    QCOMPARE(reopened->indexOfKey(moved), int(after.indexOf(moved)));
}

// The statements that page join their own conditions to the query's: a
// query's "or" stays one condition, past the first read too.
void CursorOrderTest::aConditionOfAlternativesPagesAsOne()
{
    TempDatabase db(orderTable());
    auto cursor = db.session()
                      .database(db.alias())
                      .openQuery(QStringLiteral("select * from ord where g is null or id > :from"),
                          { { QStringLiteral("from"), 1500 } });
    QVERIFY(dynamic_cast<knigi::KeyedCursor*>(cursor.get()));
    QList<qlonglong> expected;
    for (int id = 1; id <= kRows; ++id)
        if (!gOf(id) || id > 1500)
            expected << id;
    QList<qlonglong> read;
    for (int i = 0; i <= kRows; ++i) { // each row once, then no more
        read << keyAt(*cursor, i);
        if (cursor->isLast(i))
            break;
    }
    QCOMPARE(read, expected);
    QCOMPARE(cursor->rowCount(), int(expected.size()));
    QCOMPARE(cursor->indexOfKey(qlonglong(1600)), int(expected.indexOf(1600)));
}

QTEST_GUILESS_MAIN(CursorOrderTest)
#include "tst_cursororder.moc"
