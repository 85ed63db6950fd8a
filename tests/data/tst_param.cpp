// Parameter names derived from a query text.

#include "param.h"

#include <QtTest>

// Feeds query texts to Param::parse and compares the list of names it returns; no database or
// dataset is involved. The rows cover where a name ends, which colons start none, and how repeated
// names are merged.
class ParamTest : public QObject {
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
};

void ParamTest::parse_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("names");

    QTest::newRow("no parameter") << "select * from kng" << QStringList {};
    QTest::newRow("department books") << "select * from kng where NOtdel = :NOtdel" << QStringList { "NOtdel" };
    QTest::newRow("ends at )") << "select * from kng where (Cena = :p)" << QStringList { "p" };
    QTest::newRow("ends at , and )") << "where Cena in (:a,:b)" << QStringList { "a", "b" };
    QTest::newRow("ends at ;") << "where Cena = :p;" << QStringList { "p" };
    QTest::newRow("ends at a space") << "where Cena = :p and NOtdel = :q" << QStringList { "p", "q" };
    QTest::newRow("ends at a line break") << "where Cena = :p\nand NOtdel = :q" << QStringList { "p", "q" };
    QTest::newRow("ends at CR LF") << "where Cena = :p\r\nand 1" << QStringList { "p" };
    // Names come in the order of the text, not sorted: zeta stays before alpha.
    QTest::newRow("order of appearance") << "where b = :zeta or a = :alpha" << QStringList { "zeta", "alpha" };
    // The first spelling is the one kept, so :p, :P and :p give a single "p".
    QTest::newRow("each once, ignoring case") << "where a = :p or b = :P or c = :p" << QStringList { "p" };
    QTest::newRow("single quotes hide colons") << "where Kng = 'a :x b' and Cena = :p" << QStringList { "p" };
    QTest::newRow("double quotes hide colons") << "where \"odd:name\" = :p" << QStringList { "p" };
    // The doubled quote does not end the string, so :x is still hidden, while :p after the closing
    // quote counts.
    QTest::newRow("doubled quote inside a string") << "where Kng = 'it''s :x' and Cena = :p" << QStringList { "p" };
    QTest::newRow("other quote inside a string") << "where Kng = '\":x' and Cena = :p" << QStringList { "p" };
    // A quote that is never closed runs to the end of the text, so :p is not found.
    QTest::newRow("unterminated quote hides the rest") << "where Kng = ':x and Cena = :p" << QStringList {};
    QTest::newRow("colon alone") << "select a : b" << QStringList {};
    QTest::newRow("colon at the end") << "where a = :" << QStringList {};
    // Neither colon of the pair starts a name, so "int" is not reported.
    QTest::newRow("double colon is no parameter") << "select a::int from t where b = :p" << QStringList { "p" };
    QTest::newRow("over two lines of the list") << "select * from kng\nwhere Cena = :p" << QStringList { "p" };
}

void ParamTest::parse()
{
    QFETCH(QString, sql);
    QFETCH(QStringList, names);
    QCOMPARE(knigi::Param::parse(sql), names);
}

QTEST_GUILESS_MAIN(ParamTest)
#include "tst_param.moc"
