#pragma once

#include <QStringList>

namespace knigi {

class Connection;

// knigi-admin's part of what finding in the book titles needs (see the
// catalogue's findindexes.h): init makes it, upgrade adds it, check
// reports it.

// What is missing of it, each as a problem that check reports; empty when
// the database has it all (or has no table kng).
QStringList missingFindIndexes(Connection& connection, bool server);
// Makes what is missing, inside the caller's transaction (on a server, the
// extension behind a savepoint of its own). Returns what it made, as
// upgrade reports it; what it could not make, and why finding works
// without, goes to notes.
QStringList makeFindIndexes(Connection& connection, bool server, QStringList& notes);
// What a server's database makes of the index: under the C character type
// pg_trgm makes no trigrams of Cyrillic letters, and a find of such a text
// reads the books in slices. Empty on SQLite and elsewhere.
QStringList findIndexNotes(Connection& connection, bool server);

} // namespace knigi
