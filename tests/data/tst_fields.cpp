// Integer and string fields: the text a control writes into them and the
// text they give back, through a get-text handler or their own.

#include "bookfixture.h"

#include <QtTest>

// Each test builds a temporary database, opens book components or a plain table on it, writes into
// a field and checks the result twice: through the field and through a query straight to the
// database. Refusals are read as text with errorOf, which yields "<no error>" when nothing was
// thrown. Data functions supply the rows, and a null or invalid expected value in a row means that
// the write must be refused. firstLine and fieldWithoutDataset need no database at all.
class FieldsTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the tests to build the global data table. Every test function
    // is then run for each row of it, on top of its own rows.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void integerFromText_data();
    void integerFromText();
    void emptyValues();
    void getTextHandler();
    void fieldWithoutDataset();
    void textWithANulIsRefused_data();
    void textWithANulIsRefused();
    void firstLine_data();
    void firstLine();
};

void FieldsTest::integerFromText_data()
{
    QTest::addColumn<QString>("text");
    // An invalid QVariant stands for a refusal, while QVariant(QString()) is valid although its
    // string is null. The test tells "refused" from "cleared" by that difference.
    QTest::addColumn<QVariant>("stored"); // null QVariant: refused

    QTest::newRow("digits") << "250" << QVariant(qlonglong(250));
    QTest::newRow("leading spaces") << "  7" << QVariant(qlonglong(7));
    QTest::newRow("negative") << "-3" << QVariant(qlonglong(-3));
    // The dollar sign marks hexadecimal, so "$10" is 1 * 16 + 0 = 16.
    QTest::newRow("hexadecimal") << "$10" << QVariant(qlonglong(16));
    QTest::newRow("empty clears") << "" << QVariant(QString());
    QTest::newRow("letters") << "abc" << QVariant();
    // Spaces are accepted in front of the digits but not after them: "  7" gives 7, "12 " is an
    // error.
    QTest::newRow("trailing space") << "12 " << QVariant();
    // 2147483648 is 2^31, one more than the largest signed 32-bit value, so the text is refused
    // and not wrapped to a negative number.
    QTest::newRow("beyond 32 bits") << "2147483648" << QVariant();
}

void FieldsTest::integerFromText()
{
    QFETCH(QString, text);
    QFETCH(QVariant, stored);

    TempDatabase db(bookData());
    BookComponents c(db.session());
    // Must come before open(), because the query reads the request only when it opens; without it
    // edit() would be refused.
    c.Query1.setRequestLive(true);
    c.Query1.open();
    c.Query1.edit();

    const QString message = errorOf([&] { c.Query1Cena.setAsString(text); });
    // A refused text leaves no trace: the price of the first book is still 120 and the record does
    // not count as modified, so a later post would have nothing from it to write.
    if (!stored.isValid()) {
        QCOMPARE(message, QStringLiteral("'%1' is not a valid integer value for field 'Cena'").arg(text));
        QCOMPARE(c.Query1Cena.asInteger(), 120);
        QVERIFY(!c.Query1.modified());
        return;
    }
    QCOMPARE(message, QStringLiteral("<no error>"));
    c.Query1.post();
    // The only row whose expected value holds a string is the empty text. It must end up as NULL
    // in the database, not as 0.
    if (stored.typeId() == QMetaType::QString) {
        QVERIFY(c.Query1Cena.isNull());
        QCOMPARE(db.scalar("SELECT Cena IS NULL FROM kng WHERE NKng = 1"), QVariant(qlonglong(1)));
    } else {
        QCOMPARE(c.Query1Cena.value(), stored);
        QCOMPARE(db.scalar("SELECT Cena FROM kng WHERE NKng = 1"), stored);
    }
}

// The single book has nothing but its key. A null integer reads as 0 through asInteger() but shows
// as an empty text, so code that must tell 0 from no value has to ask isNull().
void FieldsTest::emptyValues()
{
    TempDatabase db(TempDatabase::standardSchema() << "INSERT INTO kng VALUES (1, NULL, NULL, NULL)");
    BookComponents c(db.session());
    c.Query1.open();
    QVERIFY(c.Query1Cena.isNull());
    QCOMPARE(c.Query1Cena.asInteger(), 0);
    QCOMPARE(c.Query1Cena.displayText(), QString());
    QCOMPARE(c.Query1Kng.asString(), QString());
    QCOMPARE(c.Query1NKng.displayText(), QStringLiteral("1"));
    QCOMPARE(c.Query1NKng.alignment(), Qt::AlignRight);
    QCOMPARE(c.Query1Kng.displayWidth(), 20);
}

// Proves that a handler replaces the field's text for both display and editing, and that the flag
// tells it which of the two is wanted.
void FieldsTest::getTextHandler()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    QList<bool> asked;
    // The handler gets an empty text and has to fill it itself. It can call asString() on the
    // sender because that gives the plain value without coming back to the handler; otherwise the
    // list of calls checked below would be longer than two.
    c.Query1Cena.setOnGetText([&](knigi::Field* sender, QString& text, bool displayText) {
        QCOMPARE(sender, &c.Query1Cena);
        QVERIFY(text.isEmpty());
        asked << displayText;
        text = displayText ? sender->asString() + QStringLiteral(" р.") : sender->asString();
    });
    c.Query1.open();
    QCOMPARE(c.Query1Cena.displayText(), QStringLiteral("120 р."));
    QCOMPARE(c.Query1Cena.editText(), QStringLiteral("120"));
    // One call for displayText() with true, one for editText() with false. The check stands before
    // the later displayText() calls, which add to the list again.
    QCOMPARE(asked, (QList<bool> { true, false }));
    QCOMPARE(c.Query1NOtdel.displayText(), QStringLiteral("1")); // its own text
    {
        // Record numbers start at 0, so 2 is the third book, priced 200. When the scope ends the
        // field reads the first book again, which the last check confirms with 120.
        knigi::Dataset::RecordScope scope(c.Query1, 2);
        QCOMPARE(c.Query1Cena.displayText(), QStringLiteral("200 р."));
    }
    QCOMPARE(c.Query1Cena.displayText(), QStringLiteral("120 р."));
}

void FieldsTest::textWithANulIsRefused_data()
{
    QTest::addColumn<QString>(
        "field"); // "title": the books' Kng (20 characters); "memo": a TEXT column, a field of its own
    QTest::addColumn<QString>("how"); // "typed" (setAsString) or "set" (setValue), while "editing" or "inserting"
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("stored"); // null: refused

    // A string of one character whose code is 0. It is built from a QChar because a NUL inside a
    // plain C string literal would end the text there.
    const QString nul(QChar(0));
    QTest::newRow("a title typed while editing") << "title"
                                                 << "typed editing"
                                                 << "nul" + nul + "after" << QString();
    QTest::newRow("a title set while inserting") << "title"
                                                 << "set inserting" << nul << QString();
    QTest::newRow("a text without a length") << "memo"
                                             << "typed editing"
                                             << "nul" + nul + "after" << QString();
    QTest::newRow("a NUL at the end") << "memo"
                                      << "set inserting"
                                      << "nul" + nul << QString();
    // The title before the NUL is exactly 20 characters, the field's size, so the NUL is the 21st.
    // It is cut off before the check for NULs, and the write succeeds.
    QTest::newRow("a NUL past the title's size is cut away") << "title"
                                                             << "typed editing"
                                                             << "Двадцать букв ровно." + nul + "x"
                                                             << "Двадцать букв ровно.";
    QTest::newRow("text without a NUL") << "memo"
                                        << "typed editing"
                                        << "nul after"
                                        << "nul after";
}

// A server's text cannot hold a NUL (it would end there, the rest lost while
// the post said it went through), so no database takes one: the field
// refuses it and the record stays in editing as it was.
void FieldsTest::textWithANulIsRefused()
{
    QFETCH(QString, field);
    QFETCH(QString, how);
    QFETCH(QString, text);
    QFETCH(QString, stored);

    // The list is copied first, so the extra statements go to this database alone.
    TempDatabase db(QStringList(bookData()) << "CREATE TABLE notes (NNote INTEGER PRIMARY KEY, Note TEXT)"
                                            << "INSERT INTO notes VALUES (1, 'Stored')");
    BookComponents c(db.session());
    knigi::Table notes;
    notes.setSession(&db.session());
    notes.setDatabaseName(db.alias());
    notes.setTableName(QStringLiteral("notes"));
    // From here on the test works through ds and f, so that the book query and the notes table go
    // through the same steps.
    knigi::Dataset* ds = &c.Query1;
    if (field == "memo") {
        notes.open();
        ds = &notes;
    } else {
        c.Query1.setRequestLive(true);
        c.Query1.open();
    }
    knigi::Field* f = field == "memo" ? notes.fieldByName("Note") : &c.Query1Kng;
    const bool inserting = how.endsWith("inserting");
    inserting ? ds->insert() : ds->edit();
    const QString before = f->asString();
    const QString table = field == "memo" ? "notes" : "kng";
    const QString column = field == "memo" ? "Note" : "Kng";
    // Reads the column of all records from the database itself, sorted and joined with '|', so the
    // result does not depend on what the dataset holds in memory.
    const auto file = [&] {
        return db.scalar(
            QStringLiteral("SELECT group_concat(%1, '|') FROM (SELECT %1 FROM %2 ORDER BY 1) t").arg(column, table));
    };
    const QVariant inFile = file();

    const QString message
        = errorOf([&] { how.startsWith("typed") ? f->setAsString(text) : f->setValue(QVariant(text)); });
    if (stored.isNull()) {
        QCOMPARE(
            message, QStringLiteral("Field '%1' cannot store text that holds a NUL character").arg(f->fieldName()));
        // A refused write neither ends nor cancels the editing: the state, the modified flag and
        // the old text all stay.
        QCOMPARE(ds->state(), inserting ? knigi::DataSetState::Insert : knigi::DataSetState::Edit);
        QVERIFY(!ds->modified());
        QCOMPARE(f->asString(), before);
        // The record goes on to be edited and posts what is typed next.
        f->setAsString(QStringLiteral("Next"));
        ds->post();
        QVERIFY(!file().toString().contains(QLatin1String("nul")));
        QVERIFY(file().toString().contains(QLatin1String("Next")));
        return;
    }
    QCOMPARE(message, QStringLiteral("<no error>"));
    ds->post();
    QVERIFY(file() != inFile);
    // Splitting at '|' compares whole values; a plain search would also accept a longer text that
    // merely contains the expected one.
    QVERIFY2(file().toString().split('|').contains(stored), qPrintable(file().toString()));
}

// A field on its own can be asked for its value and is null, but has no record to write to. Its
// error names the field alone, with no dataset name in front.
void FieldsTest::fieldWithoutDataset()
{
    knigi::IntegerField field;
    field.setFieldName(QStringLiteral("Loose"));
    QVERIFY(field.isNull());
    QVERIFY(!field.canModify());
    QCOMPARE(errorOf([&] { field.setAsInteger(1); }), QStringLiteral("Field 'Loose' has no dataset"));
}

void FieldsTest::firstLine_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxChars");
    QTest::addColumn<QString>("line");

    // Five letters, a space and an emoji that takes two UTF-16 units: size() is 8, not 7. The
    // limits in the rows below count these units.
    const QString book = QStringLiteral("Книга 😀");
    QTest::newRow("shorter") << book << 20 << book;
    QTest::newRow("as long") << book << int(book.size()) << book;
    QTest::newRow("longer") << book << 3 << QStringLiteral("Кни");
    // A limit of 7 would fall between the two halves of the emoji. The cut moves back to 6, since
    // half a surrogate pair is not a character.
    QTest::newRow("cut in a surrogate pair") << book << int(book.size()) - 1 << QStringLiteral("Книга ");
    // Even a limit of 0 gives one character.
    QTest::newRow("no characters asked") << book << 0 << QStringLiteral("К");
    // The ellipsis says that more lines follow. It is added after a line break only, not when a
    // line is merely cut to its limit, as the row "longer" shows.
    QTest::newRow("two lines") << QStringLiteral("One\nTwo") << 20 << QStringLiteral("One…");
    QTest::newRow("CR LF") << QStringLiteral("One\r\nTwo") << 20 << QStringLiteral("One…");
    QTest::newRow("line separator") << QStringLiteral("One\u2028Two") << 20 << QStringLiteral("One…");
    QTest::newRow("paragraph separator") << QStringLiteral("One\u2029Two") << 20 << QStringLiteral("One…");
    // Breaks with no text behind them hide nothing, so they are dropped without an ellipsis.
    QTest::newRow("breaks at the end") << QStringLiteral("One\r\n\n") << 20 << QStringLiteral("One");
    QTest::newRow("empty first line") << QStringLiteral("\nTwo") << 20 << QStringLiteral("…");
    // The cut at 3 comes before the break is reached, so no ellipsis is added although a second
    // line exists.
    QTest::newRow("break past the cut") << QStringLiteral("One two\nthree") << 3 << QStringLiteral("One");
    QTest::newRow("empty") << QString() << 20 << QString();
}

// A cell's line of a text: up to the first line break, at most so many
// characters, the text itself (not a copy) when it is all shown.
void FieldsTest::firstLine()
{
    QFETCH(QString, text);
    QFETCH(int, maxChars);
    QFETCH(QString, line);
    const QString cut = knigi::Field::firstLine(text, maxChars);
    QCOMPARE(cut, line);
    // Equal sizes mean that nothing was cut, and then both strings must share one buffer. Empty
    // strings are left out, as they need not point to the same place.
    if (cut.size() == text.size() && !text.isEmpty())
        QCOMPARE(cut.constData(), text.constData());
}

QTEST_GUILESS_MAIN(FieldsTest)
#include "tst_fields.moc"
