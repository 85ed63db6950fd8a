#pragma once

#include <QString>

#include <span>

namespace knigi {

// The indexes that serve a list of all books or of all departments sorted
// by one of their columns: one on (column, key) for each column a user may
// sort by, with the empty values first ascending as the lists place them (a
// server scans such an index either way; an SQLite index holds the rowid
// after its columns by itself and puts empty values first). A department's
// books and the books of one price are a small result, sorted from the
// index on the department or the price, or read whole and sorted: no index
// of their own.
struct SortIndex {
    const char* table;
    const char* column;
    const char* key;
    // Made with the tables by schemaSql() already (the book indexes on the
    // department and the price serve the sort too).
    bool withTables;
    // A text column: on a server where ICU's Russian collation is there
    // (kPgTextCollation), compared in it, as the program's sorted lists are.
    bool text;
};

// The collation of a sorted list of a text column on a server, where the
// server has it: a Russian reader's order (Ё beside Е, letters before
// their case). The server's driver sorts in the same one.
inline constexpr char kPgTextCollation[] = "ru-x-icu";

std::span<const SortIndex> sortIndexes();

// The index's columns as CREATE INDEX takes them on a driver's database;
// collated: a text column in kPgTextCollation (a server that has it).
QString sortIndexColumns(const SortIndex& index, bool server, bool collated = true);
// How knigi-admin names it to the user: "kng (Kng NULLS FIRST, NKng)".
QString sortIndexDefinition(const SortIndex& index, bool server, bool collated = true);
// The statement that makes it under name: on a server, a text column's in
// kPgTextCollation where the server has that collation.
QString sortIndexCreateSql(const SortIndex& index, bool server, const QString& name);
// The statements that make, in a new database of driver ("sqlite" or
// "postgresql") after schemaSql(), the sort indexes that schemaSql() does
// not make.
QString sortIndexesSql(const QString& driver);
// A statement whose one value counts the indexes of the database that
// serve index (the same first column ascending or descending with the empty
// values where the lists put them, in the collation the lists compare it
// in, then on a server the key in the same direction; not partial, no
// expression): 0 when none does.
QString sortIndexServedSql(const SortIndex& index, bool server);

} // namespace knigi
