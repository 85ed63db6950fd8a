#pragma once

#include "aliasregistry.h"

#include <QTextStream>

namespace knigi {

// Copies of a whole database, to a file and back. Both refuse to replace
// what is there without force and leave nothing half done: a failed or
// interrupted backup leaves no file under the target's name, a failed or
// interrupted restore leaves the database as it was. Reports on out what was
// done; notes and the progress go to err. Throws Exception with the reason.
//
// backup: a copy of the alias's database as one SQLite file of the program,
// consistent as of one moment, taken while the program runs. Of an SQLite
// database the pages are copied with SQLite's backup API under one read
// transaction, in steps; of a server's the rows of Otdel and kng are read
// in one REPEATABLE READ READ ONLY transaction and written into a new file
// with the program's tables, so that the copy opens anywhere. The copy
// keeps a rollback journal, not a write-ahead log: one file, readable from
// read-only media too.
void backupDatabase(const Alias& alias, const QString& file, bool force, QTextStream& out, QTextStream& err);

// restore: puts the rows of a backup (an SQLite file of the program) back
// in place of the alias's. On SQLite the backup API writes the file's pages
// into the alias's database under its write lock, as one transaction, so a
// program that has the database open sees it before or after and never in
// between; a missing database file is made anew, with a write-ahead log
// as 'knigi-admin init' makes them. On a server both tables are
// emptied and filled again in one transaction, and their key sequences go on
// after the greatest key. Without force a database that holds rows is left
// as it is. A file with triggers or views that the program did not make is
// refused unless allowTriggers, and the report then names them.
void restoreDatabase(
    const Alias& alias, const QString& file, bool force, bool allowTriggers, QTextStream& out, QTextStream& err);

} // namespace knigi
