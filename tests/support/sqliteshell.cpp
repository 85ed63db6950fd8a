/*
 * Drives a sqlite3 child process through its standard input and waits for its output before going
 * on.
 */
#include "sqliteshell.h"

#include <QtGlobal>

SqliteShell::SqliteShell(const QString& path, const QByteArray& begin)
{
    m_process.start(QStringLiteral("sqlite3"), { path });
    if (!m_process.waitForStarted())
        qFatal("the sqlite3 shell does not start");
    m_process.write(begin + ";\nSELECT 'locked';\n");
    // Gathered across reads, since the word may arrive in pieces.
    QByteArray seen;
    while (!seen.contains("locked")) {
        if (!m_process.waitForReadyRead(10000))
            qFatal("the sqlite3 shell does not take its lock: %s", m_process.readAllStandardError().constData());
        seen += m_process.readAllStandardOutput();
    }
}

void SqliteShell::release()
{
    // The destructor calls this again after an explicit release, when the shell has ended.
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.write("COMMIT;\n.quit\n");
    m_process.waitForFinished(10000);
}
