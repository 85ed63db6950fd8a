// A table without persistent fields: fields made from its columns at every
// open, records in the order of its primary key.

#include "bookfixture.h"

#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <sys/stat.h>

using knigi::Field;
using knigi::FieldType;
using knigi::Table;

// The macro specialises a Qt template, so it has to stand outside any namespace, with the enum's
// name written in full.
Q_DECLARE_METATYPE(knigi::FieldType)

namespace knigi {
// QCOMPARE finds this overload through the namespace of its argument, so it must stay in knigi
// beside the enum. Qt Test frees the returned text with delete[], which is why a qstrdup() copy is
// handed over.
char* toString(FieldType type)
{
    return qstrdup(qPrintable(fieldTypeName(type)));
}
} // namespace knigi

// The tests build their own TempDatabase and bind a Table to it through setUp(). The database is
// declared before the table, so the table is destroyed first, while the session it points to still
// exists. A slot ending in _data supplies rows to the test of the same name.
class TableTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void fieldsFollowTheColumns();
    void recordsComeInKeyOrder_data();
    void recordsComeInKeyOrder();
    void fieldsMadeAtOpenGoAtClose();
    void missingTableLeavesItClosed();
    void readOnlyFile();
};

namespace {

// Table1 is the prefix the error messages are expected to carry. Callers pass the table name with
// a .db ending or without one, and both forms have to lead to the same SQL table.
void setUp(Table& table, TempDatabase& db, const QString& name)
{
    table.setObjectName(QStringLiteral("Table1"));
    table.setSession(&db.session());
    table.setDatabaseName(db.alias());
    table.setTableName(name);
}

} // namespace

void TableTest::fieldsFollowTheColumns()
{
    KNIGI_SQLITE_ONLY();
    // The primary key is the second column, so fields ordered by key first would fail the position
    // check below.
    TempDatabase db({ "CREATE TABLE Otdel (Name VARCHAR(40), NOtdel INTEGER PRIMARY KEY, Boss TEXT, "
                      "KolStd SMALLINT, Rate REAL, Note CLOB, Opened DATE, Photo BLOB)",
        "INSERT INTO Otdel VALUES ('Склад', 7, 'Петров', 2, 1.5, 'n', '2024-01-01', x'00')" });
    Table table;
    setUp(table, db, QStringLiteral("Otdel.db"));
    table.open();

    const struct {
        const char* name;
        FieldType type;
        int size;
        bool integer;
        bool string;
    } expected[] = {
        { "Name", FieldType::String, 40, false, true },
        { "NOtdel", FieldType::Integer, 0, true, false },
        { "Boss", FieldType::String, 20, false, true },
        { "KolStd", FieldType::SmallInt, 0, true, false },
        { "Rate", FieldType::Float, 0, false, false },
        { "Note", FieldType::Memo, 0, false, false },
        { "Opened", FieldType::Date, 0, false, false },
        { "Photo", FieldType::Blob, 0, false, false },
    };
    // The sizes are compared before the loop because the loop indexes expected by field number; a
    // ninth field would otherwise read past the array.
    QCOMPARE(table.fields().size(), qsizetype(std::size(expected)));
    for (int i = 0; i < table.fields().size(); ++i) {
        Field* field = table.fields()[i];
        QCOMPARE(field->fieldName(), QLatin1String(expected[i].name));
        QCOMPARE(field->fieldNo(), i);
        QCOMPARE(qobject_cast<knigi::IntegerField*>(field) != nullptr, expected[i].integer);
        QCOMPARE(qobject_cast<knigi::StringField*>(field) != nullptr, expected[i].string);
        // An integer column is judged by its class alone: INTEGER and SMALLINT both have to give
        // an IntegerField, and the exact type is not compared.
        if (!expected[i].integer)
            QCOMPARE(field->dataType(), expected[i].type);
        if (expected[i].string)
            QCOMPARE(field->size(), expected[i].size);
        QCOMPARE(field->dataSet(), &table);
    }
    // The column was declared as KolStd, so this lookup also shows that field names ignore case.
    QCOMPARE(table.fieldByName(QStringLiteral("kolstd"))->asInteger(), 2);
    QCOMPARE(table.fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Петров"));
    QCOMPARE(table.fieldByName(QStringLiteral("Rate"))->value(), QVariant(1.5));

    // A memo keeps its whole text; a character column of no declared size
    // takes the string field's 20 characters.
    const QString longText = QString(60, QChar(u'я'));
    table.edit();
    table.fieldByName(QStringLiteral("Note"))->setAsString(longText);
    table.fieldByName(QStringLiteral("Boss"))->setAsString(longText);
    table.post();
    QCOMPARE(db.scalar("SELECT Note FROM Otdel"), QVariant(longText));
    // The limit counts characters, not bytes: 20 letters я are stored, which take 40 bytes in
    // UTF-8.
    QCOMPARE(db.scalar("SELECT Boss FROM Otdel"), QVariant(longText.left(20)));
}

void TableTest::recordsComeInKeyOrder_data()
{
    QTest::addColumn<QStringList>("sql");
    QTest::addColumn<QStringList>("names"); // the "Otdel" field, record after record

    QTest::newRow("integer key, inserted out of order")
        << QStringList { "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT)",
               "INSERT INTO Otdel VALUES (30, 'c'), (10, 'a'), (20, 'b')" }
        << QStringList { "a", "b", "c" };
    // SQLite keeps a table with a text key in insertion order, so without sorting by the key the
    // records would come as k, b, x, a.
    QTest::newRow("text key") << QStringList { "CREATE TABLE Otdel (Code TEXT PRIMARY KEY, Otdel TEXT)",
        "INSERT INTO Otdel VALUES ('K', 'k'), ('B', 'b'), ('X', 'x'), ('A', 'a')" }
                              << QStringList { "a", "b", "k", "x" };
    // In SQLite a key declared INT, unlike INTEGER, is not the row number, so an unsorted read
    // would give two, one, three.
    QTest::newRow("key declared last") << QStringList { "CREATE TABLE Otdel (Otdel TEXT, N INT, PRIMARY KEY (N))",
        "INSERT INTO Otdel VALUES ('two', 2), ('one', 1), ('three', 3)" }
                                       << QStringList { "one", "two", "three" };
    // With no records the loop in the test never runs, and the empty list it leaves is the
    // expected result.
    QTest::newRow("no rows") << QStringList { "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT)" }
                             << QStringList {};
}

void TableTest::recordsComeInKeyOrder()
{
    QFETCH(QStringList, sql);
    QFETCH(QStringList, names);

    TempDatabase db(sql);
    Table table;
    setUp(table, db, QStringLiteral("Otdel"));
    table.open();
    QStringList got;
    for (int i = 0; i < table.recordCount(); ++i) {
        table.moveTo(i);
        got << table.fieldByName(QStringLiteral("Otdel"))->asString();
    }
    QCOMPARE(got, names);
    QCOMPARE(table.recordCount(), int(names.size()));
}

void TableTest::fieldsMadeAtOpenGoAtClose()
{
    TempDatabase db(bookData());
    Table table;
    setUp(table, db, QStringLiteral("Otdel.db"));
    knigi::DataSource source;
    source.setDataSet(&table);
    table.open();

    // A QPointer turns null when its object is destroyed, so the test can ask whether the field
    // still exists without touching freed memory.
    QPointer<Field> boss = table.fieldByName(QStringLiteral("Boss"));
    // A control that lets go of its field when the dataset closes finds it
    // still alive at that moment.
    bool aliveAtClose = false;
    // The signal may also report an opening, as with the second open() below, so the lambda looks
    // at the field only when the table is no longer active.
    connect(&source, &knigi::DataSource::activeChanged, this, [&] {
        if (!table.active())
            aliveAtClose = !boss.isNull() && boss->fieldName().compare(QLatin1String("Boss"), Qt::CaseInsensitive) == 0;
    });
    table.close();
    QVERIFY(aliveAtClose);
    // No event loop runs between close() and this check, so the field must be deleted within
    // close() itself; a deleteLater() would still be pending.
    QVERIFY(boss.isNull());
    QVERIFY(table.fields().isEmpty());
    QCOMPARE(
        errorOf([&] { table.fieldByName(QStringLiteral("Boss")); }), QStringLiteral("Table1: Field 'Boss' not found"));

    table.open();
    QCOMPARE(table.fields().size(), 4);
    QCOMPARE(table.fieldByName(QStringLiteral("Boss"))->asString(), QStringLiteral("Иванова"));
}

void TableTest::missingTableLeavesItClosed()
{
    TempDatabase db(bookData());
    Table table;
    setUp(table, db, QStringLiteral("Otdely.db"));
    const QString message = errorOf([&] { table.open(); });
    QVERIFY2(message.contains(QLatin1String("Otdely")) && message.contains(QLatin1String("does not exist")),
        qPrintable(message));
    QVERIFY(!table.active());
    QVERIFY(table.fields().isEmpty());
    // The same object is used again with a name that exists: the failed open must leave nothing
    // behind that hinders the next one.
    table.setTableName(QStringLiteral("Otdel.db"));
    table.open();
    QCOMPARE(table.recordCount(), 3);
}

void TableTest::readOnlyFile()
{
    KNIGI_SQLITE_ONLY();
    TempDatabase db(bookData());
    // The result is checked because a file left writable would make the refusals below fail for
    // another reason.
    QVERIFY(::chmod(QFile::encodeName(db.path()).constData(), 0444) == 0);
    Table table;
    setUp(table, db, QStringLiteral("Otdel.db"));
    table.open();
    QCOMPARE(table.recordCount(), 3);
    QVERIFY(!table.canModify());
    QVERIFY(!table.fieldByName(QStringLiteral("Boss"))->canModify());
    // Each way into a change has to be refused with the same message, and afterwards the table
    // must still be browsing, not halfway into an edit.
    for (const auto& step : std::initializer_list<std::function<void()>> {
             [&] { table.edit(); }, [&] { table.insert(); }, [&] { table.append(); }, [&] { table.remove(); } })
        QCOMPARE(errorOf(step), QStringLiteral("Table1: Cannot modify a read-only dataset"));
    QCOMPARE(table.state(), knigi::DataSetState::Browse);
    QVERIFY(::chmod(QFile::encodeName(db.path()).constData(), 0600) == 0);
}

// This main creates a QCoreApplication, so the tests need no display. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TableTest)
#include "tst_table.moc"
