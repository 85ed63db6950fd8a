#pragma once

#include "csv.h"
#include "fieldtype.h"

#include <QByteArray>
#include <QString>

#include <string>

struct sqlite3_stmt;

namespace knigi {

// How the values of a column travel between CSV text and a database: as
// whole numbers, as floating-point numbers, or as text.
enum class ValueKind { Integer, Float, Text };

ValueKind valueKindOf(FieldType type);

// The whole numbers a column of an integer kind takes, as the program's
// fields hold them: 16 bits for SmallInt, 0 to 65535 for Word, 32 bits for
// Integer and AutoInc, 64 for LargeInt.
qint64 smallestInteger(FieldType type);
qint64 largestInteger(FieldType type);

// A decimal whole number with an optional sign and nothing else around it.
bool parseInteger(const std::string& text, qint64& value);
bool parseFloat(const std::string& text, double& value);

// The number of characters (code points) of UTF-8 text.
qsizetype utf8Length(const std::string& text);

// A value shown in a message: quoted, cut after a few dozen characters.
QString shownValue(const std::string& text);

// Appends column c of the statement's current row as a CSV field: a
// number as it is, text quoted where it has to be (always with
// alwaysQuote), null as an empty unquoted field. Throws Exception for
// binary data, which CSV cannot carry; where names the column. Fields are
// separated by separator.
void appendSqliteValue(QByteArray& out, sqlite3_stmt* stmt, int c, bool first, bool alwaysQuote, const QString& where,
    char separator = ',');

// Binds field of a checked record to parameter (from 1) of a statement:
// null, a whole number, a floating-point number or text by kind.
void bindCsvField(sqlite3_stmt* stmt, int parameter, const CsvRecord& record, int field, ValueKind kind);

} // namespace knigi
