#pragma once

#include "aliasregistry.h"
#include "textcodec.h"

#include <QTextStream>

#include <optional>

namespace knigi {

struct ExportOptions {
    bool force = false; // an existing file is replaced
    char separator = ',';
    TextEncoding encoding = TextEncoding::Utf8;
    bool bom = false; // UTF-8 text starts with a byte order mark (UTF-16 always does)
    bool titles = false; // the header holds the grids' titles of the columns, not their names
};

// export: the rows of one of the program's tables (Otdel or kng) as CSV
// (RFC 4180: commas or another separator, CR LF, quotes where needed), in
// UTF-8 or the encoding asked for, a header row of the column names (or
// titles) first, in the order of the key, read in one transaction and
// written as they are read. To file (made under a temporary name and
// renamed once complete; an existing one only with force), or to standard
// output when file is empty. A write that fails says why (a full disk).
void exportTable(const Alias& alias, const QString& table, const QString& file, const ExportOptions& options,
    QTextStream& out, QTextStream& err);

struct ImportOptions {
    bool replace = false; // the table is emptied first
    char separator = 0; // 0: the one of a comma, a semicolon and a tab that splits the first line
    std::optional<TextEncoding> encoding; // none: UTF-8, unless a byte order mark says otherwise
    bool header = true; // false: the fields are the table's columns in its order
};

// import: the rows of a CSV file (as export or a spreadsheet writes it; LF
// line ends too) into one of the program's tables, all in one transaction or
// none. Every row is checked before anything is written: the header's names
// against the table's columns (or the grids' titles), the number of fields,
// the length of a field (1 MB) and of a line (4 MB), whole numbers for the integer
// columns, the length of text against a declared varchar(n), UTF-8, and the
// keys, which must be given, differ within the file and, without replace,
// from those in the table. The first bad value is reported with its line and
// column. With replace the table is emptied first, in the same transaction.
// An empty unquoted field is null, "" an empty text. On a server the key
// sequence goes on after the greatest key. Books of departments that table
// Otdel does not have are taken, and counted in a note. A pipe is read once,
// into a temporary copy.
void importTable(const Alias& alias, const QString& table, const QString& file, const ImportOptions& options,
    QTextStream& out, QTextStream& err);

} // namespace knigi
