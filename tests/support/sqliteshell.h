#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>

// The sqlite3 shell of another user, holding a lock of a file from the
// start until release(): BEGIN IMMEDIATE takes the write lock, BEGIN
// EXCLUSIVE keeps readers out as well (in a rollback journal). A shell that
// does not start or take the lock stops the test run.
class SqliteShell {
public:
    SqliteShell(const QString& path, const QByteArray& begin);
    ~SqliteShell() { release(); }
    SqliteShell(const SqliteShell&) = delete;
    SqliteShell& operator=(const SqliteShell&) = delete;

    // Runs SQL in the shell's transaction.
    void write(const QByteArray& sql) { m_process.write(sql + ";\n"); }
    // Commits and ends the shell.
    void release();

private:
    QProcess m_process;
};
