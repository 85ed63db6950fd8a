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
};

std::span<const SortIndex> sortIndexes();

// The index's columns as CREATE INDEX takes them on a driver's database.
QString sortIndexColumns(const SortIndex& index, bool server);
// How knigi-admin names it to the user: "kng (Kng NULLS FIRST, NKng)".
QString sortIndexDefinition(const SortIndex& index, bool server);
// The statements that make, in a new database of driver ("sqlite" or
// "postgresql") after schemaSql(), the sort indexes that schemaSql() does
// not make.
QString sortIndexesSql(const QString& driver);
// A statement whose one value counts the indexes of the database that
// serve index (the same first column ascending or descending with the empty
// values where the lists put them, then on a server the key in the same
// direction; not partial, no expression): 0 when none does.
QString sortIndexServedSql(const SortIndex& index, bool server);

} // namespace knigi
