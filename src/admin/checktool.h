#pragma once

#include "aliasregistry.h"
#include "connection.h"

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
// What checkDatabase() finds, one problem each, without writing them.
QStringList databaseProblems(const Alias& alias, QTextStream& err);

// The columns of table kng that the program's lists look books up by and
// that no index of the table starts with: NOtdel (a department's books)
// and Cena (the price). Known by the index's columns, whatever its name; a
// partial index does not count. Empty when the table or the column is not
// there (which the tables' own check reports).
QStringList missingBookIndexes(Connection& connection, bool server);
// Makes an index of each of those columns (on a server with the book's
// number after it), named kng_<column> where that name is free; within
// the caller's transaction.
void makeBookIndexes(Connection& connection, bool server, const QStringList& columns);

} // namespace knigi
