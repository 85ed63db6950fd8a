// Timings of the data components over the benchmark database (see makedb.cpp):
// opening the book query against the first books read by a bare prepared
// statement, a department move that reopens the linked books against the
// same reads done by a bare prepared statement, Last and the record count of
// the million-book result, and the memory they take.
//
//   bench_query <folder> [--runs N] [--only open|move|last|count]
//               [--driver sqlite|postgresql|both]
//
// <folder> holds Otdel.sqlite and knigi/aliases.ini. The SQLite database is
// the alias "Otdel"; with --driver postgresql or both the same sections run
// on the server database of the alias "OtdelServer" (bench_makedb --server
// fills it), the bare statements through libpq on the connection the data
// components use. With both, a table of the two drivers' medians follows.
// Prints figures; exits non-zero only when a database cannot be used or the
// two ways of reading a department disagree about its books.

#include "aliasregistry.h"
#include "datasource.h"
#include "exception.h"
#include "integerfield.h"
#include "pgconnection.h"
#include "query.h"
#include "samples.h"
#include "session.h"
#include "sqliteconnection.h"
#include "stringfield.h"
#include "table.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

using namespace knigi;
using bench::Samples;
using Clock = Samples::Clock;

namespace {

constexpr char kSqliteAlias[] = "Otdel";
constexpr char kServerAlias[] = "OtdelServer";

struct Options {
    QString folder;
    int runs = 51;
    QString only;
    bool sqlite = true;
    bool server = false;
};

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(stderr,
        "bench_query: %s\nusage: bench_query <folder> [--runs N] [--only open|move|last|count] "
        "[--driver sqlite|postgresql|both]\n",
        qPrintable(problem));
    std::exit(2);
}

Options parse(const QStringList& args)
{
    Options options;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--runs") && i + 1 < args.size()) {
            bool ok = false;
            options.runs = args[++i].toInt(&ok);
            if (!ok || options.runs < 1)
                usage(QStringLiteral("--runs needs a positive number, not '%1'").arg(args[i]));
        } else if (a == QLatin1String("--only") && i + 1 < args.size()) {
            options.only = args[++i];
            if (!QStringList { "open", "move", "last", "count" }.contains(options.only))
                usage(QStringLiteral("no section '%1'").arg(options.only));
        } else if (a == QLatin1String("--driver") && i + 1 < args.size()) {
            const QString driver = args[++i];
            if (!QStringList { "sqlite", "postgresql", "both" }.contains(driver))
                usage(QStringLiteral("no driver '%1'").arg(driver));
            options.sqlite = driver != QLatin1String("postgresql");
            options.server = driver != QLatin1String("sqlite");
        } else if (a.startsWith(QLatin1Char('-')) || !options.folder.isEmpty()) {
            usage(QStringLiteral("unexpected argument '%1'").arg(a));
        } else {
            options.folder = a;
        }
    }
    if (options.folder.isEmpty())
        usage(QStringLiteral("no folder given"));
    return options;
}

// What was read of some books, to compare two ways of reading the same ones
// and to keep the compiler from dropping reads whose values go nowhere.
struct Checksum {
    qint64 rows = 0;
    qint64 numbers = 0;
    qint64 text = 0; // title lengths; in characters or bytes, never compared

    bool sameBooks(const Checksum& other) const { return rows == other.rows && numbers == other.numbers; }
};

// The book query's persistent fields as the program declares them.
struct BookFields {
    IntegerField* nkng;
    StringField* kng;
    IntegerField* notdel;
    IntegerField* cena;
    StringField* cenaSkid;

    explicit BookFields(Query& query)
    {
        auto persistent = [&](auto* field, const char* fieldName) {
            field->setFieldName(QLatin1String(fieldName));
            field->setDataSet(&query);
            return field;
        };
        nkng = persistent(new IntegerField(&query), "NKng");
        kng = persistent(new StringField(&query), "Kng");
        notdel = persistent(new IntegerField(&query), "NOtdel");
        cena = persistent(new IntegerField(&query), "Cena");
        cenaSkid = new StringField(&query);
        cenaSkid->setFieldKind(FieldKind::Calculated);
        persistent(cenaSkid, "Cena_Skid");
    }
};

void makeBookQuery(Query& query, Session& session, const QString& alias, const QString& sql)
{
    query.setObjectName(QStringLiteral("Query1"));
    query.setSession(&session);
    query.setDatabaseName(alias);
    query.addSql(sql);
}

// The four data fields of rows [first, first + count) as a grid or a report
// reads them. The calculated field holds no value and is left out.
[[gnu::noinline]] void readBooks(Query& query, const BookFields& f, int first, int count, Checksum& sum)
{
    for (int i = first; i < first + count; ++i) {
        Dataset::RecordScope scope(query, i);
        sum.numbers += f.nkng->asInteger();
        sum.text += f.kng->asString().size();
        sum.numbers += f.notdel->asInteger();
        sum.numbers += f.cena->asInteger();
        ++sum.rows;
    }
}

// The department move: the table steps on, which reopens the linked books.
[[gnu::noinline]] void moveDepartment(Table& table)
{
    table.next();
}

void fail(const QString& text)
{
    throw Exception(text);
}

// --- the bare reads -------------------------------------------------------------

// The reads the sections set the data components against, done by the
// driver's own interface with statements prepared once: the books of a
// department ("select * from kng where NOtdel = ?") and the first 30 books
// in the order of their numbers.
class Bare {
public:
    virtual ~Bare() = default;
    virtual void books(qint64 department, Checksum& sum) = 0;
    virtual void firstBooks(Checksum& sum) = 0;
    // The titles of a department's books in the order of their numbers, as
    // the data components give them.
    virtual QStringList titles(qint64 department) = 0;
};

class BareStatement {
public:
    BareStatement(sqlite3* db, const char* sql)
    {
        const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_statement, nullptr);
        if (rc != SQLITE_OK)
            throw EDBEngineError(QString::fromUtf8(sqlite3_errmsg(db)), knigi::ErrorKind::Other, QString::number(rc));
    }
    ~BareStatement() { sqlite3_finalize(m_statement); }
    BareStatement(const BareStatement&) = delete;
    BareStatement& operator=(const BareStatement&) = delete;
    sqlite3_stmt* get() const { return m_statement; }

private:
    sqlite3_stmt* m_statement = nullptr;
};

// A row's values into the checksum, as the fields' reads go into it.
[[gnu::noinline]] void addRow(const QVariant* row, Checksum& sum)
{
    sum.numbers += row[0].toLongLong() + row[2].toLongLong() + row[3].toLongLong();
    sum.text += row[1].toString().size();
    ++sum.rows;
}

// The rows of a statement, re-bound for every run.
[[gnu::noinline]] void bareSqliteRows(sqlite3_stmt* statement, const qint64* department, Checksum& sum)
{
    sqlite3_reset(statement);
    if (department)
        sqlite3_bind_int64(statement, 1, *department);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // The values a program makes of a row: a QString for the title, the
        // numbers as integers, each in a QVariant.
        const unsigned char* title = sqlite3_column_text(statement, 1);
        const QVariant row[4] = { QVariant(qlonglong(sqlite3_column_int64(statement, 0))),
            title
                ? QVariant(QString::fromUtf8(reinterpret_cast<const char*>(title), sqlite3_column_bytes(statement, 1)))
                : QVariant(),
            QVariant(qlonglong(sqlite3_column_int64(statement, 2))),
            QVariant(qlonglong(sqlite3_column_int64(statement, 3))) };
        addRow(row, sum);
    }
    if (rc != SQLITE_DONE)
        throw EDBEngineError(QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement))), knigi::ErrorKind::Other,
            QString::number(rc));
}

class SqliteBare : public Bare {
public:
    explicit SqliteBare(sqlite3* db)
        : m_books(db, "select * from kng where NOtdel = ?")
        , m_first(db, "select * from kng order by NKng limit 30")
    {
    }

    void books(qint64 department, Checksum& sum) override { bareSqliteRows(m_books.get(), &department, sum); }
    void firstBooks(Checksum& sum) override { bareSqliteRows(m_first.get(), nullptr, sum); }

    // The department index gives the books in the order of their numbers.
    QStringList titles(qint64 department) override
    {
        QStringList result;
        sqlite3_reset(m_books.get());
        sqlite3_bind_int64(m_books.get(), 1, department);
        while (sqlite3_step(m_books.get()) == SQLITE_ROW)
            result << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_books.get(), 1)));
        return result;
    }

private:
    BareStatement m_books;
    BareStatement m_first;
};

// The rows of a libpq result as the SQLite reads take them: the same Qt
// values made.
[[gnu::noinline]] void barePgRows(PGconn* conn, const char* statement, const qint64* department, Checksum& sum)
{
    char number[24];
    const char* values[1] = { number };
    if (department)
        *std::to_chars(number, number + sizeof number - 1, *department).ptr = 0;
    PGresult* result = PQexecPrepared(conn, statement, department ? 1 : 0, values, nullptr, nullptr, 0);
    if (PQresultStatus(result) != PGRES_TUPLES_OK) {
        PQclear(result);
        throw EDBEngineError(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
    }
    const int rows = PQntuples(result);
    for (int r = 0; r < rows; ++r) {
        const QVariant row[4] = { QVariant(qlonglong(std::strtoll(PQgetvalue(result, r, 0), nullptr, 10))),
            PQgetisnull(result, r, 1)
                ? QVariant()
                : QVariant(QString::fromUtf8(PQgetvalue(result, r, 1), PQgetlength(result, r, 1))),
            QVariant(qlonglong(std::strtoll(PQgetvalue(result, r, 2), nullptr, 10))),
            QVariant(qlonglong(std::strtoll(PQgetvalue(result, r, 3), nullptr, 10))) };
        addRow(row, sum);
    }
    PQclear(result);
}

class PgBare : public Bare {
public:
    explicit PgBare(PGconn* conn)
        : m_conn(conn)
    {
        prepare("bench_books", "select * from kng where NOtdel = $1");
        prepare("bench_first", "select * from kng order by NKng limit 30");
        prepare("bench_titles", "select Kng from kng where NOtdel = $1 order by NKng");
        prepare("bench_nothing", "select 1");
    }
    ~PgBare() override
    {
        PQclear(PQexec(m_conn,
            "DEALLOCATE bench_books; DEALLOCATE bench_first; DEALLOCATE bench_titles; DEALLOCATE bench_nothing"));
    }

    void books(qint64 department, Checksum& sum) override { barePgRows(m_conn, "bench_books", &department, sum); }
    void firstBooks(Checksum& sum) override { barePgRows(m_conn, "bench_first", nullptr, sum); }

    // What any statement costs at least: one round trip to the server.
    void printRoundTrip(int runs)
    {
        Samples samples;
        for (int r = -1; r < runs; ++r) {
            const auto t0 = Clock::now();
            PGresult* result = PQexecPrepared(m_conn, "bench_nothing", 0, nullptr, nullptr, nullptr, 0);
            const auto t1 = Clock::now();
            const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
            PQclear(result);
            if (!ok)
                throw EDBEngineError(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
            if (r >= 0)
                samples.add(t0, t1);
        }
        samples.print(QStringLiteral("a round trip (prepared \"select 1\")"));
    }

    QStringList titles(qint64 department) override
    {
        const QByteArray number = QByteArray::number(department);
        const char* values[1] = { number.constData() };
        PGresult* result = PQexecPrepared(m_conn, "bench_titles", 1, values, nullptr, nullptr, 0);
        QStringList list;
        if (PQresultStatus(result) == PGRES_TUPLES_OK)
            for (int row = 0; row < PQntuples(result); ++row)
                list << QString::fromUtf8(PQgetvalue(result, row, 0));
        PQclear(result);
        return list;
    }

private:
    void prepare(const char* name, const char* sql)
    {
        PGresult* result = PQprepare(m_conn, name, sql, 0, nullptr);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        if (!ok)
            throw EDBEngineError(QString::fromUtf8(PQerrorMessage(m_conn)).trimmed());
    }

    PGconn* m_conn;
};

// --- what is measured -------------------------------------------------------------

// One driver's database as the sections use it.
struct Target {
    QString alias;
    Bare* bare;
    QString warmCache; // where a department's pages are for the warm moves
    QString coldCache; // and for the cold ones
};

// The medians a driver's sections gave, for the table that sets the drivers
// side by side; NaN for what was not measured.
struct Figures {
    static constexpr double none = std::numeric_limits<double>::quiet_NaN();
    double open = none;
    double openBare = none;
    double moveWarm = none;
    double bareWarm = none;
    double moveCold = none;
    double bareCold = none;
    double last = none;
    double count = none;
    double lastHeldMib = none; // allocated memory the first Last added, query still open
    double lastPeakMib = none; // the peak of resident memory above that before it
};

void printRss(const char* label)
{
    std::printf("%-44s peak %8.1f MiB  (now %.1f MiB)\n", label, double(bench::peakRssKib()) / 1024.0,
        double(bench::currentRssKib()) / 1024.0);
    std::fflush(stdout);
}

void printRatio(const char* label, double ratio, double goal)
{
    std::printf("  %-42s %.2f (goal <= %.1f)\n", label, ratio, goal);
    std::fflush(stdout);
}

// The measured steps, each a function of its own: bench/instructions.sh
// counts the client's instructions in each of them under callgrind.
[[gnu::noinline]] void measuredOpen(Query& query, const BookFields& fields, Checksum& sum)
{
    query.open();
    readBooks(query, fields, 0, 30, sum);
    query.close();
}

[[gnu::noinline]] void measuredOpenBare(Bare& bare, Checksum& sum)
{
    bare.firstBooks(sum);
}

// between: when the move was done and the reading began.
[[gnu::noinline]] void measuredMove(
    Table& table, Query& query, const BookFields& fields, Checksum& sum, Samples::Clock::time_point& between)
{
    moveDepartment(table);
    between = Samples::Clock::now();
    readBooks(query, fields, 0, query.recordCount(), sum);
}

[[gnu::noinline]] void measuredMoveBare(Bare& bare, qint64 department, Checksum& sum)
{
    bare.books(department, sum);
}

// --- the sections ---------------------------------------------------------------

void benchOpen(Session& session, const Target& target, int runs, Figures& figures)
{
    Query query;
    makeBookQuery(query, session, target.alias, QStringLiteral("select * from kng"));
    const BookFields fields(query);
    Checksum sum;
    Checksum viaBare;
    Samples samples;
    Samples direct;
    for (int r = -1; r < runs; ++r) { // run -1 prepares the statements
        const auto t0 = Clock::now();
        measuredOpen(query, fields, sum);
        const auto t1 = Clock::now();
        measuredOpenBare(*target.bare, viaBare);
        const auto t2 = Clock::now();
        if (r >= 0) {
            samples.add(t0, t1);
            direct.add(t1, t2);
        }
    }
    if (sum.rows != 30 * (runs + 1))
        fail(QStringLiteral("the book query gave %1 rows instead of 30 a run").arg(sum.rows));
    if (!sum.sameBooks(viaBare))
        fail(QStringLiteral("the first 30 books differ between the fields and the bare statement"));
    samples.print(QStringLiteral("open all books, 30 rows by fields, close"));
    direct.print(QStringLiteral("  bare statement, first 30 books by number"));
    printRatio("ratio open/bare (medians)", samples.median() / direct.median(), 2.0);
    figures.open = samples.median();
    figures.openBare = direct.median();
}

// The move is timed in two figures, the step of the table with the reopen of
// the books, and the reading of the books; their sum is set against the same
// department read by a bare statement on the same connection. Both read the
// department with its pages in the database's cache (warm: an untimed bare
// read goes first) or with them at most in the system's file cache (cold:
// every run reads a department nobody read before).
void benchMove(Session& session, const Target& target, int runs, Figures& figures)
{
    Table table;
    table.setObjectName(QStringLiteral("Table1"));
    table.setSession(&session);
    table.setDatabaseName(target.alias);
    table.setTableName(QStringLiteral("Otdel.db"));
    DataSource source;
    source.setObjectName(QStringLiteral("DataSource1"));
    source.setDataSet(&table);
    Query query;
    makeBookQuery(query, session, target.alias, QStringLiteral("select * from kng where NOtdel = :NOtdel"));
    query.setDataSource(&source);
    const BookFields fields(query);
    table.open();
    query.open();
    const int departments = table.recordCount();
    if (departments < 4 * runs + 4)
        fail(QStringLiteral("%1 departments are too few for %2 runs").arg(departments).arg(runs));

    Field* departmentNumber = table.fieldByName(QStringLiteral("NOtdel"));
    auto nextDepartment = [&] {
        Dataset::RecordScope scope(table, table.recNo() + 1);
        return departmentNumber->value().toLongLong();
    };

    // The titles as the fields give them are the stored ones.
    {
        QStringList viaFields;
        for (int i = 0; i < query.recordCount(); ++i) {
            Dataset::RecordScope scope(query, i);
            viaFields << fields.kng->asString();
        }
        const QStringList viaBare = target.bare->titles(departmentNumber->value().toLongLong());
        if (viaFields.isEmpty() || viaFields != viaBare)
            fail(QStringLiteral("the titles of department %1 differ between the fields and the bare statement")
                     .arg(departmentNumber->value().toLongLong()));
    }

    auto measure = [&](int start, bool warm, const QString& label) {
        table.moveTo(start);
        Samples step;
        Samples read;
        Samples move;
        Samples direct;
        for (int r = 0; r < runs; ++r) {
            Checksum viaBare;
            Checksum viaFields;
            qint64 department = nextDepartment();
            if (warm) {
                Checksum ignored;
                target.bare->books(department, ignored);
            }
            const auto t0 = Clock::now();
            Clock::time_point t1;
            measuredMove(table, query, fields, viaFields, t1);
            const auto t2 = Clock::now();
            if (!warm) // a department from a part of the table no run has read
                department = 3 * qint64(departments) / 4 + r;
            const auto t3 = Clock::now();
            measuredMoveBare(*target.bare, department, viaBare);
            const auto t4 = Clock::now();
            step.add(t0, t1);
            read.add(t1, t2);
            move.add(t0, t2);
            direct.add(t3, t4);
            if (warm ? !viaFields.sameBooks(viaBare) : viaBare.rows == 0)
                fail(QStringLiteral("department %1: the fields read %2 books, the bare statement %3, or other values")
                         .arg(department)
                         .arg(viaFields.rows)
                         .arg(viaBare.rows));
        }
        std::printf("department move, %s\n", qPrintable(label));
        step.print(QStringLiteral("  Table1.next() with the reopen of Query1"));
        read.print(QStringLiteral("  reading its books by fields"));
        move.print(QStringLiteral("  move: both together"));
        direct.print(QStringLiteral("  bare statement, same books"));
        printRatio("ratio move/bare (medians)", move.median() / direct.median(), 1.5);
        (warm ? figures.moveWarm : figures.moveCold) = move.median();
        (warm ? figures.bareWarm : figures.bareCold) = direct.median();
    };
    measure(departments / 2, true, target.warmCache);
    measure(departments / 8, false, target.coldCache);
}

void benchLast(Session& session, const Target& target, int runs, Figures& figures)
{
    Query query;
    makeBookQuery(query, session, target.alias, QStringLiteral("select * from kng"));
    const BookFields fields(query);
    Samples samples;
    Checksum sum;
    printRss("memory before Last");
    // From here the peak is that of this section alone, whatever came before.
    const bool peakReset = bench::resetPeakRss();
    const long rssBefore = bench::currentRssKib();
    const long heapBefore = bench::heapInUseKib();
    for (int r = 0; r < runs; ++r) {
        query.open();
        const auto t0 = Clock::now();
        query.last();
        readBooks(query, fields, query.recNo(), 1, sum);
        const auto t1 = Clock::now();
        samples.add(t0, t1);
        if (r == 0) {
            printRss("memory after the first Last (query open)");
            // What the open list holds, and what reading it took at most.
            figures.lastHeldMib = double(bench::heapInUseKib() - heapBefore) / 1024.0;
            if (peakReset) // the kernel updates the peak lazily; it is never below now
                figures.lastPeakMib
                    = double(std::max(bench::peakRssKib(), bench::currentRssKib()) - rssBefore) / 1024.0;
            std::printf("  %-42s held %+.1f MiB (allocated), peak %+.1f MiB (resident)\n", "added by the first Last",
                figures.lastHeldMib, figures.lastPeakMib);
        }
        query.close();
    }
    samples.print(QStringLiteral("Last on all books, last row by fields"));
    printRss("memory after every Last");
    figures.last = samples.median();
}

void benchCount(Session& session, const Target& target, int runs, Figures& figures)
{
    Query query;
    makeBookQuery(query, session, target.alias, QStringLiteral("select * from kng"));
    const BookFields fields(query);
    Samples samples;
    int count = 0;
    for (int r = 0; r < runs; ++r) {
        query.open();
        const auto t0 = Clock::now();
        count = query.recordCount();
        const auto t1 = Clock::now();
        samples.add(t0, t1);
        query.close();
    }
    samples.print(QStringLiteral("recordCount() of all books (%1)").arg(count));
    figures.count = samples.median();
}

void runSections(Session& session, const Target& target, const Options& options, Figures& figures)
{
    const auto wants
        = [&](const char* section) { return options.only.isEmpty() || options.only == QLatin1String(section); };
    // The peaks a driver's sections print are their own, not those of the
    // driver before it.
    bench::resetPeakRss();
    if (wants("open"))
        benchOpen(session, target, options.runs, figures);
    if (wants("move"))
        benchMove(session, target, options.runs, figures);
    if (wants("last"))
        benchLast(session, target, options.runs, figures);
    if (wants("count"))
        benchCount(session, target, options.runs, figures);
}

// --- the drivers side by side -----------------------------------------------------

void printSideBySide(const Figures& sqlite, const Figures& server)
{
    auto row = [](const char* label, const QString& a, const QString& b) {
        std::printf("%-46s %14s %14s\n", label, qPrintable(a), qPrintable(b));
    };
    auto value = [](double v) { return std::isnan(v) ? QStringLiteral("-") : QString::asprintf("%.1f", v); };
    auto figure = [&](const char* label, double a, double b) { row(label, value(a), value(b)); };
    auto ratio = [](double measured, double bare, double goal) {
        if (std::isnan(measured) || std::isnan(bare))
            return QStringLiteral("-");
        const double r = measured / bare;
        return QString::asprintf("%.2f %s", r, r <= goal ? "met" : "MISSED");
    };
    auto goal = [&](double goalValue, double fieldsA, double bareA, double fieldsB, double bareB) {
        const QByteArray label = QStringLiteral("  ratio, goal <= %1").arg(goalValue, 0, 'f', 1).toLatin1();
        row(label.constData(), ratio(fieldsA, bareA, goalValue), ratio(fieldsB, bareB, goalValue));
    };

    row("medians in us, memory in MiB", QStringLiteral("SQLite"), QStringLiteral("PostgreSQL"));
    figure("open all books, 30 rows by fields, close", sqlite.open, server.open);
    figure("  bare statement, first 30 books", sqlite.openBare, server.openBare);
    goal(2.0, sqlite.open, sqlite.openBare, server.open, server.openBare);
    figure("department move, pages in the cache", sqlite.moveWarm, server.moveWarm);
    figure("  bare statement, same books", sqlite.bareWarm, server.bareWarm);
    goal(1.5, sqlite.moveWarm, sqlite.bareWarm, server.moveWarm, server.bareWarm);
    figure("department move, pages not read before", sqlite.moveCold, server.moveCold);
    figure("  bare statement, other such books", sqlite.bareCold, server.bareCold);
    goal(1.5, sqlite.moveCold, sqlite.bareCold, server.moveCold, server.bareCold);
    figure("Last on all books, last row by fields", sqlite.last, server.last);
    figure("recordCount() of all books", sqlite.count, server.count);
    figure("memory the first Last added, held", sqlite.lastHeldMib, server.lastHeldMib);
    figure("memory the first Last added, peak", sqlite.lastPeakMib, server.lastPeakMib);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const Options options = parse(app.arguments());
    const QString folder = QDir::cleanPath(QFileInfo(options.folder).absoluteFilePath());

    try {
        Session session { AliasRegistry(folder + QStringLiteral("/knigi/aliases.ini")) };
        Figures sqliteFigures;
        Figures serverFigures;
        if (options.sqlite) {
            auto* sqlite = dynamic_cast<SqliteConnection*>(&session.database(QLatin1String(kSqliteAlias)));
            if (!sqlite)
                fail(QStringLiteral("the alias %1 does not name a SQLite database").arg(QLatin1String(kSqliteAlias)));
            std::printf("bench_query: %s, %d runs, %u processors, SQLite %s\n", qPrintable(sqlite->path()),
                options.runs, std::thread::hardware_concurrency(), sqlite3_libversion());
            std::fflush(stdout);
            SqliteBare bare(sqlite->handle());
            const Target target { QLatin1String(kSqliteAlias), &bare, QStringLiteral("pages in SQLite's cache"),
                QStringLiteral("pages not in SQLite's cache (in the file cache)") };
            runSections(session, target, options, sqliteFigures);
        }
        if (options.server) {
            auto* server = dynamic_cast<PgConnection*>(&session.database(QLatin1String(kServerAlias)));
            if (!server)
                fail(QStringLiteral("the alias %1 does not name a PostgreSQL database")
                         .arg(QLatin1String(kServerAlias)));
            PGconn* conn = server->link().handle();
            PGresult* about = PQexec(conn,
                "SELECT current_setting('server_version'), current_setting('shared_buffers'), "
                "coalesce(inet_server_addr()::text, 'socket ' || current_setting('unix_socket_directories'))");
            if (PQresultStatus(about) != PGRES_TUPLES_OK) {
                PQclear(about);
                fail(QString::fromUtf8(PQerrorMessage(conn)).trimmed());
            }
            std::printf("bench_query: database %s on %s, %d runs, PostgreSQL %s (shared_buffers %s), libpq %d\n",
                PQdb(conn), PQgetvalue(about, 0, 2), options.runs, PQgetvalue(about, 0, 0), PQgetvalue(about, 0, 1),
                PQlibVersion());
            PQclear(about);
            std::fflush(stdout);
            PgBare bare(conn);
            bare.printRoundTrip(options.runs);
            const Target target { QLatin1String(kServerAlias), &bare,
                QStringLiteral("pages in the server's shared buffers"),
                QStringLiteral("books no run read before (their pages in the file cache)") };
            runSections(session, target, options, serverFigures);
        }
        if (options.sqlite && options.server) {
            std::printf("side by side\n");
            printSideBySide(sqliteFigures, serverFigures);
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "bench_query: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
