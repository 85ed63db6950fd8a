#pragma once

#include <QString>
#include <QStringList>

namespace knigi {

// The program's own tables, as knigi-admin makes them and the program, the
// tools and the tests find them; the engine knows nothing of them.

// The SQL that creates the program's tables in a new database of a driver
// ("sqlite" or "postgresql"): departments "Otdel" and books "kng" with
// integer keys and prices, and the indexes the queries use (books by
// department and by price). Department names and heads and book titles are
// varchar(60). On SQLite the file's header carries kApplicationId and
// kSchemaVersion, and checks keep the integer columns to integers (STRICT
// would take no varchar(n)); on a server a number left empty comes from a
// sequence that the key column owns, and triggers notify the channel
// kPgChangesChannel with "<schema>.<table> <op> <keys>" at every commit
// that changes a table (see pgLiveRefreshSql()). Both tables keep their
// history (history.h).
QString schemaSql(const QString& driver = QStringLiteral("sqlite"));

// The channel of those notices: what the program's sessions listen on
// (Session::setChangesChannel).
inline constexpr char kPgChangesChannel[] = "knigi_changes";

// The server's part of live refresh on its own: the notifying function and
// the triggers of both tables, replaced when they exist (knigi-admin
// upgrade installs them into an older database).
QString pgLiveRefreshSql();
// The most keys a notice carries; a statement that wrote more says "*".
inline constexpr int kPgNoticeKeys = 600;
// The triggers of one table that pgLiveRefreshSql() makes, by the name of
// its first (kPgOtdelTrigger, kPgKngTrigger): one an operation.
QStringList pgLiveRefreshTriggers(const QString& first);
// The tables, by name and comma-separated, whose triggers are still the
// older ones that name only the table; empty when none are.
QString pgOldLiveRefreshSql();
// On a server: how many of the book indexes are still of one column (as a
// catalogue made before the key followed the indexed column has them), and
// the statement that makes those again with the key after their column.
QString pgOldBookIndexesSql();
QString pgRebuildBookIndexesSql();
// The names of the triggers that pgLiveRefreshSql() makes, by table.
inline constexpr char kPgOtdelTrigger[] = "otdel_changes";
inline constexpr char kPgKngTrigger[] = "kng_changes";

// PRAGMA application_id of the program's SQLite files: "KNG1".
inline constexpr qint32 kApplicationId = 0x4B4E4731;
// PRAGMA user_version of the program's SQLite files: the version of the
// tables that schemaSql() makes: 2 since the tables keep their history.
inline constexpr int kSchemaVersion = 2;

} // namespace knigi
