// What it costs the main window to show other programs' commits by itself,
// and how soon such a commit reaches its department grid.
//
//   bench_live [--idle SECONDS] [--changes N] [--server CONNINFO]
//
// SQLite always; PostgreSQL too with --server, the libpq connection string
// of a server this benchmark may write to. Each backend runs in a process of
// its own (this program again, with --driver), which builds the main window
// over a small database of the program's schema, with a temporary folder
// that XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR point into. The
// database is an SQLite file in WAL mode in that folder, as the program
// makes its files, or on the server a schema of its own in the connection's
// database (the search path of the alias "Otdel" names it), dropped again at
// the end. Without a platform chosen the offscreen one is used.
//
// Idle: the shown window is left alone for SECONDS of wall time (60 by
// default). Printed: the CPU time the process used meanwhile (getrusage,
// user and system time of all its threads) per minute, and its voluntary
// context switches (its wake-ups, roughly) per minute.
//
// Changes: another connection to the database, a bare sqlite3 or libpq one
// of this process (never the program's own), sets department 1's head N
// times (50 by default), each in a transaction of its own. Measured from
// just before its COMMIT to the moment the department grid's model emits
// dataChanged, and to the paint of the grid's viewport that follows; at
// dataChanged the window's department table must show the new head. The
// changes come at moments spread over the file's check interval: after
// each one has arrived the window runs on for 50 to 350 ms (a fixed
// sequence) before the next. A change that has not arrived within 10 s is
// counted as missed and printed.
//
// Exits non-zero only when a database cannot be made or the window does not
// start.

#include "aliasregistry.h"
#include "dbgrid.h"
#include "driver.h"
#include "field.h"
#include "otherconnection.h"
#include "programwindows.h"
#include "samples.h"
#include "schema.h"
#include "table.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

using knigi::bench::OtherConnection;
using knigi::bench::OtherServer;
using knigi::bench::OtherSqlite;
using knigi::bench::Samples;
using Clock = Samples::Clock;

namespace {

constexpr char kAlias[] = "Otdel";
constexpr int kArrivalBoundMs = 10000;
constexpr int kSettleMs = 2000;

const char kDepartments[] = "INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5), (2, 'Поэзия', 'Петров', 3), "
                            "(3, 'Наука', 'Сидоров', 7)";
const char kBooks[] = "INSERT INTO kng VALUES (1, 'Война и мир', 1, 120), (2, 'Анна Каренина', 1, 150), "
                      "(3, 'Евгений Онегин', 2, 120), (4, 'Мцыри', 2, 19), (5, 'Физика', 3, 300)";

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(stderr, "bench_live: %s\nusage: bench_live [--idle SECONDS] [--changes N] [--server CONNINFO]\n",
        qPrintable(problem));
    std::exit(2);
}

[[noreturn]] void fail(const QString& problem)
{
    std::fprintf(stderr, "bench_live: %s\n", qPrintable(problem));
    std::exit(1);
}

double usBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The database of one backend, its alias, and the other program's
// connection to it.
struct Database {
    std::unique_ptr<OtherConnection> other;
    QString serverSchema; // on the server: the schema to drop at the end
    QString server;
};

Database makeSqlite(const QString& folder, knigi::AliasRegistry& registry)
{
    const QString path = folder + QStringLiteral("/Otdel.sqlite");
    {
        OtherSqlite db(path, true);
        db.exec("PRAGMA journal_mode=WAL");
        db.exec(knigi::schemaSql(QStringLiteral("sqlite")).toUtf8());
        db.exec(kDepartments);
        db.exec(kBooks);
    }
    registry.set({ QLatin1String(kAlias), QStringLiteral("sqlite"), path, {} });
    Database database;
    database.other = std::make_unique<OtherSqlite>(path);
    return database;
}

Database makeServer(const QString& server, knigi::AliasRegistry& registry)
{
    const QString schema = QStringLiteral("bench_live_%1").arg(::getpid());
    Database database;
    {
        OtherServer admin(server);
        admin.exec(QStringLiteral("SET client_min_messages = warning; DROP SCHEMA IF EXISTS %1 CASCADE; "
                                  "CREATE SCHEMA %1")
                       .arg(schema)
                       .toUtf8());
    }
    database.serverSchema = schema;
    database.server = server;
    const QString conninfo = server + QStringLiteral(" options='-c search_path=%1'").arg(schema);
    auto other = std::make_unique<OtherServer>(conninfo);
    other->exec(knigi::schemaSql(QStringLiteral("postgresql")).toUtf8());
    other->exec(kDepartments);
    other->exec(kBooks);
    other->exec("SELECT setval(pg_get_serial_sequence('otdel', 'notdel'), 3); "
                "SELECT setval(pg_get_serial_sequence('kng', 'nkng'), 5)");
    knigi::Alias alias { QLatin1String(kAlias), QStringLiteral("postgresql"), {}, {} };
    alias.params.insert(QLatin1String(knigi::kConnectionKey), conninfo);
    registry.set(alias);
    database.other = std::move(other);
    return database;
}

void dropServerSchema(const Database& database)
{
    if (database.serverSchema.isEmpty())
        return;
    OtherServer admin(database.server);
    admin.exec(QStringLiteral("SET client_min_messages = warning; DROP SCHEMA %1 CASCADE")
                   .arg(database.serverSchema)
                   .toUtf8());
}

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

double cpuMs(const rusage& usage)
{
    return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3
        + usage.ru_stime.tv_usec / 1e3;
}

void idle(const QString& driver, int seconds)
{
    rusage before {};
    rusage after {};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    runFor(seconds * 1000);
    const auto end = Clock::now();
    getrusage(RUSAGE_SELF, &after);
    const double wallMinutes = usBetween(start, end) / 60e6;
    const double userMs = after.ru_utime.tv_sec * 1e3 + after.ru_utime.tv_usec / 1e3
        - (before.ru_utime.tv_sec * 1e3 + before.ru_utime.tv_usec / 1e3);
    const double totalMs = cpuMs(after) - cpuMs(before);
    const long switches = after.ru_nvcsw - before.ru_nvcsw;
    std::printf("%-44s %10.1f ms CPU per minute  (%.3f %% of a processor; %.1f ms user, %.1f ms system over %.1f s)\n",
        qPrintable(driver + QStringLiteral(": idle window")), totalMs / wallMinutes,
        totalMs / (wallMinutes * 60e3) * 100, userMs, totalMs - userMs, wallMinutes * 60);
    std::printf("%-44s %10.0f per minute\n", qPrintable(driver + QStringLiteral(": idle wake-ups")),
        double(switches) / wallMinutes);
    std::fflush(stdout);
}

// Notes the first paint of a widget after arm().
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
    void arm() { m_armed = true; }
    std::function<void()> painted;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (m_armed && event->type() == QEvent::Paint) {
            m_armed = false;
            if (painted)
                painted();
        }
        return false;
    }

private:
    bool m_armed = false;
};

void changes(const QString& driver, TForm1& window, OtherConnection& other, int count)
{
    knigi::DbGrid& grid = *window.DBGrid1;
    knigi::Field* boss = window.Table1->fieldByName(QStringLiteral("Boss"));
    PaintWatch paints(grid.viewport());
    Samples toData;
    Samples toPaint;
    int missed = 0;
    int wrong = 0;
    int unpainted = 0;
    for (int i = 0; i < count; ++i) {
        const QString head = QStringLiteral("Live %1").arg(i + 1);
        QEventLoop loop;
        QTimer bound;
        bound.setSingleShot(true);
        QObject::connect(&bound, &QTimer::timeout, &loop, &QEventLoop::quit);
        Clock::time_point committed;
        Clock::time_point changed;
        Clock::time_point painted;
        bool sawData = false;
        bool sawPaint = false;
        const QMetaObject::Connection data
            = QObject::connect(grid.model(), &QAbstractItemModel::dataChanged, &loop, [&] {
                  if (sawData)
                      return;
                  changed = Clock::now();
                  sawData = true;
                  if (boss->asString() != head)
                      ++wrong;
                  paints.arm();
              });
        paints.painted = [&] {
            painted = Clock::now();
            sawPaint = true;
            loop.quit();
        };
        other.exec("BEGIN");
        other.exec(QStringLiteral("UPDATE Otdel SET Boss = '%1' WHERE NOtdel = 1").arg(head).toUtf8());
        committed = Clock::now();
        other.exec("COMMIT");
        bound.start(kArrivalBoundMs);
        loop.exec();
        QObject::disconnect(data);
        paints.painted = nullptr;
        if (!sawData) {
            ++missed;
        } else {
            toData.add(committed, changed);
            if (sawPaint)
                toPaint.add(committed, painted);
            else
                ++unpainted;
        }
        // The next commit falls elsewhere in the check interval.
        runFor(50 + (i * 113) % 301);
    }
    toData.print(driver + QStringLiteral(": commit to dataChanged"));
    toPaint.print(driver + QStringLiteral(": commit to the grid's paint"));
    std::printf("%-44s %d of %d arrived within %d s, %d showing another head, %d without a paint\n",
        qPrintable(driver + QStringLiteral(": changes")), count - missed, count, kArrivalBoundMs / 1000, wrong,
        unpainted);
    std::fflush(stdout);
}

int runDriver(int argc, char* argv[], const QString& driver, const QString& server, int idleSeconds, int count)
{
    QTemporaryDir folder;
    if (!folder.isValid())
        fail(QStringLiteral("no temporary folder: %1").arg(folder.errorString()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path() + QStringLiteral("/share")));
    const QString runtime = folder.path() + QStringLiteral("/run");
    if (!QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        fail(QStringLiteral("cannot make %1").arg(runtime));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    knigi::AliasRegistry registry(folder.path() + QStringLiteral("/knigi/aliases.ini"));
    Database database
        = driver == QLatin1String("sqlite") ? makeSqlite(folder.path(), registry) : makeServer(server, registry);

    int code = 0;
    {
        QApplication application(argc, argv);
        application.setQuitOnLastWindowClosed(false);
        auto windows = knigi::bench::ProgramWindows::build("bench_live");
        if (!windows) {
            code = 1;
        } else {
            TForm1* mainWindow = &windows->main();
            mainWindow->show();
            // The start's own work (the first paints, the count of the
            // books) is done before anything is measured.
            runFor(kSettleMs);
            idle(driver, idleSeconds);
            changes(driver, *mainWindow, *database.other, count);
        }
    }
    database.other.reset();
    dropServerSchema(database);
    return code;
}

} // namespace

int main(int argc, char* argv[])
{
    int idleSeconds = 60;
    int count = 50;
    QString server;
    QString driver;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const auto number = [&](const char* what) {
            bool ok = false;
            const int n = i + 1 < argc ? QString::fromLocal8Bit(argv[++i]).toInt(&ok) : 0;
            if (!ok || n < 1)
                usage(QStringLiteral("%1 needs a positive number").arg(QLatin1String(what)));
            return n;
        };
        if (a == QLatin1String("--idle")) {
            idleSeconds = number("--idle");
        } else if (a == QLatin1String("--changes")) {
            count = number("--changes");
        } else if (a == QLatin1String("--server") && i + 1 < argc) {
            server = QString::fromLocal8Bit(argv[++i]);
        } else if (a == QLatin1String("--driver") && i + 1 < argc) {
            driver = QString::fromLocal8Bit(argv[++i]);
            if (driver != QLatin1String("sqlite") && driver != QLatin1String("postgresql"))
                usage(QStringLiteral("unknown driver '%1'").arg(driver));
        } else {
            usage(QStringLiteral("unexpected argument '%1'").arg(a));
        }
    }
    if (driver == QLatin1String("postgresql") && server.isEmpty())
        usage(QStringLiteral("the server needs --server"));
    if (!driver.isEmpty())
        return runDriver(argc, argv, driver, server, idleSeconds, count);

    QCoreApplication application(argc, argv);
    std::printf("bench_live: %d s idle, %d changes for each backend, platform %s\n", idleSeconds, count,
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "offscreen"
                                                       : qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM")));
    std::fflush(stdout);
    QStringList drivers { QStringLiteral("sqlite") };
    if (!server.isEmpty())
        drivers << QStringLiteral("postgresql");
    for (const QString& d : drivers) {
        QStringList args { QStringLiteral("--driver"), d, QStringLiteral("--idle"), QString::number(idleSeconds),
            QStringLiteral("--changes"), QString::number(count) };
        if (d == QLatin1String("postgresql"))
            args << QStringLiteral("--server") << server;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        child.start(QCoreApplication::applicationFilePath(), args);
        const int bound = (idleSeconds + count * (kArrivalBoundMs / 1000 + 1) + 120) * 1000;
        if (!child.waitForFinished(bound) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "bench_live: the %s run failed (exit code %d)\n", qPrintable(d), child.exitCode());
            return 1;
        }
    }
    return 0;
}
