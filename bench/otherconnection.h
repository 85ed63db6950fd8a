#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

struct sqlite3;
struct pg_conn;

namespace knigi {
struct Alias;
}

namespace knigi::bench {

// Another program's connection to a database: a bare sqlite3 or libpq one,
// never the program's own. A statement that fails ends the benchmark with
// its message (the program's name, the statement, the reason) and exit code 1.
class OtherConnection {
public:
    virtual ~OtherConnection() = default;
    virtual void exec(const QByteArray& sql) = 0;

    // To the database an alias names: its SQLite file or its server.
    static std::unique_ptr<OtherConnection> to(const Alias& alias);
};

class OtherSqlite : public OtherConnection {
public:
    // create: makes the file when it is not there.
    explicit OtherSqlite(const QString& path, bool create = false);
    ~OtherSqlite() override;
    OtherSqlite(const OtherSqlite&) = delete;
    OtherSqlite& operator=(const OtherSqlite&) = delete;

    void exec(const QByteArray& sql) override;

private:
    sqlite3* m_db = nullptr;
};

class OtherServer : public OtherConnection {
public:
    explicit OtherServer(const QString& conninfo);
    ~OtherServer() override;
    OtherServer(const OtherServer&) = delete;
    OtherServer& operator=(const OtherServer&) = delete;

    void exec(const QByteArray& sql) override;

private:
    pg_conn* m_conn;
};

} // namespace knigi::bench
