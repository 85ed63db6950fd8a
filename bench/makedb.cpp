// Makes the benchmark database: the program's own schema filled with many
// departments and books, and an alias registry beside it.
//
//   bench_makedb <folder> [--departments N] [--books N]
//
// Writes <folder>/Otdel.sqlite and registers the alias "Otdel" in
// <folder>/knigi/aliases.ini, the registry the program reads when
// XDG_CONFIG_HOME is <folder>. The data come from a fixed seed, so every run
// makes the same database. The file is built under a temporary name and takes
// its own name only when complete: an interrupted run leaves nothing that a
// later run would take for a finished database. An existing database is kept
// as it is; only a missing alias is written then.

#include "aliasregistry.h"
#include "exception.h"
#include "schema.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <random>

using namespace knigi;

namespace {

constexpr int kTitleSize = 20; // the program's title field

struct Options {
    QString folder;
    int departments = 10000;
    int books = 1000000;
};

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(
        stderr, "bench_makedb: %s\nusage: bench_makedb <folder> [--departments N] [--books N]\n", qPrintable(problem));
    std::exit(2);
}

Options parse(const QStringList& args)
{
    Options options;
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--departments") || a == QLatin1String("--books")) {
            if (i + 1 >= args.size())
                usage(a + QStringLiteral(" needs a number"));
            bool ok = false;
            const int n = args[++i].toInt(&ok);
            if (!ok || n < 1)
                usage(QStringLiteral("%1 needs a positive number, not '%2'").arg(a, args[i]));
            (a == QLatin1String("--books") ? options.books : options.departments) = n;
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

// Words that read as Russian: syllables of a consonant and a vowel, now and
// then closed by a consonant.
class Words {
public:
    explicit Words(std::mt19937& random)
        : m_random(random)
    {
    }

    QString word(int syllables)
    {
        static const QString consonants = QStringLiteral("бвгджзклмнпрстфхцчшщ");
        static const QString vowels = QStringLiteral("аеиоуыэюяё");
        static const QString closing = QStringLiteral("нкрстйль");
        QString w;
        for (int s = 0; s < syllables; ++s) {
            w += consonants[pick(int(consonants.size()))];
            w += vowels[pick(int(vowels.size()))];
            if (pick(4) == 0)
                w += closing[pick(int(closing.size()))];
        }
        return w;
    }

    QString capitalized(int syllables)
    {
        QString w = word(syllables);
        w[0] = w[0].toUpper();
        return w;
    }

    // One to three words, never longer than the title field.
    QString title()
    {
        QString t = capitalized(2 + pick(3));
        const int more = pick(3);
        for (int i = 0; i < more; ++i) {
            const QString w = word(1 + pick(3));
            if (t.size() + 1 + w.size() > kTitleSize)
                break;
            t += QLatin1Char(' ') + w;
        }
        return t.left(kTitleSize);
    }

    QString person()
    {
        static const QString initials = QStringLiteral("АБВГДЕИКЛМНОПРСТ");
        return capitalized(2 + pick(2)) + QStringLiteral("ов ") + initials[pick(int(initials.size()))]
            + QStringLiteral(". ") + initials[pick(int(initials.size()))] + QLatin1Char('.');
    }

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

private:
    std::mt19937& m_random;
};

void fill(SqliteConnection& db, const Options& options)
{
    std::mt19937 random(20240521);
    Words words(random);
    // The book indexes take their rows in random order; a large cache keeps
    // their pages in memory instead of spilling them to the journal.
    db.execute(QStringLiteral("PRAGMA cache_size=-262144"));
    db.execute(QStringLiteral("BEGIN"));
    SqliteStatement& department
        = db.statement(QStringLiteral("INSERT INTO Otdel (NOtdel, Otdel, Boss, KolStd) VALUES (?1, ?2, ?3, ?4)"));
    for (int n = 1; n <= options.departments; ++n) {
        StatementUse use(department);
        use->bind(1, n);
        use->bind(2, QStringLiteral("Отдел ") + words.capitalized(2 + words.pick(2)));
        use->bind(3, words.person());
        use->bind(4, 1 + words.pick(50));
        use->step();
    }
    // Books were bought over the years for any department, so a department's
    // books lie scattered over the table, as they would in use.
    SqliteStatement& book
        = db.statement(QStringLiteral("INSERT INTO kng (NKng, Kng, NOtdel, Cena) VALUES (?1, ?2, ?3, ?4)"));
    for (int n = 1; n <= options.books; ++n) {
        StatementUse use(book);
        use->bind(1, n);
        use->bind(2, words.title());
        use->bind(3, 1 + words.pick(options.departments));
        use->bind(4, 1 + words.pick(1000));
        use->step();
    }
    db.execute(QStringLiteral("COMMIT"));
}

void removeWithCompanions(const QString& path)
{
    for (const char* suffix : { "", "-wal", "-shm", "-journal" })
        QFile::remove(path + QLatin1String(suffix));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const Options options = parse(app.arguments());
    const QString folder = QDir::cleanPath(QFileInfo(options.folder).absoluteFilePath());
    const QString path = folder + QStringLiteral("/Otdel.sqlite");
    const QString temporary = folder + QStringLiteral("/.Otdel.sqlite.new");
    AliasRegistry registry(folder + QStringLiteral("/knigi/aliases.ini"));

    try {
        if (QFileInfo::exists(path)) {
            std::printf("database %s exists; kept as it is\n", qPrintable(path));
        } else {
            removeWithCompanions(temporary);
            QElapsedTimer timer;
            timer.start();
            try {
                std::unique_ptr<SqliteConnection> db = SqliteConnection::create(QStringLiteral("Otdel"), temporary);
                db->execute(schemaSql());
                fill(*db, options);
            } catch (...) {
                removeWithCompanions(temporary);
                throw;
            }
            // Closing checkpointed the journal into the file; nothing of the
            // temporary name may stay behind.
            if (!QFile::rename(temporary, path)) {
                removeWithCompanions(temporary);
                throw Exception(QStringLiteral("Cannot name the database file %1").arg(path));
            }
            removeWithCompanions(temporary);
            std::printf("made %s: %d departments, %d books in %.1f s\n", qPrintable(path), options.departments,
                options.books, double(timer.elapsed()) / 1000.0);
        }
        const std::optional<Alias> alias = registry.find(QStringLiteral("Otdel"));
        if (!alias || alias->path != path) {
            registry.set({ QStringLiteral("Otdel"), QStringLiteral("sqlite"), path, {} });
            std::printf("alias Otdel -> %s registered in %s\n", qPrintable(path), qPrintable(registry.filePath()));
        }
    } catch (const Exception& e) {
        std::fprintf(stderr, "bench_makedb: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
