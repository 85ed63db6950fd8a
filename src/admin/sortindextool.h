#pragma once

#include "connection.h"

#include <QStringList>

namespace knigi {

struct SortIndex;

// The indexes that serve the lists sorted by a column (sortIndexes() of the
// catalogue) as check and upgrade see them: known by their columns,
// whatever their names.

// base where no table or index of the database has that name, else base
// with the first number from 2 on after it that makes a free name.
QString freeIndexName(Connection& connection, bool server, const QString& base);

// The problems check reports for the sort indexes the database lacks, each
// naming the index by its definition. A table or column that is not there
// is the tables' own check's to report.
QStringList missingSortIndexProblems(Connection& connection, bool server);
// Makes the sort indexes the database lacks, each named <table>_<column>
// where that name is free (else with a number after it), within the
// caller's transaction; returns their definitions.
QStringList makeSortIndexes(Connection& connection, bool server);
// upgrade's part: makeSortIndexes(), a line for each in changes; in a write
// transaction of its own on an SQLite file, in the caller's on a server.
void upgradeSortIndexes(Connection& connection, bool server, QStringList& changes);

} // namespace knigi
