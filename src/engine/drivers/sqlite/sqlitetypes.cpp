/*
 * Turns the declared type of an SQLite column into a FieldType and, when asked, a length. The text
 * is trimmed and upper-cased once, then tested against name fragments from top to bottom. The
 * first match wins, so the order of the tests decides the result.
 */
#include "sqlitetypes.h"

#include <QRegularExpression>

namespace knigi {

namespace {

FieldType kindOf(const QString& t)
{
    if (t.isEmpty())
        return FieldType::Unknown;
    // Specific names first, then SQLite's affinity rules in their own order.
    if (t.startsWith(QLatin1String("BIGINT")) || t.startsWith(QLatin1String("INT8")))
        return FieldType::LargeInt;
    // TINYINT and SMALLINT also contain INT, so they must come before the general INT test, which
    // would make them Integer.
    if (t.startsWith(QLatin1String("SMALLINT")) || t.startsWith(QLatin1String("INT2"))
        || t.startsWith(QLatin1String("TINYINT")))
        return FieldType::SmallInt;
    if (t.startsWith(QLatin1String("BOOL")))
        return FieldType::Boolean;
    // Matches anywhere in the name, as SQLite does: UNSIGNED INT is Integer, and so is POINT.
    if (t.contains(QLatin1String("INT")))
        return FieldType::Integer;
    if (t.contains(QLatin1String("CHAR")) || t.contains(QLatin1String("TEXT")))
        return FieldType::String;
    if (t.contains(QLatin1String("CLOB")))
        return FieldType::Memo;
    if (t.contains(QLatin1String("BLOB")))
        return FieldType::Blob;
    if (t.contains(QLatin1String("REAL")) || t.contains(QLatin1String("FLOA")) || t.contains(QLatin1String("DOUB")))
        return FieldType::Float;
    // DATETIME starts with DATE and TIMESTAMP with TIME, so the longer names go first.
    if (t.startsWith(QLatin1String("DATETIME")) || t.startsWith(QLatin1String("TIMESTAMP")))
        return FieldType::DateTime;
    if (t.startsWith(QLatin1String("DATE")))
        return FieldType::Date;
    if (t.startsWith(QLatin1String("TIME")))
        return FieldType::Time;
    if (t.startsWith(QLatin1String("MONEY")) || t.startsWith(QLatin1String("CURRENCY")))
        return FieldType::Currency;
    return FieldType::BCD; // NUMERIC affinity: DECIMAL, NUMERIC and the rest
}

} // namespace

FieldType fieldTypeFromDeclared(const QString& declared, int* size)
{
    const QString t = declared.trimmed().toUpper();
    const FieldType type = kindOf(t);
    if (size) {
        // Only a character column has a length; "DECIMAL(10,2)" gives a
        // precision, which no field of ours uses.
        static const QRegularExpression sizeRe(QStringLiteral("\\(\\s*(\\d+)"));
        // VARCHAR(40) captures 40; TEXT has no match and gives 0, as does a number too large for
        // int.
        const auto m = sizeRe.match(t);
        *size = m.hasMatch() && (type == FieldType::String || type == FieldType::Memo) ? m.captured(1).toInt() : 0;
    }
    return type;
}

} // namespace knigi
