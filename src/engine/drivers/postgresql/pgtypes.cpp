/*
 * Turns PostgreSQL's column types and text values into the engine's own, and the engine's values
 * into query parameters. The FieldType that pgFieldType picks from an oid is what pgValue switches
 * on to read that column's text, so the two switches have to agree. No state is kept between
 * calls.
 */
#include "pgtypes.h"

#include <QString>

#include <libpq-fe.h>

#include <charconv>

namespace knigi {

namespace {

// The oids of the built-in types, fixed by the server's catalogue.
enum : unsigned {
    kBool = 16,
    kBytea = 17,
    kName = 19,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kText = 25,
    kOid = 26,
    kFloat4 = 700,
    kFloat8 = 701,
    kMoney = 790,
    kBpchar = 1042,
    kVarchar = 1043,
    kDate = 1082,
    kTime = 1083,
    kTimestamp = 1114,
    kTimestamptz = 1184,
    kTimetz = 1266,
    kNumeric = 1700,
};

// varchar(n) and char(n) keep n + 4 in their type modifier.
constexpr int kVarHeader = 4;

} // namespace

FieldType pgFieldType(unsigned oid, int typmod, int* size)
{
    if (size)
        *size = 0;
    switch (oid) {
    case kBool:
        return FieldType::Boolean;
    case kBytea:
        return FieldType::Blob;
    case kInt8:
        return FieldType::LargeInt;
    case kInt2:
        return FieldType::SmallInt;
    case kInt4:
    // An oid is unsigned, but pgInteger reads 64 bits, so 4294967295 comes through whole.
    case kOid:
        return FieldType::Integer;
    case kName:
    case kText:
        return FieldType::String;
    case kBpchar:
    case kVarchar:
        // varchar(20) arrives with typmod 24 and gives 20; without a declared length typmod is -1
        // and the size stays 0.
        if (size && typmod > kVarHeader)
            *size = typmod - kVarHeader;
        return FieldType::String;
    case kFloat4:
    case kFloat8:
        return FieldType::Float;
    case kMoney:
        return FieldType::Currency;
    case kNumeric:
        return FieldType::BCD;
    case kDate:
        return FieldType::Date;
    case kTime:
    case kTimetz:
        return FieldType::Time;
    case kTimestamp:
    case kTimestamptz:
        return FieldType::DateTime;
    default:
        return FieldType::Unknown;
    }
}

qint64 pgInteger(const char* text, int length)
{
    qint64 value = 0;
    // On text that is no number, or one too large for 64 bits, from_chars leaves value untouched,
    // hence the 0 above.
    std::from_chars(text, text + length, value);
    return value;
}

QVariant pgValue(FieldType type, const char* text, int length)
{
    switch (type) {
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::Word:
    case FieldType::AutoInc:
    case FieldType::LargeInt:
        return QVariant(qlonglong(pgInteger(text, length)));
    case FieldType::Float: {
        // The server's form, whatever the program's locale ("Infinity" and
        // "NaN" included): strtod would read "2.5" as 2 under a locale whose
        // decimal separator is a comma.
        double value = 0;
        std::from_chars(text, text + length, value);
        return QVariant(value);
    }
    case FieldType::Boolean:
        return QVariant(text[0] == 't');
    case FieldType::Blob: {
        size_t size = 0;
        // The length is not passed on: libpq reads up to the terminating zero, so text must have
        // one. The buffer it returns is libpq's, copied before PQfreemem releases it.
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &size);
        QByteArray value(reinterpret_cast<const char*>(bytes), qsizetype(size));
        PQfreemem(bytes);
        return value;
    }
    default:
        return QString::fromUtf8(text, length); // numeric too: its digits stay exact
    }
}

QByteArray pgParameter(const QVariant& value, bool* binary)
{
    *binary = false;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QByteArrayLiteral("t") : QByteArrayLiteral("f");
    case QMetaType::Double:
    case QMetaType::Float:
        // 17 significant digits bring the same double back when read again: 0.1 goes as
        // 0.10000000000000001.
        return QByteArray::number(value.toDouble(), 'g', 17);
    case QMetaType::QByteArray:
        *binary = true;
        // A text parameter ends at its first zero byte, which raw bytes may contain.
        return value.toByteArray();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return QByteArray::number(value.toLongLong());
    default:
        // An invalid variant gives empty bytes here, just as an empty string does.
        return value.toString().toUtf8();
    }
}

} // namespace knigi
