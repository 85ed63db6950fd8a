// What keeping the history costs: a post of the book list with the history
// triggers and without them, on each store, and the history of one record
// read as the history window reads it, from a large table and history.
//
//   bench_history [--posts N] [--books N] [--posts-only] [--server CONNINFO [--server-only]]
//
// Without --server only SQLite is measured. The large database has --books
// books (10000000 by default) and as many history entries, spread over the
// books; the record's history is read through the engine for 30 records.

#include "aliasregistry.h"
#include "connection.h"
#include "field.h"
#include "history.h"
#include "otherconnection.h"
#include "query.h"
#include "samples.h"
#include "schema.h"
#include "session.h"
#include "table.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <unistd.h>

using namespace knigi;
using namespace knigi::bench;

namespace {

// makeDatabase registers the database under this name and both benchmarks open it by the same
// name. Databases are told apart by the registry file each one is given, not by the alias.
constexpr char kAlias[] = "Otdel";

// Ends with status 2, while a failed measurement makes main return 1. std::exit skips the
// destructors of local objects, which is harmless here because it is called while arguments are
// read, before any temporary folder exists.
[[noreturn]] void usage(const QString& why)
{
    std::fprintf(stderr, "bench_history: %s\nusage: bench_history [--posts N] [--books N] [--server CONNINFO]\n",
        qPrintable(why));
    std::exit(2);
}

// Takes its own copy, so the sort leaves the caller's samples in the order they were measured.
// With an even count it gives the upper of the two middle values: 300 samples yield v[150], the
// 151st smallest. No samples give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The statements that take the history's triggers away again.
QByteArray withoutHistory(bool server)
{
    QByteArray sql;
    // PostgreSQL needs the table in DROP TRIGGER, as trigger names there belong to a table;
    // SQLite's are unique in the database. The statements are joined with semicolons so that one
    // exec runs them all.
    for (const HistoryTable& table : historyTables())
        for (const QString& trigger : table.triggerNames(server))
            sql += (server ? QStringLiteral("DROP TRIGGER %1 ON %2;").arg(trigger, table.table)
                           : QStringLiteral("DROP TRIGGER %1;").arg(trigger))
                       .toUtf8();
    return sql;
}

// Either path is set, or conninfo and schema are. dropPlace relies on this: an empty schema means
// there is nothing to drop on a server.
struct Place {
    QString path; // SQLite
    QString conninfo; // server
    QString schema;
};

// A database of the program, with or without its history; rows as given.
Place makeDatabase(const QString& folder, const QString& server, const QString& name, bool history,
    const QByteArray& rows, AliasRegistry& registry)
{
    Place place;
    std::unique_ptr<OtherConnection> db;
    if (server.isEmpty()) {
        place.path = folder + QLatin1Char('/') + name + QStringLiteral(".sqlite");
        db = std::make_unique<OtherSqlite>(place.path, true);
        db->exec("PRAGMA journal_mode=WAL");
        db->exec(schemaSql(QStringLiteral("sqlite")).toUtf8());
        registry.set({ QLatin1String(kAlias), QStringLiteral("sqlite"), place.path, {} });
    } else {
        // The process id keeps two benchmarks on one server out of each other's tables: process
        // 4242 gets bench_history_with_4242 and bench_history_without_4242.
        place.schema = QStringLiteral("bench_history_%1_%2").arg(name).arg(::getpid());
        // Runs on a short-lived connection of its own, before anything connects with the new
        // search path. The raised message level silences the notices that IF EXISTS and CASCADE
        // give.
        OtherServer(server).exec(QStringLiteral("SET client_min_messages = warning; DROP SCHEMA IF EXISTS %1 "
                                                "CASCADE; CREATE SCHEMA %1")
                                     .arg(place.schema)
                                     .toUtf8());
        // Every connection made from this string finds unqualified names such as kng in the new
        // schema, so the schema script and the engine need no prefix. The text is appended as a
        // further key=value pair, so --server must be given in that form and not as a URI.
        place.conninfo = server + QStringLiteral(" options='-c search_path=%1'").arg(place.schema);
        db = std::make_unique<OtherServer>(place.conninfo);
        db->exec(schemaSql(QStringLiteral("postgresql")).toUtf8());
        Alias alias { QLatin1String(kAlias), QStringLiteral("postgresql"), {}, {} };
        alias.params.insert(QLatin1String(kConnectionKey), place.conninfo);
        registry.set(alias);
    }
    // The triggers go before the rows come in, so filling this database writes no history through
    // them. The history tables themselves stay, which leaves the triggers as the only difference
    // between the two databases.
    if (!history)
        db->exec(withoutHistory(!server.isEmpty()));
    db->exec(rows);
    return place;
}

void dropPlace(const Place& place, const QString& server)
{
    // Connects with the plain server string, not the place's own. SQLite needs nothing here, as
    // its file goes with the caller's temporary folder.
    if (!place.schema.isEmpty())
        OtherServer(server).exec(
            QStringLiteral("SET client_min_messages = warning; DROP SCHEMA %1 CASCADE").arg(place.schema).toUtf8());
}

// One desk's price list over a database: the program's table of books.
struct Desk {
    explicit Desk(const QString& registryPath)
        : session(AliasRegistry(registryPath))
    {
        table.setObjectName(QStringLiteral("Table1"));
        table.setSession(&session);
        table.setDatabaseName(QLatin1String(kAlias));
        table.setTableName(QStringLiteral("kng"));
        table.open();
    }
    // The time of one post of a changed price, in µs.
    double post(int i)
    {
        // Moving to the row is left out of the time. The posts go round the first 100 rows, and a
        // row met again gets a price 100 higher (row 5 gets 1005, then 1105), so each return is a
        // real change.
        table.moveTo(i % 100);
        const auto start = std::chrono::steady_clock::now();
        table.edit();
        table.fieldByName(QStringLiteral("Cena"))->setValue(1000 + i);
        table.post();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    }
    // Declared before the table that uses it, so the table is destroyed first, while its session
    // still exists.
    Session session;
    Table table;
};

void benchPosts(const QString& server, int posts)
{
    // These arrays are indexed by the history flag: 0 is without, 1 is with. The desks are
    // declared last, so they are closed before the folders holding their files are removed.
    QTemporaryDir folders[2];
    Place places[2];
    std::unique_ptr<Desk> desks[2];
    for (const bool history : { false, true }) {
        const QString folder = folders[history].path();
        AliasRegistry registry(folder + QStringLiteral("/aliases"));
        places[history]
            = makeDatabase(folder, server, history ? QStringLiteral("with") : QStringLiteral("without"), history,
                server.isEmpty() ? "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000) "
                                   "INSERT INTO kng SELECT i, 'Книга ' || i, i % 10, i FROM c"
                                 : "INSERT INTO kng SELECT i, 'Книга ' || i, i % 10, i FROM generate_series(1, 1000) i",
                registry);
        desks[history] = std::make_unique<Desk>(folder + QStringLiteral("/aliases"));
    }
    // The two in turns, so that whatever else the machine does falls on
    // both alike; the first posts prepare the statements and are not timed.
    constexpr int kWarmUp = 50;
    std::vector<double> times[2];
    // Both desks get the same row and price in each turn. The shift by kWarmUp keeps the number
    // passed to post from going below 0: with 300 posts it runs from 0 to 349, and the first 50
    // are not recorded.
    for (int i = -kWarmUp; i < posts; ++i)
        for (const bool history : { false, true }) {
            const double us = desks[history]->post(i + kWarmUp);
            if (i >= 0)
                times[history].push_back(us);
        }
    const double us[2] = { median(times[0]), median(times[1]) };
    for (const bool history : { false, true }) {
        // The desk's session is closed first, so that it holds nothing open in the schema that is
        // dropped next.
        desks[history].reset();
        dropPlace(places[history], server);
    }
    std::printf("%-10s post of a price: %8.0f µs without history, %8.0f µs with it: %.2fx (%d posts each, "
                "in turns)\n",
        server.isEmpty() ? "sqlite" : "postgresql", us[0], us[1], us[1] / us[0], posts);
    std::fflush(stdout);
}

void benchRecordHistory(const QString& server, qint64 books)
{
    QTemporaryDir folder;
    AliasRegistry registry(folder.path() + QStringLiteral("/aliases"));
    QElapsedTimer made;
    made.start();
    // The history's rows as the triggers would write them, each book's
    // entries spread over the whole table.
    const QByteArray n = QByteArray::number(books);
    // Rec is (i * 7919) % books + 1, which stays within 1 to books. As 7919 is prime, each book
    // gets exactly one entry unless books is a multiple of it. The cast to bigint is needed on the
    // server: from i = 271182 the product no longer fits 32 bits. The trigger is disabled while
    // the books go in, so the history holds only the rows inserted here, and is enabled again
    // afterwards.
    const QByteArray rows = server.isEmpty()
        ? "INSERT INTO knigi_writer (Who, Quiet) VALUES ('bench', 1);"
          "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
            + n
            + ") INSERT INTO kng SELECT i, 'Книга ' || i, i % 1000, i % 500 FROM c;"
              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < "
            + n
            + ") INSERT INTO kng_history (Who, Op, Rec, Old_NKng, Old_Kng, Old_NOtdel, Old_Cena, New_NKng, New_Kng, "
              "New_NOtdel, New_Cena) SELECT 'bench', 'update', (i * 7919) % "
            + n + " + 1, i, 'Книга', 1, i % 500, i, 'Книга', 1, i % 499 FROM c; DELETE FROM knigi_writer;"
        : "ALTER TABLE kng DISABLE TRIGGER kng_history; INSERT INTO kng SELECT i, 'Книга ' || i, i % 1000, i % 500 "
          "FROM generate_series(1, "
            + n
            + ") i; INSERT INTO kng_history (Who, Op, Rec, Old_NKng, Old_Kng, Old_NOtdel, Old_Cena, New_NKng, "
              "New_Kng, New_NOtdel, New_Cena) SELECT 'bench', 'update', (i::bigint * 7919) % "
            + n + " + 1, i, 'Книга', 1, i % 500, i, 'Книга', 1, i % 499 FROM generate_series(1, " + n
            + ") i; ALTER TABLE kng ENABLE TRIGGER kng_history; ANALYZE";
    const Place place = makeDatabase(folder.path(), server, QStringLiteral("large"), true, rows, registry);
    // Covers the schema and all the rows, and on the server the ANALYZE as well.
    const double makeSeconds = made.elapsed() / 1000.0;

    // Built only after makeDatabase has put the alias into this registry file.
    Session session { AliasRegistry(folder.path() + QStringLiteral("/aliases")) };
    // The fixed seed picks the same records in each run with the same number of books, and the
    // same ones on both stores.
    std::mt19937_64 random(24);
    std::vector<double> times;
    qint64 entries = 0;
    for (int i = 0; i < 30; ++i) {
        const int record = int(random() % quint64(books)) + 1;
        // The clock starts before the query is built, so setting it up, binding the record and
        // opening it all count, as they do each time a history is asked for. Destroying the query
        // falls outside the time.
        const auto start = std::chrono::steady_clock::now();
        Query query;
        query.setObjectName(QStringLiteral("HistoryQuery"));
        query.setSession(&session);
        query.setDatabaseName(QLatin1String(kAlias));
        query.setLiveRefresh(false);
        query.addSql(QStringLiteral("SELECT * FROM kng_history WHERE Rec = :rec ORDER BY NHist DESC"));
        query.paramByName(QStringLiteral("rec")).setAsInteger(record);
        query.open();
        // Reads a field of each entry, so that the time includes getting at the rows and not just
        // running the statement.
        for (int r = 0; r < query.recordCount(); ++r) {
            Dataset::RecordScope scope(query, r);
            query.fieldByName(QStringLiteral("New_Cena"))->asString();
        }
        entries += query.recordCount();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The first read is printed by itself, as it may find less already cached than the later ones.
    const double first = times.front();
    std::printf("%-10s history of a record at %lld books, %lld entries (made in %.0f s): median %.2f ms, max %.2f ms, "
                "first %.2f ms, %.1f entries a record\n",
        server.isEmpty() ? "sqlite" : "postgresql", qlonglong(books), qlonglong(books), makeSeconds, median(times),
        *std::max_element(times.begin(), times.end()), first, double(entries) / double(times.size()));
    std::fflush(stdout);
    dropPlace(place, server);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    int posts = 300;
    qint64 books = 10'000'000;
    QString server;
    bool serverOnly = false;
    bool postsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        // An option that lacks its value, such as a closing --posts, fails the i + 1 < argc test
        // and ends in the last branch as an unexpected argument.
        if ((a == QLatin1String("--posts") || a == QLatin1String("--books")) && i + 1 < argc) {
            bool ok = false;
            const qint64 n = QString::fromLocal8Bit(argv[++i]).toLongLong(&ok);
            if (!ok || n < 1)
                usage(QStringLiteral("%1 needs a positive number").arg(a));
            if (a == QLatin1String("--posts"))
                posts = int(n);
            else
                books = n;
        } else if (a == QLatin1String("--server") && i + 1 < argc) {
            server = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--server-only")) {
            serverOnly = true;
        } else if (a == QLatin1String("--posts-only")) {
            postsOnly = true;
        } else {
            usage(QStringLiteral("unexpected argument '%1'").arg(a));
        }
    }
    // An empty string stands for SQLite; the benchmark functions choose the store by testing for
    // it.
    QStringList servers;
    if (!serverOnly)
        servers << QString();
    if (!server.isEmpty())
        servers << server;
    // Catching here makes sure the stack is unwound after an error, so the temporary folders,
    // which may hold a very large database, are removed.
    try {
        for (const QString& s : servers)
            benchPosts(s, posts);
        // The posts are measured on each store before the first large database is made, so its
        // writing cannot disturb them.
        if (!postsOnly)
            for (const QString& s : servers)
                benchRecordHistory(s, books);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_history: %s\n", e.what());
        return 1;
    }
    return 0;
}
