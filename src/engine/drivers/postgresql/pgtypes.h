#pragma once

#include "fieldtype.h"

#include <QByteArray>
#include <QVariant>

namespace knigi {

// The kind of a column of the server's type (by its oid and type modifier),
// named as the SQLite driver names the same declared types: integer ->
// Integer, smallint -> SmallInt, bigint -> LargeInt, numeric -> BCD, real and
// double precision -> Float, varchar(n) and char(n) -> String of size n, text
// -> String without a size.
FieldType pgFieldType(unsigned oid, int typmod, int* size = nullptr);

// A value in the server's text format as the engine yields it: qlonglong
// for integers, double for floating point, bool, QByteArray for bytea,
// QString for the rest (numeric included, so no digit is lost).
QVariant pgValue(FieldType type, const char* text, int length);
// The integer a result's text gives (0 for text that is none), read without
// the C library's locale.
qint64 pgInteger(const char* text, int length);

// A value as a parameter in the server's text format; binary is set for a
// QByteArray, which goes as it is.
QByteArray pgParameter(const QVariant& value, bool* binary);

} // namespace knigi
