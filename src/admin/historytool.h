#pragma once

#include "aliasregistry.h"
#include "connection.h"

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

} // namespace knigi
