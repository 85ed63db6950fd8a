// How the main window keeps going while a post waits for another program's
// write lock on the SQLite file, and how long posts wait when two programs
// write at once.
//
//   bench_busy [--runs N]
//
// Everything happens in a temporary folder that XDG_CONFIG_HOME and
// XDG_DATA_HOME point into: a small database of the program's schema
// (Otdel.sqlite, in WAL mode as the program makes its files) and the alias
// registry naming it "Otdel". Without a platform chosen the offscreen one is
// used.
//
// Held lock: another program (a bare sqlite3 connection of this process)
// takes the write lock with BEGIN IMMEDIATE and writes a department; the
// main window's department table edits department 1 and posts. A QTimer of
// the window's thread ends the other program's transaction after T ms (500,
// 1000, 3000), so the post only goes through when the event loop runs while
// it waits. A 10 ms timer ticks meanwhile; the longest gap between its ticks
// (the post's start and end count as ticks) is how long the window stood
// still. N runs for each T (5 by default).
//
// Two writers: a second process (this program again, with --writer) posts
// department 2 through a session of its own in a tight loop, while the main
// window posts department 1 200 times, one post per turn of the event loop.
// Prints the time of each of the window's posts and the longest timer gap.
//
// Exits non-zero only when the database cannot be made or the writer does
// not start; a post that fails is counted and printed.

#include "aliasregistry.h"
#include "exception.h"
#include "field.h"
#include "programwindows.h"
#include "samples.h"
#include "schema.h"
#include "session.h"
#include "table.h"
#include "ticker.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <poll.h>
#include <unistd.h>

using knigi::bench::Samples;
using knigi::bench::Ticker;
using Clock = Samples::Clock;

namespace {

constexpr char kAlias[] = "Otdel";
constexpr int kGoalMs = 100;
constexpr int kPosts = 200;
// A post that takes this long has waited for the lock at least once: the
// window's busy wait lets the event loop run 20 ms before it tries again.
constexpr double kSliceUs = 20000;
const int kHolds[] = { 500, 1000, 3000 };

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(stderr, "bench_busy: %s\nusage: bench_busy [--runs N]\n", qPrintable(problem));
    std::exit(2);
}

double usBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// A bare connection to the file, as another program has it.
class OtherProgram {
public:
    explicit OtherProgram(const QString& path, int flags = SQLITE_OPEN_READWRITE)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, flags, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "bench_busy: cannot open %s: %s\n", qPrintable(path), sqlite3_errmsg(m_db));
            std::exit(1);
        }
    }
    ~OtherProgram() { sqlite3_close_v2(m_db); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    void exec(const char* sql)
    {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "bench_busy: %s: %s\n", sql, error ? error : "?");
            std::exit(1);
        }
        sqlite3_free(error);
    }
    QString boss(int department)
    {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(m_db, "SELECT Boss FROM Otdel WHERE NOtdel = ?1", -1, &statement, nullptr);
        sqlite3_bind_int(statement, 1, department);
        QString value;
        if (sqlite3_step(statement) == SQLITE_ROW)
            value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
        return value;
    }

private:
    sqlite3* m_db = nullptr;
};

// The program's database with a few departments and books, and its alias.
void makeDatabase(const QString& folder, const QString& path)
{
    OtherProgram db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec(knigi::schemaSql(QStringLiteral("sqlite")).toUtf8().constData());
    db.exec("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5), (2, 'Поэзия', 'Петров', 3), "
            "(3, 'Наука', 'Сидоров', 7);"
            "INSERT INTO kng VALUES (1, 'Война и мир', 1, 120), (2, 'Анна Каренина', 1, 150), "
            "(3, 'Евгений Онегин', 2, 120), (4, 'Мцыри', 2, 19), (5, 'Физика', 3, 300)");
    knigi::AliasRegistry(folder + QStringLiteral("/knigi/aliases.ini"))
        .set({ QLatin1String(kAlias), QStringLiteral("sqlite"), path, {} });
}

// Edits department 1's head and posts it; the error's text when it fails.
std::optional<QString> postHead(knigi::Table& table, const QString& head)
{
    try {
        table.first();
        table.edit();
        table.fieldByName(QStringLiteral("Boss"))->setAsString(head);
        table.post();
    } catch (const knigi::Exception& error) {
        if (table.state() != knigi::DataSetState::Browse)
            table.cancel();
        return error.message();
    }
    return std::nullopt;
}

void heldLock(TForm1& window, const QString& path, int runs)
{
    knigi::Table& table = *window.Table1;
    OtherProgram other(path);
    Ticker ticker;
    for (const int holdMs : kHolds) {
        Samples gaps;
        Samples waits;
        Samples ticks;
        int through = 0;
        QString failure;
        for (int r = 0; r < runs; ++r) {
            const QString head = QStringLiteral("Hold %1 run %2").arg(holdMs).arg(r + 1);
            other.exec("BEGIN IMMEDIATE; UPDATE Otdel SET KolStd = KolStd + 1 WHERE NOtdel = 3");
            QTimer release;
            release.setSingleShot(true);
            release.setTimerType(Qt::PreciseTimer);
            QObject::connect(&release, &QTimer::timeout, [&] { other.exec("COMMIT"); });
            release.start(holdMs);
            ticker.start();
            const auto start = Clock::now();
            const std::optional<QString> error = postHead(table, head);
            const auto end = Clock::now();
            ticker.stop();
            if (release.isActive()) {
                release.stop();
                other.exec("COMMIT");
            }
            gaps.add(ticker.longestGapUs());
            waits.add(start, end);
            ticks.add(ticker.ticks());
            if (!error && other.boss(1) == head)
                ++through;
            else if (failure.isEmpty())
                failure = error ? *error : QStringLiteral("the file holds '%1'").arg(other.boss(1));
            // The window catches up with the other program's write before the
            // next run.
            QEventLoop settle;
            QTimer::singleShot(50, &settle, &QEventLoop::quit);
            settle.exec();
        }
        const QString label = QStringLiteral("lock held %1 ms: ").arg(holdMs);
        gaps.print(label + QStringLiteral("longest timer gap"));
        waits.print(label + QStringLiteral("post took"));
        std::printf("%-44s median %10.0f     (min %.0f, max %.0f; every %d ms)\n",
            qPrintable(label + QStringLiteral("timer ticks in the wait")), ticks.median(), ticks.min(), ticks.max(),
            Ticker::kTickMs);
        std::printf("%-44s %d of %d went through; longest gap %.1f ms, goal under %d ms: %s\n",
            qPrintable(label + QStringLiteral("posts")), through, runs, gaps.max() / 1000.0, kGoalMs,
            gaps.max() < kGoalMs * 1000.0 ? "met" : "missed");
        if (!failure.isEmpty())
            std::printf("%-44s %s\n", qPrintable(label + QStringLiteral("first failure")), qPrintable(failure));
        std::fflush(stdout);
    }
}

// The other writer: department 2's head, posted again and again through a
// session of its own (which waits for the lock the engine's own way) until a
// line comes on standard input. Prints "posts N failed F longest L" (L in
// microseconds) at the end.
int writer()
{
    knigi::Session session;
    knigi::Table table;
    table.setSession(&session);
    table.setDatabaseName(QLatin1String(kAlias));
    table.setTableName(QStringLiteral("Otdel.db"));
    try {
        table.open();
    } catch (const knigi::Exception& error) {
        std::fprintf(stderr, "bench_busy --writer: %s\n", qPrintable(error.message()));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int posts = 0;
    int failed = 0;
    double longest = 0;
    pollfd input { STDIN_FILENO, POLLIN, 0 };
    while (::poll(&input, 1, 0) == 0) {
        const auto start = Clock::now();
        try {
            table.moveTo(1);
            table.edit();
            table.fieldByName(QStringLiteral("Boss"))->setAsString(QStringLiteral("Writer %1").arg(posts % 2));
            table.post();
            ++posts;
        } catch (const knigi::Exception&) {
            if (table.state() != knigi::DataSetState::Browse)
                table.cancel();
            ++failed;
        }
        longest = std::max(longest, usBetween(start, Clock::now()));
    }
    std::printf("posts %d failed %d longest %.1f\n", posts, failed, longest);
    return 0;
}

void twoWriters(TForm1& window)
{
    QProcess other;
    other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    other.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--writer") });
    QByteArray said;
    while (!said.contains("ready\n") && other.waitForReadyRead(30000))
        said += other.readAllStandardOutput();
    if (!said.contains("ready\n")) {
        std::fprintf(stderr, "bench_busy: the other writer did not start\n");
        std::exit(1);
    }

    knigi::Table& table = *window.Table1;
    Samples posts;
    Ticker ticker;
    int through = 0;
    QString failure;
    int done = 0;
    int slow = 0;
    QEventLoop loop;
    // One post per turn of the event loop, as a user's posts come.
    std::function<void()> next = [&] {
        const QString head = QStringLiteral("Window %1").arg(done + 1);
        const auto start = Clock::now();
        const std::optional<QString> error = postHead(table, head);
        const double took = usBetween(start, Clock::now());
        posts.add(took);
        if (took >= kSliceUs)
            ++slow;
        if (!error)
            ++through;
        else if (failure.isEmpty())
            failure = *error;
        if (++done < kPosts)
            QTimer::singleShot(0, next);
        else
            loop.quit();
    };
    ticker.start();
    const auto start = Clock::now();
    QTimer::singleShot(0, next);
    loop.exec();
    const auto end = Clock::now();
    ticker.stop();

    other.write("stop\n");
    other.closeWriteChannel();
    other.waitForFinished(30000);
    const QStringList words = QString::fromLocal8Bit(said + other.readAllStandardOutput())
                                  .section(QLatin1Char('\n'), 1)
                                  .simplified()
                                  .split(QLatin1Char(' '));
    posts.print(QStringLiteral("two writers: post of the window took"));
    std::printf("%-44s %10.1f us\n", "two writers: longest timer gap", ticker.longestGapUs());
    std::printf("%-44s %d of %d went through in %.2f s, %d of them took %.0f ms or more\n",
        "two writers: posts of the window", through, kPosts, usBetween(start, end) / 1e6, slow, kSliceUs / 1000.0);
    std::printf("%-44s %s posts (%s failed), the longest %s us\n", "two writers: the other program",
        qPrintable(words.value(1, QStringLiteral("?"))), qPrintable(words.value(3, QStringLiteral("?"))),
        qPrintable(words.value(5, QStringLiteral("?"))));
    if (!failure.isEmpty())
        std::printf("%-44s %s\n", "two writers: first failure", qPrintable(failure));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    int runs = 5;
    bool isWriter = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--writer")) {
            isWriter = true;
        } else if (a == QLatin1String("--runs") && i + 1 < argc) {
            bool ok = false;
            runs = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || runs < 1)
                usage(QStringLiteral("--runs needs a positive number"));
        } else {
            usage(QStringLiteral("unexpected argument '%1'").arg(a));
        }
    }
    if (isWriter) {
        // The folder comes with the environment of the benchmark.
        QCoreApplication application(argc, argv);
        return writer();
    }

    QTemporaryDir folder;
    if (!folder.isValid()) {
        std::fprintf(stderr, "bench_busy: no temporary folder: %s\n", qPrintable(folder.errorString()));
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path() + QStringLiteral("/share")));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const QString path = folder.path() + QStringLiteral("/Otdel.sqlite");
    makeDatabase(folder.path(), path);

    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    auto windows = knigi::bench::ProgramWindows::build("bench_busy");
    if (!windows)
        return 1;
    TForm1* mainWindow = &windows->main();
    mainWindow->show();
    {
        QEventLoop shown;
        QTimer::singleShot(200, &shown, &QEventLoop::quit);
        shown.exec();
    }
    std::printf("bench_busy: %d runs for each hold, %d posts against another writer, platform %s, WAL file\n", runs,
        kPosts, qPrintable(QGuiApplication::platformName()));
    std::fflush(stdout);

    heldLock(*mainWindow, path, runs);
    twoWriters(*mainWindow);

    return 0;
}
