#pragma once

#include <QString>

namespace knigi {

// The SQL that creates the program's tables in a new SQLite database:
// departments "Otdel" and books "kng", STRICT, with the indexes the queries
// use (books by department and by price).
QString schemaSql();

} // namespace knigi
