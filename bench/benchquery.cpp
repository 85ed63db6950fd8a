// Timings of the data components over the benchmark database (see makedb.cpp):
// opening the book query, a department move that reopens the linked books
// against the same reads done by a bare prepared statement, Last and the
// record count of the million-book result, and the memory they take.
//
//   bench_query <folder> [--runs N] [--only open|move|last|count]
//
// <folder> holds Otdel.sqlite and knigi/aliases.ini. Prints figures; exits
// non-zero only when the database cannot be used or the two ways of reading
// a department disagree about its books.

#include "aliasregistry.h"
#include "datasource.h"
#include "exception.h"
#include "integerfield.h"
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

#include <sqlite3.h>

#include <cstdio>
#include <thread>

using namespace knigi;
using bench::Samples;
using Clock = Samples::Clock;

namespace {

struct Options {
    QString folder;
    int runs = 51;
    QString only;
};

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(stderr, "bench_query: %s\nusage: bench_query <folder> [--runs N] [--only open|move|last|count]\n",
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

void makeBookQuery(Query& query, Session& session, const QString& sql)
{
    query.setObjectName(QStringLiteral("Query1"));
    query.setSession(&session);
    query.setDatabaseName(QStringLiteral("Otdel"));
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

// The same books by a prepared statement, re-bound for every department.
[[gnu::noinline]] void bareBooks(sqlite3_stmt* statement, qint64 department, Checksum& sum)
{
    sqlite3_reset(statement);
    sqlite3_bind_int64(statement, 1, department);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        sum.numbers += sqlite3_column_int64(statement, 0);
        const unsigned char* title = sqlite3_column_text(statement, 1);
        sum.text += title ? sqlite3_column_bytes(statement, 1) : 0;
        sum.numbers += sqlite3_column_int64(statement, 2);
        sum.numbers += sqlite3_column_int64(statement, 3);
        ++sum.rows;
    }
    if (rc != SQLITE_DONE)
        throw EDBEngineError(QString::fromUtf8(sqlite3_errmsg(sqlite3_db_handle(statement))), knigi::ErrorKind::Other,
            QString::number(rc));
}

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

void fail(const QString& text)
{
    throw Exception(text);
}

void printRss(const char* label)
{
    std::printf("%-44s peak %8.1f MiB  (now %.1f MiB)\n", label, double(bench::peakRssKib()) / 1024.0,
        double(bench::currentRssKib()) / 1024.0);
    std::fflush(stdout);
}

// --- the sections ---------------------------------------------------------------

void benchOpen(Session& session, int runs)
{
    Query query;
    makeBookQuery(query, session, QStringLiteral("select * from kng"));
    const BookFields fields(query);
    Checksum sum;
    Samples samples;
    for (int r = -1; r < runs; ++r) { // run -1 prepares the statements
        const auto t0 = Clock::now();
        query.open();
        readBooks(query, fields, 0, 30, sum);
        query.close();
        const auto t1 = Clock::now();
        if (r >= 0)
            samples.add(t0, t1);
    }
    if (sum.rows != 30 * (runs + 1))
        fail(QStringLiteral("the book query gave %1 rows instead of 30 a run").arg(sum.rows));
    samples.print(QStringLiteral("open all books, 30 rows by fields, close"));
}

// The move is timed in two figures, the step of the table with the reopen of
// the books, and the reading of the books; their sum is set against the same
// department read by a bare statement on the same connection. Both read the
// department with its pages in SQLite's cache (warm: an untimed bare read
// goes first) or with them only in the system's file cache (cold: every run
// reads a department nobody read before).
void benchMove(Session& session, sqlite3* db, int runs)
{
    Table table;
    table.setObjectName(QStringLiteral("Table1"));
    table.setSession(&session);
    table.setDatabaseName(QStringLiteral("Otdel"));
    table.setTableName(QStringLiteral("Otdel.db"));
    DataSource source;
    source.setObjectName(QStringLiteral("DataSource1"));
    source.setDataSet(&table);
    Query query;
    makeBookQuery(query, session, QStringLiteral("select * from kng where NOtdel = :NOtdel"));
    query.setDataSource(&source);
    const BookFields fields(query);
    table.open();
    query.open();
    const int departments = table.recordCount();
    if (departments < 4 * runs + 4)
        fail(QStringLiteral("%1 departments are too few for %2 runs").arg(departments).arg(runs));

    BareStatement bare(db, "select * from kng where NOtdel = ?");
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
        QStringList viaBare;
        sqlite3_reset(bare.get());
        sqlite3_bind_int64(bare.get(), 1, departmentNumber->value().toLongLong());
        while (sqlite3_step(bare.get()) == SQLITE_ROW)
            viaBare << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(bare.get(), 1)));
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
                bareBooks(bare.get(), department, ignored);
            }
            const auto t0 = Clock::now();
            moveDepartment(table);
            const auto t1 = Clock::now();
            readBooks(query, fields, 0, query.recordCount(), viaFields);
            const auto t2 = Clock::now();
            if (!warm) // a department from a part of the table no run has read
                department = 3 * qint64(departments) / 4 + r;
            const auto t3 = Clock::now();
            bareBooks(bare.get(), department, viaBare);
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
        std::printf("  %-42s %.2f (goal <= 1.5)\n", "ratio move/bare (medians)", move.median() / direct.median());
        std::fflush(stdout);
    };
    measure(departments / 2, true, QStringLiteral("pages in SQLite's cache"));
    measure(departments / 8, false, QStringLiteral("pages not in SQLite's cache (in the file cache)"));
}

void benchLast(Session& session, int runs)
{
    Query query;
    makeBookQuery(query, session, QStringLiteral("select * from kng"));
    const BookFields fields(query);
    Samples samples;
    Checksum sum;
    printRss("memory before Last");
    for (int r = 0; r < runs; ++r) {
        query.open();
        const auto t0 = Clock::now();
        query.last();
        readBooks(query, fields, query.recNo(), 1, sum);
        const auto t1 = Clock::now();
        samples.add(t0, t1);
        if (r == 0)
            printRss("memory after the first Last (query open)");
        query.close();
    }
    samples.print(QStringLiteral("Last on all books, last row by fields"));
    printRss("memory after every Last");
}

void benchCount(Session& session, int runs)
{
    Query query;
    makeBookQuery(query, session, QStringLiteral("select * from kng"));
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
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const Options options = parse(app.arguments());
    const QString folder = QDir::cleanPath(QFileInfo(options.folder).absoluteFilePath());
    const auto wants
        = [&](const char* section) { return options.only.isEmpty() || options.only == QLatin1String(section); };

    try {
        Session session { AliasRegistry(folder + QStringLiteral("/knigi/aliases.ini")) };
        auto* sqlite = dynamic_cast<SqliteConnection*>(&session.database(QStringLiteral("Otdel")));
        if (!sqlite)
            fail(QStringLiteral("the alias Otdel does not name a SQLite database"));
        std::printf("bench_query: %s, %d runs, %u processors, SQLite %s\n", qPrintable(sqlite->path()), options.runs,
            std::thread::hardware_concurrency(), sqlite3_libversion());
        std::fflush(stdout);
        if (wants("open"))
            benchOpen(session, options.runs);
        if (wants("move"))
            benchMove(session, sqlite->handle(), options.runs);
        if (wants("last"))
            benchLast(session, options.runs);
        if (wants("count"))
            benchCount(session, options.runs);
    } catch (const Exception& e) {
        std::fprintf(stderr, "bench_query: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
