#pragma once

#include "session.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

#include <memory>

// A database for one test: a temporary folder that XDG_CONFIG_HOME and
// XDG_DATA_HOME point into (so nothing touches the user's own files), an
// SQLite file made from a few lines of SQL, and an alias registry naming it.
//
//   TempDatabase db({"CREATE TABLE t (a INTEGER)", "INSERT INTO t VALUES (1)"});
//   knigi::Table table; table.setSession(&db.session()); ...
class TempDatabase {
public:
    // The program's own schema, as knigi-admin creates it.
    static QStringList standardSchema();

    explicit TempDatabase(const QStringList& sql = standardSchema(), const QString& alias = QStringLiteral("Otdel"));
    ~TempDatabase();

    QString dir() const { return m_dir.path(); }
    const QString& path() const { return m_path; }
    QString registryPath() const;
    const QString& alias() const { return m_alias; }

    // A session over this registry, made at the first call.
    knigi::Session& session();

    // Runs SQL over a connection of its own, as another program would.
    void exec(const QString& sql) const;
    // The first column of the first row of a query, read the same way.
    QVariant scalar(const QString& sql) const;

private:
    QTemporaryDir m_dir;
    QString m_alias;
    QString m_path;
    std::unique_ptr<knigi::Session> m_session;
};
