// The book query: binding its persistent fields, its parameters, liveness
// and the master link to the department table.

#include "bookfixture.h"
#include "exception.h"

#include <QSignalSpy>
#include <QtTest>

using knigi::DataSetState;

// Most tests open the book query on a fresh database, alone or as the detail of the department
// table, and act on one side while watching the other. Table1 feeds DataSource1, to which the
// query is linked, and DataSource2 reports the query's own opening and closing. A link reopens the
// query when the master's record changes, taking parameters without a value from the master's
// fields. The tests pin down when that happens, what is posted or dropped before it, and what
// stays as it was after a failure.
class QueryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void bindingChecksEveryDataField_data();
    void bindingChecksEveryDataField();
    void longTitleBindsAndWritesAreCut();
    void extraColumnsStayInvisible();
    void calculatedFieldHasNoValue();
    void parametersNeedAValue();
    void explicitParameterLastsUntilTheTextChanges();
    void requestLiveIsReadAtOpen();
    void onlySimpleTextsAreLive();
    void detailFollowsTheMaster();
    void linkedParameterIsReadAfreshAndStaysUnset();
    void masterWithoutTheField();
    void closedOrEmptyMasterGivesNoRows();
    void settingTheMaster();
    void masterEventsReopenTheDetail_data();
    void masterEventsReopenTheDetail();
    void pendingDetailRecordBeforeTheMasterActs_data();
    void pendingDetailRecordBeforeTheMasterActs();
    void failedDetailPostStopsTheMasterMove();
};

namespace {

// Reopens of a dataset seen through its data source's activeChanged: a
// close and an open each time.
int reopenCount(const QSignalSpy& spy)
{
    // Two signals make one reopen, and the integer division drops an odd one: a close without an
    // open counts as 0.
    return int(spy.count()) / 2;
}

} // namespace

// Each row gives the columns of a table and the error that binding the query's fields to it must
// raise. The message names the field and, for a wrong type, both the expected and the actual one.
void QueryTest::bindingChecksEveryDataField_data()
{
    QTest::addColumn<QString>("columns"); // of the table "other"
    QTest::addColumn<QString>("message"); // empty: it binds

    QTest::newRow("Cena missing") << "NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER"
                                  << "Query1: Field 'Cena' not found";
    // Both NKng and Cena are absent here. The error names NKng because the fields are checked in
    // their own order and the first failure ends the check.
    QTest::newRow("first missing in field order") << "Kng TEXT, NOtdel INTEGER"
                                                  << "Query1: Field 'NKng' not found";
    QTest::newRow("Cena REAL") << "NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena REAL"
                               << "Query1: Type mismatch for field 'Cena', expecting: Integer actual: Float";
    QTest::newRow("Cena NUMERIC") << "NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena NUMERIC"
                                  << "Query1: Type mismatch for field 'Cena', expecting: Integer actual: BCD";
    // A wider integer is refused, since its values need not fit the field. Narrower kinds pass, as
    // the SMALLINT and TINYINT columns further down show.
    QTest::newRow("Cena BIGINT, wider than the field")
        << "NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena BIGINT"
        << "Query1: Type mismatch for field 'Cena', expecting: Integer actual: LargeInt";
    QTest::newRow("Kng INTEGER") << "NKng INTEGER PRIMARY KEY, Kng INTEGER, NOtdel INTEGER, Cena INTEGER"
                                 << "Query1: Type mismatch for field 'Kng', expecting: String actual: Integer";
    QTest::newRow("NKng TEXT") << "NKng TEXT, Kng TEXT, NOtdel INTEGER, Cena INTEGER"
                               << "Query1: Type mismatch for field 'NKng', expecting: Integer actual: String";
    // Column names are matched without regard to case.
    QTest::newRow("names differ in case only") << "nkng INTEGER PRIMARY KEY, KNG TEXT, notdel INTEGER, CENA INTEGER"
                                               << "";
    // The kind of type counts, not its exact name or length: VARCHAR(100) binds to a title field
    // of size 20.
    QTest::newRow("other integer and character kinds")
        << "NKng INT PRIMARY KEY, Kng VARCHAR(100), NOtdel SMALLINT, Cena TINYINT"
        << "";
    // A REAL column would not suit an ordinary integer field, but Cena_Skid is calculated and is
    // not compared with the columns, even when one has its name.
    QTest::newRow("Cena_Skid column present, ignored")
        << "NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER, Cena_Skid REAL"
        << "";
}

void QueryTest::bindingChecksEveryDataField()
{
    QFETCH(QString, columns);
    QFETCH(QString, message);

    QStringList sql = bookData();
    sql << QStringLiteral("CREATE TABLE other (%1)").arg(columns);
    TempDatabase db(sql);
    BookComponents c(db.session());
    c.setText("select * from other");

    // Created before open(), so that it would also catch a signal sent during an open that then
    // fails.
    QSignalSpy opened(&c.DataSource2, &knigi::DataSource::activeChanged);
    QCOMPARE(errorOf([&] { c.Query1.open(); }), message.isEmpty() ? QStringLiteral("<no error>") : message);
    if (message.isEmpty()) {
        QVERIFY(c.Query1.active());
        // The query works with the very field objects of the form, in their order, and creates
        // none of its own.
        QCOMPARE(c.Query1.fields(), c.fields());
        return;
    }
    // A failed open leaves the query closed, and nothing told the controls.
    QVERIFY(!c.Query1.active());
    QCOMPARE(c.Query1.state(), DataSetState::Inactive);
    QCOMPARE(opened.count(), 0);
    // Some fields may already have matched a column before the failure. None may stay bound, so
    // all are back at -1.
    for (knigi::Field* field : c.fields())
        QCOMPARE(field->fieldNo(), -1);
    QVERIFY(c.Query1NKng.value().isNull());

    // The same components must work again after the failed open, once the text selects a table
    // that fits.
    c.setText(knigi::bookqueries::allBooks());
    c.Query1.open();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Идиот", "Мастер и Маргарита", "Обломов", "Нос" }));
    QCOMPARE(c.Query1Cena.fieldNo(), 3);
    QCOMPARE(c.Query1Cena.asInteger(), 120);
}

// Separates reading from writing: a title longer than the field's 20 characters is shown in full,
// but whatever is written through the field is cut to 20.
void QueryTest::longTitleBindsAndWritesAreCut()
{
    const QString stored = QStringLiteral("Очень длинное название книги из тридцати");
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO kng VALUES (1, '%1', 1, 50)").arg(stored);
    TempDatabase db(sql);
    BookComponents c(db.session());
    c.Query1.setRequestLive(true);
    c.Query1.open();

    // The stored title has 40 characters and comes back whole. Opening and reading must not
    // shorten what is already in the database.
    QCOMPARE(c.Query1Kng.asString(), stored);
    QCOMPARE(c.Query1Kng.displayText(), stored);
    QCOMPARE(c.Query1Kng.size(), 20);

    c.Query1.edit();
    c.Query1Kng.setValue(stored);
    QCOMPARE(c.Query1Kng.asString(), stored.left(20));
    // The text has 21 characters, so just the exclamation mark is lost. setValue() above and
    // setAsString() here must apply the same limit.
    c.Query1Kng.setAsString(QStringLiteral("Двадцать один символ!"));
    QCOMPARE(c.Query1Kng.asString(), QStringLiteral("Двадцать один символ"));
    c.Query1.post();
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 1"), QVariant("Двадцать один символ"));

    // The cut also holds for a new record, which becomes book 2.
    c.Query1.append();
    c.Query1Kng.setAsString(stored);
    c.Query1.post();
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 2"), QVariant(stored.left(20)));
}

void QueryTest::extraColumnsStayInvisible()
{
    // Secret stands before the key on purpose, to show that fields find their columns by name and
    // not by position.
    TempDatabase db({ "CREATE TABLE kng (Secret TEXT DEFAULT 'hidden', NKng INTEGER PRIMARY KEY, Kng TEXT, "
                      "NOtdel INTEGER, Extra REAL, Cena INTEGER)",
        "INSERT INTO kng VALUES ('s1', 1, 'Нос', 1, 1.5, 120)" });
    BookComponents c(db.session());
    c.Query1.setRequestLive(true);
    c.Query1.open();

    // Columns without a field object of their own do not appear among the fields and cannot be
    // looked up by name.
    QCOMPARE(c.Query1.fields(), c.fields());
    QVERIFY(!c.Query1.findField(QStringLiteral("Secret")));
    QCOMPARE(errorOf([&] { c.Query1.fieldByName(QStringLiteral("Extra")); }),
        QStringLiteral("Query1: Field 'Extra' not found"));
    QCOMPARE(c.Query1.fieldByName(QStringLiteral("cena")), &c.Query1Cena);
    QCOMPARE(c.Query1Cena.asInteger(), 120);
    // The number is the column's place in the result counted from 0, hidden columns included:
    // Secret is 0, so NKng is 1.
    QCOMPARE(c.Query1NKng.fieldNo(), 1);

    // Writes leave the hidden columns as they are.
    c.Query1.edit();
    c.Query1Cena.setAsInteger(90);
    c.Query1.post();
    // The update must not write to the columns that no field shows: Secret and Extra keep their
    // values while Cena changes to 90.
    QCOMPARE(db.scalar("SELECT Secret || ' ' || Extra || ' ' || Cena FROM kng"), QVariant("s1 1.5 90"));
    c.Query1.append();
    c.Query1Kng.setAsString(QStringLiteral("Новая"));
    c.Query1.post();
    // The default applies only if the insert does not name the column; writing a NULL into it
    // would have suppressed the default.
    QCOMPARE(db.scalar("SELECT Secret FROM kng WHERE Kng = 'Новая'"), QVariant("hidden"));
}

void QueryTest::calculatedFieldHasNoValue()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    // The handler works out the text from the price of the current record. The multiplication
    // comes before the division because these are integers: 120 * 95 / 100 is 114, while 95 / 100
    // alone would be 0.
    c.Query1Cena_Skid.setOnGetText(
        [&](knigi::Field*, QString& text, bool) { text = QString::number(c.Query1Cena.asInteger() * 95 / 100); });
    c.Query1.setRequestLive(true);
    c.Query1.open();

    // A calculated field has no column, so its number is -1 and its value null even while it shows
    // a text.
    QCOMPARE(c.Query1Cena_Skid.fieldNo(), -1);
    QVERIFY(c.Query1Cena_Skid.value().isNull());
    QCOMPARE(c.Query1Cena_Skid.displayText(), QStringLiteral("114"));
    c.Query1.next();
    // The second book costs 80, and 80 * 95 / 100 gives 76: the text follows the record without
    // being stored anywhere.
    QCOMPARE(c.Query1Cena_Skid.displayText(), QStringLiteral("76"));
    // The query itself is live here, so the refusal comes from the field and not from a read-only
    // dataset.
    QVERIFY(!c.Query1Cena_Skid.canModify());
    c.Query1.edit();
    QCOMPARE(errorOf([&] { c.Query1Cena_Skid.setValue(5); }),
        QStringLiteral("Query1: Field 'Cena_Skid' cannot be modified"));
    QVERIFY(!c.Query1.modified());
}

void QueryTest::parametersNeedAValue()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Query1.open();
    c.setText(knigi::bookqueries::priceSearch());
    QVERIFY(!c.Query1.active()); // a change of text closes

    // The parameters are known as soon as the text is set, before any attempt to open.
    QCOMPARE(c.Query1.params().size(), size_t(1));
    QCOMPARE(errorOf([&] { c.Query1.open(); }), QStringLiteral("Query1: No value for parameter 'p'"));
    QVERIFY(!c.Query1.active());
    QCOMPARE(errorOf([&] { c.Query1.paramByName(QStringLiteral("NOtdel")); }),
        QStringLiteral("Query1: Parameter 'NOtdel' not found"));
    // Comparing addresses shows that both lookups, whatever the case of the name, give the same
    // parameter and not copies.
    QCOMPARE(&c.Query1.paramByName(QStringLiteral("P")), c.Query1.findParam(QStringLiteral("p")));
}

// A value set by hand wins over the master link and survives closing and reopening; only setting
// the text clears it.
void QueryTest::explicitParameterLastsUntilTheTextChanges()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Table1.open();
    c.Query1.setDataSource(&c.DataSource1);
    c.setText(knigi::bookqueries::priceSearch());
    // Comes after setText(), which would have dropped the value. Price 120 selects books 1 and 5.
    c.Query1.paramByName(QStringLiteral("p")).setAsInteger(120);
    c.Query1.open();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Нос" }));

    // The master link reopens the query but never overwrites p.
    QSignalSpy spy(&c.DataSource2, &knigi::DataSource::activeChanged);
    c.Table1.next();
    QCOMPARE(reopenCount(spy), 1);
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Нос" }));
    c.Query1.close();
    c.Query1.open();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Нос" }));
    QVERIFY(c.Query1.paramByName(QStringLiteral("p")).isBound());

    // The same text set again is a new text: p starts unset.
    c.setText(knigi::bookqueries::priceSearch());
    QVERIFY(!c.Query1.paramByName(QStringLiteral("p")).isBound());
    // With a master linked, an unset parameter is looked for among the master's fields. The error
    // therefore comes from Table1 and not from the query, as it does without a link.
    QCOMPARE(errorOf([&] { c.Query1.open(); }), QStringLiteral("Table1: Field 'p' not found"));
}

void QueryTest::requestLiveIsReadAtOpen()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Query1.open();
    QVERIFY(!c.Query1.canModify());
    QVERIFY(!c.Query1Cena.canModify());

    // Each way to change data must be refused before it alters the state; the query stays in
    // Browse after every one.
    for (const auto& [name, step] : std::initializer_list<std::pair<const char*, std::function<void()>>> {
             { "edit", [&] { c.Query1.edit(); } }, { "insert", [&] { c.Query1.insert(); } },
             { "append", [&] { c.Query1.append(); } }, { "remove", [&] { c.Query1.remove(); } } }) {
        QCOMPARE(errorOf(step), QStringLiteral("Query1: Cannot modify a read-only dataset"));
        QCOMPARE(c.Query1.state(), DataSetState::Browse);
    }
    // Setting the request on an open query has no effect until it is closed and opened again.
    c.Query1.setRequestLive(true);
    QVERIFY(!c.Query1.canModify());
    c.Query1.close();
    c.Query1.open();
    QVERIFY(c.Query1.canModify());
    QVERIFY(c.Query1Cena.canModify());
    c.Query1.edit();
    QCOMPARE(c.Query1.state(), DataSetState::Edit);
    // All five books are still there, so the refused insert, append and remove did nothing to the
    // table.
    QCOMPARE(db.scalar("SELECT count(*) FROM kng"), QVariant(qlonglong(5)));
}

// A text with its own ordering opens without an error but read-only, even though a live query was
// requested. Callers have to ask canModify() and not rely on the request.
void QueryTest::onlySimpleTextsAreLive()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.setText("select NKng, Kng, NOtdel, Cena from kng order by Cena desc, NKng desc");
    c.Query1.setRequestLive(true);
    c.Query1.open();
    // Books 5 and 1 both cost 120, and the second sort key runs downwards, so "Нос" comes before
    // "Война и мир".
    QCOMPARE(c.titles(), (QStringList { "Мастер и Маргарита", "Нос", "Война и мир", "Идиот", "Обломов" }));
    QVERIFY(!c.Query1.canModify());
    QCOMPARE(errorOf([&] { c.Query1.edit(); }), QStringLiteral("Query1: Cannot modify a read-only dataset"));
}

// Walks the master through its three departments by every kind of move: the first has books 1, 2
// and 5, the second 3 and 4, the third none.
void QueryTest::detailFollowsTheMaster()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Table1.open();
    c.linkBooks();
    c.Query1.open();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Идиот", "Нос" }));

    c.Table1.next();
    QCOMPARE(c.titles(), (QStringList { "Мастер и Маргарита", "Обломов" }));
    // The reopened detail starts at its first record, wherever it stood for the previous
    // department.
    QCOMPARE(c.Query1.recNo(), 0);
    c.Table1.next();
    // A department without books leaves the query open with no rows; it does not close it.
    QVERIFY(c.Query1.active());
    QVERIFY(c.Query1.isEmpty());
    c.Table1.first();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Идиот", "Нос" }));
    c.Table1.moveTo(1);
    QCOMPARE(c.titles(), (QStringList { "Мастер и Маргарита", "Обломов" }));
    c.Table1.last();
    QVERIFY(c.Query1.isEmpty());

    // While the detail is closed, the master's moves do nothing to it.
    c.Query1.close();
    QSignalSpy spy(&c.DataSource2, &knigi::DataSource::activeChanged);
    c.Table1.first();
    QVERIFY(!c.Query1.active());
    QCOMPARE(spy.count(), 0);
}

void QueryTest::linkedParameterIsReadAfreshAndStaysUnset()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Table1.open();
    c.linkBooks();
    c.Query1.open();

    // The reference is kept across the close and open below, which is possible because the
    // parameters are made anew only when the text is set.
    knigi::Param& notdel = c.Query1.paramByName(QStringLiteral("notdel"));
    QVERIFY(!notdel.isBound());
    // A close and open of the detail alone reads the master's current record.
    c.Table1.next();
    c.Query1.close();
    c.Query1.open();
    QCOMPARE(c.titles(), (QStringList { "Мастер и Маргарита", "Обломов" }));
    // The master's value is used for the one opening and is not stored in the parameter. If it
    // were, the next move would find it already set and keep showing the old department.
    QVERIFY(!notdel.isBound());
}

void QueryTest::masterWithoutTheField()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Table1.open();
    c.Query1.setDataSource(&c.DataSource1);
    c.setText(knigi::bookqueries::priceSearch());
    QCOMPARE(errorOf([&] { c.Query1.open(); }), QStringLiteral("Table1: Field 'p' not found"));
    QVERIFY(!c.Query1.active());
    // 0 is a value like any other and counts as set, so the master is no longer asked and the one
    // free book is found.
    c.Query1.paramByName(QStringLiteral("p")).setAsInteger(0);
    c.Query1.open();
    QCOMPARE(c.titles(), QStringList { "Обломов" });
}

// A linked query can open before its master does. With no current department it has no rows, and
// that is not an error.
void QueryTest::closedOrEmptyMasterGivesNoRows()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.linkBooks();
    // The master is closed: there is no department, so no books.
    c.Query1.open();
    QVERIFY(c.Query1.active());
    QVERIFY(c.Query1.isEmpty());

    // Opening the master fills the detail.
    c.Table1.open();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Идиот", "Нос" }));

    // The rows are deleted past the table, which learns of it only through refresh().
    db.exec(QStringLiteral("DELETE FROM Otdel"));
    c.Table1.refresh();
    QVERIFY(c.Table1.isEmpty());
    QVERIFY(c.Query1.active());
    QVERIFY(c.Query1.isEmpty());
    // Losing the master's record must not turn into a value either: the parameter stays unset,
    // ready for the next department.
    QVERIFY(!c.Query1.paramByName(QStringLiteral("NOtdel")).isBound());
}

void QueryTest::settingTheMaster()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.setText(knigi::bookqueries::departmentBooks());
    c.Query1.setDataSource(&c.DataSource1);
    c.Table1.open();
    c.Query1.open();

    QSignalSpy spy(&c.DataSource2, &knigi::DataSource::activeChanged);
    // Setting the source that is already set does nothing: no signal, no reopening.
    c.Query1.setDataSource(&c.DataSource1);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(c.Query1.dataSource(), &c.DataSource1);

    // A new master while both are open reopens the detail at once.
    knigi::Table other;
    other.setObjectName(QStringLiteral("Other"));
    other.setSession(&db.session());
    other.setDatabaseName(QStringLiteral("Otdel"));
    other.setTableName(QStringLiteral("Otdel"));
    other.open();
    // Moved to the last department before it is linked, so that the detail has to show a change at
    // once: department 3 has no books.
    other.last();
    knigi::DataSource otherSource;
    otherSource.setDataSet(&other);
    c.Query1.setDataSource(&otherSource);
    QCOMPARE(reopenCount(spy), 1);
    QVERIFY(c.Query1.isEmpty()); // department 3
    // Now the new master leads the query, and its moves are followed.
    other.first();
    QCOMPARE(c.titles(), (QStringList { "Война и мир", "Идиот", "Нос" }));
    // Without a source there is nowhere to take the value from, so opening fails with the query's
    // own message. The earlier links left no value in the parameter.
    c.Query1.setDataSource(nullptr);
    QCOMPARE(
        errorOf([&] { c.Query1.close(), c.Query1.open(); }), QStringLiteral("Query1: No value for parameter 'NOtdel'"));
}

// Lists what the master can do and how often the detail must reopen for it. "before" holds steps
// joined with '+' that bring the master into the right state and are not counted.
void QueryTest::masterEventsReopenTheDetail_data()
{
    QTest::addColumn<QString>("before"); // puts the master into a state first
    QTest::addColumn<QString>("event");
    QTest::addColumn<int>("reopens");

    QTest::newRow("move") << ""
                          << "next" << 1;
    // The master already stands on its first record, so the move changes nothing and the detail is
    // left alone.
    QTest::newRow("move to the current record") << ""
                                                << "first" << 0;
    QTest::newRow("edit start") << ""
                                << "edit" << 1;
    QTest::newRow("insert start") << ""
                                  << "insert" << 1;
    QTest::newRow("append start") << ""
                                  << "append" << 1;
    // Typing into a field of the master does not reopen the detail at each change; that waits
    // until the record is posted or cancelled.
    QTest::newRow("field change") << "edit"
                                  << "set field" << 0;
    QTest::newRow("post") << "edit+set field"
                          << "post" << 1;
    QTest::newRow("cancel") << "edit+set field"
                            << "cancel" << 1;
    QTest::newRow("delete") << ""
                            << "remove" << 1;
    QTest::newRow("refresh") << ""
                             << "refresh" << 1;
}

void QueryTest::masterEventsReopenTheDetail()
{
    QFETCH(QString, before);
    QFETCH(QString, event);
    QFETCH(int, reopens);

    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Table1.open();
    c.linkBooks();
    c.Query1.setRequestLive(true);
    c.Query1.open();

    // Turns the words of the data rows into calls. An unknown word fails the test, so a mistyped
    // row cannot pass by doing nothing.
    auto run = [&](const QString& step) {
        if (step == QLatin1String("next"))
            c.Table1.next();
        else if (step == QLatin1String("first"))
            c.Table1.first();
        else if (step == QLatin1String("edit"))
            c.Table1.edit();
        else if (step == QLatin1String("insert"))
            c.Table1.insert();
        else if (step == QLatin1String("append"))
            c.Table1.append();
        else if (step == QLatin1String("set field"))
            c.Table1.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Новиков"));
        else if (step == QLatin1String("post"))
            c.Table1.post();
        else if (step == QLatin1String("cancel"))
            c.Table1.cancel();
        else if (step == QLatin1String("remove"))
            c.Table1.remove();
        else if (step == QLatin1String("refresh"))
            c.Table1.refresh();
        else
            QFAIL(qPrintable(step));
    };
    for (const QString& step : before.split(QLatin1Char('+'), Qt::SkipEmptyParts))
        run(step);

    // Created after the preparing steps, because an edit start reopens the detail too and would be
    // counted.
    QSignalSpy spy(&c.DataSource2, &knigi::DataSource::activeChanged);
    run(event);
    QCOMPARE(reopenCount(spy), reopens);
    QVERIFY(c.Query1.active());
    // Whatever happened, the detail shows the books of the master's record.
    QVERIFY(c.Query1.canModify());
    // A new department record has no number yet. The condition then reads NOtdel = NULL, which is
    // true for no row in SQL, so 0 books are expected.
    const QVariant department = c.Table1.fieldByName(QStringLiteral("NOtdel"))->value();
    const qlonglong expected = db.scalar(QStringLiteral("SELECT count(*) FROM kng WHERE NOtdel = %1")
                                             .arg(department.isNull() ? QStringLiteral("NULL") : department.toString()))
                                   .toLongLong();
    QCOMPARE(c.Query1.recordCount(), int(expected));
}

// A record with something typed into it is posted before the master acts; one that was only opened
// for editing or inserting is dropped without a write.
void QueryTest::pendingDetailRecordBeforeTheMasterActs_data()
{
    QTest::addColumn<QString>("detail"); // what is pending in the book list
    QTest::addColumn<QString>("master"); // what the department table then does
    QTest::addColumn<bool>("posted");

    QTest::newRow("typed edit, master moves") << "edit"
                                              << "next" << true;
    QTest::newRow("typed edit, master posts") << "edit"
                                              << "post" << true;
    QTest::newRow("typed edit, master refreshes") << "edit"
                                                  << "refresh" << true;
    QTest::newRow("typed edit, master inserts") << "edit"
                                                << "insert" << true;
    QTest::newRow("typed insert, master moves") << "insert"
                                                << "next" << true;
    QTest::newRow("untouched insert, master moves") << "untouched insert"
                                                    << "next" << false;
    QTest::newRow("untouched edit, master moves") << "untouched edit"
                                                  << "next" << false;
}

void QueryTest::pendingDetailRecordBeforeTheMasterActs()
{
    QFETCH(QString, detail);
    QFETCH(QString, master);
    QFETCH(bool, posted);

    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Table1.open();
    c.linkBooks();
    c.Query1.setRequestLive(true);
    c.Query1.open();
    if (master == QLatin1String("post"))
        c.Table1.edit(); // reopens the detail; the book is typed afterwards

    // The contents of all books run together as one text, taken before the detail starts to edit,
    // to show later that a dropped record changed nothing.
    const QString fileBefore = db.scalar("SELECT group_concat(NKng || Kng || NOtdel || Cena) FROM kng").toString();
    // "untouched insert" contains the word as well, so both kinds of insert come here and the rest
    // are edits.
    if (detail.contains(QLatin1String("insert")))
        c.Query1.insert();
    else
        c.Query1.edit();
    // The untouched rows stop short of typing, so their record is in editing but not modified.
    if (!detail.startsWith(QLatin1String("untouched"))) {
        c.Query1Kng.setAsString(QStringLiteral("Набрано"));
        c.Query1NOtdel.setAsInteger(1);
    }

    if (master == QLatin1String("next"))
        c.Table1.next();
    else if (master == QLatin1String("post"))
        c.Table1.post();
    else if (master == QLatin1String("refresh"))
        c.Table1.refresh();
    else if (master == QLatin1String("insert"))
        c.Table1.insert();

    // Asked of the database and not of the query, which by now may show another department. It
    // finds the typed title once if posted and not at all otherwise.
    QCOMPARE(db.scalar("SELECT count(*) FROM kng WHERE Kng = 'Набрано'").toLongLong(), posted ? 1 : 0);
    if (!posted)
        QCOMPARE(db.scalar("SELECT group_concat(NKng || Kng || NOtdel || Cena) FROM kng").toString(), fileBefore);
    // Posted or dropped, the detail is no longer editing after the master has acted.
    QCOMPARE(c.Query1.state(), DataSetState::Browse);
}

// The pending detail record is posted before the master moves. If that fails, the move must not
// happen, or the typed text would be lost with the reopening.
void QueryTest::failedDetailPostStopsTheMasterMove()
{
    QStringList sql = bookData();
    // Gives the database a reason to refuse the post: two books can no longer share a title.
    sql << QStringLiteral("CREATE UNIQUE INDEX kng_title ON kng (Kng)");
    TempDatabase db(sql);
    BookComponents c(db.session());
    c.Table1.open();
    c.linkBooks();
    c.Query1.setRequestLive(true);
    c.Query1.open();
    c.Query1.next();
    c.Query1.edit();
    c.Query1Kng.setAsString(QStringLiteral("Война и мир")); // taken by book 1

    const QString message = errorOf([&] { c.Table1.next(); });
    // The wording is the database's own and differs between backends, so only the word "unique" is
    // looked for, in any case.
    QVERIFY2(message.contains(QLatin1String("unique"), Qt::CaseInsensitive), qPrintable(message));
    // Both sides stay as they were: the master on its first department, the detail on book 2,
    // still in editing with the refused title in place for the user to correct.
    QCOMPARE(c.Table1.recNo(), 0);
    QCOMPARE(c.Query1.state(), DataSetState::Edit);
    QCOMPARE(c.Query1Kng.asString(), QStringLiteral("Война и мир"));
    QCOMPARE(c.Query1NKng.asInteger(), 2);
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 2"), QVariant("Идиот"));

    // Once the title is fixed the move goes through and posts it.
    c.Query1Kng.setAsString(QStringLiteral("Идиот, том 2"));
    c.Table1.next();
    QCOMPARE(db.scalar("SELECT Kng FROM kng WHERE NKng = 2"), QVariant("Идиот, том 2"));
    QCOMPARE(c.titles(), (QStringList { "Мастер и Маргарита", "Обломов" }));
}

// Supplies main() with a core application and no GUI. The moc include after it is needed because
// the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(QueryTest)
#include "tst_query.moc"
