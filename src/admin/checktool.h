#pragma once

#include "aliasregistry.h"

#include <QTextStream>

namespace knigi {

// check: whether the alias's database is sound and has what the program
// needs. Of an SQLite file: SQLite's integrity and foreign key checks, the
// file's application_id and version, triggers and views that the program did
// not make (by name, with the first line of their SQL; such a view that
// stands for a table of the program is not read), texts of its tables that
// are not UTF-8 (by table, key and column); of a server's tables: their primary
// keys, and the indexes and rows through amcheck where that extension is
// installed. For both, the tables and column kinds that the program's
// start-up asks for. Writes each problem on its own line on out and returns
// how many there were; notes go to err. Throws Exception when the database
// cannot be reached at all.
int checkDatabase(const Alias& alias, QTextStream& out, QTextStream& err);

} // namespace knigi
