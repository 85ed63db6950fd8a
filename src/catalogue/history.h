#pragma once

#include <QString>
#include <QStringList>

#include <vector>

namespace knigi {

// Every change of the program's two tables is kept in a history table of
// its own per table, written by triggers inside the transaction of the
// change, so that a change and its entry are committed together or not at
// all, whoever writes: the program, knigi-admin, a shell or another program.
//
// A history table "<table>_history" holds one row per change:
//   NHist  its number, growing with every entry (newest is largest)
//   At     when, UTC, as text "YYYY-MM-DD HH:MM:SS.SSS"
//   Who    on a server the role that wrote (session_user); in an SQLite
//          file the user name a program wrote into the one-row table
//          kHistoryWriterTable inside its own transaction, empty when none
//          did (the sqlite3 shell, another program)
//   Op     "insert", "update", "delete", or "command" for a whole-table
//          command kept as one entry (import --replace, restore)
//   Rec    the record's number (after the change; before it for a delete);
//          empty for a command
//   Old_<column>, New_<column>  every column before and after the change
//          (the Old_ ones empty for an insert, the New_ ones for a delete)
//   Note   a command's words
// An index on (Rec, NHist) gives a record's history newest first, one of
// the deletes alone the deleted records, and on kng one on (Old_NOtdel,
// NHist) of the deletes a department's books that were deleted.
//
// On a server the triggers' function runs with its owner's rights and a
// guard refuses every other writer of a history table: the users may read
// the history and never change it; purging it is the owner's. On SQLite a
// row of kHistoryWriterTable whose Quiet is not empty keeps the triggers
// still, so that a command can write one entry of its own instead of one per
// row.

struct HistoryColumn {
    QString name;
    QString sqliteType;
    QString serverType;
};

struct HistoryTable {
    QString table; // as the program spells it
    QString key;
    std::vector<HistoryColumn> columns; // key first
    QString historyName() const { return table + QStringLiteral("_history"); }
    // The names of the triggers that keep it: one per kind of change on
    // SQLite, one on a server.
    QStringList triggerNames(bool server) const;
};

// Otdel, then kng.
const std::vector<HistoryTable>& historyTables();

// The one-row table of an SQLite file that a program's post writes its
// user's name into and empties before the commit.
inline constexpr char kHistoryWriterTable[] = "knigi_writer";

// The statements that make the history tables, their indexes and triggers
// (and on SQLite the writer table), one a line. Running them again on a
// database that has them leaves the tables and their rows as they are and
// makes the triggers again; on an older database they add what is missing.
QString historySql(const QString& driver);

// Kept as one entry: the statement that records a whole-table command in
// table's history, its words as note; who is the writer on SQLite (on a
// server the role is).
QString historyCommandSql(const QString& driver, const QString& table, const QString& note, const QString& who);

// Makes the triggers of table still, and lively again, within the caller's
// transaction: a whole-table command's rows are not kept one by one. On a
// server only the tables' owner may; on SQLite the writer table's row says
// it for both tables at once, and who wrote.
QString historyQuietSql(const QString& driver, const QString& table, const QString& who);
QString historyLoudSql(const QString& driver, const QString& table);

// Whether driver names the server's.
bool isServerDriver(const QString& driver);

} // namespace knigi
