#pragma once

#include <QString>

namespace knigi {

// The kinds of column the engine reports and of field a dataset holds.
enum class FieldType {
    Unknown,
    String,
    SmallInt,
    Integer,
    Word,
    Boolean,
    Float,
    Currency,
    BCD,
    Date,
    Time,
    DateTime,
    Bytes,
    VarBytes,
    AutoInc,
    Blob,
    Memo,
    LargeInt,
};

// The name users read in type-mismatch messages ("Integer", "Float", ...).
QString fieldTypeName(FieldType type);

// Column families: an integer field binds to any of the integer kinds, a
// string field to any of the character kinds.
bool isIntegerFamily(FieldType type);
bool isStringFamily(FieldType type);

} // namespace knigi
