#pragma once

#include <QString>

namespace knigi {

// The SQL that creates the program's tables in a new database of a driver
// ("sqlite" or "postgresql"): departments "Otdel" and books "kng" with
// integer keys and prices, and the indexes the queries use (books by
// department and by price). On SQLite the tables are STRICT; on a server a
// number left empty comes from a sequence that the key column owns, and
// triggers notify the channel kPgChangesChannel with "<schema>.<table>" at
// every commit that changes a table.
QString schemaSql(const QString& driver = QStringLiteral("sqlite"));

inline constexpr char kPgChangesChannel[] = "knigi_changes";

} // namespace knigi
