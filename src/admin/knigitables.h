#pragma once

#include "aliasregistry.h"
#include "connection.h"

#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>
#include <memory>

namespace knigi {

class SqliteFile;

// The program's tables as it knows them: the name, the key and the columns
// its windows show, spelled as the program spells them, and the titles of
// those columns in the windows' grids.
struct ProgramTable {
    QString name;
    QString key;
    QStringList columns;
    QStringList titles;
};

// Runs work in one transaction of connection, begun by the statement begin:
// committed when work returns, rolled back when it throws (and the error
// thrown on).
void inTransaction(Connection& connection, const QString& begin, const std::function<void()>& work);

// Otdel (departments), then kng (books).
const QList<ProgramTable>& programTables();
// The program's table of that name, ignoring case; null for another name.
const ProgramTable* programTable(const QString& name);
// A column name as the program spells it when it is one of the table's,
// otherwise as given.
QString programSpelling(const ProgramTable& table, const QString& column);
// The grid's title of a column of the table, ignoring case; empty for a
// column the grids do not show.
QString gridTitle(const ProgramTable& table, const QString& column);
// The column whose grid title text is, ignoring case; empty for none.
QString columnTitled(const ProgramTable& table, const QString& text);

// The alias of the registry, or Exception naming the registry.
Alias findAlias(const QString& name);
bool isServerAlias(const Alias& alias);
// How long a step waits for another program's lock: the alias's
// busy_timeout in ms, 5000 when not given.
int busyTimeoutOf(const Alias& alias);
// The database file of an SQLite alias; Exception when it does not exist.
QString databaseFileOf(const Alias& alias);
// Where the alias leads, for messages: the file or the connection string.
QString placeOf(const Alias& alias);

// True when the database has a table (or a view) of that name, ignoring
// case as the program's queries do.
bool hasTable(Connection& connection, const QString& table);
// The columns of a table as the engine reports them to the program's
// datasets: a query "select * from <table>".
QVector<ColumnInfo> tableColumns(Connection& connection, const QString& table);
// The index of a column, ignoring case; -1 when there is none.
int columnIndex(const QVector<ColumnInfo>& columns, const QString& name);

// A trigger or view of an SQLite file that the program did not make: its
// SQL is none of those that the program's own tables come with (as
// schemaSql() makes them, compared as SQLite keeps the text). Its work runs
// inside the program's statements, and may never end.
struct ForeignObject {
    QString type; // "trigger" or "view"
    QString name;
    QString table; // a trigger's table; a view's own name
    QString firstLine; // of its SQL
    // 'trigger "name" on table T' or 'view "name"'.
    QString described() const;
};
QList<ForeignObject> foreignObjects(SqliteFile& file);
// The views among them that stand where the program reads a table of its own.
QStringList foreignViewsOfProgramTables(const QList<ForeignObject>& foreign);

// What the program needs of the tables and does not find, one line each:
// tables Otdel and kng; in kng the columns NKng, NOtdel and Cena of an
// integer kind and Kng of a character kind; in Otdel NOtdel of an integer
// kind. The mismatches read as the program's start-up reports them. The
// tables named in unread are not read (a view that might never end).
QStringList schemaProblems(Connection& connection, const QStringList& unread = {});

// Why an SQLite file is no database of the program, one reason a line;
// empty when it is one: an SQLite file whose application_id is the
// program's, or none, whose version is not newer than this program's, that
// passes a quick integrity check and whose tables are what the program
// needs. Throws when the file cannot be read at all. Views of others that
// stand for the program's tables are not read; foreignObjects() names them.
QStringList knigiFileProblems(const QString& path, QTextStream& err);
// The problem of a file of ours whose tables are of a later version than
// this knigi-admin knows; empty when it has none.
QString newerTablesProblem(const QString& path, qint32 applicationId, int version);

} // namespace knigi
