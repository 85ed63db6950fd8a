// Kills the program's data components in the middle of their writes and
// checks that the database file keeps every post they reported.
//
// The short run is the ctest "stress_crash_short" (50 kills). The long run:
//
//   build-test/stress/crashtest --kills 1000
//
// Options: --kills N (50), --seed N (random; printed, so that a failing run
// can be repeated), --max-delay MS (300), --child PATH (crashchild next to
// this program).
//
// Every round starts crashchild on a database with the program's schema,
// lets it post for a random few to few hundred milliseconds (now and then
// counted from its start, so that the kill also lands while it opens the
// file) and kills it with SIGKILL. Then the file is opened with SQLite itself:
// integrity_check must say "ok", foreign_key_check must find nothing, and
// every row must be as the child's reports say: the rows of the last reported
// state of each key, and nothing else. The one post the child had begun and
// not reported may have been committed or not, so its row is either as before
// or as the child meant to write it, never anything between. The history
// agrees with the rows: each row is as its record's last history entry left
// it, and no entry tells of a row that is not there.
//
// The file is checked in one of three ways, chosen at random: in place,
// closed as usual (which moves the log into the file); in place, closed
// leaving the log as it is; or as a copy of the file and its log, so that the
// next child itself finds the log the killed one left behind.

#include "rowdigest.h"

#include "tempdatabase.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// Keys each child may give new rows; the children's ranges never overlap.
constexpr qint64 kKeysPerChild = 100000;
constexpr qint64 kFirstChildKey = 1000;
// How long a child may take to open the database or to end after the kill
// before the round counts as failed: far above what it needs, only so that
// a hang ends the run.
constexpr int kChildWaitMs = 60000;

struct Figures {
    qint64 kills = 0;
    qint64 posts = 0; // committed lines read
    qint64 rowsChecked = 0; // rows compared with what was reported, over all rounds
    qint64 rowsLost = 0; // a reported row missing, or not as reported
    qint64 phantoms = 0; // a row nobody reported, or one reported deleted
    qint64 torn = 0; // the unreported post left its row neither before nor after
    qint64 historyDisagreements = 0; // a post without its history entry, or an entry without its post
    qint64 integrityFailures = 0;
    qint64 childFailures = 0; // the child failed, ended by itself or broke its own protocol
    qint64 pendingCommitted = 0; // the unreported post was found committed
    qint64 pendingAbsent = 0; // ... or not
    qint64 earlyKills = 0; // kills before the child said it was ready
};

// A table's rows by key, each as its digest.
using Rows = QMap<qint64, QString>;
using Model = QMap<QString, Rows>; // by table: "kng", "Otdel"

struct Post {
    QString kind;
    QString table;
    qint64 key = 0;
    QString digest;
    bool operator==(const Post&) const = default;
};

std::optional<Post> parsePost(const QStringList& words)
{
    if (words.size() != 5)
        return std::nullopt;
    bool ok = false;
    Post p { words[1], words[2], words[3].toLongLong(&ok), words[4] };
    if (!ok || (p.table != QLatin1String("kng") && p.table != QLatin1String("Otdel")))
        return std::nullopt;
    if (p.kind != QLatin1String("insert") && p.kind != QLatin1String("edit") && p.kind != QLatin1String("delete"))
        return std::nullopt;
    return p;
}

QVariant columnValue(sqlite3_stmt* stmt, int column)
{
    switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
        return qlonglong(sqlite3_column_int64(stmt, column));
    case SQLITE_TEXT:
        return QString::fromUtf8(
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)), sqlite3_column_bytes(stmt, column));
    case SQLITE_NULL:
        return {};
    default:
        // A kind neither table takes: the digest will not match.
        return sqlite3_column_double(stmt, column);
    }
}

class Checker {
public:
    // Opens the file (recovering the log as any program opening it would),
    // checks it and reads both tables; false when it cannot be opened or
    // fails a check.
    bool open(const QString& path, bool checkpointOnClose)
    {
        close();
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), sqlite3_errmsg(m_db));
            return false;
        }
        sqlite3_busy_timeout(m_db, 5000);
        if (!checkpointOnClose)
            sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return true;
    }

    void close()
    {
        if (m_db)
            sqlite3_close(m_db);
        m_db = nullptr;
    }

    ~Checker() { close(); }

    // The rows of a statement, each as its text.
    std::optional<QStringList> lines(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(m_db));
            return std::nullopt;
        }
        QStringList result;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            QStringList row;
            for (int c = 0; c < sqlite3_column_count(stmt); ++c)
                row << columnValue(stmt, c).toString();
            result << row.join(QLatin1Char('|'));
        }
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(m_db));
            sqlite3_finalize(stmt);
            return std::nullopt;
        }
        sqlite3_finalize(stmt);
        return result;
    }

    bool structureIsWhole()
    {
        const auto integrity = lines("PRAGMA integrity_check");
        if (!integrity || *integrity != QStringList { QStringLiteral("ok") }) {
            std::fprintf(stderr, "integrity_check: %s\n",
                integrity ? qPrintable(integrity->join(QLatin1String("; "))) : "failed to run");
            return false;
        }
        const auto foreignKeys = lines("PRAGMA foreign_key_check");
        if (!foreignKeys || !foreignKeys->isEmpty()) {
            std::fprintf(stderr, "foreign_key_check: %s\n",
                foreignKeys ? qPrintable(foreignKeys->join(QLatin1String("; "))) : "failed to run");
            return false;
        }
        return true;
    }

    // Every row of both tables; the text of each row for the messages.
    std::optional<Model> read(QMap<QString, QMap<qint64, QString>>* texts = nullptr)
    {
        Model model;
        const std::pair<const char*, const char*> tables[] = {
            { "kng", "SELECT NKng, Kng, NOtdel, Cena FROM kng" },
            { "Otdel", "SELECT NOtdel, Otdel, Boss, KolStd FROM Otdel" },
        };
        for (const auto& [table, sql] : tables) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
                std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(m_db));
                return std::nullopt;
            }
            Rows& rows = model[QLatin1String(table)];
            int rc;
            while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                QVariantList values;
                QStringList text;
                for (int c = 0; c < 4; ++c) {
                    values << columnValue(stmt, c);
                    text << (values.last().isNull() ? QStringLiteral("<empty>") : values.last().toString());
                }
                const qint64 key = values[0].toLongLong();
                rows.insert(key, rowDigest(values));
                if (texts)
                    (*texts)[QLatin1String(table)].insert(key, text.join(QLatin1Char('|')));
            }
            sqlite3_finalize(stmt);
            if (rc != SQLITE_DONE) {
                std::fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(m_db));
                return std::nullopt;
            }
        }
        return model;
    }

    // The records on which the rows and the history disagree: a row whose
    // record's last entry of the history is not the row as it is (a post
    // committed without its entry), and a record whose last entry says it
    // is there when it is not (an entry committed without its post).
    std::optional<QStringList> historyDisagreements()
    {
        QStringList found;
        const struct {
            const char* table;
            const char* key;
            QStringList columns;
        } tables[] = {
            { "kng", "NKng", { "Kng", "NOtdel", "Cena" } },
            { "Otdel", "NOtdel", { "Otdel", "Boss", "KolStd" } },
        };
        for (const auto& t : tables) {
            QStringList differs;
            for (const QString& column : t.columns)
                differs << QStringLiteral("l.New_%1 IS NOT r.%1").arg(column);
            const QString last = QStringLiteral("(SELECT * FROM %1_history h WHERE NHist = (SELECT max(NHist) "
                                                "FROM %1_history g WHERE g.Rec = h.Rec) AND Rec IS NOT NULL)")
                                     .arg(QLatin1String(t.table));
            const QString sql
                = QStringLiteral("SELECT '%1 ' || r.%2 || ': posted without its history' FROM %1 r LEFT JOIN %3 l "
                                 "ON l.Rec = r.%2 WHERE l.Op IS NULL OR l.Op = 'delete' OR %4 "
                                 "UNION ALL SELECT '%1 ' || l.Rec || ': history of a post that is not there' "
                                 "FROM %3 l WHERE l.Op <> 'delete' AND NOT EXISTS (SELECT 1 FROM %1 WHERE %2 = l.Rec)")
                      .arg(QLatin1String(t.table), QLatin1String(t.key), last, differs.join(QLatin1String(" OR ")));
            const std::optional<QStringList> rows = lines(sql.toUtf8().constData());
            if (!rows)
                return std::nullopt;
            found << *rows;
        }
        return found;
    }

private:
    sqlite3* m_db = nullptr;
};

bool copyFile(const QString& from, const QString& to)
{
    QFile::remove(to);
    return !QFile::exists(from) || QFile::copy(from, to);
}

// What one round of the child said, and whether it kept to its protocol.
struct Transcript {
    qint64 committed = 0;
    std::optional<Post> pending; // begun, not reported done
    bool broken = false;
};

Transcript apply(const QByteArray& output, Model& model)
{
    Transcript t;
    // A last line without its newline was cut by the kill: it was never said.
    const qsizetype end = output.lastIndexOf('\n');
    const QList<QByteArray> lines = output.left(end + 1).split('\n');
    for (const QByteArray& raw : lines) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line == QLatin1String("ready"))
            continue;
        const QStringList words = line.split(QLatin1Char(' '));
        if (words[0] == QLatin1String("posting")) {
            t.pending = parsePost(words);
            if (!t.pending) {
                std::fprintf(stderr, "child: unexpected line: %s\n", qPrintable(line));
                t.broken = true;
            }
            continue;
        }
        if (words[0] == QLatin1String("committed")) {
            const std::optional<Post> done = parsePost(words);
            if (!done || !t.pending || !(*done == *t.pending)) {
                std::fprintf(stderr, "child: a commit it never began: %s\n", qPrintable(line));
                t.broken = true;
                continue;
            }
            Rows& rows = model[done->table];
            if (done->kind == QLatin1String("delete"))
                rows.remove(done->key);
            else
                rows.insert(done->key, done->digest);
            ++t.committed;
            t.pending.reset();
            continue;
        }
        std::fprintf(stderr, "child: %s\n", qPrintable(line));
        t.broken = true;
    }
    return t;
}

// Compares the file with the model; the pending post may have gone either
// way, and the model takes whichever way it went.
void compare(const Model& found, const QMap<QString, QMap<qint64, QString>>& texts, Model& model,
    const std::optional<Post>& pending, Figures& figures)
{
    if (pending) {
        const Rows& rows = found.value(pending->table);
        const std::optional<QString> now
            = rows.contains(pending->key) ? std::optional<QString>(rows.value(pending->key)) : std::nullopt;
        const Rows& before = model.value(pending->table);
        const std::optional<QString> old
            = before.contains(pending->key) ? std::optional<QString>(before.value(pending->key)) : std::nullopt;
        const std::optional<QString> meant
            = pending->kind == QLatin1String("delete") ? std::nullopt : std::optional<QString>(pending->digest);
        ++figures.rowsChecked;
        if (now == meant) {
            ++figures.pendingCommitted;
        } else if (now == old) {
            ++figures.pendingAbsent;
        } else {
            ++figures.torn;
            std::fprintf(stderr, "torn row: %s %s %lld is %s\n", qPrintable(pending->kind), qPrintable(pending->table),
                static_cast<long long>(pending->key),
                now ? qPrintable(texts.value(pending->table).value(pending->key)) : "gone");
        }
        if (now)
            model[pending->table].insert(pending->key, *now);
        else
            model[pending->table].remove(pending->key);
    }
    for (auto table = model.cbegin(); table != model.cend(); ++table) {
        const Rows& rows = found.value(table.key());
        for (auto row = table->cbegin(); row != table->cend(); ++row) {
            if (pending && pending->table == table.key() && pending->key == row.key())
                continue;
            ++figures.rowsChecked;
            if (!rows.contains(row.key())) {
                ++figures.rowsLost;
                std::fprintf(stderr, "lost row: %s %lld\n", qPrintable(table.key()), static_cast<long long>(row.key()));
            } else if (rows.value(row.key()) != *row) {
                ++figures.rowsLost;
                std::fprintf(stderr, "row not as reported: %s %lld is %s\n", qPrintable(table.key()),
                    static_cast<long long>(row.key()), qPrintable(texts.value(table.key()).value(row.key())));
            }
        }
    }
    for (auto table = found.cbegin(); table != found.cend(); ++table) {
        const Rows& known = model.value(table.key());
        for (auto row = table->cbegin(); row != table->cend(); ++row) {
            if (!known.contains(row.key())) {
                ++figures.phantoms;
                std::fprintf(stderr, "row nobody reported: %s %s\n", qPrintable(table.key()),
                    qPrintable(texts.value(table.key()).value(row.key())));
            }
        }
    }
}

[[noreturn]] void usage()
{
    std::fputs("usage: crashtest [--kills N] [--seed N] [--max-delay MS] [--child PATH]\n", stderr);
    std::exit(2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qint64 kills = 50;
    quint64 seed = QRandomGenerator::global()->generate64();
    int maxDelay = 300;
    QString child = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("crashchild"));
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (i + 1 >= args.size())
            usage();
        const QString& option = args[i];
        const QString& value = args[++i];
        bool ok = true;
        if (option == QLatin1String("--kills"))
            kills = value.toLongLong(&ok);
        else if (option == QLatin1String("--seed"))
            seed = value.toULongLong(&ok);
        else if (option == QLatin1String("--max-delay"))
            maxDelay = value.toInt(&ok);
        else if (option == QLatin1String("--child"))
            child = value;
        else
            usage();
        if (!ok)
            usage();
    }
    if (kills < 1 || maxDelay < 2 || kFirstChildKey + kills * kKeysPerChild > 0x7fffffff)
        usage();
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    QRandomGenerator64 random(seed);

    // The program's schema with a few rows of its own.
    QStringList sql = TempDatabase::standardSchema();
    sql << QStringLiteral("INSERT INTO Otdel VALUES (1, 'Бухгалтерия', 'Иванова', 4), (2, 'Склад', 'Петров', 2), "
                          "(3, 'Архив', 'Сидоров', 0)")
        << QStringLiteral("INSERT INTO kng VALUES (1, 'Война и мир', 1, 120), (2, 'Идиот', 1, 80), "
                          "(3, 'Мастер и Маргарита', 2, 200), (4, 'Обломов', 2, 0), (5, 'Нос', 1, 120)");
    TempDatabase db(sql);
    const QString copyPath = QDir(db.dir()).filePath(QStringLiteral("check.sqlite"));

    Figures figures;
    Model model;
    {
        Checker checker;
        if (!checker.open(db.path(), true))
            return 1;
        const std::optional<Model> seedRows = checker.read();
        if (!seedRows)
            return 1;
        model = *seedRows;
    }

    for (qint64 round = 0; round < kills; ++round) {
        QProcess process;
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.setProgram(child);
        process.setArguments({ QStringLiteral("--alias"), db.alias(), QStringLiteral("--base"),
            QString::number(kFirstChildKey + round * kKeysPerChild), QStringLiteral("--seed"),
            QString::number(random.generate64()) });
        process.start();
        if (!process.waitForStarted(kChildWaitMs)) {
            std::fprintf(stderr, "cannot start %s: %s\n", qPrintable(child), qPrintable(process.errorString()));
            ++figures.childFailures;
            break;
        }
        QByteArray output;
        const auto readFor = [&](QDeadlineTimer until, bool untilReady) {
            while (process.state() == QProcess::Running && !until.hasExpired()) {
                if (untilReady && output.startsWith("ready\n"))
                    return;
                process.waitForReadyRead(int(std::max<qint64>(1, until.remainingTime())));
                output += process.readAllStandardOutput();
            }
        };
        const int delay = 2 + int(random.bounded(maxDelay - 1));
        const bool killEarly = random.bounded(10) == 0;
        if (killEarly) {
            ++figures.earlyKills;
            readFor(QDeadlineTimer(delay), false);
        } else {
            readFor(QDeadlineTimer(kChildWaitMs), true);
            readFor(QDeadlineTimer(delay), false);
        }
        const bool ranToTheKill = process.state() == QProcess::Running;
        const bool early = !output.startsWith("ready\n");
        process.kill();
        process.waitForFinished(kChildWaitMs);
        output += process.readAllStandardOutput();
        const QByteArray errors = process.readAllStandardError();
        ++figures.kills;

        const Transcript t = apply(output, model);
        figures.posts += t.committed;
        if (!ranToTheKill || t.broken || (early && !killEarly)) {
            ++figures.childFailures;
            std::fprintf(stderr, "round %lld: the child %s\n%s", static_cast<long long>(round),
                !ranToTheKill  ? "ended before the kill"
                    : t.broken ? "broke its protocol"
                               : "did not open the database",
                errors.constData());
        }

        // Check the file the way this round chose.
        const quint32 way = random.bounded(3);
        QString path = db.path();
        if (way == 2) {
            path = copyPath;
            for (const char* suffix : { "", "-wal", "-shm" })
                if (!copyFile(db.path() + QLatin1String(suffix), copyPath + QLatin1String(suffix))) {
                    std::fprintf(stderr, "cannot copy %s\n", qPrintable(db.path()));
                    return 1;
                }
        }
        Checker checker;
        if (!checker.open(path, way == 0)) {
            ++figures.integrityFailures;
            break;
        }
        if (!checker.structureIsWhole()) {
            ++figures.integrityFailures;
            break;
        }
        QMap<QString, QMap<qint64, QString>> texts;
        const std::optional<Model> found = checker.read(&texts);
        if (!found) {
            ++figures.integrityFailures;
            break;
        }
        compare(*found, texts, model, t.pending, figures);
        const std::optional<QStringList> history = checker.historyDisagreements();
        if (!history) {
            ++figures.integrityFailures;
            break;
        }
        for (const QString& line : *history)
            std::fprintf(stderr, "history: %s\n", qPrintable(line));
        figures.historyDisagreements += history->size();
        checker.close();
    }

    std::printf("kills %lld (before ready %lld)\n"
                "posts reported %lld\n"
                "unreported posts found committed %lld, not committed %lld\n"
                "rows checked %lld\n"
                "rows lost %lld\n"
                "rows nobody reported %lld\n"
                "torn rows %lld\n"
                "rows and history disagreeing %lld\n"
                "integrity failures %lld\n"
                "child failures %lld\n"
                "rows at the end: books %lld, departments %lld\n",
        static_cast<long long>(figures.kills), static_cast<long long>(figures.earlyKills),
        static_cast<long long>(figures.posts), static_cast<long long>(figures.pendingCommitted),
        static_cast<long long>(figures.pendingAbsent), static_cast<long long>(figures.rowsChecked),
        static_cast<long long>(figures.rowsLost), static_cast<long long>(figures.phantoms),
        static_cast<long long>(figures.torn), static_cast<long long>(figures.historyDisagreements),
        static_cast<long long>(figures.integrityFailures), static_cast<long long>(figures.childFailures),
        static_cast<long long>(model.value(QStringLiteral("kng")).size()),
        static_cast<long long>(model.value(QStringLiteral("Otdel")).size()));
    const bool failed = figures.rowsLost || figures.phantoms || figures.torn || figures.historyDisagreements
        || figures.integrityFailures || figures.childFailures || figures.kills < kills || figures.posts == 0;
    std::printf("%s\n", failed ? "FAILED" : "passed");
    return failed ? 1 : 0;
}
