// Many desks on one server, and one writer: what another desk's commits cost
// each desk and the server, and how soon they are painted.
//
//   bench_desks --server CONNINFO [--desks 1,10,50] [--rates 1,5,20] [--seconds S]
//
// CONNINFO is the libpq connection string of a database that holds the
// program's tables, as bench_makedb --server makes them (1M books); the
// writer's rows are taken away again at the end of each run. For each number
// of desks N and each rate k: N processes (this program again, with --desk),
// each building the program's real windows offscreen over the alias "Otdel"
// (that database), and, once all of them stand still, a writer (a bare libpq
// connection of this process) that commits k changes a second for S seconds
// (40 by default): in turn an update of a book's title, an insert of a book,
// a delete of a book (books spread over the whole list), and an update of
// department 1's head, which every desk shows at the top of its department
// grid.
//
// Printed for each run: each desk's CPU a minute (getrusage of the desk, the
// mean and the largest), the server's CPU a minute (its processes' user and
// system time, from /proc), the time from a department commit to the paint
// of that head on each desk (median and max over every desk and commit), and,
// two seconds after the writer stopped: whether every desk's book count is
// complete and whether every desk's book and department lengths equal
// count(*).

#include "aliasregistry.h"
#include "driver.h"
#include "field.h"
#include "otherconnection.h"
#include "programwindows.h"
#include "query.h"
#include "samples.h"
#include "table.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

using knigi::bench::Samples;

namespace {

constexpr char kAlias[] = "Otdel";

[[noreturn]] void fail(const QString& problem)
{
    std::fprintf(stderr, "bench_desks: %s\n", qPrintable(problem));
    std::exit(1);
}

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// --- one desk -------------------------------------------------------------------

// Reads commands on standard input: "mark" starts the measured stretch,
// "end" prints "cpu <seconds since mark> counted <0|1> books <n> departments
// <n>" and ends. Prints "ready" once its windows stand, and "seen <head>
// <ns>" at each paint of the department grid that shows a new head of
// department 1.
int runDesk(int argc, char* argv[])
{
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    auto windows = knigi::bench::ProgramWindows::build("bench_desks");
    if (!windows)
        return 1;
    TForm1& form = windows->main();
    form.show();
    QString lastHead;
    struct Watch : QObject {
        std::function<void()> painted;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::Paint)
                QTimer::singleShot(0, this, [this] { painted(); });
            return false;
        }
    } watch;
    watch.painted = [&] {
        const qint64 at = nowNs();
        QString head;
        {
            knigi::Dataset::RecordScope scope(*form.Table1, 0);
            head = form.Table1->fieldByName(QStringLiteral("Boss"))->asString();
        }
        if (head != lastHead) {
            lastHead = head;
            std::printf("seen %s %lld\n", qPrintable(head), at);
            std::fflush(stdout);
        }
    };
    form.DBGrid1->viewport()->installEventFilter(&watch);
    double markCpu = cpuSeconds();
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QString buffer;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[256];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            application.quit();
            return;
        }
        buffer += QString::fromLatin1(chunk, int(n));
        qsizetype line;
        while ((line = buffer.indexOf(QLatin1Char('\n'))) >= 0) {
            const QString command = buffer.left(line);
            buffer.remove(0, line + 1);
            if (command == QLatin1String("mark")) {
                markCpu = cpuSeconds();
            } else if (command == QLatin1String("end")) {
                const bool counted = form.Query1->isCounted();
                std::printf("cpu %.4f counted %d books %d departments %d\n", cpuSeconds() - markCpu, int(counted),
                    counted ? form.Query1->recordCount() : -1,
                    form.Table1->isCounted() ? form.Table1->recordCount() : -1);
                std::fflush(stdout);
                application.quit();
            }
        }
    });
    // The start's own work (the first paints, the counts) first.
    QTimer::singleShot(1500, [] {
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return application.exec();
}

// --- the server's CPU ---------------------------------------------------------------

double processCpu(int pid, bool withChildren)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // From the state on: utime is the 12th, stime 13th, cutime 14th, cstime 15th.
    double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    if (withChildren)
        ticks += fields.value(13).toDouble() + fields.value(14).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

int parentOf(int pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    return text.mid(text.lastIndexOf(')') + 2).split(' ').value(1).toInt();
}

// The postmaster's and its live children's CPU seconds (children that ended
// count in the postmaster's own).
double serverCpu(int postmaster)
{
    double total = processCpu(postmaster, true);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        if (ok && parentOf(pid) == postmaster)
            total += processCpu(pid, false);
    }
    return total;
}

// --- the writer -----------------------------------------------------------------------

class Writer {
public:
    explicit Writer(const QString& conninfo)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
    {
        if (PQstatus(m_conn) != CONNECTION_OK)
            fail(QStringLiteral("cannot connect: %1").arg(QString::fromUtf8(PQerrorMessage(m_conn))));
        m_maxKey = scalar("SELECT max(NKng) FROM kng").toLongLong();
    }
    ~Writer() { PQfinish(m_conn); }

    QByteArray scalar(const QByteArray& sql)
    {
        PGresult* r = PQexec(m_conn, sql.constData());
        if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
            fail(QStringLiteral("%1: %2").arg(QString::fromUtf8(sql), QString::fromUtf8(PQerrorMessage(m_conn))));
        const QByteArray value = PQntuples(r) > 0 ? QByteArray(PQgetvalue(r, 0, 0)) : QByteArray();
        PQclear(r);
        return value;
    }

    // The next change; for a department's head, the head it sets.
    QString commit()
    {
        const qint64 key = std::uniform_int_distribution<qint64>(1, m_maxKey)(m_random);
        switch (m_turn++ % 4) {
        case 0:
            scalar(QStringLiteral("UPDATE kng SET Kng = 'w%1' WHERE NKng = %2").arg(m_turn).arg(key).toUtf8());
            return {};
        case 1:
            m_inserted.push_back(
                scalar(QStringLiteral("INSERT INTO kng (Kng, NOtdel, Cena) VALUES ('w%1', %2, 100) RETURNING NKng")
                           .arg(m_turn)
                           .arg(1 + key % 100)
                           .toUtf8())
                    .toLongLong());
            return {};
        case 2: {
            // A book spread over the list; put back after the run.
            PGresult* r = PQexec(m_conn,
                QStringLiteral("DELETE FROM kng WHERE NKng = (SELECT NKng FROM kng WHERE NKng >= %1 ORDER BY NKng "
                               "LIMIT 1) RETURNING format('(%s, %L, %s, %s)', NKng, Kng, NOtdel, Cena)")
                    .arg(key)
                    .toUtf8()
                    .constData());
            if (PQresultStatus(r) != PGRES_TUPLES_OK)
                fail(QStringLiteral("delete: %1").arg(QString::fromUtf8(PQerrorMessage(m_conn))));
            if (PQntuples(r) > 0)
                m_deleted << QString::fromUtf8(PQgetvalue(r, 0, 0));
            PQclear(r);
            return {};
        }
        default: {
            const QString head = QStringLiteral("h%1").arg(m_turn);
            scalar(QStringLiteral("UPDATE Otdel SET Boss = '%1' WHERE NOtdel = 1").arg(head).toUtf8());
            return head;
        }
        }
    }

    // Puts the books back as they were, the titles apart.
    void restore()
    {
        for (const qint64 key : m_inserted)
            scalar(QStringLiteral("DELETE FROM kng WHERE NKng = %1").arg(key).toUtf8());
        if (!m_deleted.isEmpty())
            scalar(QStringLiteral("INSERT INTO kng VALUES %1").arg(m_deleted.join(QLatin1String(", "))).toUtf8());
        m_inserted.clear();
        m_deleted.clear();
    }

private:
    pg_conn* m_conn;
    qint64 m_maxKey = 0;
    int m_turn = 0;
    std::mt19937_64 m_random { 18 };
    std::vector<qint64> m_inserted;
    QStringList m_deleted;
};

struct Desk {
    std::unique_ptr<QProcess> process;
    QByteArray pending;
    bool ready = false;
    QString final;
};

void runFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void run(const QString& program, const QString& conninfo, int desks, int rate, int seconds, int postmaster)
{
    std::map<QString, qint64> committedAt; // head -> ns
    Samples toPaint;
    std::vector<Desk> all(static_cast<size_t>(desks));
    for (Desk& desk : all) {
        desk.process = std::make_unique<QProcess>();
        desk.process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(desk.process.get(), &QProcess::readyReadStandardOutput, [&desk, &committedAt, &toPaint] {
            desk.pending += desk.process->readAllStandardOutput();
            qsizetype line;
            while ((line = desk.pending.indexOf('\n')) >= 0) {
                const QByteArray text = desk.pending.left(line);
                desk.pending.remove(0, line + 1);
                if (text == "ready") {
                    desk.ready = true;
                } else if (text.startsWith("seen ")) {
                    const QList<QByteArray> parts = text.split(' ');
                    const auto at = committedAt.find(QString::fromLatin1(parts.value(1)));
                    if (at != committedAt.end())
                        toPaint.add(double(parts.value(2).toLongLong() - at->second) / 1e3);
                } else if (text.startsWith("cpu ")) {
                    desk.final = QString::fromLatin1(text);
                }
            }
        });
        desk.process->start(program, { QStringLiteral("--desk") });
    }
    const auto allReady = [&] { return std::all_of(all.begin(), all.end(), [](const Desk& d) { return d.ready; }); };
    for (int waited = 0; !allReady() && waited < 120000; waited += 50)
        runFor(50);
    if (!allReady())
        fail(QStringLiteral("not every desk started"));
    runFor(1000);

    Writer writer(conninfo);
    for (Desk& desk : all)
        desk.process->write("mark\n");
    const double serverBefore = serverCpu(postmaster);
    const qint64 start = nowNs();
    int commits = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 before = nowNs();
        const QString head = writer.commit();
        if (!head.isEmpty())
            committedAt[head] = before;
        ++commits;
    });
    tick.start(1000 / rate);
    runFor(seconds * 1000);
    tick.stop();
    const double wallMinutes = double(nowNs() - start) / 60e9;
    const double serverMinute = (serverCpu(postmaster) - serverBefore) / wallMinutes;
    runFor(2000);

    const qint64 books = writer.scalar("SELECT count(*) FROM kng").toLongLong();
    const qint64 departments = writer.scalar("SELECT count(*) FROM Otdel").toLongLong();
    for (Desk& desk : all)
        desk.process->write("end\n");
    for (Desk& desk : all)
        desk.process->waitForFinished(30000);
    double cpuSum = 0;
    double cpuMax = 0;
    int counted = 0;
    int rightLength = 0;
    for (const Desk& desk : all) {
        const QStringList f = desk.final.split(QLatin1Char(' '));
        const double cpu = f.value(1).toDouble() / wallMinutes;
        cpuSum += cpu;
        cpuMax = std::max(cpuMax, cpu);
        counted += f.value(3) == QLatin1String("1");
        rightLength += f.value(5).toLongLong() == books && f.value(7).toLongLong() == departments;
    }
    const int heads = int(committedAt.size());
    std::printf("%3d desks x %2d commits/s (%d commits, %d heads): desk CPU %.2f s/min (max %.2f), server CPU "
                "%.1f s/min, commit->paint median %.1f ms max %.1f ms (%d of %d paints), counted %d/%d, length "
                "right %d/%d\n",
        desks, rate, commits, heads, cpuSum / desks, cpuMax, serverMinute, toPaint.median() / 1e3, toPaint.max() / 1e3,
        toPaint.count(), heads * desks, counted, desks, rightLength, desks);
    std::fflush(stdout);
    writer.restore();
}

QList<int> numbers(const QString& text)
{
    QList<int> list;
    for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts))
        list << part.toInt();
    return list;
}

} // namespace

int main(int argc, char* argv[])
{
    QString server;
    QList<int> desks { 1, 10, 50 };
    QList<int> rates { 1, 5, 20 };
    int seconds = 40;
    bool desk = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        const QString next = i + 1 < argc ? QString::fromLocal8Bit(argv[i + 1]) : QString();
        if (a == QLatin1String("--desk"))
            desk = true;
        else if (a == QLatin1String("--server"))
            server = next, ++i;
        else if (a == QLatin1String("--desks"))
            desks = numbers(next), ++i;
        else if (a == QLatin1String("--rates"))
            rates = numbers(next), ++i;
        else if (a == QLatin1String("--seconds"))
            seconds = next.toInt(), ++i;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (desk)
        return runDesk(argc, argv);
    if (server.isEmpty()) {
        std::fprintf(stderr, "usage: bench_desks --server CONNINFO [--desks 1,10,50] [--rates 1,5,20] [--seconds S]\n");
        return 2;
    }
    QTemporaryDir folder;
    if (!folder.isValid())
        fail(QStringLiteral("no temporary folder"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder.path()));
    qputenv("XDG_DATA_HOME", QFile::encodeName(folder.path() + QStringLiteral("/share")));
    const QString runtime = folder.path() + QStringLiteral("/run");
    QDir().mkdir(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
    {
        knigi::AliasRegistry registry(folder.path() + QStringLiteral("/knigi/aliases.ini"));
        knigi::Alias alias { QLatin1String(kAlias), QStringLiteral("postgresql"), {}, {} };
        alias.params.insert(QLatin1String(knigi::kConnectionKey), server);
        registry.set(alias);
    }
    QCoreApplication application(argc, argv);
    Writer setup(server);
    const int postmaster = parentOf(setup.scalar("SELECT pg_backend_pid()").toInt());
    for (const int n : desks)
        for (const int k : rates)
            run(QCoreApplication::applicationFilePath(), server, n, k, seconds, postmaster);
    return 0;
}
