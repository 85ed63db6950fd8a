// Makes the benchmark database: the program's own schema filled with many
// departments and books, and an alias registry beside it.
//
//   bench_makedb <folder> [--departments N] [--books N] [--server CONNINFO]
//
// Writes <folder>/Otdel.sqlite and registers the alias "Otdel" in
// <folder>/knigi/aliases.ini, the registry the program reads when
// XDG_CONFIG_HOME is <folder>. The data come from a fixed seed, so every run
// makes the same database. The file is built under a temporary name and takes
// its own name only when complete: an interrupted run leaves nothing that a
// later run would take for a finished database. An existing database is kept
// as it is; only a missing alias is written then.
//
// With --server the same rows go to the PostgreSQL database of the libpq
// connection string instead, and the alias "OtdelServer" names it. The load
// is one transaction (tables, COPY, indexes, statistics, sequences), so a
// database that has the tables is complete and is kept as it is.

#include "aliasregistry.h"
#include "driver.h"
#include "exception.h"
#include "schema.h"
#include "sqliteconnection.h"
#include "sqlitestatement.h"

#include <libpq-fe.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <functional>
#include <random>

using namespace knigi;

namespace {

constexpr int kTitleSize = 20; // the program's title field

constexpr char kServerAlias[] = "OtdelServer";

struct Options {
    QString folder;
    int departments = 10000;
    int books = 1000000;
    QString server; // a libpq connection string; empty for the SQLite file
};

[[noreturn]] void usage(const QString& problem)
{
    std::fprintf(stderr,
        "bench_makedb: %s\nusage: bench_makedb <folder> [--departments N] [--books N] [--server CONNINFO]\n",
        qPrintable(problem));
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
        } else if (a == QLatin1String("--server")) {
            if (i + 1 >= args.size() || args[i + 1].trimmed().isEmpty())
                usage(QStringLiteral("--server needs a connection string"));
            options.server = args[++i];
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

struct Department {
    int number;
    QString name;
    QString boss;
    int staff;
};

struct Book {
    int number;
    QString title;
    int department;
    int price;
};

// The rows of the benchmark database, the same for every driver: the
// departments first, then the books, from one fixed seed.
void generate(const Options& options, const std::function<void(const Department&)>& department,
    const std::function<void(const Book&)>& book)
{
    std::mt19937 random(20240521);
    Words words(random);
    for (int n = 1; n <= options.departments; ++n) {
        Department d { n, {}, {}, 0 };
        d.name = QStringLiteral("Отдел ") + words.capitalized(2 + words.pick(2));
        d.boss = words.person();
        d.staff = 1 + words.pick(50);
        department(d);
    }
    // Books were bought over the years for any department, so a department's
    // books lie scattered over the table, as they would in use.
    for (int n = 1; n <= options.books; ++n) {
        Book b { n, {}, 0, 0 };
        b.title = words.title();
        b.department = 1 + words.pick(options.departments);
        b.price = 1 + words.pick(1000);
        book(b);
    }
}

void fill(SqliteConnection& db, const Options& options)
{
    // The book indexes take their rows in random order; a large cache keeps
    // their pages in memory instead of spilling them to the journal.
    db.execute(QStringLiteral("PRAGMA cache_size=-262144"));
    db.execute(QStringLiteral("BEGIN"));
    SqliteStatement& department
        = db.statement(QStringLiteral("INSERT INTO Otdel (NOtdel, Otdel, Boss, KolStd) VALUES (?1, ?2, ?3, ?4)"));
    SqliteStatement& book
        = db.statement(QStringLiteral("INSERT INTO kng (NKng, Kng, NOtdel, Cena) VALUES (?1, ?2, ?3, ?4)"));
    generate(
        options,
        [&](const Department& d) {
            StatementUse use(department);
            use->bind(1, d.number);
            use->bind(2, d.name);
            use->bind(3, d.boss);
            use->bind(4, d.staff);
            use->step();
        },
        [&](const Book& b) {
            StatementUse use(book);
            use->bind(1, b.number);
            use->bind(2, b.title);
            use->bind(3, b.department);
            use->bind(4, b.price);
            use->step();
        });
    db.execute(QStringLiteral("COMMIT"));
}

// --- the server -----------------------------------------------------------------

class Server {
public:
    explicit Server(const QString& conninfo)
        : m_conn(PQconnectdb(conninfo.toUtf8().constData()))
    {
        if (PQstatus(m_conn) != CONNECTION_OK)
            throw Exception(QStringLiteral("Cannot connect to the server: %1").arg(error()));
    }
    ~Server() { PQfinish(m_conn); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    QString error() const { return QString::fromUtf8(PQerrorMessage(m_conn)).trimmed(); }

    // Runs statements; returns the first value of the last one's rows, if any.
    QString run(const QString& sql)
    {
        PGresult* result = PQexec(m_conn, sql.toUtf8().constData());
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            PQclear(result);
            throw Exception(QStringLiteral("%1\n(in %2)").arg(error(), sql.left(200)));
        }
        QString value;
        if (PQntuples(result) > 0 && PQnfields(result) > 0)
            value = QString::fromUtf8(PQgetvalue(result, 0, 0));
        PQclear(result);
        return value;
    }

    // COPY FROM STDIN in text format: starts it, takes its lines, ends it.
    void beginCopy(const QString& sql)
    {
        PGresult* result = PQexec(m_conn, sql.toUtf8().constData());
        const bool ok = PQresultStatus(result) == PGRES_COPY_IN;
        PQclear(result);
        if (!ok)
            throw Exception(QStringLiteral("%1\n(in %2)").arg(error(), sql));
    }
    // Lines go out in chunks of a few hundred KiB rather than one by one.
    void put(const QByteArray& line)
    {
        m_chunk += line;
        if (m_chunk.size() >= 256 * 1024)
            flush();
    }
    void endCopy()
    {
        flush();
        if (PQputCopyEnd(m_conn, nullptr) != 1)
            throw Exception(QStringLiteral("COPY failed: %1").arg(error()));
        bool ok = true;
        while (PGresult* result = PQgetResult(m_conn)) {
            ok = ok && PQresultStatus(result) == PGRES_COMMAND_OK;
            PQclear(result);
        }
        if (!ok)
            throw Exception(QStringLiteral("COPY failed: %1").arg(error()));
    }

private:
    void flush()
    {
        if (!m_chunk.isEmpty() && PQputCopyData(m_conn, m_chunk.constData(), int(m_chunk.size())) != 1)
            throw Exception(QStringLiteral("COPY failed: %1").arg(error()));
        m_chunk.clear();
    }

    PGconn* m_conn;
    QByteArray m_chunk;
};

// A value of COPY's text format.
QByteArray copyText(const QString& value)
{
    QByteArray text = value.toUtf8();
    text.replace('\\', "\\\\").replace('\t', "\\t").replace('\n', "\\n").replace('\r', "\\r");
    return text;
}

QByteArray copyLine(std::initializer_list<QByteArray> values)
{
    QByteArray line;
    for (const QByteArray& v : values) {
        if (!line.isEmpty())
            line += '\t';
        line += v;
    }
    return line + '\n';
}

// The tables with their keys first, then the rows, then the other indexes:
// building an index once over every row is much faster than keeping it up
// row by row.
void fillServer(Server& server, const Options& options)
{
    QStringList tables;
    QStringList rest;
    for (const QString& statement :
        schemaSql(QStringLiteral("postgresql")).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        (statement.startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive) ? tables : rest) << statement;

    server.run(QStringLiteral("SET client_min_messages = warning; SET maintenance_work_mem = '256MB'"));
    server.run(QStringLiteral("BEGIN"));
    server.run(tables.join(QLatin1Char('\n')));
    // Both tables are new in this transaction: FREEZE writes their rows as
    // visible to all, so the first reads do not rewrite every page to mark
    // them, and the visibility map lets key reads stay in the index. The
    // departments, made first, wait in memory while the books stream out.
    QByteArray departments;
    server.beginCopy(QStringLiteral("COPY kng (NKng, Kng, NOtdel, Cena) FROM STDIN WITH (FREEZE)"));
    generate(
        options,
        [&](const Department& d) {
            departments += copyLine(
                { QByteArray::number(d.number), copyText(d.name), copyText(d.boss), QByteArray::number(d.staff) });
        },
        [&](const Book& b) {
            server.put(copyLine({ QByteArray::number(b.number), copyText(b.title), QByteArray::number(b.department),
                QByteArray::number(b.price) }));
        });
    server.endCopy();
    server.beginCopy(QStringLiteral("COPY Otdel (NOtdel, Otdel, Boss, KolStd) FROM STDIN WITH (FREEZE)"));
    server.put(departments);
    server.endCopy();
    server.run(rest.join(QLatin1Char('\n')));
    // The rows came with their numbers: the sequences start after them.
    server.run(QStringLiteral("SELECT setval(pg_get_serial_sequence('otdel', 'notdel'), max(NOtdel)) FROM Otdel;"
                              "SELECT setval(pg_get_serial_sequence('kng', 'nkng'), max(NKng)) FROM kng"));
    server.run(QStringLiteral("ANALYZE Otdel; ANALYZE kng"));
    server.run(QStringLiteral("COMMIT"));
}

QString serverDatabase(Server& server)
{
    return server.run(QStringLiteral("SELECT current_database() || ' on ' || coalesce(inet_server_addr()::text, "
                                     "current_setting('unix_socket_directories')) || ', PostgreSQL ' || "
                                     "current_setting('server_version')"));
}

int makeServer(const Options& options, AliasRegistry& registry)
{
    Server server(options.server);
    const QString where = serverDatabase(server);
    if (server.run(QStringLiteral("SELECT to_regclass('kng') IS NOT NULL")) == QLatin1String("t")) {
        std::printf("database %s has the tables; kept as it is\n", qPrintable(where));
    } else {
        QElapsedTimer timer;
        timer.start();
        fillServer(server, options);
        std::printf("made %s: %d departments, %d books in %.1f s\n", qPrintable(where), options.departments,
            options.books, double(timer.elapsed()) / 1000.0);
    }
    // The connection string changes with every throw-away server.
    const std::optional<Alias> alias = registry.find(QLatin1String(kServerAlias));
    if (!alias || alias->driver != QLatin1String("postgresql")
        || alias->params.value(QLatin1String(kConnectionKey)) != options.server) {
        Alias a { QLatin1String(kServerAlias), QStringLiteral("postgresql"), {}, {} };
        a.params.insert(QLatin1String(kConnectionKey), options.server);
        registry.set(a);
        std::printf("alias %s -> %s registered in %s\n", kServerAlias, qPrintable(options.server),
            qPrintable(registry.filePath()));
    }
    return 0;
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
        if (!options.server.isEmpty())
            return makeServer(options, registry);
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
