#pragma once

#include "aliasregistry.h"
#include "connection.h"
#include "knigitables.h"

#include <QStringList>
#include <QTextStream>

namespace knigi {

// The history tables and triggers that the database lacks, each as
// "table kng_history" or "trigger kng_history_update on table kng"; only for
// the program's tables that are there.
QStringList missingHistory(Connection& connection, bool server);
// check's lines for them.
QStringList historyProblems(Connection& connection, bool server);
// upgrade: makes what is missing of the history within the caller's
// transaction, leaving the entries there as they are; on SQLite the file's
// version becomes the one of new files. Returns upgrade's line, empty when
// nothing was missing.
QString upgradeHistory(Connection& connection, bool server);

// history: lists the entries of both tables' histories, oldest first, one
// a line (table, number, when in UTC, who, what, the record, and what
// changed), those before `before` only when it is given; with purge removes
// those, in one transaction, with progress, and says how many. Throws
// Exception when the database keeps no history or (on a server) the user
// is not the tables' owner.
void historyCommand(const Alias& alias, const QString& before, bool purge, QTextStream& out, QTextStream& err);
// The time of --before DATE (local "YYYY-MM-DD" or "YYYY-MM-DD HH:MM[:SS]")
// as the history stores times: UTC text. Empty for a date it cannot read.
QString historyTime(const QString& date);

// A history table ("Otdel_history", "kng_history", ignoring case) as export
// takes it: its key NHist and every column; null for another name.
const ProgramTable* historyProgramTable(const QString& name);

// Who writes a whole-table command's entry into an SQLite file: the login
// name of the process's user.
QString historyWriter();

} // namespace knigi
