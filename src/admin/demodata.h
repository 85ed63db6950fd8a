#pragma once

namespace knigi {

class Connection;

// How many rows the demo data put into each table.
struct DemoCounts {
    int departments = 0;
    int books = 0;
};

// Fills the empty tables Otdel and kng of a new database with a few
// departments and about twenty books, so that every window of the program has
// something to show: two books at price 120 in different departments for the
// price search and one free book (price 0). Titles are at most 20 characters,
// the size of the program's title field. Runs inside the caller's
// transaction; throws EDBEngineError when a row cannot be written. On a
// server the key sequences then go on after the numbers given here.
DemoCounts fillDemoData(Connection& connection);

} // namespace knigi
