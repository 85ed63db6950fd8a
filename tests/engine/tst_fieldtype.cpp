// Column kinds from SQL declared types, as the engine reports them to the
// datasets' field binding.

#include "sqlitetypes.h"

#include <QtTest>

using knigi::FieldType;

// Checks how a column's declared SQL type is turned into a FieldType and a character size.
// fromDeclared_data lists declarations with the kind and size expected, and fromDeclared runs once
// per row, asking fieldTypeFromDeclared both with and without the size. Q_DECLARE_METATYPE is what
// lets a FieldType be a column of the test table, and toString lets a failed comparison print a
// kind by name.
Q_DECLARE_METATYPE(knigi::FieldType)

namespace knigi {
// How QCOMPARE prints a kind when a row fails.
char* toString(FieldType type)
{
    // QtTest releases the returned text with delete[], so it has to be a copy made by qstrdup; the
    // buffer behind qPrintable ends with this statement.
    return qstrdup(qPrintable(fieldTypeName(type)));
}
} // namespace knigi

class FieldTypeTest : public QObject {
    Q_OBJECT

private slots:
    void fromDeclared_data();
    void fromDeclared();
};

void FieldTypeTest::fromDeclared_data()
{
    QTest::addColumn<QString>("declared");
    QTest::addColumn<FieldType>("type");
    QTest::addColumn<int>("size");

    QTest::newRow("INTEGER") << "INTEGER" << FieldType::Integer << 0;
    QTest::newRow("lower case int") << "int" << FieldType::Integer << 0;
    QTest::newRow("MEDIUMINT") << "MEDIUMINT" << FieldType::Integer << 0;
    // Written as two words this is a plain Integer, while BIGINT in one word gives LargeInt.
    QTest::newRow("UNSIGNED BIG INT") << "UNSIGNED BIG INT" << FieldType::Integer << 0;
    QTest::newRow("BIGINT") << "BIGINT" << FieldType::LargeInt << 0;
    QTest::newRow("INT8") << "INT8" << FieldType::LargeInt << 0;
    QTest::newRow("SMALLINT") << "SMALLINT" << FieldType::SmallInt << 0;
    QTest::newRow("INT2") << "INT2" << FieldType::SmallInt << 0;
    QTest::newRow("TINYINT") << "TINYINT" << FieldType::SmallInt << 0;
    QTest::newRow("FLOATING POINT has INT: integer affinity") << "FLOATING POINT" << FieldType::Integer << 0;
    QTest::newRow("TEXT") << "TEXT" << FieldType::String << 0;
    QTest::newRow("VARCHAR(40)") << "VARCHAR(40)" << FieldType::String << 40;
    // Spaces around the name, before the bracket and inside it must not hide the size of 40.
    QTest::newRow("varchar ( 40 ) spaced") << "  varchar ( 40 ) " << FieldType::String << 40;
    QTest::newRow("CHARACTER(20)") << "CHARACTER(20)" << FieldType::String << 20;
    QTest::newRow("NVARCHAR(100)") << "NVARCHAR(100)" << FieldType::String << 100;
    QTest::newRow("NATIVE CHARACTER(70)") << "NATIVE CHARACTER(70)" << FieldType::String << 70;
    QTest::newRow("CLOB") << "CLOB" << FieldType::Memo << 0;
    QTest::newRow("BLOB") << "BLOB" << FieldType::Blob << 0;
    QTest::newRow("REAL") << "REAL" << FieldType::Float << 0;
    QTest::newRow("DOUBLE PRECISION") << "DOUBLE PRECISION" << FieldType::Float << 0;
    QTest::newRow("FLOAT") << "FLOAT" << FieldType::Float << 0;
    QTest::newRow("BOOLEAN") << "BOOLEAN" << FieldType::Boolean << 0;
    QTest::newRow("DATE") << "DATE" << FieldType::Date << 0;
    QTest::newRow("DATETIME") << "DATETIME" << FieldType::DateTime << 0;
    QTest::newRow("TIMESTAMP") << "TIMESTAMP" << FieldType::DateTime << 0;
    QTest::newRow("TIME") << "TIME" << FieldType::Time << 0;
    QTest::newRow("MONEY") << "MONEY" << FieldType::Currency << 0;
    QTest::newRow("NUMERIC") << "NUMERIC" << FieldType::BCD << 0;
    QTest::newRow("DECIMAL(10,5): no character size") << "DECIMAL(10,5)" << FieldType::BCD << 0;
    QTest::newRow("expression column") << "" << FieldType::Unknown << 0;
    QTest::newRow("blank") << "   " << FieldType::Unknown << 0;
}

void FieldTypeTest::fromDeclared()
{
    QFETCH(QString, declared);
    QFETCH(FieldType, type);
    QFETCH(int, size);

    // Starts at -1, a value no row expects, so a row that expects 0 passes only if the call really
    // wrote the size.
    int gotSize = -1;
    QCOMPARE(knigi::fieldTypeFromDeclared(declared, &gotSize), type);
    QCOMPARE(gotSize, size);
    // The size pointer may be left out, and the kind must come out the same.
    QCOMPARE(knigi::fieldTypeFromDeclared(declared), type);
}

QTEST_GUILESS_MAIN(FieldTypeTest)
#include "tst_fieldtype.moc"
