#pragma once

#include <QString>

namespace knigi {

// What finding a text in the book titles needs of a database: an index of
// the titles' trigrams, which the engine finds by its name
// "<table>_find_<column>" and reads first when it can serve the text (the
// program checks every row it names). Without it a find reads the books in
// slices.
//
// On SQLite: a contentless FTS5 table of the trigram tokenizer, kept by
// triggers of built-in functions only, so the sqlite3 shell still writes
// the file; it holds each title with "ё" as "е" (the tokenizer folds the
// case itself).
inline constexpr char kSqliteFindTable[] = "kng_find_Kng";
// Its triggers, by the write they follow.
inline constexpr char kSqliteFindInsertTrigger[] = "kng_find_Kng_insert";
inline constexpr char kSqliteFindUpdateTrigger[] = "kng_find_Kng_update";
inline constexpr char kSqliteFindDeleteTrigger[] = "kng_find_Kng_delete";
// Makes the table from the titles there are, and its triggers.
QString sqliteFindIndexSql();

// On a server: a GIN index of pg_trgm on the titles lower-cased with "ё"
// as "е". The extension itself needs a right a database owner may lack.
inline constexpr char kPgFindIndex[] = "kng_find_kng";
QString pgFindExtensionSql();
QString pgFindIndexSql();

} // namespace knigi
