#pragma once

#include <QString>
#include <QStringList>

// The database files that the first run keeps when it starts afresh beside a
// database whose alias is gone: nothing of them is ever replaced.

// The main file of an SQLite database and the files beside it that belong to
// it (its write-ahead log, rollback journal and shared memory), main first.
QStringList databaseFiles(const QString& path);
// True when any of the database's files is there.
bool databaseExists(const QString& path);
// A name in the same folder under which the database of path can be kept:
// <name>-old.sqlite, then <name>-old-2.sqlite and so on, the first of which
// none of the files is there.
QString keptName(const QString& path);
// Moves the database's files to the names of to, never replacing a file
// that is there; on failure moves back what it had moved and returns why,
// else returns an empty text.
QString moveDatabase(const QString& from, const QString& to);
