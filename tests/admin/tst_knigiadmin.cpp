// knigi-admin as the user runs it: the real executable in a home folder of its
// own, its files read back with SQLite and with the program's engine, its
// tables on the test server read back over connections of their own.

#include "admintestsupport.h"
#include "aliasregistry.h"
#include "driver.h"
#include "schema.h"
#include "session.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using admintest::connectToServer;
using admintest::hasServer;
using admintest::mode;
using admintest::readFile;
using admintest::Run;
using admintest::serverConnectionString;
using admintest::ServerSchema;
using admintest::snapshot;

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    file.write(bytes);
}

QList<QVariantList> query(const QString& path, const QString& sql)
{
    QList<QVariantList> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        qWarning("cannot open %s", qPrintable(path));
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &stmt, nullptr) != SQLITE_OK)
        qWarning("cannot prepare %s: %s", qPrintable(sql), sqlite3_errmsg(db));
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        QVariantList row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            switch (sqlite3_column_type(stmt, c)) {
            case SQLITE_INTEGER:
                row << qlonglong(sqlite3_column_int64(stmt, c));
                break;
            case SQLITE_TEXT:
                row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)));
                break;
            case SQLITE_NULL:
                row << QVariant();
                break;
            default:
                row << QStringLiteral("<other>");
                break;
            }
        }
        rows << row;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

QVariant scalar(const QString& path, const QString& sql)
{
    const QList<QVariantList> rows = query(path, sql);
    return rows.isEmpty() || rows.first().isEmpty() ? QVariant() : rows.first().first();
}

// The PostgreSQL server that ./test.sh starts for the run, if it did.
#define SKIP_WITHOUT_SERVER()                                                                                          \
    do {                                                                                                               \
        if (!hasServer())                                                                                              \
            QSKIP("no PostgreSQL server (./test.sh starts one)");                                                      \
    } while (false)

// The same as a URI; userInfo goes before the "@".
QString serverUri(const QString& userInfo, const QString& schema)
{
    const auto encoded = [](const QString& text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); };
    return QStringLiteral("postgresql://%1@/%2?host=%3&port=%4&options=%5")
        .arg(userInfo, qEnvironmentVariable("KNIGI_TEST_PGDATABASE"),
            encoded(qEnvironmentVariable("KNIGI_TEST_PGHOST")), qEnvironmentVariable("KNIGI_TEST_PGPORT"),
            encoded(QStringLiteral("-c search_path=") + schema));
}

} // namespace

class tst_KnigiAdmin : public QObject {
    Q_OBJECT

private:
    QString home() const { return m_home->path(); }
    QString registryPath() const { return home() + QStringLiteral("/config/knigi/aliases.ini"); }
    QString defaultDatabase() const { return home() + QStringLiteral("/data/knigi/Otdel.sqlite"); }

    // Runs knigi-admin in the home folder with HOME and the XDG folders there.
    // extraEnvironment: NAME=value entries; an entry "NAME" alone unsets it.
    Run admin(const QStringList& arguments, const QStringList& extraEnvironment = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data"));
        for (const QString& entry : extraEnvironment) {
            const qsizetype eq = entry.indexOf(QLatin1Char('='));
            if (eq < 0)
                env.remove(entry);
            else
                env.insert(entry.left(eq), entry.mid(eq + 1));
        }
        QProcess process;
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home());
        process.start(QStringLiteral(KNIGI_ADMIN), arguments);
        Run run;
        if (!process.waitForStarted(10000) || !process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            run.err = QStringLiteral("knigi-admin did not run to its end");
            return run;
        }
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    QString aliasList(const QStringList& environment = {}) const
    {
        return admin({ QStringLiteral("alias"), QStringLiteral("list") }, environment).out;
    }

    QString serviceFile() const { return home() + QStringLiteral("/pg_service.conf"); }

    // Fills in a server command line: %c the connection string of the
    // schema, %s a service of the service file that leads there, %u the same
    // as a URI, %p that URI with a password.
    QStringList serverArguments(QStringList arguments, const ServerSchema& schema) const
    {
        writeFile(serviceFile(),
            QStringLiteral("[%1]\nhost=%2\nport=%3\ndbname=%4\nuser=%5\noptions=-c search_path=%1\n")
                .arg(schema.name(), qEnvironmentVariable("KNIGI_TEST_PGHOST"),
                    qEnvironmentVariable("KNIGI_TEST_PGPORT"), qEnvironmentVariable("KNIGI_TEST_PGDATABASE"),
                    qEnvironmentVariable("KNIGI_TEST_PGUSER"))
                .toUtf8());
        for (QString& argument : arguments) {
            argument.replace(QLatin1String("%c"), schema.connectionString());
            argument.replace(QLatin1String("%s"), QStringLiteral("service=") + schema.name());
            argument.replace(QLatin1String("%u"), serverUri(qEnvironmentVariable("KNIGI_TEST_PGUSER"), schema.name()));
            argument.replace(QLatin1String("%p"),
                serverUri(qEnvironmentVariable("KNIGI_TEST_PGUSER") + QStringLiteral(":secret"), schema.name()));
        }
        return arguments;
    }

    std::unique_ptr<QTemporaryDir> m_home;

private slots:
    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
        // Services come from the case's own file, for knigi-admin and for the
        // checks alike.
        qputenv("PGSERVICEFILE", QFile::encodeName(serviceFile()));
    }

    void cleanup() { qunsetenv("PGSERVICEFILE"); }

    void initCreatesDatabaseAndAlias_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("alias");
        QTest::addColumn<QString>("database"); // relative to the home folder
        QTest::addColumn<QString>("registry");
        QTest::addColumn<int>("departments");

        const QString data = QStringLiteral("data/knigi/Otdel.sqlite");
        const QString registry = QStringLiteral("config/knigi/aliases.ini");
        QTest::newRow("defaults, empty tables")
            << QStringList { "init" } << QStringList {} << "Otdel" << data << registry << 0;
        QTest::newRow("demo data") << QStringList { "init", "--demo" } << QStringList {} << "Otdel" << data << registry
                                   << 5;
        QTest::newRow("XDG folders unset: under HOME")
            << QStringList { "init", "--demo" } << QStringList { "XDG_CONFIG_HOME", "XDG_DATA_HOME" } << "Otdel"
            << ".local/share/knigi/Otdel.sqlite"
            << ".config/knigi/aliases.ini" << 5;
        QTest::newRow("relative XDG folders do not count")
            << QStringList { "init" } << QStringList { "XDG_CONFIG_HOME=cfg", "XDG_DATA_HOME=dat" } << "Otdel"
            << ".local/share/knigi/Otdel.sqlite"
            << ".config/knigi/aliases.ini" << 0;
        QTest::newRow("other alias names the default file")
            << QStringList { "init", "--alias", "Books" } << QStringList {} << "Books"
            << "data/knigi/Books.sqlite" << registry << 0;
        QTest::newRow("driver named") << QStringList { "init", "--driver", "sqlite", "--demo" } << QStringList {}
                                      << "Otdel" << data << registry << 5;
        QTest::newRow("path into new folders, options after it")
            << QStringList { "init", "nested/dir/b.sqlite", "--alias=Books", "--demo" } << QStringList {} << "Books"
            << "nested/dir/b.sqlite" << registry << 5;
    }

    void initCreatesDatabaseAndAlias()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, alias);
        QFETCH(QString, database);
        QFETCH(QString, registry);
        QFETCH(int, departments);
        const QString path = home() + QLatin1Char('/') + database;
        const QString registryFile = home() + QLatin1Char('/') + registry;

        const Run run = admin(arguments, environment);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith(QStringLiteral("Created database %1 with ").arg(path)), qPrintable(run.out));
        QVERIFY2(run.out.contains(QStringLiteral("; alias %1 -> %2 in registry %3\n").arg(alias, path, registryFile)),
            qPrintable(run.out));

        // Private to the user, and nothing beside the database: no log, no
        // temporary file.
        QCOMPARE(mode(path), 0600);
        QCOMPARE(mode(QFileInfo(path).absolutePath()), 0700);
        QCOMPARE(mode(registryFile), 0600);
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QFileInfo(path).fileName() });

        // Not STRICT, which takes no VARCHAR(n): the declared length sizes
        // the program's fields, and checks keep the numbers whole.
        QCOMPARE(query(path,
                     "SELECT name, strict FROM pragma_table_list WHERE schema = 'main' AND "
                     "name NOT LIKE "
                     "'sqlite%' AND type <> 'shadow' ORDER BY name"),
            (QList<QVariantList> { { "Otdel", 0 }, { "Otdel_history", 0 }, { "kng", 0 }, { "kng_find_Kng", 0 },
                { "kng_history", 0 }, { "knigi_writer", 0 } }));
        // The find index of the titles follows the books: a demo title is
        // found in it ignoring case, with "ё" as "е".
        if (departments > 0) {
            const QList<QVariantList> titles = query(path, "SELECT Kng FROM kng ORDER BY NKng LIMIT 1");
            QString part = titles.value(0).value(0).toString().left(4).toUpper();
            part.replace(QChar(0x0401), QChar(0x0415));
            QCOMPARE(query(path,
                         QStringLiteral("SELECT count(*) > 0 FROM kng_find_Kng WHERE kng_find_Kng MATCH '\"%1\"'")
                             .arg(part)),
                (QList<QVariantList> { { 1 } }));
        }
        QCOMPARE(query(path, "SELECT name, type, pk FROM pragma_table_info('Otdel')"),
            (QList<QVariantList> { { "NOtdel", "INTEGER", 1 }, { "Otdel", "VARCHAR(60)", 0 },
                { "Boss", "VARCHAR(60)", 0 }, { "KolStd", "INTEGER", 0 } }));
        QCOMPARE(query(path, "SELECT name, type, pk FROM pragma_table_info('kng')"),
            (QList<QVariantList> { { "NKng", "INTEGER", 1 }, { "Kng", "VARCHAR(60)", 0 }, { "NOtdel", "INTEGER", 0 },
                { "Cena", "INTEGER", 0 } }));
        QCOMPARE(scalar(path, "PRAGMA application_id").toLongLong(), qlonglong(knigi::kApplicationId));
        QCOMPARE(scalar(path, "PRAGMA user_version").toInt(), knigi::kSchemaVersion);
        QCOMPARE(query(path,
                     "SELECT ii.name FROM pragma_index_list('kng') il, pragma_index_info(il.name) ii "
                     "ORDER BY ii.name"),
            (QList<QVariantList> { { "Cena" }, { "Kng" }, { "NOtdel" } }));
        // The lists of all departments sorted by a column read an index too.
        QCOMPARE(query(path,
                     "SELECT ii.name FROM pragma_index_list('Otdel') il, pragma_index_info(il.name) ii "
                     "ORDER BY ii.name"),
            (QList<QVariantList> { { "Boss" }, { "KolStd" }, { "Otdel" } }));
        QCOMPARE(scalar(path, "PRAGMA journal_mode").toString(), QStringLiteral("wal"));
        QCOMPARE(scalar(path, "SELECT COUNT(*) FROM Otdel").toInt(), departments);

        // The program finds the database through the registry under its alias,
        // whatever the case.
        knigi::Session session { knigi::AliasRegistry(registryFile) };
        auto books = session.database(alias.toUpper()).openQuery(QStringLiteral("select * from kng"), {});
        QCOMPARE(books->rowCount() > 0, departments > 0);
        QCOMPARE(aliasList(environment), QStringLiteral("%1\tsqlite\t%2\n").arg(alias, path));
    }

    void demoDataServesTheProgram()
    {
        QCOMPARE(admin({ "init", "--demo" }).exitCode, 0);
        const QString path = defaultDatabase();
        const QRegularExpression russian(QStringLiteral("^[\\p{Cyrillic} .,-]+$"));

        const QList<QVariantList> departments = query(path, "SELECT NOtdel, Otdel, Boss, KolStd FROM Otdel");
        QVERIFY2(departments.size() >= 4 && departments.size() <= 5, qPrintable(QString::number(departments.size())));
        for (const QVariantList& d : departments) {
            QVERIFY2(russian.match(d[1].toString()).hasMatch(), qPrintable(d[1].toString()));
            QVERIFY2(russian.match(d[2].toString()).hasMatch(), qPrintable(d[2].toString()));
            QVERIFY(d[3].toInt() > 0);
        }
        const QList<QVariantList> books = query(path, "SELECT Kng, NOtdel, Cena FROM kng");
        QVERIFY2(books.size() >= 15 && books.size() <= 25, qPrintable(QString::number(books.size())));
        for (const QVariantList& b : books) {
            const QString title = b[0].toString();
            QVERIFY2(russian.match(title).hasMatch() && title.size() <= 20, qPrintable(title));
            QVERIFY2(!b[2].isNull(), qPrintable(title));
        }
        QCOMPARE(scalar(path, "SELECT COUNT(*) FROM kng WHERE NOtdel NOT IN (SELECT NOtdel FROM Otdel)").toInt(), 0);
        QCOMPARE(scalar(path, "SELECT COUNT(*) FROM Otdel WHERE NOtdel NOT IN (SELECT NOtdel FROM kng)").toInt(), 0);

        // The price search of the program with 120 and 0.
        knigi::Session session { knigi::AliasRegistry(registryPath()) };
        auto at120 = session.database("Otdel").openQuery("select * from kng where Cena = :p", { { "p", 120 } });
        QSet<qlonglong> owners;
        for (int i = 0; i < at120->rowCount(); ++i)
            owners.insert(at120->row(i).at(2).toLongLong());
        QVERIFY2(owners.size() >= 2, "two departments own a book at 120");
        auto gratis = session.database("Otdel").openQuery("select * from kng where Cena = :p", { { "p", 0 } });
        QVERIFY(gratis->rowCount() >= 1);
    }

    void refusesToReplaceWithoutForce_data()
    {
        QTest::addColumn<QByteArray>("oldDatabase"); // empty: none
        QTest::addColumn<QByteArray>("oldRegistry"); // empty: none
        QTest::addColumn<QString>("reason");

        const QByteArray otherAlias = "[Otdel]\ndriver=sqlite\npath=/nowhere/old.sqlite\n";
        QTest::newRow("database file exists") << QByteArray("not to be lost") << QByteArray() << "exists already";
        QTest::newRow("alias exists") << QByteArray() << otherAlias << "naming /nowhere/old.sqlite";
        QTest::newRow("alias exists in another case")
            << QByteArray() << QByteArray("[OTDEL]\ndriver=sqlite\npath=/nowhere/old.sqlite\n")
            << "OTDEL exists already";
        QTest::newRow("both") << QByteArray("not to be lost") << otherAlias << "replaces them";
    }

    void refusesToReplaceWithoutForce()
    {
        QFETCH(QByteArray, oldDatabase);
        QFETCH(QByteArray, oldRegistry);
        QFETCH(QString, reason);
        if (!oldDatabase.isEmpty())
            writeFile(defaultDatabase(), oldDatabase);
        if (!oldRegistry.isEmpty())
            writeFile(registryPath(), oldRegistry);
        const auto before = snapshot(home());

        const Run refused = admin({ "init", "--demo" });
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.out, QString());
        QVERIFY2(refused.err.contains(reason) && refused.err.contains("--force"), qPrintable(refused.err));
        QCOMPARE(snapshot(home()), before);

        const Run forced = admin({ "init", "--demo", "--force" });
        QCOMPARE(forced.err, QString());
        QCOMPARE(forced.exitCode, 0);
        QVERIFY2(forced.out.startsWith(oldDatabase.isEmpty() ? "Created" : "Replaced"), qPrintable(forced.out));
        QCOMPARE(aliasList(), QStringLiteral("Otdel\tsqlite\t%1\n").arg(defaultDatabase()));
        QCOMPARE(scalar(defaultDatabase(), "SELECT COUNT(*) FROM Otdel").toInt(), 5);
        QCOMPARE(mode(defaultDatabase()), 0600);
    }

    // A program that stopped without a checkpoint leaves its writes in the
    // -wal file. Replayed into the new database, they would bring the old
    // tables back or break the file.
    void forceReplacesOldDatabaseWithItsLog()
    {
        const QString old = home() + QStringLiteral("/old.sqlite");
        sqlite3* db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(old).constData(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                     "CREATE TABLE Otdel (x TEXT); INSERT INTO Otdel VALUES ('old');"
                     "CREATE TABLE leftover (x TEXT);",
                     nullptr, nullptr, nullptr),
            SQLITE_OK);
        QDir().mkpath(QFileInfo(defaultDatabase()).absolutePath());
        for (const char* suffix : { "", "-wal", "-shm" })
            QVERIFY(QFile::copy(old + QLatin1String(suffix), defaultDatabase() + QLatin1String(suffix)));
        sqlite3_close(db);
        QVERIFY(QFileInfo(defaultDatabase() + "-wal").size() > 0);

        const Run run = admin({ "init", "--demo", "--force" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY(!QFileInfo::exists(defaultDatabase() + "-wal"));
        QVERIFY(!QFileInfo::exists(defaultDatabase() + "-shm"));
        QCOMPARE(scalar(defaultDatabase(), "PRAGMA integrity_check").toString(), QStringLiteral("ok"));
        QCOMPARE(scalar(defaultDatabase(), "SELECT COUNT(*) FROM sqlite_schema WHERE name = 'leftover'").toInt(), 0);
        QCOMPARE(scalar(defaultDatabase(), "SELECT COUNT(*) FROM Otdel").toInt(), 5);
    }

    void failedInitLeavesNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("setup"); // what the home folder holds before the run
        QTest::addColumn<QString>("reason");

        QTest::newRow("folder is a file")
            << QStringList { "init", "--demo", "plain/sub/x.sqlite" } << QStringList {} << "file plain"
            << "Cannot create the folder %h/plain/sub";
        QTest::newRow("folder may not be written")
            << QStringList { "init", "--demo", "locked/x.sqlite" } << QStringList {} << "locked folder"
            << "Cannot create database file %h/locked/x.sqlite";
        QTest::newRow("registry cannot be written after the file was made")
            << QStringList { "init", "--demo" } << QStringList { "XDG_CONFIG_HOME=" + QStringLiteral("plain") }
            << "file plain"
            << "alias registry";
        QTest::newRow("registry cannot be written, old database kept")
            << QStringList { "init", "--demo", "--force" }
            << QStringList { "XDG_CONFIG_HOME=" + QStringLiteral("plain") } << "file plain, old database"
            << "alias registry";
    }

    void failedInitLeavesNothing()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        for (QString& entry : environment)
            entry.replace(QLatin1String("=plain"), QLatin1String("=") + home() + QLatin1String("/plain"));
        reason.replace(QLatin1String("%h"), home());
        if (setup.contains("file plain"))
            writeFile(home() + "/plain", "a file, not a folder");
        if (setup.contains("old database")) {
            QDir().mkpath(QFileInfo(defaultDatabase()).absolutePath());
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(QFile::encodeName(defaultDatabase()).constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "CREATE TABLE old (x); INSERT INTO old VALUES (1)", nullptr, nullptr, nullptr),
                SQLITE_OK);
            sqlite3_close(db);
        }
        if (setup.contains("locked folder")) {
            if (::geteuid() == 0)
                QSKIP("root writes into any folder");
            QVERIFY(QDir(home()).mkdir("locked"));
            QVERIFY(QFile::setPermissions(home() + "/locked", QFile::ReadOwner | QFile::ExeOwner));
        }
        const auto before = snapshot(home());

        const Run run = admin(arguments, environment);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
        if (setup.contains("old database"))
            QCOMPARE(scalar(defaultDatabase(), "SELECT x FROM old").toInt(), 1);
    }

    void aliasRoundTrip()
    {
        Run run = admin({ "alias", "list" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QString());

        run = admin({ "alias", "set", "Main", "one.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QStringLiteral("Alias Main -> %1/one.sqlite in registry %2\n").arg(home(), registryPath()));
        QVERIFY2(run.err.contains("does not exist yet"), qPrintable(run.err));
        QCOMPARE(mode(registryPath()), 0600);

        run = admin({ "alias", "set", "main", "two.sqlite" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("--force"), qPrintable(run.err));
        QCOMPARE(aliasList(), QStringLiteral("Main\tsqlite\t%1/one.sqlite\n").arg(home()));

        run = admin({ "alias", "set", "--force", "main", "two.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("it named " + home() + "/one.sqlite before"), qPrintable(run.out));
        QCOMPARE(aliasList(), QStringLiteral("main\tsqlite\t%1/two.sqlite\n").arg(home()));

        QCOMPARE(admin({ "init", "--alias", "Books", "books.sqlite" }).exitCode, 0);
        run = admin({ "alias", "set", "Отдел-2", "books.sqlite" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(knigi::AliasRegistry(registryPath()).find("отдел-2")->path, home() + "/books.sqlite");

        run = admin({ "alias", "remove", "MAIN" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Removed alias main"), qPrintable(run.out));
        QCOMPARE(aliasList(),
            QStringLiteral("Books\tsqlite\t%1/books.sqlite\nОтдел-2\tsqlite\t%1/books.sqlite\n").arg(home()));
        QVERIFY(QFileInfo::exists(home() + "/books.sqlite"));

        run = admin({ "alias", "remove", "main" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("There is no alias main"), qPrintable(run.err));
    }

    // Each alias on a line of its own, however its path or connection string
    // is made: a value with a control character in it is shown as the
    // registry writes it.
    void aliasListShowsEachAliasOnALine_data()
    {
        QTest::addColumn<QString>("driver");
        QTest::addColumn<QString>("value"); // path or connection string
        QTest::addColumn<QString>("shown");

        QTest::newRow("line breaks in a path") << "sqlite"
                                               << "/x/a\nb\r\nc.sqlite"
                                               << "\"/x/a\\nb\\r\\nc.sqlite\"";
        QTest::newRow("tab and quote in a path") << "sqlite"
                                                 << "/x/a\t\"b.sqlite"
                                                 << "\"/x/a\\t\\\"b.sqlite\"";
        QTest::newRow("plain path with a backslash") << "sqlite"
                                                     << "/x/a\\nb.sqlite"
                                                     << "/x/a\\nb.sqlite";
        QTest::newRow("line break in a connection string") << "postgresql"
                                                           << "dbname=knigi\nuser=anna"
                                                           << "\"dbname=knigi\\nuser=anna\"";
    }

    void aliasListShowsEachAliasOnALine()
    {
        QFETCH(QString, driver);
        QFETCH(QString, value);
        QFETCH(QString, shown);
        knigi::AliasRegistry registry(registryPath());
        if (driver == QLatin1String("sqlite"))
            registry.set({ "Odd", driver, value, {} });
        else
            registry.set({ "Odd", driver, {}, { { QString::fromLatin1(knigi::kConnectionKey), value } } });
        registry.set({ "Plain", "sqlite", "/x/plain.sqlite", {} });
        QCOMPARE(aliasList(), QStringLiteral("Odd\t%1\t%2\nPlain\tsqlite\t/x/plain.sqlite\n").arg(driver, shown));
    }

    void aliasSetRefusesWhatIsNoDatabase_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::newRow("folder") << "folder"
                                << "is a folder";
        QTest::newRow("text file") << "notes.txt"
                                   << "is not an SQLite database file";
    }

    void aliasSetRefusesWhatIsNoDatabase()
    {
        QFETCH(QString, target);
        QFETCH(QString, reason);
        QVERIFY(QDir(home()).mkdir("folder"));
        writeFile(home() + "/notes.txt", "Книги, которые надо купить");
        const auto before = snapshot(home());

        const Run run = admin({ "alias", "set", "Otdel", target });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
    }

    void initOnServer_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("connection"); // what the alias keeps
        QTest::addColumn<QString>("alias");
        QTest::addColumn<int>("departments");
        QTest::addColumn<int>("books");

        QTest::newRow("empty tables") << QStringList { "init", "--driver", "postgresql", "%c" } << "%c"
                                      << "Otdel" << 0 << 0;
        QTest::newRow("demo data, another alias, options after")
            << QStringList { "init", "%c", "--demo", "--alias=Books", "--driver=postgresql" } << "%c"
            << "Books" << 5 << 21;
        QTest::newRow("service of the service file")
            << QStringList { "init", "--driver", "PostgreSQL", "--demo", "%s" } << "%s"
            << "Otdel" << 5 << 21;
        QTest::newRow("URI") << QStringList { "init", "--demo", "--driver", "postgresql", "%u" } << "%u"
                             << "Otdel" << 5 << 21;
    }

    void initOnServer()
    {
        SKIP_WITHOUT_SERVER();
        QFETCH(QStringList, arguments);
        QFETCH(QString, connection);
        QFETCH(QString, alias);
        QFETCH(int, departments);
        QFETCH(int, books);
        const ServerSchema schema;
        QVERIFY2(schema.error().isEmpty(), qPrintable(schema.error()));
        arguments = serverArguments(arguments, schema);
        connection = serverArguments({ connection }, schema).first();

        const Run run = admin(arguments);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        const QString content = departments > 0
            ? QStringLiteral("tables Otdel and kng with %1 departments and %2 books").arg(departments).arg(books)
            : QStringLiteral("empty tables Otdel and kng");
        QCOMPARE(run.out,
            QStringLiteral("Created %1 in schema %2 of database %3 on the server; alias %4 -> %5 in "
                           "registry %6\n")
                .arg(content, schema.name(), qEnvironmentVariable("KNIGI_TEST_PGDATABASE"), alias, connection,
                    registryPath()));
        QCOMPARE(aliasList(), QStringLiteral("%1\tpostgresql\t%2\n").arg(alias, connection));
        QCOMPARE(mode(registryPath()), 0600);
        // No file of a database is made for a server.
        QVERIFY(!QFileInfo::exists(home() + QStringLiteral("/data")));

        QCOMPARE(schema
                     .scalar("SELECT string_agg(format('%s.%s %s%s', table_name, column_name, data_type, "
                             "'(' || character_maximum_length || ')'), ', ' "
                             "ORDER BY table_name, ordinal_position) FROM information_schema.columns "
                             "WHERE table_schema = current_schema() AND table_name IN ('kng', 'otdel')")
                     .toString(),
            QStringLiteral("kng.nkng integer, kng.kng character varying(60), kng.notdel integer, kng.cena integer, "
                           "otdel.notdel integer, otdel.otdel character varying(60), otdel.boss character "
                           "varying(60), otdel.kolstd integer"));
        QCOMPARE(schema
                     .scalar("SELECT string_agg(indexdef, '; ' ORDER BY indexname) FROM pg_indexes "
                             "WHERE schemaname = current_schema() AND tablename IN ('kng', 'otdel') "
                             "AND indexname NOT IN ('kng_pkey', 'otdel_pkey')")
                     .toString(),
            QStringLiteral(
                "CREATE INDEX kng_cena ON %1.kng USING btree (cena NULLS FIRST, nkng); "
                "CREATE INDEX kng_find_kng ON %1.kng USING gin (replace(lower((kng)::text), "
                "'ё'::text, 'е'::text) public.gin_trgm_ops); "
                "CREATE INDEX kng_kng ON %1.kng USING btree (kng COLLATE \"ru-x-icu\" NULLS FIRST, nkng); "
                "CREATE INDEX kng_notdel ON %1.kng USING btree (notdel NULLS FIRST, nkng); "
                "CREATE INDEX otdel_boss ON %1.otdel USING btree (boss COLLATE \"ru-x-icu\" NULLS FIRST, notdel); "
                "CREATE INDEX otdel_kolstd ON %1.otdel USING btree (kolstd NULLS FIRST, notdel); "
                "CREATE INDEX otdel_otdel ON %1.otdel USING btree (otdel COLLATE \"ru-x-icu\" NULLS FIRST, notdel)")
                .arg(schema.name()));
        QCOMPARE(schema.scalar("SELECT count(*) FROM otdel").toInt(), departments);
        QCOMPARE(schema.scalar("SELECT count(*) FROM kng").toInt(), books);
        QCOMPARE(schema.scalar("SELECT count(*) FROM kng WHERE notdel NOT IN (SELECT notdel FROM otdel)").toInt(), 0);
        if (books > 0)
            QCOMPARE(schema.scalar("SELECT kng FROM kng WHERE cena = 120 AND notdel = 5").toString(),
                QStringLiteral("Евгений Онегин"));
        // A new record of the program gets the next number after the given ones.
        QCOMPARE(schema.scalar("SELECT nextval(pg_get_serial_sequence('kng', 'nkng'))").toInt(), books + 1);
        QCOMPARE(schema.scalar("SELECT nextval(pg_get_serial_sequence('otdel', 'notdel'))").toInt(), departments + 1);

        // The program finds the tables through the registry under its alias,
        // whatever the case.
        knigi::Session session { knigi::AliasRegistry(registryPath()) };
        auto at120 = session.database(alias.toUpper())
                         .openQuery(QStringLiteral("select * from kng where Cena = :p"), { { "p", 120 } });
        QCOMPARE(at120->rowCount(), books > 0 ? 2 : 0);
    }

    void initOnServerRefusesToReplaceWithoutForce_data()
    {
        QTest::addColumn<QString>("oldTables"); // SQL run in the schema before
        QTest::addColumn<QByteArray>("oldRegistry"); // empty: none
        QTest::addColumn<QString>("reason"); // %n: the schema's name

        const QByteArray otherAlias = "[Otdel]\ndriver=sqlite\npath=/nowhere/old.sqlite\n";
        const QString oldOtdel = QStringLiteral("CREATE TABLE otdel (x text); INSERT INTO otdel VALUES ('old')");
        QTest::newRow("table Otdel exists")
            << oldOtdel << QByteArray() << "Table %n.otdel exists already in database knigi; nothing was changed";
        QTest::newRow("both tables exist, made under other cases")
            << "CREATE TABLE OTDEL (x text); CREATE TABLE Kng (x text); INSERT INTO kng VALUES ('old')" << QByteArray()
            << "Tables %n.otdel and %n.kng exist already";
        QTest::newRow("alias exists") << QString() << otherAlias << "naming /nowhere/old.sqlite";
        QTest::newRow("table and alias") << oldOtdel << otherAlias
                                         << "Table %n.otdel exists already in database knigi and alias Otdel exists";
    }

    void initOnServerRefusesToReplaceWithoutForce()
    {
        SKIP_WITHOUT_SERVER();
        QFETCH(QString, oldTables);
        QFETCH(QByteArray, oldRegistry);
        QFETCH(QString, reason);
        const ServerSchema schema;
        QVERIFY2(schema.error().isEmpty(), qPrintable(schema.error()));
        reason.replace(QLatin1String("%n"), schema.name());
        if (!oldTables.isEmpty())
            QCOMPARE(schema.exec(oldTables), QString());
        if (!oldRegistry.isEmpty())
            writeFile(registryPath(), oldRegistry);
        const QStringList arguments = serverArguments({ "init", "--driver", "postgresql", "--demo", "%c" }, schema);
        const auto before = snapshot(home());
        const QString serverBefore = schema.contents();

        const Run refused = admin(arguments);
        QCOMPARE(refused.exitCode, 1);
        QCOMPARE(refused.out, QString());
        QVERIFY2(refused.err.contains(reason) && refused.err.contains("--force"), qPrintable(refused.err));
        QCOMPARE(snapshot(home()), before);
        QCOMPARE(schema.contents(), serverBefore);
        if (oldTables.contains("'old'"))
            QCOMPARE(schema.scalar(oldTables.contains("kng VALUES") ? "SELECT x FROM kng" : "SELECT x FROM otdel")
                         .toString(),
                QStringLiteral("old"));

        const Run forced = admin(arguments + QStringList { "--force" });
        QCOMPARE(forced.err, QString());
        QCOMPARE(forced.exitCode, 0);
        QVERIFY2(forced.out.startsWith(oldTables.isEmpty() ? "Created" : "Replaced"), qPrintable(forced.out));
        QCOMPARE(forced.out.contains("(it named /nowhere/old.sqlite before)"), !oldRegistry.isEmpty());
        QCOMPARE(aliasList(), QStringLiteral("Otdel\tpostgresql\t%1\n").arg(schema.connectionString()));
        QCOMPARE(schema.scalar("SELECT count(*) FROM otdel").toInt(), 5);
        QCOMPARE(schema.scalar("SELECT count(*) FROM kng").toInt(), 21);
        QCOMPARE(schema
                     .scalar("SELECT count(*) FROM pg_class WHERE relnamespace = current_schema()::regnamespace "
                             "AND relkind = 'r'")
                     .toInt(),
            4); // and their histories
    }

    void failedInitOnServerChangesNothing_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("oldTables"); // SQL run in the schema before
        QTest::addColumn<QString>("reason");

        const QStringList init { "init", "--driver", "postgresql", "--demo", "--force", "%c" };
        const QStringList unwritable { "XDG_CONFIG_HOME=plain" };
        QTest::newRow("registry cannot be written after the tables were made")
            << init << unwritable << QString() << "alias registry";
        QTest::newRow("registry cannot be written, old tables kept")
            << init << unwritable
            << "CREATE TABLE otdel (x text); INSERT INTO otdel VALUES ('old'); CREATE VIEW v AS SELECT x FROM otdel"
            << "alias registry";
        QTest::newRow("an index name of the schema is taken")
            << init << QStringList {} << "CREATE TABLE other (c integer); CREATE INDEX kng_cena ON other (c)"
            << "\"kng_cena\" already exists";
        QTest::newRow("server not there") << QStringList { "init", "--driver", "postgresql", "%c port=1" }
                                          << QStringList {} << QString() << "Cannot connect to database Otdel";
    }

    void failedInitOnServerChangesNothing()
    {
        SKIP_WITHOUT_SERVER();
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, environment);
        QFETCH(QString, oldTables);
        QFETCH(QString, reason);
        const ServerSchema schema;
        QVERIFY2(schema.error().isEmpty(), qPrintable(schema.error()));
        arguments = serverArguments(arguments, schema);
        for (QString& entry : environment)
            entry.replace(QLatin1String("=plain"), QLatin1String("=") + home() + QLatin1String("/plain"));
        writeFile(home() + "/plain", "a file, not a folder");
        if (!oldTables.isEmpty())
            QCOMPARE(schema.exec(oldTables), QString());
        const auto before = snapshot(home());
        const QString serverBefore = schema.contents();

        const Run run = admin(arguments, environment);
        QCOMPARE(run.out, QString());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
        QCOMPARE(schema.contents(), serverBefore);
        if (oldTables.contains("'old'"))
            QCOMPARE(schema.scalar("SELECT x FROM v").toString(), QStringLiteral("old"));
    }

    // The registry keeps its text in the clear, so a password never gets
    // there, nor is a server reached with it.
    void serverPasswordsAreRefused_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("init, password=") << QStringList { "init", "--driver", "postgresql", "--demo", "--force",
            "%c password=secret" };
        QTest::newRow("init, quoted password first")
            << QStringList { "init", "--driver", "postgresql", "--force", "password='a secret' %c" };
        QTest::newRow("init, URI with user:password@")
            << QStringList { "init", "--driver", "postgresql", "--demo", "--force", "%p" };
        QTest::newRow("alias set, password=")
            << QStringList { "alias", "set", "--driver", "postgresql", "--force", "Books", "%c password=secret" };
        QTest::newRow("alias set, URI with user:password@")
            << QStringList { "alias", "set", "--driver", "postgresql", "--force", "Books", "postgresql://u:pw@/db" };
    }

    void serverPasswordsAreRefused()
    {
        QFETCH(QStringList, arguments);
        // Valid but for the password, so that a string let through would
        // reach the server; without one the refusal is still checked.
        std::unique_ptr<ServerSchema> schema;
        if (hasServer()) {
            schema = std::make_unique<ServerSchema>();
            QVERIFY2(schema->error().isEmpty(), qPrintable(schema->error()));
            arguments = serverArguments(arguments, *schema);
        } else {
            for (QString& argument : arguments)
                argument.replace(QLatin1String("%c"), QLatin1String("dbname=knigi"))
                    .replace(QLatin1String("%p"), QLatin1String("postgresql://knigi:secret@/knigi"));
        }
        writeFile(registryPath(), "[Books]\ndriver=sqlite\npath=/nowhere/books.sqlite\n");
        const auto before = snapshot(home());

        const Run run = admin(arguments);
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.contains("holds a password") && run.err.contains("password file (~/.pgpass)")
                && run.err.contains("~/.pg_service.conf"),
            qPrintable(run.err));
        QVERIFY2(!run.err.contains("secret") && !run.err.contains(":pw@"), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
        if (schema)
            QCOMPARE(schema->contents(), QString());
    }

    void serverAliasRoundTrip_data()
    {
        QTest::addColumn<QString>("connection");
        QTest::newRow("keywords, quotes, a comma")
            << "host=db.example.org port=5433 dbname='knigi test' options='-c search_path=books,public'";
        QTest::newRow("semicolon and hash") << "dbname=knigi application_name='a;b #c' user=anna";
        QTest::newRow("URI") << "postgresql://anna@db.example.org:5433/knigi?sslmode=require";
        QTest::newRow("service") << "service=knigi";
    }

    void serverAliasRoundTrip()
    {
        QFETCH(QString, connection);
        Run run = admin({ "alias", "set", "--driver", "postgresql", "Main", connection });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out, QStringLiteral("Alias Main -> %1 in registry %2\n").arg(connection, registryPath()));
        QCOMPARE(mode(registryPath()), 0600);
        QCOMPARE(aliasList(), QStringLiteral("Main\tpostgresql\t%1\n").arg(connection));
        const std::optional<knigi::Alias> stored = knigi::AliasRegistry(registryPath()).find("main");
        QVERIFY(stored);
        QCOMPARE(stored->driver, QStringLiteral("postgresql"));
        QCOMPARE(stored->params.value(knigi::kConnectionKey), connection);

        run = admin({ "alias", "set", "MAIN", "one.sqlite" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("naming " + connection) && run.err.contains("--force"), qPrintable(run.err));
        run = admin({ "init", "--alias", "main", "one.sqlite" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("naming " + connection), qPrintable(run.err));
        QCOMPARE(aliasList(), QStringLiteral("Main\tpostgresql\t%1\n").arg(connection));

        run = admin({ "alias", "set", "--force", "main", "one.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("(it named " + connection + " before)"), qPrintable(run.out));
        QCOMPARE(aliasList(), QStringLiteral("main\tsqlite\t%1/one.sqlite\n").arg(home()));

        run = admin({ "alias", "set", "--driver=postgresql", "-f", "Main", connection });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("(it named " + home() + "/one.sqlite before)"), qPrintable(run.out));
        QCOMPARE(knigi::AliasRegistry(registryPath()).find("main")->path, QString());

        run = admin({ "alias", "remove", "main" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.out,
            QStringLiteral("Removed alias Main -> %1 from registry %2; the tables on the server stay\n")
                .arg(connection, registryPath()));
        QCOMPARE(aliasList(), QString());
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        QTest::newRow("no command") << QStringList {} << "no command";
        QTest::newRow("unknown command") << QStringList { "create" } << "unknown command 'create'";
        QTest::newRow("unknown option") << QStringList { "init", "--demos" } << "demos";
        QTest::newRow("option of another command") << QStringList { "alias", "list", "--demo" } << "--demo";
        QTest::newRow("option value missing") << QStringList { "init", "--alias" } << "--alias";
        QTest::newRow("two paths") << QStringList { "init", "a.sqlite", "b.sqlite" } << "at most one PATH";
        QTest::newRow("empty path") << QStringList { "init", "" } << "empty";
        QTest::newRow("alias name with a slash")
            << QStringList { "init", "--alias", "a/b" } << "'a/b' is not an alias name";
        QTest::newRow("alias name with a colon")
            << QStringList { "alias", "set", "c:", "x.sqlite" } << "not an alias name";
        QTest::newRow("alias without subcommand") << QStringList { "alias" } << "list, set or remove";
        QTest::newRow("unknown alias subcommand") << QStringList { "alias", "add", "x", "y" } << "'alias add'";
        QTest::newRow("alias set without path") << QStringList { "alias", "set", "Otdel" } << "NAME and a PATH";
        QTest::newRow("alias remove without name") << QStringList { "alias", "remove" } << "one NAME";
        QTest::newRow("unknown driver") << QStringList { "init", "--driver", "oracle" } << "unknown driver 'oracle'";
        QTest::newRow("driver of alias list") << QStringList { "alias", "list", "--driver", "sqlite" } << "--driver";
        QTest::newRow("server init without connection string")
            << QStringList { "init", "--driver", "postgresql", "--demo" } << "takes one CONNINFO";
        QTest::newRow("server init with two")
            << QStringList { "init", "--driver", "postgresql", "dbname=a", "dbname=b" } << "not 'dbname=a dbname=b'";
        QTest::newRow("empty connection string")
            << QStringList { "init", "--driver", "postgresql", " " } << "connection string is empty";
        QTest::newRow("server alias without connection string")
            << QStringList { "alias", "set", "--driver", "postgresql", "Otdel" } << "NAME and a CONNINFO";
        QTest::newRow("connection string on two lines") << QStringList { "alias", "set", "--driver", "postgresql",
            "Otdel", "dbname=knigi\nuser=anna" } << "line break";
        QTest::newRow("server alias name with a slash")
            << QStringList { "alias", "set", "--driver", "postgresql", "a/b", "dbname=knigi" } << "not an alias name";
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        const auto before = snapshot(home());
        const Run run = admin(arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QVERIFY2(run.err.contains("knigi-admin --help"), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
    }

    void help_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("--help") << QStringList { "--help" };
        QTest::newRow("-h") << QStringList { "-h" };
        QTest::newRow("help") << QStringList { "help" };
        QTest::newRow("help --help") << QStringList { "help", "--help" };
    }

    void help()
    {
        QFETCH(QStringList, arguments);
        const auto before = snapshot(home());
        const Run run = admin(arguments);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        for (const QString& part :
            { QStringLiteral("init [--demo] [--alias NAME] [--force] [PATH]"), QStringLiteral("alias list"),
                QStringLiteral("alias set NAME PATH [--force]"), QStringLiteral("alias remove NAME"),
                QStringLiteral("default: Otdel"), QStringLiteral("${XDG_CONFIG_HOME:-$HOME/.config}/knigi/aliases.ini"),
                QStringLiteral("here: ") + registryPath(), QStringLiteral("driver=sqlite"),
                QStringLiteral("here: ") + home() + QStringLiteral("/data/knigi\n"),
                QStringLiteral("init --driver postgresql [--demo] [--alias NAME] [--force] CONNINFO"),
                QStringLiteral("alias set --driver postgresql NAME CONNINFO [--force]"),
                QStringLiteral("service=knigi"), QStringLiteral("~/.pgpass"), QStringLiteral("~/.pg_service.conf"),
                QStringLiteral("driver=postgresql"), QStringLiteral("connection=") })
            QVERIFY2(run.out.contains(part), qPrintable(part));
        QCOMPARE(snapshot(home()), before);
    }

    // help COMMAND and COMMAND --help: that command's part, with the notes
    // that concern it, and none of the other commands.
    void commandHelp_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("parts");
        QTest::addColumn<QStringList>("absent");
        const QStringList export_ { "export [--alias NAME] [--force] TABLE [FILE]", "--delimiter C", "--bom",
            "--titles", "CSV files: RFC 4180" };
        QTest::newRow("help export") << QStringList { "help", "export" } << export_
                                     << QStringList { "import [--alias NAME]", "alias list", "Passwords:" };
        QTest::newRow("export --help") << QStringList { "export", "--help" } << export_
                                       << QStringList { "import [--alias NAME]", "backup [" };
        QTest::newRow("import --help, with its arguments")
            << QStringList { "import", "--replace", "kng", "x.csv", "--help" }
            << QStringList { "import [--alias NAME] [--replace] TABLE FILE", "--no-header", "--encoding NAME",
                   "CSV files: RFC 4180" }
            << QStringList { "export [--alias NAME]", "init [" };
        QTest::newRow("init --demo --help")
            << QStringList { "init", "--demo", "--help" }
            << QStringList { "init [--demo] [--alias NAME] [--force] [PATH]",
                   "init --driver postgresql [--demo] [--alias NAME] [--force] CONNINFO", "~/.pgpass",
                   "Alias registry: ${XDG_CONFIG_HOME:-$HOME/.config}/knigi/aliases.ini" }
            << QStringList { "alias list", "export [", "CSV files" };
        QTest::newRow("help alias") << QStringList { "help", "alias" }
                                    << QStringList { "alias list", "alias set NAME PATH [--force]", "alias remove NAME",
                                           "driver=postgresql" }
                                    << QStringList { "init [", "check [" };
        QTest::newRow("alias set --help")
            << QStringList { "alias", "set", "--help" } << QStringList { "alias set NAME PATH [--force]" }
            << QStringList { "backup [" };
        QTest::newRow("check --help") << QStringList { "check", "--help" }
                                      << QStringList { "check [--alias NAME]", "Exit status" }
                                      << QStringList { "upgrade [" };
    }

    void commandHelp()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, parts);
        QFETCH(QStringList, absent);
        const auto before = snapshot(home());
        const Run run = admin(arguments);
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        for (const QString& part : parts)
            QVERIFY2(run.out.contains(part), qPrintable(part + "\n" + run.out));
        for (const QString& part : absent)
            QVERIFY2(!run.out.contains(part), qPrintable(part + "\n" + run.out));
        // A part of the whole help, not more.
        QVERIFY(run.out.count('\n') < admin({ "--help" }).out.count('\n') / 2);
        QCOMPARE(snapshot(home()), before);
    }

    void helpOfAnUnknownCommand()
    {
        const Run run = admin({ "help", "exprot" });
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.contains("unknown command 'exprot'"), qPrintable(run.err));
    }
};

QTEST_GUILESS_MAIN(tst_KnigiAdmin)
#include "tst_knigiadmin.moc"
