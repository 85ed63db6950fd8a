// A disk that fails under SQLite, step by step: for every operation of the
// main window (opening the database, a post of each kind, the department's
// books followed on a move, a price search, the end of the session) and every
// kind of fault, the operation runs once to count its steps, then once for
// each step with that step failing. One kind is no fault of the disk: another
// program holds the lock the step asks for, once or for longer than the
// alias's busy timeout, and reads wait for it as writes do. Each time the user hears the cause and
// the file, a record being edited keeps what was typed, the file stays whole
// and holds all of a post or none of it, the next try after the fault goes
// through, and a later program can write the file. The history's entries
// are written in the post's own transaction, so they count among what the
// file must hold all of or none.

#include "bookfixture.h"
#include "faultvfs.h"

#include <QDir>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <map>
#include <tuple>

using knigi::DataSetState;

namespace {

enum class Operation { Open, Update, Insert, Delete, Link, Search, Close };

const char* operationName(Operation op)
{
    switch (op) {
    case Operation::Open:
        return "open";
    case Operation::Update:
        return "update";
    case Operation::Insert:
        return "insert";
    case Operation::Delete:
        return "delete";
    case Operation::Link:
        return "link";
    case Operation::Search:
        return "search";
    case Operation::Close:
        return "close";
    }
    return "?";
}

// --- the file as another program sees it, past the faults ---------------------------

// A connection of its own on the real VFS. It never checkpoints at its close,
// so it leaves the log as the program left it.
class RawFile {
public:
    explicit RawFile(const QString& path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, "unix") != SQLITE_OK)
            m_error = QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "out of memory");
        else
            sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    ~RawFile() { sqlite3_close_v2(m_db); }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    // Runs SQL as another program would; empty, or SQLite's words.
    QString exec(const char* sql)
    {
        if (!m_error.isEmpty())
            return m_error;
        return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK
            ? QString()
            : QString::fromUtf8(sqlite3_errmsg(m_db));
    }

    // Every row of the query, its values joined by "|", the rows by "; ".
    QString rows(const char* sql)
    {
        if (!m_error.isEmpty())
            return QStringLiteral("<cannot open: %1>").arg(m_error);
        sqlite3_stmt* statement = nullptr;
        QStringList result;
        int rc = sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
        while (rc == SQLITE_OK || rc == SQLITE_ROW) {
            if ((rc = sqlite3_step(statement)) != SQLITE_ROW)
                break;
            QStringList values;
            for (int c = 0; c < sqlite3_column_count(statement); ++c)
                values << (sqlite3_column_type(statement, c) == SQLITE_NULL
                        ? QStringLiteral("-")
                        : QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, c))));
            result << values.join(QLatin1Char('|'));
        }
        if (rc != SQLITE_DONE)
            result << QStringLiteral("<error: %1>").arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
        sqlite3_finalize(statement);
        return result.join(QLatin1String("; "));
    }

private:
    sqlite3* m_db = nullptr;
    QString m_error;
};

QString integrityOf(const QString& path)
{
    return RawFile(path).rows("PRAGMA integrity_check");
}

// The rows of both tables and their history (all but the times), and the
// writer table, which holds a row only inside a post: so a post is all of
// its rows and entries or none of them.
QString contentsOf(const QString& path)
{
    RawFile file(path);
    return QStringLiteral("Otdel: %1 / kng: %2 / history: %3 / %4 / writer: %5")
        .arg(file.rows("SELECT * FROM Otdel ORDER BY NOtdel"), file.rows("SELECT * FROM kng ORDER BY NKng"),
            file.rows("SELECT NHist, Who, Op, Rec, Old_NOtdel, Old_Otdel, Old_Boss, Old_KolStd, New_NOtdel, "
                      "New_Otdel, New_Boss, New_KolStd FROM Otdel_history ORDER BY NHist"),
            file.rows("SELECT NHist, Who, Op, Rec, Old_NKng, Old_Kng, Old_NOtdel, Old_Cena, New_NKng, New_Kng, "
                      "New_NOtdel, New_Cena FROM kng_history ORDER BY NHist"),
            file.rows("SELECT count(*) FROM knigi_writer"));
}

// The files beside the database, as "-wal 0, -shm 32768".
QString besideOf(const QString& path)
{
    QStringList found;
    for (const char* suffix : { "-wal", "-shm", "-journal" }) {
        const QFileInfo info(path + QLatin1String(suffix));
        if (info.exists())
            found << QStringLiteral("%1 %2").arg(QLatin1String(suffix)).arg(info.size());
    }
    return found.join(QLatin1String(", "));
}

// --- one run of an operation, on a database of its own -------------------------------

QStringList typedBooks()
{
    return { QStringLiteral("Мастер и Маргарита"), QStringLiteral("Обломов") };
}
QStringList pricedBooks()
{
    return { QStringLiteral("Война и мир"), QStringLiteral("Нос") };
}

constexpr int kBusyTimeoutMs = 100;

// The program's own files keep their changes in a write-ahead log; a file
// made elsewhere may keep the rollback journal it was made with.
struct Run {
    explicit Run(bool rollbackJournal)
        : session(std::make_unique<knigi::Session>(knigi::AliasRegistry(db.registryPath())))
        , c(std::make_unique<BookComponents>(*session))
    {
        // A lock that another program keeps is waited for this long.
        knigi::AliasRegistry(db.registryPath())
            .set({ db.alias(), QStringLiteral("sqlite"), db.path(),
                { { QLatin1String(knigi::kBusyTimeoutKey), QString::number(kBusyTimeoutMs) } } });
        if (rollbackJournal && RawFile(db.path()).rows("PRAGMA journal_mode=DELETE") != QLatin1String("delete"))
            qFatal("cannot switch the file to a rollback journal");
    }
    ~Run() { end(); }

    // The program ends: its components, then its session and connections.
    void end()
    {
        c.reset();
        session.reset();
    }

    knigi::Field* field(const char* name) { return c->Table1.fieldByName(QLatin1String(name)); }

    TempDatabase db { bookData() };
    std::unique_ptr<knigi::Session> session;
    std::unique_ptr<BookComponents> c;
};

// What comes before the operation, without faults. With others, another
// program writes the file last, so the operation finds its pages changed and
// reads them, and the log, afresh.
void prepare(Operation op, bool others, Run& run)
{
    BookComponents& c = *run.c;
    const auto otherProgram = qScopeGuard([&] {
        if (others) {
            const QString error = RawFile(run.db.path()).exec("UPDATE kng SET Cena = 95 WHERE NKng = 4");
            if (!error.isEmpty())
                qFatal("another program cannot write: %s", qPrintable(error));
        }
    });
    switch (op) {
    case Operation::Open:
        break;
    case Operation::Update:
        c.Table1.open();
        c.Table1.next();
        c.Table1.edit();
        run.field("Boss")->setValue(QStringLiteral("Новиков"));
        run.field("KolStd")->setValue(7);
        break;
    case Operation::Insert:
        c.Table1.open();
        c.Table1.append();
        run.field("Otdel")->setValue(QStringLiteral("Касса"));
        run.field("Boss")->setValue(QStringLiteral("Орлова"));
        run.field("KolStd")->setValue(1);
        break;
    case Operation::Delete:
        c.Table1.open();
        c.Table1.last();
        break;
    case Operation::Link:
        c.Table1.open();
        c.linkBooks();
        c.Query1.open();
        break;
    case Operation::Search:
        // As the search mode of the main window runs it, the departments
        // open: a live result.
        c.Table1.open();
        c.setText(knigi::bookqueries::priceSearch());
        c.Query1.paramByName(QStringLiteral("p")).setAsInteger(120);
        c.Query1.setRequestLive(true);
        break;
    case Operation::Close:
        c.Table1.open();
        c.Table1.next();
        c.Table1.edit();
        run.field("Boss")->setValue(QStringLiteral("Новиков"));
        c.Table1.post();
        break;
    }
}

// The operation itself; also what the next try after a failure runs.
void act(Operation op, Run& run)
{
    BookComponents& c = *run.c;
    switch (op) {
    case Operation::Open:
        c.Table1.open();
        break;
    case Operation::Update:
    case Operation::Insert:
        c.Table1.post();
        break;
    case Operation::Delete:
        c.Table1.remove();
        break;
    case Operation::Link:
        // The first try moves the master; the next one opens the books again
        // on the department it stands on.
        if (c.Table1.recNo() == 0)
            c.Table1.next();
        else
            c.Query1.open();
        break;
    case Operation::Search:
        c.Query1.open();
        break;
    case Operation::Close:
        run.end();
        break;
    }
}

// What the program shows once the operation went through; empty when right.
QString shownAfterSuccess(Operation op, Run& run)
{
    if (op == Operation::Close)
        return {};
    BookComponents& c = *run.c;
    QStringList wrong;
    auto expect = [&](bool ok, const QString& what) {
        if (!ok)
            wrong << what;
    };
    switch (op) {
    case Operation::Open:
        expect(c.Table1.active() && c.Table1.recordCount() == 3, QStringLiteral("the table is not open with 3 rows"));
        expect(c.Table1.canModify(), QStringLiteral("the table opened read-only"));
        break;
    case Operation::Update:
        expect(c.Table1.state() == DataSetState::Browse, QStringLiteral("not browsing"));
        expect(run.field("Boss")->asString() == QStringLiteral("Новиков") && run.field("KolStd")->asInteger() == 7,
            QStringLiteral("the record shows %1 %2")
                .arg(run.field("Boss")->asString())
                .arg(run.field("KolStd")->asInteger()));
        break;
    case Operation::Insert:
        expect(c.Table1.state() == DataSetState::Browse, QStringLiteral("not browsing"));
        expect(run.field("NOtdel")->asInteger() == 4 && run.field("Otdel")->asString() == QStringLiteral("Касса"),
            QStringLiteral("the new record shows %1 %2")
                .arg(run.field("NOtdel")->asInteger())
                .arg(run.field("Otdel")->asString()));
        break;
    case Operation::Delete:
        expect(c.Table1.recordCount() == 2, QStringLiteral("%1 rows shown").arg(c.Table1.recordCount()));
        break;
    case Operation::Link:
        expect(c.Query1.active() && c.titles() == typedBooks(),
            QStringLiteral("the books shown: %1").arg(c.titles().join(QLatin1String(", "))));
        break;
    case Operation::Search:
        expect(c.Query1.active() && c.titles() == pricedBooks(),
            QStringLiteral("the books found: %1").arg(c.titles().join(QLatin1String(", "))));
        expect(c.Query1.canModify(), QStringLiteral("the live result opened read-only"));
        break;
    case Operation::Close:
        break;
    }
    return wrong.join(QLatin1String("; "));
}

// What the program shows after the operation failed; empty when right: a
// record in editing keeps what was typed, the rest stays where it was.
QString shownAfterFailure(Operation op, Run& run)
{
    BookComponents& c = *run.c;
    QStringList wrong;
    auto expect = [&](bool ok, const QString& what) {
        if (!ok)
            wrong << what;
    };
    switch (op) {
    case Operation::Open:
        expect(!c.Table1.active(), QStringLiteral("the table is open"));
        break;
    case Operation::Update:
        expect(c.Table1.state() == DataSetState::Edit && c.Table1.modified(), QStringLiteral("no longer editing"));
        expect(run.field("Boss")->asString() == QStringLiteral("Новиков") && run.field("KolStd")->asInteger() == 7,
            QStringLiteral("the values typed are lost: %1 %2")
                .arg(run.field("Boss")->asString())
                .arg(run.field("KolStd")->asInteger()));
        expect(c.Table1.recNo() == 1, QStringLiteral("moved to %1").arg(c.Table1.recNo()));
        break;
    case Operation::Insert:
        expect(c.Table1.state() == DataSetState::Insert && c.Table1.modified(), QStringLiteral("no longer inserting"));
        expect(run.field("Otdel")->asString() == QStringLiteral("Касса")
                && run.field("Boss")->asString() == QStringLiteral("Орлова") && run.field("KolStd")->asInteger() == 1
                && run.field("NOtdel")->isNull(),
            QStringLiteral("the values typed are lost: %1 %2 %3")
                .arg(run.field("Otdel")->asString(), run.field("Boss")->asString())
                .arg(run.field("KolStd")->asInteger()));
        break;
    case Operation::Delete:
        expect(c.Table1.state() == DataSetState::Browse, QStringLiteral("not browsing"));
        expect(c.Table1.recordCount() == 3 && c.Table1.recNo() == 2
                && run.field("Otdel")->asString() == QStringLiteral("Архив"),
            QStringLiteral("the record to delete is not shown"));
        break;
    case Operation::Link:
        expect(c.Table1.recNo() == 1, QStringLiteral("the master is on %1").arg(c.Table1.recNo()));
        break;
    case Operation::Search:
        expect(!c.Query1.active(), QStringLiteral("the query is open"));
        break;
    case Operation::Close:
        break;
    }
    return wrong.join(QLatin1String("; "));
}

// A later program writes the file: it opens it and posts a change of the
// first department. Empty when it went through, else what went wrong.
QString laterWriter(const TempDatabase& db)
{
    OtherCopy other(db);
    BookComponents& c = other.c;
    return errorOf([&] {
        c.Table1.open();
        c.Table1.edit();
        c.Table1.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Позднее"));
        c.Table1.post();
    }).replace(QLatin1String("<no error>"), QString());
}

struct FaultKind {
    FaultInjector::Step step;
    FaultInjector::Fault fault;
    bool persistent;
};

// What one row of the walk found.
struct Figures {
    int steps = 0;
    int survived = 0; // the operation went through despite the fault, SQLite or the program trying again
    int reported = 0; // it failed with an error naming the file and the cause
    int notReached = 0; // the step was not there this time
    int rowsLost = 0; // a post neither all there nor all gone, or gone after the retry
};

Figures g_total;

} // namespace

Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(FaultInjector::Step)
Q_DECLARE_METATYPE(FaultInjector::Fault)

class FaultsTest : public QObject {
    Q_OBJECT

private slots:
    void everyStepFails_data();
    void everyStepFails();
    void cleanupTestCase();

private:
    struct CleanRun {
        std::array<int, FaultInjector::kStepKinds> steps {};
        QString before; // the rows before the operation
        QString after; // and after it
        QString afterLater; // and after a later writer's post
    };

    FaultInjector m_faults;
    std::map<std::tuple<Operation, bool, bool>, CleanRun> m_clean;
};

void FaultsTest::everyStepFails_data()
{
    QTest::addColumn<Operation>("op");
    QTest::addColumn<FaultInjector::Step>("step");
    QTest::addColumn<FaultInjector::Fault>("fault");
    QTest::addColumn<bool>("persistent");
    QTest::addColumn<bool>("others");
    QTest::addColumn<bool>("rollbackJournal");

    using F = FaultInjector;
    const struct {
        F::Step step;
        F::Fault fault;
    } kinds[] = {
        { F::Read, F::Fault::IoError },
        { F::Write, F::Fault::IoError },
        { F::Write, F::Fault::DiskFull },
        { F::Sync, F::Fault::IoError },
        { F::Lock, F::Fault::IoError },
        { F::ShmMap, F::Fault::IoError },
        { F::Lock, F::Fault::Busy },
    };
    for (Operation op : { Operation::Open, Operation::Update, Operation::Insert, Operation::Delete, Operation::Link,
             Operation::Search, Operation::Close })
        for (const auto& kind : kinds)
            for (bool persistent : { false, true })
                for (bool others : { false, true })
                    for (bool rollback : { false, true })
                        QTest::addRow("%s%s%s, %s%s%s", operationName(op), rollback ? " (rollback journal)" : "",
                            others ? " after another program" : "", F::name(kind.step),
                            kind.fault == F::Fault::DiskFull   ? " (disk full)"
                                : kind.fault == F::Fault::Busy ? " (another program's)"
                                                               : "",
                            persistent ? ", persistent" : ", once")
                            << op << kind.step << kind.fault << persistent << others << rollback;
}

void FaultsTest::everyStepFails()
{
    QFETCH(Operation, op);
    QFETCH(FaultInjector::Step, step);
    QFETCH(FaultInjector::Fault, fault);
    QFETCH(bool, persistent);
    QFETCH(bool, others);
    QFETCH(bool, rollbackJournal);

    // The run without faults: how many steps of each kind, and what the file
    // holds before and after. It is the same for every kind of fault, so it
    // runs once for the operation and the file.
    const CleanRun* clean = nullptr;
    {
        const auto key = std::make_tuple(op, others, rollbackJournal);
        auto it = m_clean.find(key);
        if (it == m_clean.end()) {
            CleanRun found;
            Run run(rollbackJournal);
            prepare(op, others, run);
            found.before = contentsOf(run.db.path());
            m_faults.restartCount();
            act(op, run);
            for (int kind = 0; kind < FaultInjector::kStepKinds; ++kind)
                found.steps[kind] = m_faults.steps(FaultInjector::Step(kind));
            const QString shown = shownAfterSuccess(op, run);
            QVERIFY2(shown.isEmpty(), qPrintable(shown));
            found.after = contentsOf(run.db.path());
            run.end();
            const QString later = laterWriter(run.db);
            QVERIFY2(later.isEmpty(), qPrintable(later));
            found.afterLater = contentsOf(run.db.path());
            it = m_clean.emplace(key, found).first;
        }
        clean = &it->second;
    }
    const QString& before = clean->before;
    const QString& after = clean->after;
    const QString& afterLater = clean->afterLater;
    const int steps = clean->steps[step];
    // Reading changes no row.
    if (op == Operation::Open || op == Operation::Link || op == Operation::Search)
        QCOMPARE(after, before);

    // The cause: the system's words for the errno, or for a disk error whose
    // errno SQLite did not keep (a failed commit) the failed step, in
    // parentheses after SQLite's words; for a lock, who holds it.
    const QString cause = fault == FaultInjector::Fault::DiskFull ? QStringLiteral("full")
        : fault == FaultInjector::Fault::Busy
        ? QStringLiteral("another program is writing to it")
        : QString::fromLocal8Bit(std::strerror(FaultInjector::errnoOf(step, fault)));
    static const QRegularExpression causeGiven(QStringLiteral("disk I/O error \\(.+\\)"));
    Figures figures;
    figures.steps = steps;
    QStringList problems;
    QString example; // the first error the user saw
    for (int n = 1; n <= steps; ++n) {
        auto problem = [&](const QString& what) { problems << QStringLiteral("step %1: %2").arg(n).arg(what); };
        Run run(rollbackJournal);
        prepare(op, others, run);
        const QString path = run.db.path();

        m_faults.failAt(step, n, fault, persistent);
        QString message;
        bool failed = false;
        try {
            act(op, run);
        } catch (const knigi::EDatabaseError& e) {
            failed = true;
            message = e.message();
        } catch (const std::exception& e) {
            failed = true;
            message = QString::fromUtf8(e.what());
            problem(QStringLiteral("not an error of the program's own: %1").arg(message));
        }
        const int injected = m_faults.faultsInjected();
        m_faults.clear();

        if (injected == 0) {
            ++figures.notReached;
            problem(QStringLiteral("the step was not reached"));
        } else if (!failed) {
            ++figures.survived;
        } else {
            ++figures.reported;
            if (example.isEmpty())
                example = QString(message).replace(QDir::toNativeSeparators(path), QLatin1String("<file>"));
            if (!message.contains(QDir::toNativeSeparators(path)))
                problem(QStringLiteral("the error does not name the file: %1").arg(message));
            else if (!message.contains(cause, Qt::CaseInsensitive) && !message.contains(causeGiven))
                problem(QStringLiteral("the error gives no cause: %1").arg(message));
        }

        // What the user sees now.
        const QString shown = failed ? shownAfterFailure(op, run) : shownAfterSuccess(op, run);
        if (!shown.isEmpty())
            problem((failed ? QStringLiteral("after the error: ") : QStringLiteral("after the fault: ")) + shown);

        // The file: whole, and all of the operation or none of it.
        const QString integrity = integrityOf(path);
        if (integrity != QLatin1String("ok"))
            problem(QStringLiteral("the file is damaged: %1").arg(integrity));
        const QString now = contentsOf(path);
        if (now != after && (now != before || op == Operation::Close)) {
            ++figures.rowsLost;
            problem(QStringLiteral("the file holds %1").arg(now));
        } else if (!failed && now != after) {
            ++figures.rowsLost;
            problem(QStringLiteral("the operation went through, but not into the file"));
        }

        // The next try goes through.
        if (failed && op != Operation::Close) {
            const QString again = errorOf([&] { act(op, run); });
            if (again != QLatin1String("<no error>")) {
                problem(QStringLiteral("the next try fails: %1").arg(again));
            } else {
                const QString shownNow = shownAfterSuccess(op, run);
                if (!shownNow.isEmpty())
                    problem(QStringLiteral("after the next try: ") + shownNow);
            }
            if (contentsOf(path) != after) {
                ++figures.rowsLost;
                problem(QStringLiteral("after the next try the file holds %1").arg(contentsOf(path)));
            }
        }

        // A later program finds nothing in its way.
        run.end();
        const QString left = besideOf(path);
        const QString later = laterWriter(run.db);
        if (!later.isEmpty())
            problem(QStringLiteral("a later writer fails (%1 beside the file): %2").arg(left, later));
        else if (contentsOf(path) != afterLater)
            problem(QStringLiteral("after a later writer the file holds %1").arg(contentsOf(path)));
        if (integrityOf(path) != QLatin1String("ok"))
            problem(QStringLiteral("the file is damaged after a later writer"));
    }

    qInfo("%d steps walked, %d faults survived, %d reported, %d rows lost", figures.steps, figures.survived,
        figures.reported, figures.rowsLost);
    if (!example.isEmpty())
        qInfo("e.g. %s", qPrintable(example));
    g_total.steps += figures.steps;
    g_total.survived += figures.survived;
    g_total.reported += figures.reported;
    g_total.notReached += figures.notReached;
    g_total.rowsLost += figures.rowsLost;

    QVERIFY2(problems.isEmpty(),
        qPrintable(QStringLiteral("%1 problem(s):\n  ").arg(problems.size())
            + problems.mid(0, 12).join(QLatin1String("\n  "))));
    QCOMPARE(figures.rowsLost, 0);
}

void FaultsTest::cleanupTestCase()
{
    qInfo("in all: %d steps walked, %d faults survived, %d reported, %d not reached, %d rows lost", g_total.steps,
        g_total.survived, g_total.reported, g_total.notReached, g_total.rowsLost);
}

QTEST_GUILESS_MAIN(FaultsTest)
#include "tst_faults.moc"
