/*
 * Converts single values between CSV text and SQLite, one way for writing a file and the other for
 * filling a table. Outgoing values take their form from the storage class SQLite reports for the
 * value itself, not from the column's declared type. Incoming fields follow the kind derived from
 * the column's field type, which decides whether the text is parsed as a number before it is
 * bound. The functions share no state, but a record bound as text must outlive the step that uses
 * it.
 */
#include "csvvalues.h"

#include "exception.h"

#include <QLocale>

#include <cerrno>
#include <cstdlib>
#include <limits>

#include <sqlite3.h>

namespace knigi {

namespace {

constexpr qsizetype kShownCharacters = 40;

} // namespace

ValueKind valueKindOf(FieldType type)
{
    if (isIntegerFamily(type) || type == FieldType::LargeInt)
        return ValueKind::Integer;
    if (type == FieldType::Float)
        return ValueKind::Float;
    return ValueKind::Text;
}

qint64 smallestInteger(FieldType type)
{
    switch (type) {
    case FieldType::SmallInt:
        return std::numeric_limits<qint16>::min();
    case FieldType::Word:
        return 0;
    case FieldType::LargeInt:
        return std::numeric_limits<qint64>::min();
    // Types not named above get the 32-bit range too, even ones that are not integers, so the
    // caller has to know that the column is an integer one.
    default:
        return std::numeric_limits<qint32>::min();
    }
}

qint64 largestInteger(FieldType type)
{
    switch (type) {
    case FieldType::SmallInt:
        return std::numeric_limits<qint16>::max();
    case FieldType::Word:
        return std::numeric_limits<quint16>::max();
    case FieldType::LargeInt:
        return std::numeric_limits<qint64>::max();
    default:
        return std::numeric_limits<qint32>::max();
    }
}

// Checks only the 64-bit range; the narrower limits of a column are a separate comparison. On
// failure value keeps what it held.
bool parseInteger(const std::string& text, qint64& value)
{
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        return false;
    // Gathered as a negative number, which reaches one further.
    qint64 result = 0;
    constexpr qint64 lowest = std::numeric_limits<qint64>::min();
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const int digit = c - '0';
        // Tested before the multiplication, since signed overflow is undefined. The division
        // rounds towards zero: after -922337203685477580 a digit 8 is taken and gives exactly the
        // lowest value, while for a 9 the bound is -922337203685477579 and the number is refused.
        if (result < (lowest + digit) / 10)
            return false;
        result = result * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus gets this far, but has no positive counterpart in 64
        // bits.
        if (result == lowest)
            return false;
        result = -result;
    }
    value = result;
    return true;
}

bool parseFloat(const std::string& text, double& value)
{
    if (text.empty() || text.front() == ' ' || text.back() == ' ')
        return false;
    bool ok = false;
    // Unlike parseInteger, this overwrites value even when the conversion fails.
    value = QByteArray::fromRawData(text.data(), qsizetype(text.size())).toDouble(&ok);
    return ok;
}

qsizetype utf8Length(const std::string& text)
{
    qsizetype length = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++length;
    return length;
}

QString shownValue(const std::string& text)
{
    QString value = QString::fromUtf8(text.data(), qsizetype(text.size()));
    if (value.size() > kShownCharacters)
        value = value.left(kShownCharacters) + QStringLiteral("...");
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

void appendSqliteValue(
    QByteArray& out, sqlite3_stmt* stmt, int c, bool first, bool alwaysQuote, const QString& where, char separator)
{
    switch (sqlite3_column_type(stmt, c)) {
    case SQLITE_NULL:
        appendCsvNull(out, first, separator);
        return;
    case SQLITE_INTEGER: {
        if (!first)
            out += separator;
        out += QByteArray::number(qlonglong(sqlite3_column_int64(stmt, c)));
        return;
    }
    case SQLITE_FLOAT: {
        if (!first)
            out += separator;
        // The fewest digits that read back as the same double: 0.1 is written as 0.1.
        out += QByteArray::number(sqlite3_column_double(stmt, c), 'g', QLocale::FloatingPointShortest);
        return;
    }
    case SQLITE_TEXT: {
        // The text is fetched before its length, so that the byte count belongs to the UTF-8 form.
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        appendCsvText(out, text, sqlite3_column_bytes(stmt, c), first, alwaysQuote, separator);
        return;
    }
    default:
        throw Exception(QStringLiteral("%1 holds binary data, which a CSV file cannot carry").arg(where));
    }
}

void bindCsvField(sqlite3_stmt* stmt, int parameter, const CsvRecord& record, int field, ValueKind kind)
{
    // Null is settled first, because the text alone cannot tell it from a quoted empty field.
    if (record.isNull(field)) {
        sqlite3_bind_null(stmt, parameter);
        return;
    }
    const std::string& text = record.fields[size_t(field)];
    switch (kind) {
    case ValueKind::Integer: {
        qint64 value = 0;
        if (parseInteger(text, value)) {
            sqlite3_bind_int64(stmt, parameter, value);
            return;
        }
        // A field that does not parse leaves the switch and is bound as text below.
        break;
    }
    case ValueKind::Float: {
        double value = 0;
        if (parseFloat(text, value)) {
            sqlite3_bind_double(stmt, parameter, value);
            return;
        }
        break;
    }
    case ValueKind::Text:
        break;
    }
    // The record outlives the step that reads the binding.
    sqlite3_bind_text(stmt, parameter, text.data(), int(text.size()), SQLITE_STATIC);
}

} // namespace knigi
