// Text to a 32-bit integer, as the price search converts its entry.

#include "exception.h"
#include "strtoint.h"

#include <QtTest>

// Checks the conversion of text to a 32-bit integer in its two forms, one that returns an empty
// optional for bad text and one that throws EConvertError. Each row of the data table holds a
// text, whether it converts and the number expected, and the test function runs once per row. Both
// forms must agree on every row, so a change to the accepted syntax shows up in each.
class StrToIntTest : public QObject {
    Q_OBJECT

private slots:
    void convert_data();
    void convert();
};

void StrToIntTest::convert_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // Rows that do not convert carry 0 here just to fill the column; convert() compares it only
    // when valid is true.
    QTest::addColumn<int>("value");

    // decimal
    QTest::newRow("plain") << "120" << true << 120;
    QTest::newRow("two leading spaces") << "  120" << true << 120;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("leading zeros") << "007" << true << 7;
    QTest::newRow("minus zero") << "-0" << true << 0;
    QTest::newRow("plus") << "+5" << true << 5;
    QTest::newRow("space then sign") << " -12" << true << -12;
    QTest::newRow("largest") << "2147483647" << true << 2147483647;
    QTest::newRow("one above the largest") << "2147483648" << false << 0;
    // 2147483648 does not fit an int, so the literal is negated as 64-bit and then narrowed; the
    // cast also gives the cell the column's type, which QtTest requires to match.
    QTest::newRow("smallest") << "-2147483648" << true << int(-2147483648LL);
    QTest::newRow("one below the smallest") << "-2147483649" << false << 0;
    QTest::newRow("far too large") << "99999999999999999999" << false << 0;
    // hexadecimal
    QTest::newRow("dollar") << "$78" << true << 120;
    QTest::newRow("x") << "x78" << true << 120;
    QTest::newRow("X") << "X78" << true << 120;
    QTest::newRow("0x") << "0x78" << true << 120;
    QTest::newRow("0X") << "0X78" << true << 120;
    QTest::newRow("spaces then dollar") << "  $78" << true << 120;
    QTest::newRow("lower-case digits") << "$ff" << true << 255;
    QTest::newRow("mixed-case digits") << "0xAbC" << true << 0xABC;
    // Hexadecimal digits give the 32-bit pattern, not a magnitude: all bits set reads as -1, while
    // decimal 2147483648 is already refused.
    QTest::newRow("eight F digits") << "$FFFFFFFF" << true << -1;
    QTest::newRow("sign bit alone") << "$80000000" << true << int(-2147483648LL);
    QTest::newRow("nine digits") << "$100000000" << false << 0;
    QTest::newRow("nine digits, one significant") << "$000000001" << true << 1;
    // The limit is on significant digits: the leading zero drops out and FFFFFFFF remains, whereas
    // $100000000 needs a 33rd bit and fails.
    QTest::newRow("nine digits, eight significant") << "$0FFFFFFFF" << true << -1;
    QTest::newRow("0x without digits") << "0x" << false << 0;
    QTest::newRow("dollar without digits") << "$" << false << 0;
    QTest::newRow("x without digits") << "x" << false << 0;
    QTest::newRow("sign before dollar") << "-$5" << false << 0;
    QTest::newRow("sign before 0x") << "+0x5" << false << 0;
    QTest::newRow("not a hex digit") << "$7G" << false << 0;
    QTest::newRow("space after dollar") << "$ 5" << false << 0;
    // nothing valid
    QTest::newRow("trailing space") << "120 " << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("spaces only") << "   " << false << 0;
    QTest::newRow("minus alone") << "-" << false << 0;
    QTest::newRow("plus alone") << "+" << false << 0;
    QTest::newRow("two signs") << "+-5" << false << 0;
    QTest::newRow("space after sign") << "- 5" << false << 0;
    QTest::newRow("decimal point") << "1.5" << false << 0;
    QTest::newRow("exponent") << "1e3" << false << 0;
    QTest::newRow("letters") << "abc" << false << 0;
    QTest::newRow("digits then a letter") << "12a" << false << 0;
    // Leading spaces are skipped, but other white space is not, so trimming the text with
    // QString::trimmed() first would break this row and "120 ".
    QTest::newRow("leading tab") << "\t5" << false << 0;
    QTest::newRow("leading no-break space") << "\u00a05" << false << 0;
    // QChar::isDigit() is true for these Arabic-Indic digits, so a digit test must compare with
    // '0' to '9'.
    QTest::newRow("digits of another script") << "\u0661\u0662" << false << 0;
    QTest::newRow("digit space digit") << "1 2" << false << 0;
}

void StrToIntTest::convert()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(int, value);

    const std::optional<qint32> got = knigi::tryStrToInt(text);
    QCOMPARE(got.has_value(), valid);
    if (valid) {
        QCOMPARE(*got, value);
        QCOMPARE(knigi::strToInt(text), value);
        return;
    }
    try {
        knigi::strToInt(text);
        // Reached only if nothing was thrown; it fails the row, which would otherwise pass without
        // checking the exception.
        QFAIL("no EConvertError");
    } catch (const knigi::EConvertError& e) {
        // The message quotes the text as given, spaces included: '120 ' keeps its trailing space.
        QCOMPARE(e.message(), QStringLiteral("'%1' is not a valid integer value").arg(text));
        QCOMPARE(e.className(), "EConvertError");
    }
}

QTEST_GUILESS_MAIN(StrToIntTest)
#include "tst_strtoint.moc"
