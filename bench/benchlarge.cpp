// The main window over a large book list: how long the window's thread is
// busy at a stretch, how long each step takes to its painted screen, what
// the list holds in memory, and how fast the grid pages.
//
//   bench_large <folder> [--pages N]
//
// The alias registry is <folder>/knigi/aliases.ini (XDG_CONFIG_HOME is set to
// <folder>), so the alias "Otdel" there decides the database: an SQLite file
// or a PostgreSQL server. Without a platform chosen the offscreen one is
// used. A 10 ms timer runs on the window's thread throughout; the longest gap
// between two of its ticks is the longest the window could not answer. Every
// step is sent as the user sends it (keys to the grid, the scroll bar's
// slider moved, the search window's button clicked) and the grid is painted
// at once, so a step's time is to its painted screen.
//
// Midway another program (a bare connection of this process) commits a
// change to the books, and the window shows the list again by itself.
//
// With --keyset FILE it also pages a plain QTableView over a keyset model of
// the same books in the SQLite file FILE, as the yardstick for paging.
//
// Finds: the find box's Enter from the middle of the list, forward and
// backward, in the key order and sorted by title, for the titles that
// bench/plantfinds.sh plants (one book, 1,000 and 1,000,000 spread through
// the list, 1,000 bunched at its start), a text of two letters, a number no
// title holds, and a text no title holds. --finds-only measures the start,
// the count and the finds, and nothing else.

#include "aliasregistry.h"
#include "dataset.h"
#include "datasetmodel.h"
#include "datasource.h"
#include "dbgrid.h"
#include "findbox.h"
#include "otherconnection.h"
#include "programwindows.h"
#include "query.h"
#include "samples.h"
#include "table.h"
#include "ticker.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void spin(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One step: run it from the event loop, paint the grid, then let the loop
// run on for settleMs (the background counting included) with the ticker on.
struct Step {
    double ms;
    double longestGap;
};

template <typename F> Step measure(knigi::bench::Ticker& ticker, QWidget* painted, int settleMs, F&& action)
{
    spin(20);
    ticker.start();
    const auto start = Clock::now();
    action();
    painted->repaint();
    const double ms = msSince(start);
    spin(settleMs);
    ticker.stop();
    return { ms, ticker.longestGapUs() / 1000.0 };
}

void report(const char* label, const Step& step)
{
    std::printf("%-34s %9.2f ms   longest gap %8.2f ms\n", label, step.ms, step.longestGap);
}

// A screen of books read by key after key: what a plain table view pages
// through when nothing else is in the way.
class KeysetModel : public QAbstractTableModel {
public:
    KeysetModel(sqlite3* db, int rows)
        : m_db(db)
        , m_rows(rows)
    {
        sqlite3_prepare_v2(m_db, "SELECT NKng, Kng, NOtdel, Cena FROM kng WHERE NKng > ?1 ORDER BY NKng LIMIT ?2", -1,
            &m_page, nullptr);
        read(std::numeric_limits<qint64>::min());
    }
    ~KeysetModel() override { sqlite3_finalize(m_page); }
    // The first page again, of this many rows.
    void setPageRows(int rows)
    {
        beginResetModel();
        m_rows = rows;
        read(std::numeric_limits<qint64>::min());
        endResetModel();
    }
    int rowCount(const QModelIndex& = {}) const override { return int(m_values.size() / 5); }
    int columnCount(const QModelIndex& = {}) const override { return 5; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role != Qt::DisplayRole)
            return {};
        return m_values[size_t(index.row() * 5 + index.column())];
    }
    bool pageDown()
    {
        if (m_values.empty())
            return false;
        read(m_values[m_values.size() - 5].toLongLong());
        emit dataChanged(index(0, 0), index(rowCount() - 1, 4));
        return !m_values.empty();
    }

private:
    void read(qint64 after)
    {
        m_values.clear();
        sqlite3_reset(m_page);
        sqlite3_bind_int64(m_page, 1, after);
        sqlite3_bind_int(m_page, 2, m_rows);
        while (sqlite3_step(m_page) == SQLITE_ROW) {
            const qint64 price = sqlite3_column_int64(m_page, 3);
            m_values.emplace_back(qlonglong(sqlite3_column_int64(m_page, 0)));
            m_values.emplace_back(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(m_page, 1))));
            m_values.emplace_back(qlonglong(sqlite3_column_int64(m_page, 2)));
            m_values.emplace_back(qlonglong(price));
            m_values.emplace_back(QString::number(price * 95 / 100));
        }
    }

    sqlite3* m_db;
    sqlite3_stmt* m_page = nullptr;
    int m_rows;
    std::vector<QVariant> m_values;
};

double keysetRowsPerSecond(const QString& file, const QTableView& like, int pages)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return 0;
    double rate = 0;
    {
        // The same size, font, row height and column widths as the grid, and
        // a page of the rows that fit whole, as the grid's.
        QTableView view;
        view.setFont(like.font());
        view.horizontalHeader()->setFont(like.horizontalHeader()->font());
        view.verticalHeader()->setMinimumSectionSize(1);
        view.verticalHeader()->setDefaultSectionSize(like.verticalHeader()->defaultSectionSize());
        view.resize(like.size());
        view.show();
        KeysetModel model(db, 1);
        view.setModel(&model);
        for (int c = 0; c < 5; ++c)
            view.setColumnWidth(c, like.columnWidth(c));
        spin(50);
        model.setPageRows(std::max(1, view.viewport()->height() / view.verticalHeader()->defaultSectionSize()));
        spin(50);
        const auto start = Clock::now();
        int shown = 0;
        for (int p = 0; p < pages && model.pageDown(); ++p) {
            view.viewport()->repaint();
            shown += model.rowCount();
        }
        rate = shown / (msSince(start) / 1000.0);
    }
    sqlite3_close(db);
    return rate;
}

// A click on a grid's column title, where the user clicks it.
void clickTitle(knigi::DbGrid* grid, const QString& field)
{
    QHeaderView* titles = grid->horizontalHeader();
    const int column = int(grid->datasetModel()->columnFields().indexOf(field));
    const QPoint at(titles->sectionViewportPosition(column) + titles->sectionSize(column) / 2, titles->height() / 2);
    QTest::mouseClick(titles->viewport(), Qt::LeftButton, {}, at);
}

// The list sorted by clicks on the titles of columns (ascending, then
// descending, then back to the list's own order after the last), with the
// first screen after each click, Ctrl+End and Ctrl+Home in each order and
// paging down, and the heap after each order.
void sortBench(knigi::bench::Ticker& ticker, knigi::DbGrid* grid, knigi::Dataset* books, long heapBefore,
    const char* where, const QStringList& fields, int pages)
{
    const auto line = [&](const QString& what, const Step& step) {
        report(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(where), what)), step);
    };
    for (const QString& field : fields) {
        for (const char* direction : { "ascending", "descending" }) {
            const QString order = field + QLatin1Char(' ') + QLatin1String(direction);
            line(QStringLiteral("sort ") + order, measure(ticker, grid, 200, [&] { clickTitle(grid, field); }));
            line(QStringLiteral("Ctrl+End"),
                measure(ticker, grid, 100, [&] { QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier); }));
            line(QStringLiteral("Ctrl+Home"),
                measure(ticker, grid, 100, [&] { QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier); }));
            double worstMs = 0;
            double worstGap = 0;
            int done = 0;
            for (int p = 0; p < pages; ++p) {
                const int before = books->recNo();
                const Step step = measure(ticker, grid, 0, [&] { QTest::keyClick(grid, Qt::Key_PageDown); });
                worstMs = std::max(worstMs, step.ms);
                worstGap = std::max(worstGap, step.longestGap);
                if (books->recNo() == before)
                    break;
                ++done;
            }
            std::printf("%-34s %9.2f ms   longest gap %8.2f ms  (slowest of %d PageDown)\n",
                qPrintable(QStringLiteral("%1: paging").arg(QLatin1String(where))), worstMs, worstGap, done);
            std::printf("%-34s %9ld KiB (record %d of %d)\n",
                qPrintable(QStringLiteral("%1: heap, %2").arg(QLatin1String(where), order)),
                knigi::bench::heapInUseKib() - heapBefore, books->recNo() + 1, books->fetchedRecordCount());
        }
        // The third click: the list's own order again.
        line(QStringLiteral("back to the key order"), measure(ticker, grid, 200, [&] { clickTitle(grid, field); }));
    }
}

// The find box over the book grid's title column: each text found from the
// middle of the list forward and from the middle backward, as Enter and
// Shift+Enter in the box send it; the time to the painted grid and the
// longest the window's thread was held meanwhile.
void findBench(
    knigi::bench::Ticker& ticker, knigi::DbGrid* grid, knigi::Dataset* books, knigi::FindBox& box, const char* where)
{
    struct Text {
        const char* what;
        QString text;
    };
    const QList<Text> texts {
        { "1 book", QStringLiteral("щъыр") },
        { "1,000 books", QStringLiteral("жъе") },
        { "1,000,000 books", QStringLiteral("фъх") },
        { "1,000 bunched at the start", QStringLiteral("цъп") },
        { "two letters", QStringLiteral("ба") },
        { "a number", QStringLiteral("2024") },
        { "no book", QStringLiteral("юъюъ") },
    };
    QLineEdit* entry = box.findChild<QLineEdit*>(QStringLiteral("entry"));
    QLabel* status = box.findChild<QLabel*>(QStringLiteral("status"));
    QScrollBar* bar = grid->verticalScrollBar();
    for (const Text& t : texts) {
        for (const bool backward : { false, true }) {
            // From the middle, the title column current.
            bar->setSliderDown(true);
            bar->setSliderPosition(bar->maximum() / 2);
            bar->setSliderDown(false);
            grid->setCurrentIndex(grid->datasetModel()->index(grid->currentIndex().row(), 1));
            box.showFor(grid);
            entry->setText(t.text);
            const int from = books->recNo();
            const Step step = measure(ticker, grid, 50,
                [&] { QTest::keyClick(entry, Qt::Key_Return, backward ? Qt::ShiftModifier : Qt::NoModifier); });
            std::printf("%-34s %9.2f ms   longest gap %8.2f ms  (%s %s: record %d to %d%s%s)\n",
                qPrintable(QStringLiteral("%1: find %2").arg(QLatin1String(where), QLatin1String(t.what))), step.ms,
                step.longestGap, backward ? "backward" : "forward", qPrintable(t.text), from + 1, books->recNo() + 1,
                status->text().isEmpty() ? "" : ", ", qPrintable(status->text()));
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_large <folder> [--pages N] [--keyset FILE]\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    int pages = 1000;
    QString keyset;
    bool findsOnly = false;
    for (int i = 2; i < argc; ++i)
        if (qstrcmp(argv[i], "--finds-only") == 0)
            findsOnly = true;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (qstrcmp(argv[i], "--finds-only") == 0)
            --i;
        else if (qstrcmp(argv[i], "--pages") == 0)
            pages = std::max(1, atoi(argv[i + 1]));
        else if (qstrcmp(argv[i], "--keyset") == 0)
            keyset = QString::fromLocal8Bit(argv[i + 1]);
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(folder));
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    knigi::bench::Ticker ticker;
    const std::optional<knigi::Alias> alias
        = knigi::AliasRegistry(folder + QStringLiteral("/knigi/aliases.ini")).find(QStringLiteral("Otdel"));
    if (!alias) {
        std::fprintf(stderr, "bench_large: no alias Otdel in %s/knigi/aliases.ini\n", qPrintable(folder));
        return 1;
    }
    const std::unique_ptr<knigi::bench::OtherConnection> other = knigi::bench::OtherConnection::to(*alias);

    const long heapBefore = knigi::bench::heapInUseKib();
    ticker.start();
    const auto start = Clock::now();
    auto windows = knigi::bench::ProgramWindows::build("bench_large");
    if (!windows)
        return 1;
    TForm1* mainWindow = &windows->main();
    TForm2* searchWindow = &windows->search();
    mainWindow->show();
    knigi::DbGrid* grid = mainWindow->DBGrid2;
    grid->repaint();
    const double startMs = msSince(start);
    ticker.stop();
    report("start to the first painted window", { startMs, ticker.longestGapUs() / 1000.0 });
    knigi::Dataset* books = mainWindow->Query1;
    grid->setFocus();

    const Step last = measure(ticker, grid, 0, [&] { QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier); });
    report("Ctrl+End on the fresh list", last);
    std::printf("%-34s %9ld KiB (record %d of %d, counted %d)\n", "heap after Last",
        knigi::bench::heapInUseKib() - heapBefore, books->recNo() + 1, books->fetchedRecordCount(),
        int(books->isCounted()));

    // The count, a slice at a time.
    QElapsedTimer counting;
    counting.start();
    ticker.start();
    while (!books->isCounted() && counting.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ticker.stop();
    std::printf("%-34s %9.2f ms   longest gap %8.2f ms  (%d books)\n", "counted in the background",
        double(counting.elapsed()), ticker.longestGapUs() / 1000.0, books->fetchedRecordCount());

    // The find box, as main() makes it after the windows.
    knigi::FindBox findBox;
    if (findsOnly) {
        findBench(ticker, grid, books, findBox, "key order");
        clickTitle(grid, QStringLiteral("Kng"));
        spin(500);
        findBench(ticker, grid, books, findBox, "by title");
        return 0;
    }

    QScrollBar* bar = grid->verticalScrollBar();
    const auto drag = [&](int value) {
        bar->setSliderDown(true);
        bar->setSliderPosition(value);
        bar->setSliderDown(false);
    };
    report("scroll bar to the middle", measure(ticker, grid, 100, [&] { drag(bar->maximum() / 2); }));
    std::printf("%-34s %9ld KiB (record %d)\n", "heap after the jump", knigi::bench::heapInUseKib() - heapBefore,
        books->recNo() + 1);
    {
        // Another program's commit to the books while the list stands in its
        // middle: the grid shows the list again by itself, at the same book.
        const QVariant before = books->recordKey(books->recNo());
        Clock::time_point shownAt {};
        const QMetaObject::Connection shown
            = QObject::connect(grid->dataSource(), &knigi::DataSource::rowsRefreshed, [&] { shownAt = Clock::now(); });
        spin(20);
        ticker.start();
        const auto committed = Clock::now();
        other->exec("UPDATE kng SET Cena = Cena WHERE NKng = (SELECT max(NKng) FROM kng)");
        while (shownAt == Clock::time_point {} && msSince(committed) < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        spin(200);
        ticker.stop();
        QObject::disconnect(shown);
        std::printf("%-34s %9.2f ms   longest gap %8.2f ms  (record %d, the same book %d, counted %d)\n",
            "another program's commit shown", std::chrono::duration<double, std::milli>(shownAt - committed).count(),
            ticker.longestGapUs() / 1000.0, books->recNo() + 1, int(books->recordKey(books->recNo()) == before),
            int(books->isCounted()));
    }
    report("scroll bar near the end", measure(ticker, grid, 100, [&] { drag(bar->maximum() - bar->maximum() / 50); }));
    report("scroll bar to the end", measure(ticker, grid, 100, [&] { drag(bar->maximum()); }));
    report("Ctrl+End, counted",
        measure(ticker, grid, 100, [&] { QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier); }));
    report("Ctrl+Home", measure(ticker, grid, 100, [&] { QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier); }));

    // Paging down through the list from the top.
    {
        spin(20);
        const int rows = grid->datasetModel()->rowCount();
        const auto from = Clock::now();
        int moved = 0;
        int done = 0;
        double keyMs = 0;
        double paintMs = 0;
        for (int p = 0; p < pages; ++p) {
            const int before = books->recNo();
            const auto k0 = Clock::now();
            QTest::keyClick(grid, Qt::Key_PageDown);
            const auto k1 = Clock::now();
            grid->viewport()->repaint();
            keyMs += std::chrono::duration<double, std::milli>(k1 - k0).count();
            paintMs += msSince(k1);
            moved += books->recNo() - before;
            if (books->recNo() == before)
                break;
            ++done;
        }
        const double ms = msSince(from);
        std::printf("%-34s %9.0f rows/s (%d pages of %d rows)\n", "PageDown through the grid", moved / (ms / 1000.0),
            done, rows);
        std::printf("%-34s %9.3f ms a page for the key and the move, %.3f ms for the paint\n", "",
            keyMs / std::max(1, done), paintMs / std::max(1, done));
        std::printf("%-34s %9ld KiB (record %d)\n", "heap after the pages", knigi::bench::heapInUseKib() - heapBefore,
            books->recNo() + 1);
    }
    if (!keyset.isEmpty())
        std::printf(
            "%-34s %9.0f rows/s\n", "plain view over a keyset model", keysetRowsPerSecond(keyset, *grid, pages));

    findBench(ticker, grid, books, findBox, "key order");
    clickTitle(grid, QStringLiteral("Kng"));
    spin(500);
    findBench(ticker, grid, books, findBox, "by title");
    clickTitle(grid, QStringLiteral("Kng"));
    clickTitle(grid, QStringLiteral("Kng"));
    spin(500);

    // All books sorted by a click on a title, each way, and back.
    report("Ctrl+Home before the sorts",
        measure(ticker, grid, 100, [&] { QTest::keyClick(grid, Qt::Key_Home, Qt::ControlModifier); }));
    const int sortPages = std::min(pages, 50);
    sortBench(ticker, grid, books, heapBefore, "all books",
        { QStringLiteral("Kng"), QStringLiteral("Cena"), QStringLiteral("NOtdel") }, sortPages);

    // A search, then the link to the current department and back.
    report("a search (price 200)", measure(ticker, grid, 200, [&] {
        searchWindow->Edit1->setText(QStringLiteral("200"));
        QTest::mouseClick(searchWindow->Button1, Qt::LeftButton);
    }));
    sortBench(ticker, grid, books, heapBefore, "price 200", { QStringLiteral("Kng") }, sortPages);
    report("Link", measure(ticker, grid, 200, [&] { QTest::mouseClick(mainWindow->Button1, Qt::LeftButton); }));
    sortBench(
        ticker, grid, books, heapBefore, "department", { QStringLiteral("Kng"), QStringLiteral("Cena") }, sortPages);
    // Sorted, then linked: the order stays across the reopens.
    clickTitle(grid, QStringLiteral("Kng"));
    report("department, sorted: next department", measure(ticker, grid, 200, [&] { mainWindow->Table1->next(); }));
    report("Link again", measure(ticker, grid, 200, [&] { QTest::mouseClick(mainWindow->Button1, Qt::LeftButton); }));
    report("all books, sorted: Ctrl+End",
        measure(ticker, grid, 100, [&] { QTest::keyClick(grid, Qt::Key_End, Qt::ControlModifier); }));
    std::printf("%-34s %9ld KiB (record %d of %d)\n", "heap at the end", knigi::bench::heapInUseKib() - heapBefore,
        books->recNo() + 1, books->fetchedRecordCount());

    return 0;
}
