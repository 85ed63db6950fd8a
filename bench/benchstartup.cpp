// Time from building the main window over the benchmark database (see
// makedb.cpp) to the first paint of its book grid, and the memory taken then.
//
//   bench_startup <folder> [--runs N]
//
// Every run is a fresh process (this program again, with --once), so each
// start-up pays what a real one pays: the first statements, the fonts, the
// caches. The alias registry is <folder>/knigi/aliases.ini: XDG_CONFIG_HOME is
// set to <folder> before the window reads it. Without a platform chosen the
// offscreen one is used.
//
// A run measures from before TForm1 is built (and TForm2 after it, as the
// program does before it shows the main window) to the moment the paint
// event of DBGrid2's viewport arrives, and to the moment that paint has been
// handled; the peak resident memory is read at the first of the two. Beside
// each run, a fresh process shows a bare window of the same size with two
// table views of the grids' sizes over a screen of texts (--bare), and the
// ratio of the medians is printed.

#include "dataset.h"
#include "dbgrid.h"
#include "programwindows.h"
#include "query.h"
#include "samples.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QProcess>
#include <QStandardItemModel>
#include <QTableView>
#include <QTimer>

#include <cstdio>
#include <memory>

using knigi::bench::Samples;
using Clock = Samples::Clock;

namespace {

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(stderr, "bench_startup: %s\nusage: bench_startup <folder> [--runs N]\n", qPrintable(problem));
    std::exit(2);
}

// Waits for the first paint of a widget and notes when it came and when it
// was done.
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget* widget, const knigi::Dataset* books)
        : m_books(books)
    {
        widget->installEventFilter(this);
    }

    bool seen() const { return m_seen; }
    Clock::time_point arrived;
    Clock::time_point handled;
    long peakKib = 0;
    // What the grid had of the books when the paint arrived, and whether
    // every book had been counted by then and once the paint was handled.
    int rowsAtPaint = 0;
    bool countedAtPaint = false;
    bool countedAfterPaint = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            arrived = Clock::now();
            peakKib = knigi::bench::peakRssKib();
            // A bare window has no books: its rows are all there.
            rowsAtPaint = m_books ? m_books->fetchedRecordCount() : 1;
            countedAtPaint = !m_books || m_books->isCounted();
            // Runs once this paint, and the paints of the same flush, are
            // done; before anything the grid schedules from its paint.
            QTimer::singleShot(0, this, [this] {
                handled = Clock::now();
                countedAfterPaint = !m_books || m_books->isCounted();
                QCoreApplication::quit();
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    const knigi::Dataset* m_books;
    bool m_seen = false;
};

// The yardstick: a bare window of the main window's size with two table
// views of the grids' sizes and places, each over a model of a screen of
// texts, built and shown as the program's window is.
int runBare(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    const auto start = Clock::now();
    QMainWindow window;
    window.resize(688, 559);
    auto* central = new QWidget(&window);
    window.setCentralWidget(central);
    const auto grid = [&](QRect geometry, int columns, int rows) {
        auto* model = new QStandardItemModel(rows, columns, central);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                model->setItem(r, c, new QStandardItem(QStringLiteral("Text %1").arg(r * columns + c)));
        auto* view = new QTableView(central);
        view->setModel(model);
        view->setGeometry(geometry);
        return view;
    };
    grid(QRect(24, 48, 441, 120), 4, 5);
    QTableView* books = grid(QRect(24, 248, 505, 233), 5, 13);
    const auto built = Clock::now();

    FirstPaint paint(books->viewport(), nullptr);
    window.show();
    QTimer::singleShot(60000, &application, [] { QCoreApplication::exit(1); });
    const int code = application.exec();
    if (code != 0 || !paint.seen())
        return code ? code : 1;
    const auto us = [&](Clock::time_point to) { return std::chrono::duration<double, std::micro>(to - start).count(); };
    std::printf("built %.1f arrived %.1f handled %.1f peak %ld rows %d counted %d%d\n", us(built), us(paint.arrived),
        us(paint.handled), paint.peakKib, 13, 1, 1);
    return 0;
}

int runOnce(int argc, char* argv[], const QString& folder)
{
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);

    const auto start = Clock::now();
    auto windows = knigi::bench::ProgramWindows::build("bench_startup");
    if (!windows)
        return 1;
    TForm1* mainWindow = &windows->main();
    const auto built = Clock::now();

    FirstPaint paint(mainWindow->DBGrid2->viewport(), mainWindow->Query1);
    mainWindow->show();
    QTimer::singleShot(60000, &application, [] {
        std::fprintf(stderr, "bench_startup: the book grid was not painted within a minute\n");
        QCoreApplication::exit(1);
    });
    const int code = application.exec();
    if (code != 0 || !paint.seen())
        return code ? code : 1;
    if (paint.rowsAtPaint == 0) {
        std::fprintf(stderr, "bench_startup: the book grid was painted without rows\n");
        return 1;
    }
    const auto us = [&](Clock::time_point to) { return std::chrono::duration<double, std::micro>(to - start).count(); };
    std::printf("built %.1f arrived %.1f handled %.1f peak %ld rows %d counted %d%d\n", us(built), us(paint.arrived),
        us(paint.handled), paint.peakKib, paint.rowsAtPaint, int(paint.countedAtPaint), int(paint.countedAfterPaint));

    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    QString folder;
    int runs = 11;
    bool once = false;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (a == QLatin1String("--bare")) {
            return runBare(argc, argv);
        } else if (a == QLatin1String("--once")) {
            once = true;
        } else if (a == QLatin1String("--runs") && i + 1 < argc) {
            bool ok = false;
            runs = QString::fromLocal8Bit(argv[++i]).toInt(&ok);
            if (!ok || runs < 1)
                usage(QStringLiteral("--runs needs a positive number"));
        } else if (a.startsWith(QLatin1Char('-')) || !folder.isEmpty()) {
            usage(QStringLiteral("unexpected argument '%1'").arg(a));
        } else {
            folder = QDir::cleanPath(QFileInfo(a).absoluteFilePath());
        }
    }
    if (folder.isEmpty())
        usage(QStringLiteral("no folder given"));
    if (once)
        return runOnce(argc, argv, folder);

    QCoreApplication application(argc, argv);
    Samples built;
    Samples arrived;
    Samples handled;
    Samples peak;
    Samples bareArrived;
    Samples bareHandled;
    QString counted;
    int rows = 0;
    std::printf("bench_startup: %s, %d runs, platform %s\n", qPrintable(folder), runs,
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ? "offscreen"
                                                       : qPrintable(qEnvironmentVariable("QT_QPA_PLATFORM")));
    std::fflush(stdout);
    // One run of the bare window beside each run of the program, so that
    // both see the same machine.
    const auto bare = [&](int r) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--bare") });
        if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "bench_startup: bare run %d failed (exit code %d)\n", r + 1, child.exitCode());
            return false;
        }
        const QStringList words
            = QString::fromLocal8Bit(child.readAllStandardOutput()).simplified().split(QLatin1Char(' '));
        if (words.size() != 12)
            return false;
        bareArrived.add(words[3].toDouble());
        bareHandled.add(words[5].toDouble());
        return true;
    };
    for (int r = 0; r < runs; ++r) {
        if (!bare(r))
            return 1;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), { folder, QStringLiteral("--once") });
        if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            std::fprintf(stderr, "bench_startup: run %d failed (exit code %d)\n", r + 1, child.exitCode());
            return 1;
        }
        // "built B arrived A handled H peak P rows R counted CD": C and D
        // tell whether the books were counted at the paint and after it.
        const QStringList words
            = QString::fromLocal8Bit(child.readAllStandardOutput()).simplified().split(QLatin1Char(' '));
        if (words.size() != 12) {
            std::fprintf(
                stderr, "bench_startup: run %d printed '%s'\n", r + 1, qPrintable(words.join(QLatin1Char(' '))));
            return 1;
        }
        built.add(words[1].toDouble());
        arrived.add(words[3].toDouble());
        handled.add(words[5].toDouble());
        peak.add(words[7].toDouble());
        rows = words[9].toInt();
        counted = QStringLiteral("%1 at the paint, %2 once it was handled")
                      .arg(words[11].startsWith(QLatin1Char('1')) ? "counted" : "not counted",
                          words[11].endsWith(QLatin1Char('1')) ? "counted" : "not counted");
    }
    built.print(QStringLiteral("TForm1 and TForm2 built"));
    arrived.print(QStringLiteral("first paint of the book grid arrives"));
    handled.print(QStringLiteral("first paint of the book grid handled"));
    std::printf("%-44s median %10.1f MiB (min %.1f, max %.1f)\n", "peak memory at the first paint",
        peak.median() / 1024.0, peak.min() / 1024.0, peak.max() / 1024.0);
    std::printf("%-44s %d rows known at the first paint; books %s\n", "book grid", rows, qPrintable(counted));
    bareArrived.print(QStringLiteral("bare window, two table views: paint arrives"));
    bareHandled.print(QStringLiteral("bare window, two table views: paint handled"));
    std::printf("%-44s %.2f (goal <= 1.15)\n", "ratio to the bare window (paint handled)",
        handled.median() / bareHandled.median());
    return 0;
}
