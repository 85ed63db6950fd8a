// Integer and string fields: the text a control writes into them and the
// text they give back, through a get-text handler or their own.

#include "bookfixture.h"

#include <QtTest>

class FieldsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void integerFromText_data();
    void integerFromText();
    void emptyValues();
    void getTextHandler();
    void fieldWithoutDataset();
    void firstLine_data();
    void firstLine();
};

void FieldsTest::integerFromText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QVariant>("stored"); // null QVariant: refused

    QTest::newRow("digits") << "250" << QVariant(qlonglong(250));
    QTest::newRow("leading spaces") << "  7" << QVariant(qlonglong(7));
    QTest::newRow("negative") << "-3" << QVariant(qlonglong(-3));
    QTest::newRow("hexadecimal") << "$10" << QVariant(qlonglong(16));
    QTest::newRow("empty clears") << "" << QVariant(QString());
    QTest::newRow("letters") << "abc" << QVariant();
    QTest::newRow("trailing space") << "12 " << QVariant();
    QTest::newRow("beyond 32 bits") << "2147483648" << QVariant();
}

void FieldsTest::integerFromText()
{
    QFETCH(QString, text);
    QFETCH(QVariant, stored);

    TempDatabase db(bookData());
    BookComponents c(db.session());
    c.Query1.setRequestLive(true);
    c.Query1.open();
    c.Query1.edit();

    const QString message = errorOf([&] { c.Query1Cena.setAsString(text); });
    if (!stored.isValid()) {
        QCOMPARE(message, QStringLiteral("'%1' is not a valid integer value for field 'Cena'").arg(text));
        QCOMPARE(c.Query1Cena.asInteger(), 120);
        QVERIFY(!c.Query1.modified());
        return;
    }
    QCOMPARE(message, QStringLiteral("<no error>"));
    c.Query1.post();
    if (stored.typeId() == QMetaType::QString) {
        QVERIFY(c.Query1Cena.isNull());
        QCOMPARE(db.scalar("SELECT Cena IS NULL FROM kng WHERE NKng = 1"), QVariant(qlonglong(1)));
    } else {
        QCOMPARE(c.Query1Cena.value(), stored);
        QCOMPARE(db.scalar("SELECT Cena FROM kng WHERE NKng = 1"), stored);
    }
}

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

void FieldsTest::getTextHandler()
{
    TempDatabase db(bookData());
    BookComponents c(db.session());
    QList<bool> asked;
    c.Query1Cena.setOnGetText([&](knigi::Field* sender, QString& text, bool displayText) {
        QCOMPARE(sender, &c.Query1Cena);
        QVERIFY(text.isEmpty());
        asked << displayText;
        text = displayText ? sender->asString() + QStringLiteral(" р.") : sender->asString();
    });
    c.Query1.open();
    QCOMPARE(c.Query1Cena.displayText(), QStringLiteral("120 р."));
    QCOMPARE(c.Query1Cena.editText(), QStringLiteral("120"));
    QCOMPARE(asked, (QList<bool> { true, false }));
    QCOMPARE(c.Query1NOtdel.displayText(), QStringLiteral("1")); // its own text
    {
        knigi::Dataset::RecordScope scope(c.Query1, 2);
        QCOMPARE(c.Query1Cena.displayText(), QStringLiteral("200 р."));
    }
    QCOMPARE(c.Query1Cena.displayText(), QStringLiteral("120 р."));
}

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

    const QString book = QStringLiteral("Книга 😀");
    QTest::newRow("shorter") << book << 20 << book;
    QTest::newRow("as long") << book << int(book.size()) << book;
    QTest::newRow("longer") << book << 3 << QStringLiteral("Кни");
    QTest::newRow("cut in a surrogate pair") << book << int(book.size()) - 1 << QStringLiteral("Книга ");
    QTest::newRow("no characters asked") << book << 0 << QStringLiteral("К");
    QTest::newRow("two lines") << QStringLiteral("One\nTwo") << 20 << QStringLiteral("One…");
    QTest::newRow("CR LF") << QStringLiteral("One\r\nTwo") << 20 << QStringLiteral("One…");
    QTest::newRow("line separator") << QStringLiteral("One\u2028Two") << 20 << QStringLiteral("One…");
    QTest::newRow("paragraph separator") << QStringLiteral("One\u2029Two") << 20 << QStringLiteral("One…");
    QTest::newRow("breaks at the end") << QStringLiteral("One\r\n\n") << 20 << QStringLiteral("One");
    QTest::newRow("empty first line") << QStringLiteral("\nTwo") << 20 << QStringLiteral("…");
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
    if (cut.size() == text.size() && !text.isEmpty())
        QCOMPARE(cut.constData(), text.constData());
}

QTEST_GUILESS_MAIN(FieldsTest)
#include "tst_fields.moc"
