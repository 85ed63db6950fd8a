/*
 * Maps field types to the names shown to users and sorts them into families, using plain
 * comparisons and no shared state.
 */
#include "fieldtype.h"

namespace knigi {

QString fieldTypeName(FieldType type)
{
    // With no default label, a compiler that checks enum switches can warn when a new FieldType
    // has no name here.
    switch (type) {
    case FieldType::Unknown:
        return QStringLiteral("Unknown");
    case FieldType::String:
        return QStringLiteral("String");
    case FieldType::SmallInt:
        return QStringLiteral("SmallInt");
    case FieldType::Integer:
        return QStringLiteral("Integer");
    case FieldType::Word:
        return QStringLiteral("Word");
    case FieldType::Boolean:
        return QStringLiteral("Boolean");
    case FieldType::Float:
        return QStringLiteral("Float");
    case FieldType::Currency:
        return QStringLiteral("Currency");
    case FieldType::BCD:
        return QStringLiteral("BCD");
    case FieldType::Date:
        return QStringLiteral("Date");
    case FieldType::Time:
        return QStringLiteral("Time");
    case FieldType::DateTime:
        return QStringLiteral("DateTime");
    case FieldType::Bytes:
        return QStringLiteral("Bytes");
    case FieldType::VarBytes:
        return QStringLiteral("VarBytes");
    case FieldType::AutoInc:
        return QStringLiteral("AutoInc");
    case FieldType::Blob:
        return QStringLiteral("Blob");
    case FieldType::Memo:
        return QStringLiteral("Memo");
    case FieldType::LargeInt:
        return QStringLiteral("LargeInt");
    }
    // Reached only by a value outside the enumerators, such as one cast from an arbitrary int.
    return QStringLiteral("Unknown");
}

// LargeInt gives false, so a caller that also accepts 64-bit columns has to test for it
// separately.
bool isIntegerFamily(FieldType type)
{
    return type == FieldType::SmallInt || type == FieldType::Integer || type == FieldType::Word
        || type == FieldType::AutoInc;
}

// Memo gives false here, although it holds text too.
bool isStringFamily(FieldType type)
{
    return type == FieldType::String;
}

} // namespace knigi
