#pragma once

#include "aliasregistry.h"

#include <QTextStream>

namespace knigi {

// export: the rows of one of the program's tables (Otdel or kng) as CSV
// (RFC 4180: commas, CR LF, quotes where needed) in UTF-8, a header row of
// the column names first, in the order of the key, read in one transaction
// and written as they are read. To file (made under a temporary name and
// renamed once complete; an existing one only with force), or to standard
// output when file is empty.
void exportTable(
    const Alias& alias, const QString& table, const QString& file, bool force, QTextStream& out, QTextStream& err);

// import: the rows of a CSV file (as export writes it; LF line ends too)
// into one of the program's tables, all in one transaction or none. Every
// row is checked before anything is written: the header's names against the
// table's columns, the number of fields, whole numbers for the integer
// columns, the length of text against a declared varchar(n), UTF-8, and the
// keys, which must be given, differ within the file and, without replace,
// from those in the table. The first bad value is reported with its line and
// column. With replace the table is emptied first, in the same transaction.
// An empty unquoted field is null, "" an empty text. On a server the key
// sequence goes on after the greatest key.
void importTable(
    const Alias& alias, const QString& table, const QString& file, bool replace, QTextStream& out, QTextStream& err);

} // namespace knigi
