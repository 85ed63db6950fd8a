// A dataset read in an order of its own (Dataset::setOrder): every column of
// the books each way, the current record kept, writes that move a record,
// the order kept across the reopens of Link and a search, another program's
// commit shown in the order; on every driver.
//
// The books: kBooks rows whose titles mix Cyrillic in both cases (Ё and ё
// among them), Latin and digits, with many ties and an empty title on every
// eleventh; prices negative, zero and positive with an empty one on every
// ninth; departments 1 to 3 with an empty one on every thirteenth. Titles
// come in a Russian reader's order on the server, in the order of their
// characters' code points in SQLite's file (see textBefore()).

#include "bookfixture.h"
#include "sortindexes.h"

#include <QCollator>
#include <QtTest>

#include <algorithm>
#include <optional>

using knigi::DataSetState;
using knigi::OrderColumn;

namespace {

constexpr int kBooks = 400;

struct Book {
    int key;
    std::optional<QString> title;
    std::optional<int> department;
    std::optional<int> price;
};

Book bookOf(int key)
{
    static const QStringList words { "ёлка", "Ёж", "ель", "Ель", "яблоко", "Яблоко", "а", "Азбука", "zebra", "Zebra",
        "10 книг", "2 книги", "Жук", "жук", "ЭХО", "эхо", "Щука", "ы" };
    Book b { key, {}, {}, {} };
    if (key % 11 != 0)
        b.title = words[(key * 7) % words.size()] + (key % 3 == 0 ? QString() : QStringLiteral(" %1").arg(key % 5));
    if (key % 13 != 0)
        b.department = 1 + key % 3;
    if (key % 9 != 0)
        b.price = (key * 37) % 41 - 20;
    return b;
}

QString literal(const std::optional<QString>& text)
{
    return text ? QLatin1Char('\'') + *text + QLatin1Char('\'') : QStringLiteral("NULL");
}
QString literal(const std::optional<int>& value)
{
    return value ? QString::number(*value) : QStringLiteral("NULL");
}

QStringList bookTable(bool withSortIndexes)
{
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Склад', 'Петров', 2), (2, 'архив', NULL, 0), "
                          "(3, 'Архив', 'Ёлкин', NULL)");
    QStringList rows;
    for (int key = 1; key <= kBooks; ++key) {
        const Book b = bookOf(key);
        rows << QStringLiteral("(%1, %2, %3, %4)")
                    .arg(key)
                    .arg(literal(b.title), literal(b.department), literal(b.price));
    }
    sql << QStringLiteral("INSERT INTO kng VALUES ") + rows.join(QStringLiteral(", "));
    if (withSortIndexes)
        sql << knigi::sortIndexesSql(TempDatabase::currentBackend()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return sql;
}

// The order of two titles on the running backend: on the server a Russian
// reader's (ICU's ru collation, as Qt's collator for Russian has it), ties
// of that order by the characters; in SQLite's file by the characters'
// code points.
bool textBefore(const QString& a, const QString& b)
{
    if (TempDatabase::currentBackend().startsWith(QLatin1String("postgresql"))) {
        static const QCollator russian { QLocale(QLocale::Russian, QLocale::Russia) };
        const int c = russian.compare(a, b);
        if (c != 0)
            return c < 0;
    }
    return a < b;
}

// The keys of the books in the order of a column, then of the key; empty
// values first; the whole reversed when descending.
QList<qlonglong> expectedKeys(const QString& column, bool descending, const std::function<bool(const Book&)>& in = {})
{
    std::vector<Book> books;
    for (int key = 1; key <= kBooks; ++key)
        if (!in || in(bookOf(key)))
            books.push_back(bookOf(key));
    const auto before = [&](const Book& a, const Book& b) {
        if (column == QLatin1String("Kng")) {
            if (a.title.has_value() != b.title.has_value())
                return !a.title.has_value();
            if (a.title && *a.title != *b.title)
                return textBefore(*a.title, *b.title);
        } else {
            const std::optional<int> va = column == QLatin1String("Cena") ? a.price : a.department;
            const std::optional<int> vb = column == QLatin1String("Cena") ? b.price : b.department;
            if (va.has_value() != vb.has_value())
                return !va.has_value();
            if (va && *va != *vb)
                return *va < *vb;
        }
        return a.key < b.key;
    };
    std::sort(books.begin(), books.end(), before);
    if (descending)
        std::reverse(books.begin(), books.end());
    QList<qlonglong> keys;
    for (const Book& b : books)
        keys << b.key;
    return keys;
}

// The keys of the dataset's records as the navigator walks them: First,
// then Next to the end.
QList<qlonglong> walk(knigi::Dataset& dataSet, knigi::Field& key)
{
    QList<qlonglong> keys;
    dataSet.first();
    while (true) {
        keys << key.value().toLongLong();
        const int at = dataSet.recNo();
        dataSet.next();
        if (dataSet.recNo() == at)
            break;
    }
    return keys;
}

// The same from Last back to First.
QList<qlonglong> walkBack(knigi::Dataset& dataSet, knigi::Field& key)
{
    QList<qlonglong> keys;
    dataSet.last();
    while (true) {
        keys.prepend(key.value().toLongLong());
        const int at = dataSet.recNo();
        dataSet.prior();
        if (dataSet.recNo() == at)
            break;
    }
    return keys;
}

} // namespace

class DatasetOrderTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void eachColumnEachWay_data();
    void eachColumnEachWay();
    void theCurrentRecordStays();
    void aPostMovesTheRecord_data();
    void aPostMovesTheRecord();
    void anInsertTakesItsPlace();
    void orderKeptAcrossLinkAndSearch();
    void anotherProgramsCommitInTheOrder();
    void departmentsInOrder();
    void anUnknownColumnLeavesTheOrder();
};

void DatasetOrderTest::eachColumnEachWay_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<bool>("indexed");
    for (const char* column : { "Kng", "Cena", "NOtdel" })
        for (bool descending : { false, true })
            for (bool indexed : { false, true })
                QTest::addRow("%s %s, %s", column, descending ? "descending" : "ascending",
                    indexed ? "with the sort indexes" : "without them")
                    << QString::fromLatin1(column) << descending << indexed;
}

// First to Last and back, a window and more at a time: every book at its
// place, with or without the indexes that serve the order.
void DatasetOrderTest::eachColumnEachWay()
{
    QFETCH(QString, column);
    QFETCH(bool, descending);
    QFETCH(bool, indexed);
    TempDatabase db(bookTable(indexed));
    BookComponents c(db.session());
    c.Query1.setOrder({ { column, descending } });
    c.Query1.open();
    const QList<qlonglong> expected = expectedKeys(column, descending);
    QCOMPARE(walk(c.Query1, c.Query1NKng), expected);
    QCOMPARE(walkBack(c.Query1, c.Query1NKng), expected);
    // A jump into the middle reads from there in the order too.
    c.Query1.moveTo(kBooks / 2);
    QCOMPARE(c.Query1NKng.value().toLongLong(), expected[kBooks / 2]);
    QCOMPARE(c.Query1.recordCount(), kBooks);
}

// A change of order reads the rows again and stays on the same book.
void DatasetOrderTest::theCurrentRecordStays()
{
    TempDatabase db(bookTable(false));
    BookComponents c(db.session());
    c.Query1.open();
    c.Query1.moveTo(250);
    QCOMPARE(c.Query1NKng.value().toLongLong(), 251);
    QSignalSpy changed(&c.DataSource2, &knigi::DataSource::dataSetChanged);
    c.Query1.setOrder({ { QStringLiteral("Kng"), false } });
    QCOMPARE(changed.count(), 1);
    QCOMPARE(c.Query1NKng.value().toLongLong(), 251);
    QCOMPARE(c.Query1.recNo(), int(expectedKeys(QStringLiteral("Kng"), false).indexOf(251)));
    c.Query1.setOrder({ { QStringLiteral("Kng"), true } });
    QCOMPARE(c.Query1NKng.value().toLongLong(), 251);
    QCOMPARE(c.Query1.recNo(), int(expectedKeys(QStringLiteral("Kng"), true).indexOf(251)));
    c.Query1.setOrder({});
    QCOMPARE(c.Query1NKng.value().toLongLong(), 251);
    QCOMPARE(c.Query1.recNo(), 250);
}

void DatasetOrderTest::aPostMovesTheRecord_data()
{
    QTest::addColumn<QString>("column");
    QTest::addColumn<bool>("descending");
    QTest::addColumn<QVariant>("value"); // the sorted column's new value
    QTest::newRow("price ascending, to the end") << "Cena" << false << QVariant(1000);
    QTest::newRow("price descending, emptied: to the end") << "Cena" << true << QVariant();
    QTest::newRow("price ascending, emptied: to the start") << "Cena" << false << QVariant();
    QTest::newRow("title ascending, to the start") << "Kng" << false << QVariant(QStringLiteral("0"));
    QTest::newRow("title descending, Cyrillic") << "Kng" << true << QVariant(QStringLiteral("Ёлочка"));
}

// A post that changes the sorted column moves the book to its new place in
// the order, still the current record; one that changes another column
// leaves it where it is.
void DatasetOrderTest::aPostMovesTheRecord()
{
    QFETCH(QString, column);
    QFETCH(bool, descending);
    QFETCH(QVariant, value);
    TempDatabase db(bookTable(true));
    BookComponents c(db.session());
    c.Query1.setRequestLive(true);
    c.Query1.setOrder({ { column, descending } });
    c.Query1.open();
    c.Query1.moveTo(100);
    const qlonglong key = c.Query1NKng.value().toLongLong();
    c.Query1.edit();
    c.Query1.fieldByName(column)->setValue(value);
    c.Query1.post();
    QCOMPARE(c.Query1.state(), DataSetState::Browse);
    QCOMPARE(c.Query1NKng.value().toLongLong(), key);
    // Where it stands now: as a fresh read in the order has it.
    BookComponents fresh(db.session());
    fresh.Query1.setOrder({ { column, descending } });
    fresh.Query1.open();
    const QList<qlonglong> now = walk(fresh.Query1, fresh.Query1NKng);
    QCOMPARE(c.Query1.recNo(), int(now.indexOf(key)));
    QVERIFY(c.Query1.recNo() != 100);
    QCOMPARE(walk(c.Query1, c.Query1NKng), now);

    // Another column written: the book stays on its row.
    c.Query1.moveTo(200);
    const qlonglong other = c.Query1NKng.value().toLongLong();
    c.Query1.edit();
    c.Query1.fieldByName(column == QLatin1String("Kng") ? QStringLiteral("Cena") : QStringLiteral("Kng"))
        ->setValue(column == QLatin1String("Kng") ? QVariant(-5) : QVariant(QStringLiteral("Другое")));
    c.Query1.post();
    QCOMPARE(c.Query1.recNo(), 200);
    QCOMPARE(c.Query1NKng.value().toLongLong(), other);
}

// A new book posted takes its place in the order and stays current.
void DatasetOrderTest::anInsertTakesItsPlace()
{
    TempDatabase db(bookTable(false));
    BookComponents c(db.session());
    c.Query1.setRequestLive(true);
    c.Query1.setOrder({ { QStringLiteral("Kng"), false } });
    c.Query1.open();
    c.Query1.moveTo(300);
    c.Query1.insert();
    c.Query1Kng.setValue(QStringLiteral("Азбука 9"));
    c.Query1Cena.setValue(-7);
    c.Query1.post();
    const qlonglong key = c.Query1NKng.value().toLongLong();
    QVERIFY(key > kBooks);
    QCOMPARE(c.Query1Kng.value().toString(), QStringLiteral("Азбука 9"));
    const QList<qlonglong> keys = walk(c.Query1, c.Query1NKng);
    QCOMPARE(keys.size(), kBooks + 1);
    const int at = int(keys.indexOf(key));
    c.Query1.moveTo(at - 1);
    QVERIFY(!textBefore(QStringLiteral("Азбука 9"), c.Query1Kng.value().toString()));
    c.Query1.moveTo(at + 1);
    QVERIFY(textBefore(QStringLiteral("Азбука 9"), c.Query1Kng.value().toString()));
}

// The order belongs to the dataset: a master's moves, a new text and its
// parameter reopen the books in it.
void DatasetOrderTest::orderKeptAcrossLinkAndSearch()
{
    TempDatabase db(bookTable(true));
    BookComponents c(db.session());
    c.Table1.open();
    c.Query1.setOrder({ { QStringLiteral("Cena"), true } });
    c.Query1.open();
    c.linkBooks();
    c.Query1.open();
    const auto ofDepartment
        = [](int department) { return [department](const Book& b) { return b.department == department; }; };
    QCOMPARE(walk(c.Query1, c.Query1NKng), expectedKeys(QStringLiteral("Cena"), true, ofDepartment(1)));
    c.Table1.next();
    QCOMPARE(walk(c.Query1, c.Query1NKng), expectedKeys(QStringLiteral("Cena"), true, ofDepartment(2)));
    c.Table1.last();
    QCOMPARE(walk(c.Query1, c.Query1NKng), expectedKeys(QStringLiteral("Cena"), true, ofDepartment(3)));

    // A search: another text, the same order.
    c.Query1.setOrder({ { QStringLiteral("Kng"), false } });
    QCOMPARE(walk(c.Query1, c.Query1NKng), expectedKeys(QStringLiteral("Kng"), false, ofDepartment(3)));
    c.Query1.setDataSource(nullptr);
    c.setText(knigi::bookqueries::priceSearch());
    c.Query1.paramByName(QStringLiteral("p")).setAsInteger(-3);
    c.Query1.open();
    QCOMPARE(c.Query1.order(), (std::vector<OrderColumn> { { QStringLiteral("Kng"), false } }));
    const QList<qlonglong> found
        = expectedKeys(QStringLiteral("Kng"), false, [](const Book& b) { return b.price == -3; });
    QVERIFY(found.size() > 3);
    QCOMPARE(walk(c.Query1, c.Query1NKng), found);
    // Back to all books: still by title.
    c.setText(knigi::bookqueries::allBooks());
    c.Query1.open();
    QCOMPARE(walk(c.Query1, c.Query1NKng), expectedKeys(QStringLiteral("Kng"), false));
}

// Another program's commit is shown in the order, on the same book.
void DatasetOrderTest::anotherProgramsCommitInTheOrder()
{
    TempDatabase db(bookTable(true));
    BookComponents c(db.session());
    c.Query1.setOrder({ { QStringLiteral("Cena"), false } });
    c.Query1.open();
    c.Query1.moveTo(50);
    const qlonglong key = c.Query1NKng.value().toLongLong();
    QSignalSpy shown(&c.DataSource2, &knigi::DataSource::rowsRefreshed);
    db.exec(QStringLiteral("INSERT INTO kng VALUES (5000, 'Новая', 1, -1000)"));
    QTRY_VERIFY_WITH_TIMEOUT(shown.count() > 0, 10000);
    QCOMPARE(c.Query1NKng.value().toLongLong(), key);
    QList<qlonglong> expected = expectedKeys(QStringLiteral("Cena"), false);
    // Its price is the smallest: after the books without one.
    const int empty
        = int(std::count_if(expected.begin(), expected.end(), [](qlonglong k) { return !bookOf(int(k)).price; }));
    expected.insert(empty, 5000);
    QCOMPARE(c.Query1.recNo(), int(expected.indexOf(key)));
    QCOMPARE(walk(c.Query1, c.Query1NKng), expected);
}

// The departments' table sorts too, by a text with empty values and by a
// number.
void DatasetOrderTest::departmentsInOrder()
{
    TempDatabase db(bookTable(false));
    BookComponents c(db.session());
    knigi::Field* key = nullptr;
    c.Table1.setOrder({ { QStringLiteral("Boss"), false } });
    c.Table1.open();
    key = c.Table1.fieldByName(QStringLiteral("NOtdel"));
    QCOMPARE(walk(c.Table1, *key), (QList<qlonglong> { 2, 3, 1 })); // empty, Ёлкин, Петров
    c.Table1.setOrder({ { QStringLiteral("Otdel"), true } });
    const bool russian = db.isServer();
    QCOMPARE(walk(c.Table1, *key),
        russian ? (QList<qlonglong> { 1, 3, 2 }) // Склад, Архив, архив
                : (QList<qlonglong> { 2, 1, 3 })); // архив, Склад, Архив
    c.Table1.setOrder({ { QStringLiteral("KolStd"), true } });
    QCOMPARE(walkBack(c.Table1, *key), (QList<qlonglong> { 1, 2, 3 }));
    // Closed and opened again: still in its order.
    c.Table1.setOrder({ { QStringLiteral("Boss"), false } });
    c.Table1.close();
    c.Table1.open();
    key = c.Table1.fieldByName(QStringLiteral("NOtdel")); // the table's fields are made at each open
    QCOMPARE(walk(c.Table1, *key), (QList<qlonglong> { 2, 3, 1 }));
    c.Table1.setOrder({});
    QCOMPARE(walk(c.Table1, *key), (QList<qlonglong> { 1, 2, 3 }));
}

// A column the result does not have fails, and the rows stay as they were.
void DatasetOrderTest::anUnknownColumnLeavesTheOrder()
{
    TempDatabase db(bookTable(false));
    BookComponents c(db.session());
    c.Query1.setOrder({ { QStringLiteral("Cena"), false } });
    c.Query1.open();
    c.Query1.moveTo(10);
    const qlonglong key = c.Query1NKng.value().toLongLong();
    QVERIFY(errorOf([&] { c.Query1.setOrder({ { QStringLiteral("Nope"), false } }); }).contains("Nope"));
    QCOMPARE(c.Query1.order(), (std::vector<OrderColumn> { { QStringLiteral("Cena"), false } }));
    QCOMPARE(c.Query1NKng.value().toLongLong(), key);
    QCOMPARE(walk(c.Query1, c.Query1NKng), expectedKeys(QStringLiteral("Cena"), false));
}

QTEST_GUILESS_MAIN(DatasetOrderTest)
#include "tst_datasetorder.moc"
