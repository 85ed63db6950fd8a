// The tools of knigi-admin around the data: backup, restore, check, export
// and import, run as the user runs them, on SQLite files in the case's own
// folder and on schemas of their own on the test server.

#include "admintestsupport.h"

#include "aliasregistry.h"
#include "fieldtype.h"
#include "findindexes.h"
#include "history.h"
#include "schema.h"
#include "session.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

#include <sys/stat.h>

using namespace admintest;

namespace {

// The backend names are the data of the test rows, the start of many rows' names and what the
// helpers branch on. They also have to be spelled as knigi-admin takes them: kServer is passed on
// to init --driver as it stands.
const QString kSqlite = QStringLiteral("sqlite");
const QString kServer = QStringLiteral("postgresql");
// The triggers of live refresh on kng as older catalogues hold them: one for
// every operation, naming only the table.
const char kOlderKngTriggers[]
    = "DROP TRIGGER kng_changes ON kng; DROP TRIGGER kng_changes_update ON kng; DROP TRIGGER kng_changes_delete ON "
      "kng; DROP TRIGGER kng_changes_truncate ON kng; CREATE TRIGGER kng_changes AFTER INSERT OR UPDATE OR DELETE OR "
      "TRUNCATE ON kng FOR EACH STATEMENT EXECUTE FUNCTION knigi_notify()";
// The header line that export writes for table kng, columns in the table's order and ended by CR
// LF. The cases use it both in the files they import and in the bytes they expect back, so a
// change here changes both sides. Being a QByteArray, it can be joined to a literal with +.
const QByteArray kHeader = "NKng,Kng,NOtdel,Cena\r\n";

// Both backends are given whether or not there is a server, so the server's rows are named in the
// report; SKIP_WITHOUT then skips them inside the test function.
QStringList backends()
{
    return { kSqlite, kServer };
}

// A macro because QSKIP returns from the function it stands in: from a helper function it would
// leave just the helper, and the test would run on without a server. The do-while makes it one
// statement with its semicolon. For SQLite the left side of && is false, so hasServer(), which
// ends the whole run when CI is set, is not asked.
#define SKIP_WITHOUT(backend)                                                                                          \
    do {                                                                                                               \
        if ((backend) == kServer && !hasServer())                                                                      \
            QSKIP("no PostgreSQL server (./test.sh starts one)");                                                      \
    } while (false)

// A title of n Cyrillic letters: two bytes each in UTF-8.
QByteArray title(int n)
{
    // The column's limit counts characters, not bytes: title(60) is 120 bytes and has to fit a
    // column of 60, title(61) has to be refused.
    return QString(n, QChar(0x0416)).toUtf8();
}

// Text in Windows-1251, as older spreadsheets write it: ASCII as it is,
// the Russian letters at 0xC0 to 0xFF, Ё and ё at 0xA8 and 0xB8.
QByteArray cp1251(const QString& text)
{
    QByteArray bytes;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // The 64 letters from U+0410 to U+044F lie in the same order in both tables, so one offset
        // serves them: U+0418 is 8 after U+0410 and becomes 0xC0 + 8 = 0xC8. A character outside
        // ASCII, this range and the two letters below turns into a question mark, so the text of a
        // case has to keep to them.
        if (u < 0x80)
            bytes += char(u);
        else if (u >= 0x0410 && u <= 0x044F)
            bytes += char(0xC0 + (u - 0x0410));
        else if (u == 0x0401)
            bytes += char(0xA8);
        else if (u == 0x0451)
            bytes += char(0xB8);
        else
            bytes += '?';
    }
    return bytes;
}

// Text in UTF-16 with its byte order mark, as a spreadsheet writes
// "Unicode text".
QByteArray utf16(const QString& text, bool bigEndian = false)
{
    // The mark is the character U+FEFF in the byte order of the text that follows. Neither byte of
    // it is zero, so the literal's end is found where it should be.
    QByteArray bytes = bigEndian ? QByteArray("\xFE\xFF") : QByteArray("\xFF\xFE");
    for (const QChar c : text) {
        const char high = char(c.unicode() >> 8);
        const char low = char(c.unicode() & 0xFF);
        // Each 16-bit unit gives two bytes. The letter N, U+004E, is 4E 00 by default and 00 4E
        // with bigEndian; the zero byte is appended like any other, so the result is not to be
        // handled as a C string.
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    return bytes;
}

} // namespace

// Each private slot is a test that QtTest calls by name, and a slot ending in _data gives the rows
// for the one without that ending. init() makes an empty home folder before every row and
// cleanup() drops the row's server schemas after it, so no row sees what another left. A test
// usually makes a database with makeDatabase(), runs knigi-admin as a process of its own through
// admin(), and then compares the exit code, both outputs, the tables through dump() and the folder
// through snapshot().
class tst_AdminTools : public QObject {
    Q_OBJECT

private:
    QString home() const { return m_home->path(); }
    // Follows from environment(): XDG_CONFIG_HOME is the folder config in the home folder, and
    // knigi-admin keeps its aliases below that. Tests that write or open the registry themselves
    // depend on both agreeing.
    QString registryPath() const { return home() + QStringLiteral("/config/knigi/aliases.ini"); }
    // start() makes the home folder the working directory, so a bare name given to knigi-admin,
    // such as "k.csv", and path("k.csv") in the test are the same file.
    QString path(const QString& name) const { return home() + QLatin1Char('/') + name; }

    // The system's environment is kept and three variables are replaced in it, so the registry and
    // data of the user who runs the tests are neither read nor written.
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home() + QStringLiteral("/data"));
        return env;
    }

    // Starts knigi-admin in the home folder, for a case that acts while it
    // runs.
    std::unique_ptr<QProcess> start(const QStringList& arguments) const
    {
        // Returns without waiting: the caller calls waitForStarted() or waits for some sign of the
        // process, and then finish(). When a failed check leaves the test early, the QProcess goes
        // with the pointer, and its destructor kills the child and waits for it.
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(home());
        process->start(QStringLiteral(KNIGI_ADMIN), arguments);
        return process;
    }

    // Waits for the process and collects what it wrote. Standard error that waitForError() has
    // read already is gone from the process, so a test that used it looks into seen + run.err.
    static Run finish(QProcess& process)
    {
        Run run;
        // The process has to count as running still when this is called: waitForFinished() is also
        // false for one whose end QProcess has noticed before, and the result then reads like a
        // timeout, with the exit code at -1.
        if (!process.waitForFinished(120000)) {
            process.kill();
            // The killed process is waited for, so that it is gone before the test reads the
            // folder or drops a schema it was connected to.
            process.waitForFinished();
            run.err = QStringLiteral("knigi-admin did not run to its end");
            return run;
        }
        // A process ended by a signal has no exit code of its own and gives -1. A test that
        // expects 143 after SIGTERM therefore asks that knigi-admin caught the signal, cleaned up
        // and exited by itself.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err += QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    // Runs one command to its end. A process that does not start gives -1, which no exit code
    // equals, with the reason in err, so the caller's ordinary comparisons fail and show it.
    Run admin(const QStringList& arguments) const
    {
        std::unique_ptr<QProcess> process = start(arguments);
        if (!process->waitForStarted(10000))
            return { -1, {}, QStringLiteral("knigi-admin did not start") };
        return finish(*process);
    }

    // Reads the process's standard error until it holds text; false when
    // the process ends first.
    static bool waitForError(QProcess& process, const QString& text, QString& seen)
    {
        // waitForReadyRead() watches the current read channel, which is standard output unless set
        // otherwise; without this line a message on standard error would not end the wait.
        process.setReadChannel(QProcess::StandardError);
        while (!seen.contains(text)) {
            // The state is looked at before the wait and the output is read after it, so a message
            // written just before the process ended is still compared with text in the loop's
            // condition. The pieces are added up in seen, since a message may arrive in parts.
            if (process.state() == QProcess::NotRunning)
                return false;
            // One second is the length of one wait and not a limit for the whole: the loop goes on
            // until the text is there or the process has ended.
            process.waitForReadyRead(1000);
            seen += QString::fromUtf8(process.readAllStandardError());
        }
        return true;
    }

    // Makes a database of the program for alias on the backend, with the
    // demo rows or empty tables; the reason when that fails.
    QString makeDatabase(const QString& backend, const QString& alias, bool demo)
    {
        // Runs init for the alias, so the database is made by the program itself and the alias is
        // in the registry afterwards. An empty result means success, which is why the tests
        // compare it with QString().
        QStringList arguments { "init", "--alias", alias };
        if (demo)
            arguments << "--demo";
        if (backend == kServer) {
            // The new schema goes to the end of the list first, also when it could not be made,
            // since its error() is read from there. From here on schema() means this one, so a
            // test that makes two databases gets the second from it.
            m_schemas.push_back(std::make_unique<ServerSchema>());
            if (!m_schemas.back()->error().isEmpty())
                return m_schemas.back()->error();
            // The connection string carries the schema as search_path, so the tables that init
            // makes land in this case's schema and not beside those of another case.
            arguments << "--driver" << kServer << m_schemas.back()->connectionString();
        } else {
            // The file is named after the alias: tests that open path("Otdel.sqlite") by
            // themselves rely on it.
            arguments << path(alias + QStringLiteral(".sqlite"));
        }
        const Run run = admin(arguments);
        return run.exitCode == 0 ? QString() : run.err;
    }

    // The schema of the server database made last.
    const ServerSchema& schema() const { return *m_schemas.back(); }

    // Gives an alias of the registry a key, as a user would write it.
    void setAliasKey(const QString& alias, const QString& key, const QString& value)
    {
        // The entry is read, given the key and put back whole, so the driver and path that init
        // wrote for it stay with it.
        knigi::AliasRegistry registry(registryPath());
        std::optional<knigi::Alias> entry = registry.find(alias);
        // QVERIFY returns from the function it stands in, here the helper alone. The failure is
        // recorded, and the calling test goes on to its next line.
        QVERIFY(entry);
        entry->params.insert(key, value);
        registry.set(*entry);
    }

    // A table's rows as export writes them to standard output.
    QString exported(const QString& alias, const QString& table) const
    {
        // Without a FILE, export writes to standard output. A failure comes back as text in place
        // of the rows, so that the comparison in the test fails with the reason on view.
        const Run run = admin({ "export", "--alias", alias, table });
        if (run.exitCode != 0)
            return QStringLiteral("<export failed: %1>").arg(run.err);
        return run.out;
    }

    // Both tables in one text, so one comparison shows whether any row changed. The history tables
    // are not part of it: a restore or a purge of the history can leave the dump equal while the
    // history differs.
    QString dump(const QString& alias) const { return exported(alias, "Otdel") + exported(alias, "kng"); }

    // init() replaces it, which deletes the folder of the row before with all that is in it.
    std::unique_ptr<QTemporaryDir> m_home;
    // Held by pointer because a ServerSchema can be neither copied nor moved: it owns its
    // connection and drops the schema in its destructor. The order matters, as schema() returns
    // the last.
    std::vector<std::unique_ptr<ServerSchema>> m_schemas;

private slots:
    // Called before every row of data and not once for a test, so each row begins with an empty
    // folder that has no registry and no alias.
    void init()
    {
        m_home = std::make_unique<QTemporaryDir>();
        QVERIFY(m_home->isValid());
    }

    // Called after every row, also one that failed or was skipped. The test's local connections
    // are closed by then; one with an open transaction on the tables would make DROP SCHEMA wait
    // for its locks.
    void cleanup() { m_schemas.clear(); }

    void version()
    {
        const Run run = admin({ "--version" });
        // Standard error is compared before the exit code, here and in most tests below, so that a
        // failed run shows its message and not just a number.
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^knigi-admin [0-9][^\\s]*\\n$")).match(run.out).hasMatch(),
            qPrintable(run.out));
    }

    void helpNamesTheTools()
    {
        const Run run = admin({ "--help" });
        QCOMPARE(run.exitCode, 0);
        // Each part is looked for in the whole help text, wherever it stands, and the part itself
        // is the message when it is missing. The usage lines are compared letter by letter, so a
        // new option in one of them has to be added here too.
        for (const char* part :
            { "backup [--alias NAME] [--force] FILE", "restore [--alias NAME] [--force] [--allow-triggers] FILE",
                "check [--alias NAME]", "export [--alias NAME] [--force] TABLE [FILE]",
                "import [--alias NAME] [--replace] TABLE FILE", "--version", "RFC 4180", "Ctrl+C", "busy_timeout" })
            QVERIFY2(run.out.contains(QLatin1String(part)), part);
    }

    // The schema of new databases: titles, names and heads of 60
    // characters, as the program's fields see them, and whole numbers only
    // in the integer columns.
    void newDatabasesHoldTheProgramsColumns_data()
    {
        // The same two rows, one for each backend, feed many of the tests below; the name of a row
        // is the backend's name, which is also how a single row can be chosen on the command line.
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void newDatabasesHoldTheProgramsColumns()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", false), QString());
        // This session runs inside the test's own process, whose environment is not changed, so
        // the registry of the case is named by its path. Read without it, the aliases would be
        // those of the user who runs the tests.
        knigi::Session session { knigi::AliasRegistry(registryPath()) };
        const auto books = session.database("Otdel").openQuery("select * from kng", {})->columns();
        const auto departments = session.database("Otdel").openQuery("select * from Otdel", {})->columns();
        QCOMPARE(books.size(), 4);
        QCOMPARE(books[1].type, knigi::FieldType::String);
        QCOMPARE(books[1].size, 60);
        QCOMPARE(departments[1].size, 60);
        QCOMPARE(departments[2].size, 60);
        // Columns 0, 2 and 3 of kng are NKng, NOtdel and Cena; column 1 is the title, looked at
        // above.
        for (int c : { 0, 2, 3 })
            QVERIFY2(knigi::isIntegerFamily(books[c].type), qPrintable(books[c].name));
        // SQLite stores what it is given when a value cannot be converted to the column's type, so
        // a text or a fraction is kept out by a CHECK constraint alone. That is tried here with
        // values written past the program, as another program would write them.
        if (backend == kSqlite) {
            SqliteHandle file(path("Otdel.sqlite"));
            QVERIFY2(file.exec("INSERT INTO kng VALUES (1, 'A', 1, 'abc')").contains("CHECK constraint failed"),
                "text for a price");
            QVERIFY2(file.exec("INSERT INTO kng VALUES (1, 'A', 1, 12.5)").contains("CHECK constraint failed"),
                "a fraction for a price");
            QVERIFY2(file.exec("INSERT INTO Otdel VALUES (1, 'A', 'B', 'x')").contains("CHECK constraint failed"),
                "text for a staff count");
            // Numbers written as text are taken: the integer affinity of the columns turns '3' and
            // '12' into whole numbers, and typeof() reads them back as integers. The constraint is
            // thus about the value and not about how the statement spelled it.
            QCOMPARE(file.exec("INSERT INTO kng VALUES (1, 'A', '3', '12')"), QString());
            QCOMPARE(file.rows("SELECT typeof(NOtdel), typeof(Cena), Cena FROM kng"),
                (QList<QStringList> { { "integer", "integer", "12" } }));
        }
    }

    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("reason");
        QTest::newRow("backup without a file") << QStringList { "backup" } << "'backup' takes one FILE";
        QTest::newRow("backup with two") << QStringList { "backup", "a", "b" } << "'backup' takes one FILE";
        QTest::newRow("backup --replace") << QStringList { "backup", "--replace", "a" } << "--replace";
        QTest::newRow("restore without a file") << QStringList { "restore" } << "'restore' takes one FILE";
        QTest::newRow("check with an argument") << QStringList { "check", "x" } << "'check' takes no arguments";
        QTest::newRow("check --force") << QStringList { "check", "--force" } << "--force";
        QTest::newRow("export without a table") << QStringList { "export" } << "takes a TABLE";
        QTest::newRow("export of another table") << QStringList { "export", "books" } << "unknown table 'books'";
        QTest::newRow("import without a file") << QStringList { "import", "kng" } << "takes a TABLE";
        QTest::newRow("import --force") << QStringList { "import", "--force", "kng", "k.csv" } << "--force";
        // The name of a real table inside SQLite files, and still unknown to import: what counts
        // is the program's own tables.
        QTest::newRow("import into another table")
            << QStringList { "import", "sqlite_schema", "k.csv" } << "unknown table";
        QTest::newRow("version with a command") << QStringList { "check", "--version" } << "--version";
    }

    void usageErrors()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, reason);
        // There is no alias and no database in the home folder, so exit code 2 has to come from
        // the arguments alone. Good arguments without an alias give 1, as commandsNeedTheAlias()
        // expects. The snapshot holds folders too, so not even an empty configuration folder may
        // appear.
        const auto before = snapshot(home());
        const Run run = admin(arguments);
        QCOMPARE(run.exitCode, 2);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.contains(reason) && run.err.contains("knigi-admin --help"), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
    }

    void commandsNeedTheAlias_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("backup") << QStringList { "backup", "b.sqlite" };
        QTest::newRow("restore") << QStringList { "restore", "--alias", "Books", "b.sqlite" };
        QTest::newRow("check") << QStringList { "check" };
        QTest::newRow("export") << QStringList { "export", "kng", "k.csv" };
        QTest::newRow("import") << QStringList { "import", "kng", "k.csv" };
    }

    void commandsNeedTheAlias()
    {
        QFETCH(QStringList, arguments);
        // Both files are there before the command runs: as the target that backup and export would
        // write and as the source that restore and import would read. So the missing alias is what
        // the message has to name, and the targets have to stay as they are.
        writeFile(path("b.sqlite"), "not to be lost");
        writeFile(path("k.csv"), kHeader);
        const auto before = snapshot(home());
        const Run run = admin(arguments);
        QCOMPARE(run.exitCode, 1);
        // Exactly one line end: the message is one line, without the usage hint that wrong
        // arguments bring.
        QVERIFY2(run.err.contains("There is no alias") && run.err.count('\n') == 1, qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
    }

    // Export, then import into empty tables, gives the same rows.
    void exportImportRoundTrip_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void exportImportRoundTrip()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        // Made second, so schema() below is the schema of Copy, whose sequence is asked for at the
        // end. With the two calls exchanged the test would ask the source.
        QCOMPARE(makeDatabase(backend, "Copy", false), QString());

        for (const QString& table : { QStringLiteral("Otdel"), QStringLiteral("kng") }) {
            const QString file = path(table + QStringLiteral(".csv"));
            Run run = admin({ "export", table, file });
            QCOMPARE(run.err, QString());
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.startsWith(QStringLiteral("Exported %1 rows of table %2 of alias Otdel")
                                            .arg(table == QLatin1String("kng") ? 21 : 5)
                                            .arg(table)),
                qPrintable(run.out));
            // The file is readable and writable for its owner and closed to everybody else,
            // whatever the umask of the run.
            QCOMPARE(mode(file), 0600);
            const QByteArray csv = readFile(file);
            QVERIFY2(csv.startsWith(table == QLatin1String("kng") ? kHeader : "NOtdel,Otdel,Boss,KolStd\r\n"),
                csv.constData());
            // The number of CR LF pairs equals the number of line feeds just when no line feed
            // stands alone, so every line ends in CR LF. This holds for the demo rows, whose texts
            // have no line breaks of their own.
            QCOMPARE(csv.count("\r\n"), csv.count('\n'));
            // A file and standard output get the same bytes; exported() can therefore stand in for
            // a file in the other tests.
            QCOMPARE(QString::fromUtf8(csv), exported("Otdel", table));

            run = admin({ "import", "--alias", "Copy", table, file });
            QCOMPARE(run.err, QString());
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.startsWith(QStringLiteral("Imported %1 rows into table %2 of alias Copy")
                                            .arg(table == QLatin1String("kng") ? 21 : 5)
                                            .arg(table)),
                qPrintable(run.out));
        }
        // Read back through export and not from the files above, so this compares what the two
        // databases hold.
        QCOMPARE(dump("Copy"), dump("Otdel"));
        if (backend == kServer)
            // A new record of the program gets the number after the imported.
            QCOMPARE(schema().scalar("SELECT nextval(pg_get_serial_sequence('kng', 'nkng'))").toInt(), 22);
    }

    void exportRefusesToReplaceAFile()
    {
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        writeFile(path("k.csv"), "not to be lost");
        const auto before = snapshot(home());
        // The name is relative and no alias is given: the file is the k.csv in the home folder,
        // and the alias is Otdel, which knigi-admin takes when --alias is left out.
        Run run = admin({ "export", "kng", "k.csv" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("exists already") && run.err.contains("--force"), qPrintable(run.err));
        QCOMPARE(snapshot(home()), before);
        run = admin({ "export", "--force", "kng", "k.csv" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(QString::fromUtf8(readFile(path("k.csv"))), exported("Otdel", "kng"));
    }

    void importsGoodFiles_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QByteArray>("exported"); // the table afterwards, as export writes it

        struct Case {
            const char* name;
            const char* table;
            QByteArray csv;
            QByteArray exported;
        };
        // Serves as a file to import and as the expected export of others, which is how the case
        // with bare line feeds shows that export writes CR LF whatever came in.
        const QByteArray plain = kHeader + "1,Война и мир,1,100\r\n2,Идиот,2,50\r\n";
        // The second text is the table in export's own form, so it differs from the file where
        // import has normalised something. With the header cena,KNG,nkng,Notdel the row 100,A,1,7
        // has key 1, department 7 and price 100 and comes back as 1,A,7,100. An unquoted empty
        // field is a null and a quoted one an empty text, and both keep their form. In a file with
        // the one column Kng an empty line is a row with a null title, which gets the next key, 2.
        const QList<Case> cases {
            { "CR LF line ends", "kng", plain, plain },
            { "LF line ends, none after the last", "kng", "NKng,Kng,NOtdel,Cena\n1,Война и мир,1,100\n2,Идиот,2,50",
                plain },
            { "quotes, commas and line breaks", "kng",
                kHeader + "1,\"Сказки, песни\",1,10\r\n2,\"Он сказал \"\"да\"\"\",1,20\r\n3,\"две\r\nстроки\",1,30\r\n",
                kHeader
                    + "1,\"Сказки, песни\",1,10\r\n2,\"Он сказал \"\"да\"\"\",1,20\r\n3,\"две\r\nстроки\",1,30\r\n" },
            { "empty is null, quoted empty is text", "kng", kHeader + "1,,1,\r\n2,\"\",,5\r\n",
                kHeader + "1,,1,\r\n2,\"\",,5\r\n" },
            { "header in other case and order", "kng", "cena,KNG,nkng,Notdel\r\n100,A,1,7\r\n",
                kHeader + "1,A,7,100\r\n" },
            { "byte order mark", "kng", "\xEF\xBB\xBF" + kHeader + "1,A,1,1\r\n", kHeader + "1,A,1,1\r\n" },
            { "title of 60 characters", "kng", kHeader + "1," + title(60) + ",1,1\r\n",
                kHeader + "1," + title(60) + ",1,1\r\n" },
            { "signed numbers", "kng", kHeader + "1,A,1,-5\r\n2,B,1,+7\r\n", kHeader + "1,A,1,-5\r\n2,B,1,7\r\n" },
            { "header only", "kng", kHeader, kHeader },
            { "empty lines at the end", "kng", kHeader + "1,A,1,1\r\n\r\n\n", kHeader + "1,A,1,1\r\n" },
            { "one column: an empty line is a null", "kng", "Kng\r\nA\r\n\r\n", kHeader + "1,A,,\r\n2,,,\r\n" },
            { "no key: new numbers", "kng", "Kng,NOtdel,Cena\r\nA,1,5\r\nB,1,6\r\n",
                kHeader + "1,A,1,5\r\n2,B,1,6\r\n" },
            { "departments", "Otdel", "NOtdel,Otdel,Boss,KolStd\r\n7,Отдел кадров,\"Иванов, И. И.\",3\r\n",
                "NOtdel,Otdel,Boss,KolStd\r\n7,Отдел кадров,\"Иванов, И. И.\",3\r\n" },
        };
        // Every case runs on both backends with the same expected bytes, so export may not show
        // which of the two the rows came from. The backend stands first in the row's name, which
        // keeps the names distinct.
        for (const QString& backend : backends())
            for (const Case& c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(backend, QLatin1String(c.name))))
                    << backend << QString::fromLatin1(c.table) << c.csv << c.exported;
    }

    void importsGoodFiles()
    {
        QFETCH(QString, backend);
        QFETCH(QString, table);
        QFETCH(QByteArray, csv);
        QFETCH(QByteArray, exported);
        SKIP_WITHOUT(backend);
        // The tables are made empty, so the export afterwards holds the rows of the file and
        // nothing else, and new keys begin at 1.
        QCOMPARE(makeDatabase(backend, "Otdel", false), QString());
        QVERIFY(writeFile(path("in.csv"), csv));
        const Run run = admin({ "import", table, "in.csv" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Imported "), qPrintable(run.out));
        // QFETCH has made a local variable called exported, after the data column, and it hides
        // the member function of that name; hence this->.
        QCOMPARE(this->exported("Otdel", table), QString::fromUtf8(exported));
        if (backend == kSqlite) {
            // The indexes, built anew after the rows, are there and agree.
            QCOMPARE(sqliteScalar(path("Otdel.sqlite"),
                         "SELECT group_concat(name) FROM (SELECT name FROM sqlite_schema WHERE type = 'index' "
                         "AND tbl_name IN ('kng', 'Otdel') ORDER BY name)"),
                QStringLiteral("Otdel_Boss,Otdel_KolStd,Otdel_Otdel,kng_Cena,kng_Kng,kng_NOtdel"));
            // SQLite's integrity check also compares each index with its table, so an entry
            // missing after the indexes were built anew would be named here in place of "ok".
            QCOMPARE(sqliteScalar(path("Otdel.sqlite"), "PRAGMA integrity_check"), QStringLiteral("ok"));
        }
    }

    void importAddsToTheRowsThere_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void importAddsToTheRowsThere()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QString before = exported("Otdel", "kng");
        // The demo's keys end at 21. With 30 and 31 nothing collides, and since export lists the
        // books by key, the new rows come last: the expected text below is the old one with these
        // bytes after it.
        const QByteArray rows = "30,Новая,1,10\r\n31,Другая,2,20\r\n";
        QVERIFY(writeFile(path("more.csv"), kHeader + rows));
        const Run run = admin({ "import", "kng", "more.csv" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Imported 2 rows into table kng of alias Otdel"), qPrintable(run.out));
        QCOMPARE(exported("Otdel", "kng"), before + QString::fromUtf8(rows));
        // On the server the next number has to follow the highest key brought in: 31 + 1 = 32. In
        // the file INDEXED BY makes SQLite read through kng_Cena or fail, so a count of 1 shows
        // that the index knows the new book of price 20.
        if (backend == kServer)
            QCOMPARE(schema().scalar("SELECT nextval(pg_get_serial_sequence('kng', 'nkng'))").toInt(), 32);
        else
            QCOMPARE(sqliteScalar(path("Otdel.sqlite"), "SELECT count(*) FROM kng INDEXED BY kng_Cena WHERE Cena = 20"),
                QStringLiteral("1"));
    }

    void importReplacesRowsWithReplace_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void importReplacesRowsWithReplace()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        // Keys the table has already: refused without --replace.
        const QByteArray csv = kHeader + "1,Новая,1,10\r\n30,Другая,2,20\r\n";
        QVERIFY(writeFile(path("in.csv"), csv));
        // Taken before the first run and compared after it: key 1 is refused, and the good row
        // with key 30 from the same file may not be left behind either.
        const QString before = dump("Otdel");
        Run run = admin({ "import", "kng", "in.csv" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(
            run.err.contains("in.csv: line 2, column NKng: the key 1 is in table kng already"), qPrintable(run.err));
        QCOMPARE(dump("Otdel"), before);

        run = admin({ "import", "--replace", "kng", "in.csv" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("the 21 rows it held before were taken out"), qPrintable(run.out));
        QCOMPARE(exported("Otdel", "kng"), QString::fromUtf8(csv));
        // The rows from before are gone, and the next number still follows the highest key of the
        // file, 30 + 1 = 31, not the number of rows.
        if (backend == kServer)
            QCOMPARE(schema().scalar("SELECT nextval(pg_get_serial_sequence('kng', 'nkng'))").toInt(), 31);
    }

    void importRefusesBadFiles_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QString>("reason");

        // options comes last and has a default, so a case that needs none simply ends after its
        // reason.
        struct Case {
            const char* name;
            QByteArray csv;
            QString reason;
            QStringList options = {};
        };
        const QByteArray good = "100,Книга,1,10\r\n";
        const QList<Case> cases {
            { "not an integer", kHeader + good + "101,Книга,1,abc\r\n",
                "bad.csv: line 3, column Cena: 'abc' is not an integer; nothing was changed" },
            { "a fraction for an integer", kHeader + "100,Книга,1,12.5\r\n",
                "bad.csv: line 2, column Cena: '12.5' is not an integer" },
            { "an integer out of range", kHeader + "100,Книга,1,3000000000\r\n",
                "bad.csv: line 2, column Cena: '3000000000' is out of the range of Integer" },
            { "a key twice in the file", kHeader + good + "101,Книга,1,10\r\n100,Книга,1,10\r\n",
                "bad.csv: line 4, column NKng: the key 100 is on line 2 already" },
            { "a key the table has", kHeader + good + "5,Книга,1,10\r\n",
                "bad.csv: line 3, column NKng: the key 5 is in table kng already" },
            { "a title too long for varchar(60)", kHeader + "100," + title(61) + ",1,10\r\n",
                "bad.csv: line 2, column Kng: '" + QString(40, QChar(0x0416))
                    + "...' is 61 characters long; the column holds 60" },
            { "too few fields", kHeader + good + "101,Книга,1\r\n",
                "bad.csv: line 3: 3 fields where the header names 4 columns" },
            { "too many fields", kHeader + "100,Книга,1,10,11\r\n",
                "bad.csv: line 2: 5 fields where the header names 4 columns" },
            { "a quote not closed", kHeader + good + "101,\"Книга,1,10\r\n102,Книга,1,10\r\n",
                "bad.csv: line 3, column Kng: the quoted field is not closed" },
            { "text after a closing quote", kHeader + "100,\"Книга\"x,1,10\r\n",
                "bad.csv: line 2, column Kng: text after the closing quote" },
            { "a quote inside a field", kHeader + "100,Кни\"га,1,10\r\n",
                "bad.csv: line 2, column Kng: a quote inside a field that does not start with one" },
            { "an unknown column", "NKng,Kng,NOtdel,Price\r\n" + good,
                "bad.csv: line 1: unknown column 'Price' in the header; table kng has the columns NKng, Kng, "
                "NOtdel, Cena" },
            { "a column twice", "NKng,Kng,nkng\r\n1,A,1\r\n", "bad.csv: line 1: the header names column nkng twice" },
            { "an empty key", kHeader + ",Книга,1,10\r\n", "bad.csv: line 2, column NKng: the key is empty" },
            { "an empty line", kHeader + good + "\r\n101,Книга,1,10\r\n", "bad.csv: line 3: the line is empty" },
            { "not UTF-8", kHeader + "100,\xC0\xC1\xF5,1,10\r\n",
                "bad.csv: line 2, column Kng: the text is not UTF-8" },
            { "an empty file", QByteArray(), "bad.csv is empty" },
            { "an empty first line", "\r\n" + kHeader, "bad.csv: line 1: the line is empty; the first line must name" },
            { "empty lines before a row", kHeader + good + "\r\n\r\n101,Книга,1,10\r\n",
                "bad.csv: line 3: the line is empty" },
            // The first bad line is told, whatever is wrong with it.
            { "a repeated key before a bad integer", kHeader + good + "100,Книга,1,10\r\n101,Книга,1,x\r\n",
                "bad.csv: line 3, column NKng: the key 100 is on line 2 already" },
            { "a bad integer before a repeated key", kHeader + good + "101,Книга,x,10\r\n100,Книга,1,10\r\n",
                "bad.csv: line 3, column NOtdel: 'x' is not an integer" },
            { "a key of the table before a bad integer", kHeader + "7,Книга,1,10\r\n101,Книга,1,x\r\n",
                "bad.csv: line 2, column NKng: the key 7 is in table kng already" },
            { "--replace keeps the rows of a bad file", kHeader + "1,Книга,1,abc\r\n",
                "bad.csv: line 2, column Cena: 'abc' is not an integer", { "--replace" } },
            { "no separator splits the header", "NKng|Kng|NOtdel|Cena\r\n100|Книга|1|10\r\n",
                "bad.csv: line 1: unknown column 'NKng|Kng|NOtdel|Cena' in the header; table kng has the columns "
                "NKng, Kng, NOtdel, Cena (or by the grid's titles Номер книги, Книга, Номер отд, Цена) (split at a "
                "comma into 1 field, at a semicolon into 1 field, at a tab into 1 field; --delimiter names the "
                "separator)" },
            { "semicolons, a column unknown", "NKng;Kng;Price\r\n100;Книга;1\r\n",
                "bad.csv: line 1: unknown column 'Price' in the header" },
            { "a header with more fields than the table has columns", "NKng,Kng,NOtdel,Cena,Cena,x\r\n" + good,
                "bad.csv: line 1: the header has 6 fields; table kng has 4 columns" },
            { "Windows-1251 suggested", kHeader + "100," + cp1251("Идиот") + ",1,10\r\n",
                "bad.csv: line 2, column Kng: the text is not UTF-8; read as Windows-1251 it is 'Идиот' "
                "(--encoding cp1251 reads the file so)" },
            { "a header in Windows-1251 suggested", cp1251("Номер книги;Книга\r\n100;Идиот\r\n"),
                "bad.csv: line 1: the header is not UTF-8; read as Windows-1251 it is 'Номер книги' (--encoding "
                "cp1251 reads the file so)" },
            { "a byte that Windows-1251 does not have", kHeader + "100,\x98,1,10\r\n",
                "bad.csv: line 2, column Kng: the text holds the byte 0x98, which is no character of Windows-1251",
                { "--encoding", "cp1251" } },
            { "no header, no separator that gives the table's columns", "100,Книга,1\r\n",
                "bad.csv: line 1: the line splits into the 4 columns of table kng at no separator: at a comma into 3 "
                "fields, at a semicolon into 1 field, at a tab into 1 field (--delimiter names the separator)",
                { "--no-header" } },
            { "no header, a short row", "100,Книга,1,10\r\n101,Книга\r\n",
                "bad.csv: line 2: 2 fields where the table has 4 columns", { "--no-header" } },
            { "a separator given that splits nothing", kHeader + good,
                "bad.csv: line 1: unknown column 'NKng,Kng,NOtdel,Cena' in the header", { "--delimiter", ";" } },
            { "a field over 1 MB", kHeader + "100," + QByteArray(1100000, 'a') + ",1,10\r\n",
                "bad.csv: line 2, column Kng: the field is longer than 1 MB" },
            { "a quoted field over 1 MB", kHeader + good + "101,\"" + QByteArray(1100000, 'a'),
                "bad.csv: line 3, column Kng: the field is longer than 1 MB" },
            { "a line of commas over 4 MB", kHeader + good + "101" + QByteArray(5000000, ',') + "\r\n",
                "bad.csv: line 3: the line is longer than 4 MB" },
            { "a first line over 4 MB", QByteArray(5000000, 'N'), "bad.csv: line 1: the field is longer than 1 MB" },
        };
        for (const QString& backend : backends())
            for (const Case& c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(backend, QLatin1String(c.name))))
                    << backend << c.options << c.csv << c.reason;
    }

    void importRefusesBadFiles()
    {
        QFETCH(QString, backend);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, csv);
        QFETCH(QString, reason);
        SKIP_WITHOUT(backend);
        // With the demo rows, since several cases need keys that are taken, and since an empty
        // table could not show that --replace left its rows alone.
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        QVERIFY(writeFile(path("bad.csv"), csv));
        const QString before = dump("Otdel");
        // The dump above comes first, so whatever reading the database does to its files is done
        // before the snapshot. With SQLite the database lies in this folder too, so a refused
        // import may not change a byte of it.
        const auto files = snapshot(home());

        // The options go between the command and its arguments; for most rows the list is empty
        // and adds nothing.
        const Run run = admin(QStringList { "import" } + options + QStringList { "kng", "bad.csv" });
        QCOMPARE(run.out, QString());
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        // One line for one fault: the import stops at the first bad line and does not list the
        // rest.
        QCOMPARE(run.err.count('\n'), 1);
        QCOMPARE(dump("Otdel"), before);
        QCOMPARE(snapshot(home()), files);
    }

    // The files that spreadsheets write: another separator, found or given,
    // UTF-16 or Windows-1251, no header, the grids' titles as the header.
    void importsSpreadsheetFiles_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("table");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("csv");
        QTest::addColumn<QByteArray>("exported"); // the table afterwards, as export writes it

        // table comes last with kng as its default, so the cases for the departments are the ones
        // that name a table.
        struct Case {
            const char* name;
            QStringList options;
            QByteArray csv;
            QByteArray exported;
            const char* table = "kng";
        };
        // The header that export writes for table Otdel, in the part that kHeader has for the
        // books.
        const QByteArray departments = "NOtdel,Otdel,Boss,KolStd\r\n";
        // Without options import has to find the separator in the first line and the encoding from
        // a byte order mark; the other cases give one or both. A file with the header Kng and the
        // row "Сказки, песни" shows why a given separator wins: with the semicolon the line is one
        // field, and export, which separates by commas, puts it in quotes. A column that the file
        // lacks becomes null, as in 1,Идиот,, for a file with key and title alone. The words with
        // Ё try the letters that Windows-1251 keeps apart from the rest.
        const QList<Case> cases {
            { "semicolons found", {}, "NKng;Kng;NOtdel;Cena\r\n1;Сказки, песни;1;100\r\n",
                kHeader + "1,\"Сказки, песни\",1,100\r\n" },
            { "semicolons found, the header quoted", {}, "\"NKng\";\"Kng\";\"NOtdel\";\"Cena\"\r\n1;\"a;b\";1;100\r\n",
                kHeader + "1,a;b,1,100\r\n" },
            { "tabs found", {}, "NKng\tKng\tNOtdel\tCena\r\n1\tA, B\t1\t5\r\n", kHeader + "1,\"A, B\",1,5\r\n" },
            { "a semicolon given where a comma would split", { "--delimiter", ";" }, "Kng\r\nСказки, песни\r\n",
                kHeader + "1,\"Сказки, песни\",,\r\n" },
            { "a tab given", { "--delimiter", "tab" }, "Kng\r\nA;B, C\r\n", kHeader + "1,\"A;B, C\",,\r\n" },
            { "another separator given", { "--delimiter", "|" }, "NKng|Kng\r\n1|A,B\r\n", kHeader + "1,\"A,B\",,\r\n" },
            { "UTF-16 with its mark, the grid's titles, tabs", {},
                utf16("Номер книги\tКнига\tНомер отд\tЦена\r\n1\tВойна и мир\t1\t100\r\n2\tЁж\t\t5\r\n"),
                kHeader + "1,Война и мир,1,100\r\n2,Ёж,,5\r\n" },
            { "UTF-16 big-endian with its mark", {}, utf16("NKng\tKng\r\n1\tИдиот\r\n", true),
                kHeader + "1,Идиот,,\r\n" },
            { "Windows-1251 given", { "--encoding", "cp1251" },
                cp1251("NKng;Kng;NOtdel;Cena\r\n1;Идиот;2;50\r\n2;Ёлка и ёж;2;60\r\n"),
                kHeader + "1,Идиот,2,50\r\n2,Ёлка и ёж,2,60\r\n" },
            { "Windows-1251 given, the grid's titles", { "--encoding", "windows-1251" },
                cp1251("Номер книги;Книга\r\n1;Идиот\r\n"), kHeader + "1,Идиот,,\r\n" },
            { "a UTF-8 mark and semicolons", {}, "\xEF\xBB\xBFNKng;Kng\r\n1;Ёж\r\n", kHeader + "1,Ёж,,\r\n" },
            { "UTF-8 given", { "--encoding", "utf-8" }, "NKng,Kng\r\n1,Ёж\r\n", kHeader + "1,Ёж,,\r\n" },
            { "no header", { "--no-header" }, "1,A,1,5\r\n2,\"\",,\r\n", kHeader + "1,A,1,5\r\n2,\"\",,\r\n" },
            { "no header, semicolons found", { "--no-header" }, "1;A, B;1;5\r\n", kHeader + "1,\"A, B\",1,5\r\n" },
            { "no header, a tab given", { "--no-header", "--delimiter", "tab" }, "1\tA;B\t1\t5\n",
                kHeader + "1,A;B,1,5\r\n" },
            { "no header, empty", { "--no-header" }, QByteArray(), kHeader },
            { "the grid's titles in other case and order", {}, "цена,КНИГА,номер книги\r\n5,A,1\r\n",
                kHeader + "1,A,,5\r\n" },
            { "departments by the grid's titles", {},
                "Номер отд;Отдел;Начальник;Колич. сотруд\r\n7;Кадры;Иванов И. И.;3\r\n",
                departments + "7,Кадры,Иванов И. И.,3\r\n", "Otdel" },
            { "departments without a header", { "--no-header" }, "7,Кадры,\"Иванов, И.\",3\r\n",
                departments + "7,Кадры,\"Иванов, И.\",3\r\n", "Otdel" },
        };
        for (const QString& backend : backends())
            for (const Case& c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(backend, QLatin1String(c.name))))
                    << backend << QString::fromLatin1(c.table) << c.options << c.csv << c.exported;
    }

    void importsSpreadsheetFiles()
    {
        QFETCH(QString, backend);
        QFETCH(QString, table);
        QFETCH(QStringList, options);
        QFETCH(QByteArray, csv);
        QFETCH(QByteArray, exported);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", false), QString());
        QVERIFY(writeFile(path("in.csv"), csv));
        const Run run = admin(QStringList { "import" } + options + QStringList { table, "in.csv" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Imported "), qPrintable(run.out));
        // The expected bytes are export's default form, UTF-8 with commas and the columns' own
        // names, whatever form the file had; this-> reaches the member function past the local of
        // the same name.
        QCOMPARE(this->exported("Otdel", table), QString::fromUtf8(exported));
    }

    // A book of a department that table Otdel does not have is taken, as
    // the program takes it, and the import says how many there are.
    void importCountsBooksOfMissingDepartments_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QByteArray>("rows");
        QTest::addColumn<QString>("note"); // empty for none
        // In the row with several books, 30 and 32 name department 99, 31 names 98 and 33 names
        // none. That makes 3 books, since the empty department does not count, and the departments
        // 98 and 99, each told once and in order. A single book has its own wording. Department 5
        // is the last of the demo's five, so the row without a note stays silent.
        for (const QString& backend : backends()) {
            QTest::newRow(qPrintable(backend + ": one")) << backend << QByteArray("30,Новая,99,10\r\n31,Вторая,1,5\r\n")
                                                         << "Note: 1 of the imported books names a department that "
                                                            "table Otdel does not have: 99\n";
            QTest::newRow(qPrintable(backend + ": several"))
                << backend << QByteArray("30,A,99,1\r\n31,B,98,1\r\n32,C,99,1\r\n33,D,,1\r\n")
                << "Note: 3 of the imported books name departments that table Otdel does not have: 98, 99\n";
            QTest::newRow(qPrintable(backend + ": none"))
                << backend << QByteArray("30,A,5,1\r\n31,B,,1\r\n") << QString();
        }
    }

    void importCountsBooksOfMissingDepartments()
    {
        QFETCH(QString, backend);
        QFETCH(QByteArray, rows);
        QFETCH(QString, note);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QString before = exported("Otdel", "kng");
        QVERIFY(writeFile(path("more.csv"), kHeader + rows));
        const Run run = admin({ "import", "kng", "more.csv" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Imported "), qPrintable(run.out));
        // All that follows the first line of the output. For a run without a note that is the
        // empty text, so an unexpected second line would fail here as well.
        QCOMPARE(run.out.section('\n', 1), note);
        QCOMPARE(exported("Otdel", "kng"), before + QString::fromUtf8(rows));
    }

    // A FIFO is read once, as it comes; without a writer the import waits,
    // and a signal ends the wait.
    void importsFromAPipe_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("signal"); // 0: a writer comes
        for (const QString& backend : backends()) {
            QTest::newRow(qPrintable(backend + ": a writer")) << backend << 0;
            QTest::newRow(qPrintable(backend + ": SIGINT, no writer")) << backend << int(SIGINT);
            QTest::newRow(qPrintable(backend + ": SIGTERM, no writer")) << backend << int(SIGTERM);
        }
    }

    void importsFromAPipe()
    {
        QFETCH(QString, backend);
        QFETCH(int, signal);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QString fifo = path("rows.fifo");
        // The name has to exist as a FIFO before the import starts, open to its owner alone; from
        // then on no bytes come until a writer opens it.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        const QString before = dump("Otdel");
        // Started and not run through admin(), which would wait for the end: the import stays in
        // its read until this test writes or sends the signal.
        std::unique_ptr<QProcess> process = start({ "import", "kng", "rows.fifo" });
        QVERIFY(process->waitForStarted(10000));
        // Until knigi-admin has the FIFO open.
        const QString fds = QStringLiteral("/proc/%1/fd").arg(process->processId());
        bool open = false;
        // Up to 400 looks, 25 ms apart, make about ten seconds. The link to the FIFO appears under
        // /proc once the open has returned; an open that waits for a writer has no such link, so
        // knigi-admin has to open the FIFO without one.
        for (int tries = 0; tries < 400 && !open; ++tries) {
            // QDir::System takes in the links that lead to a FIFO, a socket or nothing on the
            // disk; without it the entry looked for would not be listed.
            for (const QFileInfo& fd : QDir(fds).entryInfoList(QDir::System | QDir::NoDotAndDotDot))
                open = open || fd.symLinkTarget() == fifo;
            if (!open)
                QTest::qWait(25);
        }
        QVERIFY2(open, "knigi-admin did not open the FIFO");
        if (signal == 0) {
            QFile writer(fifo);
            QVERIFY(writer.open(QIODevice::WriteOnly));
            writer.write(kHeader + "30,Из трубы,1,10\r\n31,Вторая,2,20\r\n");
            // Closing the last writer is the end of the file for the reader, and the import
            // finishes on it. Without it the process would wait for more, and finish() would run
            // into its time limit.
            writer.close();
            const Run run = finish(*process);
            QCOMPARE(run.err, QString());
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.startsWith("Imported 2 rows into table kng"), qPrintable(run.out));
            QVERIFY(exported("Otdel", "kng").endsWith("30,Из трубы,1,10\r\n31,Вторая,2,20\r\n"));
            return;
        }
        // Gives the import time to go from opening the FIFO to waiting on it, which is the state
        // the signal is meant to meet.
        QTest::qWait(300);
        ::kill(pid_t(process->processId()), signal);
        const Run run = finish(*process);
        // The shell's convention for an end by a signal, 130 for SIGINT and 143 for SIGTERM, but
        // returned by the program itself: finish() gives -1 for a process that the signal killed.
        QCOMPARE(run.exitCode, 128 + signal);
        QVERIFY2(run.err.contains("Interrupted; nothing was changed"), qPrintable(run.err));
        QCOMPARE(dump("Otdel"), before);
    }

    // A file without line ends, read as it comes, is refused once a field
    // has outgrown every column, not when the memory is gone.
    void importRefusesEndlessBytes_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void importRefusesEndlessBytes()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QString before = dump("Otdel");
        // The device gives zero bytes without end, so the limit has to be applied while the bytes
        // come in. An import that wanted the whole line or file first would still be reading when
        // the 120 seconds of finish() are over, and the exit code would be -1.
        const Run run = admin({ "import", "kng", "/dev/zero" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("/dev/zero: line 1: the field is longer than 1 MB"), qPrintable(run.err));
        QCOMPARE(dump("Otdel"), before);
    }

    // Export with the options for a spreadsheet, read back by import: the
    // same rows, and written again the same bytes.
    void exportForSpreadsheets_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("importOptions");
        QTest::addColumn<QByteArray>("start"); // of the books' file

        struct Case {
            const char* name;
            QStringList options;
            QStringList importOptions;
            QByteArray start;
        };
        // importOptions holds what import cannot find out by itself. Comma, semicolon and tab are
        // found from the header, and UTF-16 and UTF-8 from their marks, so those cases import
        // without options; Windows-1251 has no mark, and "|" is not among the separators tried.
        // start needs to be no more than the beginning of the file, enough to show encoding, mark,
        // separator and header.
        const QList<Case> cases {
            { "semicolons", { "--delimiter", ";" }, {}, "NKng;Kng;NOtdel;Cena\r\n1;Бухгалтерский учёт;1;450\r\n" },
            { "tabs in UTF-16", { "--delimiter", "tab", "--encoding", "utf-16" }, {},
                utf16("NKng\tKng\tNOtdel\tCena\r\n1\tБухгалтерский учёт\t1\t450\r\n") },
            { "Windows-1251, the grid's titles, semicolons", { "--encoding", "cp1251", "--titles", "--delimiter", ";" },
                { "--encoding", "cp1251" },
                cp1251("Номер книги;Книга;Номер отд;Цена\r\n1;Бухгалтерский учёт;1;450\r\n") },
            { "UTF-8 with its mark", { "--bom" }, {}, "\xEF\xBB\xBFNKng,Kng,NOtdel,Cena\r\n1,Бухгалтерский учёт" },
            { "the grid's titles", { "--titles" }, {}, "Номер книги,Книга,Номер отд,Цена\r\n1," },
            { "UTF-16 with a separator given both ways", { "--encoding", "utf-16", "--delimiter", "|" },
                { "--delimiter", "|" }, utf16("NKng|Kng|NOtdel|Cena\r\n") },
        };
        for (const QString& backend : backends())
            for (const Case& c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(backend, QLatin1String(c.name))))
                    << backend << c.options << c.importOptions << c.start;
    }

    void exportForSpreadsheets()
    {
        QFETCH(QString, backend);
        QFETCH(QStringList, options);
        QFETCH(QStringList, importOptions);
        QFETCH(QByteArray, start);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        QCOMPARE(makeDatabase(backend, "Copy", false), QString());
        for (const QString& table : { QStringLiteral("Otdel"), QStringLiteral("kng") }) {
            const QString file = path(table + QStringLiteral(".csv"));
            Run run = admin(QStringList { "export" } + options + QStringList { table, file });
            QCOMPARE(run.err, QString());
            QCOMPARE(run.exitCode, 0);
            // Kept in memory because the same file is written over further down, with the rows of
            // Copy.
            const QByteArray written = readFile(file);
            // start describes the file of the books, so the one for Otdel is tested through the
            // way back alone. On failure the first 200 bytes are shown in hexadecimal, as UTF-16
            // and Windows-1251 would not print readably.
            if (table == QLatin1String("kng"))
                QVERIFY2(written.startsWith(start), written.left(200).toHex().constData());
            run = admin(QStringList { "import", "--alias", "Copy" } + importOptions + QStringList { table, file });
            QCOMPARE(run.err, QString());
            QCOMPARE(run.exitCode, 0);
            // The same options write the imported rows as the same bytes.
            run = admin(QStringList { "export", "--alias", "Copy", "--force" } + options + QStringList { table, file });
            QCOMPARE(run.exitCode, 0);
            // Compares bytes and not rows: the mark, the quoting, the line ends and the order have
            // to come out the same from the imported copy.
            QCOMPARE(readFile(file), written);
        }
        QCOMPARE(dump("Copy"), dump("Otdel"));
    }

    // Text that Windows-1251 has no byte for is refused by name, and no
    // file is left; what cannot be written says why.
    void exportRefusesWhatItCannotWrite_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void exportRefusesWhatItCannotWrite()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        // The title is fine for the database and for UTF-8, so the import succeeds and just the
        // export to Windows-1251 has something to refuse. The first character without a byte there
        // is the one the message names.
        QVERIFY(writeFile(path("more.csv"), kHeader + "30,Книга 日本,1,10\r\n"));
        QCOMPARE(admin({ "import", "kng", "more.csv" }).exitCode, 0);
        const auto files = snapshot(home());
        Run run = admin({ "export", "--encoding", "cp1251", "kng", "k.csv" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Cannot write " + path("k.csv")
                     + " in Windows-1251: the character '日' (U+65e5) "
                       "has no byte in Windows-1251"),
            qPrintable(run.err));
        QVERIFY2(run.err.contains("nothing was written"), qPrintable(run.err));
        // Part of the rows could be written before the bad title is met, so this shows that
        // neither k.csv nor a temporary file of the attempt is left.
        QCOMPARE(snapshot(home()), files);

        // A full disk: the write's own reason, not an unknown error.
        std::unique_ptr<QProcess> process = std::make_unique<QProcess>();
        // Put together by hand and not with start(), because the file for standard output has to
        // be set before the process starts. Environment and folder are the same as there.
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(home());
        // Every write to this device fails as if the disk were full, with "No space left on
        // device"; the failure has to reach the exit code although the rows were read without
        // trouble.
        process->setStandardOutputFile(QStringLiteral("/dev/full"));
        process->start(QStringLiteral(KNIGI_ADMIN), { "export", "kng" });
        QVERIFY(process->waitForStarted(10000));
        run = finish(*process);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("Cannot write to standard output: No space left on device"), qPrintable(run.err));
    }

    // On a terminal (a pseudo-terminal of script(1)) long work shows its
    // progress: the import then says that it writes the changes, and the
    // check of a file shows how far its integrity check is.
    void terminalShowsTheProgress_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("shown"); // a regular expression
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend + ": import"))
                << backend << QStringList { "import", "kng", "more.csv" }
                << QStringLiteral("importing more.csv 100% \\[#+\\] [^\\n]*\\n+Writing the changes\\.\\.\\.\\r?\\n"
                                  "Imported 2000 rows");
        // A server's check shows steps with amcheck only. The rows are the
        // books and departments and an entry of the history for each.
        QTest::newRow("sqlite: check") << kSqlite << QStringList { "check" }
                                       << QStringLiteral("check 100% \\[#+\\] 4052 of 4052 rows[^\\n]*\\n+Alias Otdel");
    }

    void terminalShowsTheProgress()
    {
        QFETCH(QString, backend);
        QFETCH(QStringList, arguments);
        QFETCH(QString, shown);
        SKIP_WITHOUT(backend);
        // script(1) is run to get a pseudo-terminal; through the plain pipes of QProcess,
        // knigi-admin would not have a terminal to draw on.
        const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
        if (script.isEmpty())
            QSKIP("no script(1) to give knigi-admin a terminal");
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        QByteArray csv = kHeader;
        // Keys 100 to 2099, which is 2000 rows, clear of the demo's 1 to 21.
        for (int key = 100; key < 2100; ++key)
            csv += QByteArray::number(key) + ",Книга " + QByteArray::number(key) + ",1,10\r\n";
        QVERIFY(writeFile(path("more.csv"), csv));
        // The check needs the large table before it starts. It then holds 5 departments and 21 +
        // 2000 books, 2026 rows, and as many entries of their history: the 4052 rows that the
        // pattern expects.
        if (arguments.first() == QLatin1String("check"))
            QCOMPARE(admin({ "import", "kng", "more.csv" }).exitCode, 0);
        // script hands the command to a shell as one string, so its words are joined with blanks
        // and not quoted. An argument added to the rows, or a path of knigi-admin, with a blank or
        // a shell character in it would fall apart here.
        QStringList command { QStringLiteral(KNIGI_ADMIN) };
        for (const QString& argument : arguments)
            command << argument;
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setWorkingDirectory(home());
        // -q leaves out script's own messages, -e returns the exit code of the command, and -c
        // names it; the record of the session goes to /dev/null. Both outputs of knigi-admin reach
        // the terminal, so the progress and the result are together in run.out.
        process->start(script, { "-qec", command.join(QLatin1Char(' ')), "/dev/null" });
        QVERIFY(process->waitForStarted(10000));
        const Run run = finish(*process);
        QCOMPARE(run.exitCode, 0);
        // Each redraw starts with a carriage return; the last stays.
        QString screen = run.out;
        // The sequence that erases to the end of the line is taken out first, so that what remains
        // is text, carriage returns and line feeds.
        screen.replace(QStringLiteral("\x1b[K"), QString());
        // Matches text up to a carriage return that no line feed follows, which is what the next
        // redraw covers. From "check 50%\rcheck 100%\r\n" the first part goes and "check 100%"
        // stays; the terminal ends lines with CR LF, and the lookahead leaves those alone.
        static const QRegularExpression redrawn(QStringLiteral("[^\\n]*\\r(?!\\n)"));
        screen.remove(redrawn);
        QVERIFY2(QRegularExpression(shown).match(screen).hasMatch(), qPrintable(screen));
    }

    // A signal while the import waits for another program's write: it
    // stops, and the table stays as it was.
    void interruptedImportChangesNothing_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void interruptedImportChangesNothing()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        // High enough that the import is still waiting for the lock when the signal comes and does
        // not give up by itself with another message.
        setAliasKey("Otdel", "busy_timeout", "600000");
        QByteArray csv = kHeader;
        for (int key = 100; key < 2100; ++key)
            csv += QByteArray::number(key) + ",Книга " + QByteArray::number(key) + ",1,10\r\n";
        QVERIFY(writeFile(path("many.csv"), csv));
        const QString before = dump("Otdel");

        std::unique_ptr<QProcess> process;
        QString seen;
        if (backend == kSqlite) {
            // Another program's write transaction holds the file's write lock.
            SqliteHandle other(path("Otdel.sqlite"));
            // BEGIN IMMEDIATE takes the write lock at once. The deletion of book 1 is not
            // committed, so it must not be seen by others, and the ROLLBACK below brings the file
            // back to what the first dump holds.
            QCOMPARE(other.exec("BEGIN IMMEDIATE; DELETE FROM kng WHERE NKng = 1"), QString());
            process = start({ "import", "kng", "many.csv" });
            // The message is the sign that the import has reached the lock, so the signal meets
            // the wait and not the reading of the file.
            QVERIFY2(waitForError(*process, "is locked by another program's write", seen), qPrintable(seen));
            process->terminate();
            const Run run = finish(*process);
            QCOMPARE(run.exitCode, 143);
            // waitForError() has taken the first part of standard error out of the process, so the
            // two parts are joined before the text is looked for.
            QVERIFY2((seen + run.err).contains("Interrupted; nothing was changed"), qPrintable(seen + run.err));
            QCOMPARE(other.exec("ROLLBACK"), QString());
        } else {
            // Another program's transaction inserted key 1500, not yet
            // committed: the import's copy waits there to see whether that
            // key is taken, with the rows before it written.
            std::unique_ptr<knigi::Connection> other = connectToServer(schema().connectionString());
            other->execute("BEGIN; INSERT INTO kng VALUES (1500, 'Чужая', 1, 1)");
            // Asked over the same connection and inside its transaction, so it is the number of
            // the very transaction the import will have to wait for.
            const QString xid = other->execute("SELECT txid_current()::text", {}).toString();
            process = start({ "import", "kng", "many.csv" });
            QVERIFY(process->waitForStarted(10000));
            // Until the import waits for the other transaction.
            for (int tries = 0; tries < 1200; ++tries) {
                // A transaction that waits for another asks for a lock on that one's number, and
                // pg_locks shows it as not granted. The number is compared, so waits of other
                // cases on the same server do not count. With 50 ms between the tries the loop
                // gives the import a minute or more.
                if (schema()
                        .scalar(QStringLiteral("SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = "
                                               "'transactionid' AND transactionid::text = '%1'")
                                    .arg(xid))
                        .toInt()
                    > 0)
                    break;
                // If the import ended before it ever waited, the test stops here with its message
                // and does not send a signal to a process that is gone.
                QVERIFY2(process->state() == QProcess::Running, qPrintable(process->readAllStandardError()));
                QTest::qWait(50);
            }
            process->terminate();
            const Run run = finish(*process);
            QCOMPARE(run.exitCode, 143);
            QVERIFY2(run.err.contains("Interrupted; nothing was changed"), qPrintable(run.err));
            // Takes back key 1500 of the other program, so that the dump below shows the import's
            // doing alone: the rows from 100 on, written before the wait, have to be gone as well.
            other->execute("ROLLBACK");
        }
        QCOMPARE(dump("Otdel"), before);
    }

    void backupAndRestoreRoundTrip_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void backupAndRestoreRoundTrip()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QString original = dump("Otdel");

        Run run = admin({ "backup", "copy.sqlite" });
        QCOMPARE(run.exitCode, 0);
        if (backend == kSqlite)
            QCOMPARE(run.err, QString());
        QVERIFY2(run.out.startsWith(QStringLiteral("Backed up alias Otdel (")) && run.out.contains(path("copy.sqlite"))
                && run.out.contains("5 departments and 21 books"),
            qPrintable(run.out));
        QCOMPARE(mode(path("copy.sqlite")), 0600);
        // Only the backup is new beside it: nothing temporary stays.
        QCOMPARE(QDir(home()).entryList(QStringList { "*copy*" }, QDir::Files | QDir::Hidden),
            QStringList { "copy.sqlite" });
        QCOMPARE(sqliteScalar(path("copy.sqlite"), "PRAGMA integrity_check"), QStringLiteral("ok"));
        // The id in the header of the file marks it as a database of the program, also when the
        // rows came from the server, which has no such number.
        QCOMPARE(
            sqliteScalar(path("copy.sqlite"), "PRAGMA application_id").toLongLong(), qlonglong(knigi::kApplicationId));
        // One file, without a log beside it.
        QCOMPARE(sqliteScalar(path("copy.sqlite"), "PRAGMA journal_mode"), QStringLiteral("delete"));

        // The backup is a database of the program wherever it comes from.
        QCOMPARE(admin({ "alias", "set", "Copy", "copy.sqlite" }).exitCode, 0);
        run = admin({ "check", "--alias", "Copy" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(dump("Copy"), original);
        // Opens the backup as the program does, through the alias, and not just as an SQLite file:
        // it has to be usable without a restore.
        knigi::Session session { knigi::AliasRegistry(registryPath()) };
        QCOMPARE(session.database("Copy").openQuery("select * from kng", {})->rowCount(), 21);

        // Without --force neither the backup nor the database are replaced.
        const auto backupBefore = snapshot(home());
        run = admin({ "backup", "copy.sqlite" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("exists already") && run.err.contains("--force"), qPrintable(run.err));
        QCOMPARE(snapshot(home()), backupBefore);

        // Keys 1 and 2 replace the 21 books, so the database differs from the backup and holds a
        // number of rows that the refusal below can name.
        QVERIFY(writeFile(path("two.csv"), kHeader + "1,Одна,1,1\r\n2,Другая,1,2\r\n"));
        QCOMPARE(admin({ "import", "--replace", "kng", "two.csv" }).exitCode, 0);
        const QString changed = dump("Otdel");
        // Makes sure that there is something to restore; otherwise the comparison with the
        // original at the end would also hold if restore did nothing.
        QVERIFY(changed != original);
        run = admin({ "restore", "copy.sqlite" });
        QCOMPARE(run.exitCode, 1);
        // The counts in the refusal are those of the database about to be replaced, 2 books, and
        // not the 21 of the backup.
        QVERIFY2(run.err.contains("5 departments and 2 books; nothing was changed") && run.err.contains("--force"),
            qPrintable(run.err));
        QCOMPARE(dump("Otdel"), changed);

        run = admin({ "restore", "--force", "copy.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Restored alias Otdel (") && run.out.contains("5 departments and 21 books"),
            qPrintable(run.out));
        QCOMPARE(dump("Otdel"), original);
        if (backend == kServer) {
            // The next numbers follow the highest restored keys, 21 books and 5 departments. Rows
            // written with their keys do not move a sequence, so restore has to set it; else the
            // next new record would take a key that exists.
            QCOMPARE(schema().scalar("SELECT nextval(pg_get_serial_sequence('kng', 'nkng'))").toInt(), 22);
            QCOMPARE(schema().scalar("SELECT nextval(pg_get_serial_sequence('otdel', 'notdel'))").toInt(), 6);
        } else {
            QCOMPARE(admin({ "check" }).exitCode, 0);
        }

        run = admin({ "backup", "--force", "copy.sqlite" });
        QCOMPARE(run.exitCode, 0);
        // The mode is looked at again because the file was replaced: the new one has to be as
        // private as the first.
        QCOMPARE(mode(path("copy.sqlite")), 0600);
    }

    // Runs SQL on the database of alias Otdel as another program would.
    QString changeOtdel(const QString& backend, const QString& sql)
    {
        // On the server this acts on the schema made last. A test with a second database has to
        // call it before it makes that one.
        if (backend == kServer)
            return schema().exec(sql);
        SqliteHandle file(path("Otdel.sqlite"));
        return file.exec(sql);
    }

    // The lines of a history table as export writes them, without the header.
    QStringList historyLines(const QString& alias, const QString& table) const
    {
        // Splitting at CR LF works as long as no value of the rows holds a line break. The first
        // line, the header, is taken off; if export failed, its message stands there alone and
        // goes the same way, so the list is empty and the comparisons of its size fail.
        QStringList lines = exported(alias, table).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        if (!lines.isEmpty())
            lines.removeFirst();
        return lines;
    }

    // A file of the first version of the tables, with rows: upgrade makes
    // its history, and from then on its changes are kept.
    void upgradeMakesTheHistoryOfAnOlderFile()
    {
        {
            // Built by hand in the form of version 1: the application id, 1263421233 or
            // 0x4B4E4731, is the program's, while the history tables, the find index and some
            // indexes are not there. The block ends before knigi-admin runs, which closes the
            // handle.
            SqliteHandle file(path("Otdel.sqlite"));
            QCOMPARE(file.exec("PRAGMA application_id = 1263421233; PRAGMA user_version = 1; "
                               "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel VARCHAR(60), Boss VARCHAR(60), "
                               "KolStd INTEGER); CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng VARCHAR(60), NOtdel "
                               "INTEGER, Cena INTEGER); CREATE INDEX kng_NOtdel ON kng (NOtdel); CREATE INDEX kng_Cena "
                               "ON kng (Cena); INSERT INTO Otdel VALUES (1, 'Склад', 'Петров', 2); "
                               "INSERT INTO kng VALUES (1, 'Нос', 1, 120)"),
                QString());
        }
        // init did not make this file, so the alias is written by hand, in the form the registry
        // has on the disk.
        QVERIFY(writeFile(registryPath(), "[Otdel]\ndriver=sqlite\npath=" + path("Otdel.sqlite").toUtf8() + "\n"));
        // The check has to find the file wanting first; only then does its exit code 0 after the
        // upgrade say anything.
        QCOMPARE(admin({ "check" }).exitCode, 1);
        const QString rows = dump("Otdel");
        Run run = admin({ "upgrade" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Made the history of the changes (table knigi_writer, table Otdel_history, table "
                                  "kng_history)"),
            qPrintable(run.out));
        QCOMPARE(dump("Otdel"), rows);
        QCOMPARE(sqliteScalar(path("Otdel.sqlite"), "PRAGMA user_version"), QString::number(knigi::kSchemaVersion));
        QCOMPARE(admin({ "check" }).exitCode, 0);
        QVERIFY(admin({ "upgrade" }).out.contains("is up to date"));
        {
            SqliteHandle file(path("Otdel.sqlite"));
            // This handle knows nothing of the program, so the entry can come from nowhere but the
            // triggers that upgrade put into the file.
            QCOMPARE(file.exec("UPDATE kng SET Cena = 99"), QString());
        }
        // Number, when, who (none: another program), what, the record, before and after.
        const QStringList lines = historyLines("Otdel", "kng_history");
        // One entry, for the change just made: the rows that were there before the upgrade get
        // none.
        QCOMPARE(lines.size(), 1);
        // After the kind of change comes the key of the record, then the four values before,
        // 1,Нос,1,120, and the four after, 1,Нос,1,99. The field for who changed it is empty, and
        // so is the last.
        QVERIFY2(QRegularExpression(QStringLiteral("^1,[-0-9: .]+,,update,1,1,Нос,1,120,1,Нос,1,99,$"))
                     .match(lines.first())
                     .hasMatch(),
            qPrintable(lines.first()));
    }

    void historyListsAndPurges_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void historyListsAndPurges()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        QCOMPARE(changeOtdel(backend, "UPDATE kng SET Cena = 7 WHERE NKng = 3; DELETE FROM Otdel WHERE NOtdel = 5"),
            QString());
        Run run = admin({ "history" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // The demo's inserts, then the two changes; each table's oldest first.
        QCOMPARE(lines.size(), 5 + 21 + 2);
        // The fields of a line are divided by tabs: table, number, time, who, kind, key and the
        // changed values. A deleted record has nothing afterwards, which is shown as "-", so
        // department 5 gives "NOtdel: 5 -> -". Exactly one line may say so.
        QVERIFY2(
            lines.filter(QRegularExpression("^Otdel\t\\d+\t[-0-9: .]+\t[^\t]+\tdelete\t5\tNOtdel: 5 -> -; ")).size()
                == 1,
            qPrintable(run.out));
        // The last line is the change of the price, since the books' entries follow the
        // departments' and each table's newest entry comes last.
        QVERIFY2(QRegularExpression("\tupdate\t3\tCena: \\d+ -> 7$").match(lines.last()).hasMatch(),
            qPrintable(lines.last()));
        QCOMPARE(admin({ "history", "--before", "2000-01-01" }).out, QString());
        const QString rows = dump("Otdel");

        // A time after all the entries, so the purge takes every one of them: 5 + 21 from the demo
        // and the 2 changes make the 28 it reports.
        run = admin({ "history", "--purge", "--before", "2100-01-01 00:00" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.startsWith("Removed 28 entries of the history from before "), qPrintable(run.out));
        QCOMPARE(admin({ "history" }).out, QString());
        QCOMPARE(dump("Otdel"), rows);
        // An emptied history is no fault to the check; it asks whether the changes are kept, not
        // whether there are any.
        QCOMPARE(admin({ "check" }).exitCode, 0);

        // A purge without a limit in time counts as wrong use and not as "everything", and a date
        // that cannot be read is refused in the same way, both with exit code 2.
        QCOMPARE(admin({ "history", "--purge" }).exitCode, 2);
        QCOMPARE(admin({ "history", "--before", "someday" }).exitCode, 2);
    }

    void importReplaceIsOneEntry_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void importReplaceIsOneEntry()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QStringList before = historyLines("Otdel", "kng_history");
        QCOMPARE(before.size(), 21);
        QVERIFY(writeFile(path("in.csv"), kHeader + "1,Новая,1,10\r\n30,Другая,2,20\r\n"));
        Run run = admin({ "import", "--replace", "kng", "in.csv" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        const QStringList after = historyLines("Otdel", "kng_history");
        QCOMPARE(after.mid(0, before.size()), before);
        // Taking out 21 books and putting in 2 would be 23 entries if each row were written down;
        // --replace leaves one of the kind "command" that names both numbers.
        QCOMPARE(after.size(), before.size() + 1);
        QVERIFY2(after.last().contains(",command,,") && after.last().contains("import --replace: 2 rows from")
                && after.last().contains("in place of 21"),
            qPrintable(after.last()));
        // Without --replace every row is a change of its own.
        QVERIFY(writeFile(path("more.csv"), kHeader + "40,Третья,1,10\r\n41,Четвёртая,2,20\r\n"));
        QCOMPARE(admin({ "import", "kng", "more.csv" }).exitCode, 0);
        QCOMPARE(historyLines("Otdel", "kng_history").size(), after.size() + 2);
    }

    void backupAndRestoreCarryTheHistory_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        for (const QString& from : backends())
            for (const QString& to : backends())
                QTest::newRow(qPrintable(from + " into " + to)) << from << to;
    }

    void backupAndRestoreCarryTheHistory()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        SKIP_WITHOUT(kServer);
        QCOMPARE(makeDatabase(from, "Otdel", true), QString());
        // Comes before the database To is made, because changeOtdel() on a server works in the
        // schema made last.
        QCOMPARE(changeOtdel(from, "UPDATE kng SET Kng = 'Сказки' WHERE NKng = 4"), QString());
        QCOMPARE(makeDatabase(to, "To", false), QString());
        const QStringList books = historyLines("Otdel", "kng_history");
        const QStringList departments = historyLines("Otdel", "Otdel_history");
        // One entry for each of the demo's 21 books and one for the title changed above.
        QCOMPARE(books.size(), 22);
        QCOMPARE(admin({ "backup", "from.sqlite" }).exitCode, 0);
        const Run run = admin({ "restore", "--alias", "To", "from.sqlite" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(dump("To"), dump("Otdel"));
        // The entries as they were, then the restore as one entry of each.
        for (const auto& [table, kept] :
            { std::pair { "kng_history", books }, std::pair { "Otdel_history", departments } }) {
            const QStringList restored = historyLines("To", table);
            QCOMPARE(restored.mid(0, kept.size()), kept);
            // To was made empty, so it has no entries of its own in front: the ones from the
            // backup are followed by the one for the restore, and the restored rows themselves are
            // not counted as changes.
            QCOMPARE(restored.size(), kept.size() + 1);
            QVERIFY2(restored.last().contains(",command,,") && restored.last().contains("restore from "),
                qPrintable(restored.last()));
        }
        QCOMPARE(admin({ "check", "--alias", "To" }).exitCode, 0);
    }

    // A backup of either driver goes back into either.
    void restoresTheOtherDriversBackup_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("sqlite into postgresql") << kSqlite << kServer;
        QTest::newRow("postgresql into sqlite") << kServer << kSqlite;
    }

    void restoresTheOtherDriversBackup()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        // Both directions need the server, one to read from and one to write to.
        SKIP_WITHOUT(kServer);
        QCOMPARE(makeDatabase(from, "From", true), QString());
        QCOMPARE(makeDatabase(to, "To", false), QString());
        QCOMPARE(admin({ "backup", "--alias", "From", "from.sqlite" }).exitCode, 0);
        // Empty tables are replaced without --force.
        const Run run = admin({ "restore", "--alias", "To", "from.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(dump("To"), dump("From"));
    }

    // A database file the alias names, but that is not there yet.
    void restoreMakesAMissingFile()
    {
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        QCOMPARE(admin({ "backup", "b.sqlite" }).exitCode, 0);
        QCOMPARE(admin({ "alias", "set", "New", "sub/new.sqlite" }).exitCode, 0);
        // The alias was set while its folder did not exist; the folder has to be there before the
        // restore, which makes the file but is not asked here to make folders.
        QVERIFY(QDir(home()).mkdir("sub"));
        const Run run = admin({ "restore", "--alias", "New", "b.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("made anew"), qPrintable(run.out));
        QCOMPARE(mode(path("sub/new.sqlite")), 0600);
        // The restored database keeps a write-ahead log, although the backup it came from is a
        // single file in the mode "delete". The mode is thus set for the new file and not taken
        // over with the pages.
        QCOMPARE(sqliteScalar(path("sub/new.sqlite"), "PRAGMA journal_mode"), QStringLiteral("wal"));
        // Hidden files are listed too: neither a log nor a temporary file may stay beside the
        // database once all have closed it.
        QCOMPARE(QDir(path("sub")).entryList(QDir::Files | QDir::Hidden), QStringList { "new.sqlite" });
        QCOMPARE(dump("New"), dump("Otdel"));
    }

    // A program that has the file open reads on in it after the restore,
    // and finds the restored rows: nothing was renamed away beneath it.
    void restoreIntoAFileInUse()
    {
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        QCOMPARE(admin({ "backup", "b.sqlite" }).exitCode, 0);
        // Stays open through the whole test. The deletion and the count below make this connection
        // read the file before the restore, so it has old pages that it must notice are out of
        // date.
        SqliteHandle program(path("Otdel.sqlite"));
        QCOMPARE(program.exec("DELETE FROM kng WHERE NKng > 3"), QString());
        QCOMPARE(program.scalar("SELECT count(*) FROM kng"), QStringLiteral("3"));

        const Run run = admin({ "restore", "--force", "b.sqlite" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        // Asked over the old connection: 21 again means the restore wrote into the same file. Had
        // it put a new file under the name, this handle would still read the 3 books of the old
        // one.
        QCOMPARE(program.scalar("SELECT count(*) FROM kng"), QStringLiteral("21"));
        QCOMPARE(program.exec("INSERT INTO kng VALUES (22, 'Новая', 1, 5)"), QString());
        QCOMPARE(program.scalar("PRAGMA integrity_check"), QStringLiteral("ok"));
        // A fresh connection opened by name sees the row that the old one inserted, 21 + 1, so
        // both have the same file before them.
        QCOMPARE(sqliteScalar(path("Otdel.sqlite"), "SELECT count(*) FROM kng"), QStringLiteral("22"));
    }

    void restoreRefusesWhatIsNoBackup_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("setup"); // SQL for an SQLite file; empty for a text file
        QTest::addColumn<QString>("reason");
        struct Case {
            const char* name;
            QString setup;
            QString reason;
        };
        // The empty setup makes a text file. 305419896 is 0x12345678 and stands for any program's
        // id but Knigi's. A file without an id is judged by its tables, which is how the cases
        // with other tables and with a FLOAT price get their reasons. The one with version 9 has
        // no tables at all, so its version has to be looked at before them.
        const QList<Case> cases {
            { "a text file", QString(), "is not an SQLite database file" },
            { "another program's database", "PRAGMA application_id = 305419896; CREATE TABLE t (x)",
                "its application_id is 0x12345678" },
            { "other tables", "CREATE TABLE notes (x TEXT)", "there is no table Otdel" },
            { "a Float price",
                "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT); "
                "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena FLOAT)",
                "Type mismatch for field 'Cena', expecting: Integer actual: Float" },
            { "a newer version", "PRAGMA application_id = 1263421233; PRAGMA user_version = 9",
                "holds tables of version 9" },
        };
        for (const QString& backend : backends())
            for (const Case& c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(backend, QLatin1String(c.name))))
                    << backend << c.setup << c.reason;
    }

    void restoreRefusesWhatIsNoBackup()
    {
        QFETCH(QString, backend);
        QFETCH(QString, setup);
        QFETCH(QString, reason);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        if (setup.isEmpty()) {
            QVERIFY(writeFile(path("other.sqlite"), "Книги, которые надо купить"));
        } else {
            SqliteHandle file(path("other.sqlite"));
            QCOMPARE(file.exec(setup), QString());
        }
        const QString before = dump("Otdel");
        const auto files = snapshot(home());
        // --force is given, so the refusal is about the file and not about the rows that the
        // restore would replace.
        const Run run = admin({ "restore", "--force", "other.sqlite" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("is no backup of Knigi") && run.err.contains(reason)
                && run.err.contains("nothing was changed"),
            qPrintable(run.err));
        QCOMPARE(run.err.count('\n'), 1);
        QCOMPARE(dump("Otdel"), before);
        QCOMPARE(snapshot(home()), files);
    }

    // A backup with another program's trigger or view, whose work would run
    // inside the program's statements, goes back only when allowed.
    void restoreRefusesForeignTriggersAndViews_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("named");
        // In each pair the first text is the SQL that is run on the backup and the second is how
        // the message has to name what it made. The query of the view never ends, so a restore
        // that read from it would not come back.
        const QList<QPair<const char*, QStringList>> cases {
            { "a trigger that empties kng when a department is edited",
                { "CREATE TRIGGER wipe AFTER UPDATE ON Otdel BEGIN DELETE FROM kng; END",
                    "trigger \"wipe\" on table Otdel" } },
            { "a view beside the tables",
                { "CREATE VIEW cheap AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                  "SELECT n FROM r",
                    "view \"cheap\"" } },
        };
        for (const QString& backend : backends())
            for (const auto& [name, c] : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(backend, QLatin1String(name))))
                    << backend << c[0] << c[1];
    }

    void restoreRefusesForeignTriggersAndViews()
    {
        QFETCH(QString, backend);
        QFETCH(QString, setup);
        QFETCH(QString, named);
        SKIP_WITHOUT(backend);
        // The backup comes from an SQLite database for both backends, and just the target changes.
        // From is made before Otdel, which leaves the target's schema as the last one.
        QCOMPARE(makeDatabase(kSqlite, "From", true), QString());
        QCOMPARE(admin({ "backup", "--alias", "From", "b.sqlite" }).exitCode, 0);
        {
            // Another program's change to a finished backup; the handle is closed at the end of
            // the block, so the file is complete when restore reads it.
            SqliteHandle file(path("b.sqlite"));
            QCOMPARE(file.exec(setup), QString());
        }
        QCOMPARE(makeDatabase(backend, "Otdel", false), QString());
        const QString before = dump("Otdel");
        const auto files = snapshot(home());
        // Even --force does not let the trigger or view through: it is about the rows that are
        // replaced, and --allow-triggers is asked for separately.
        Run run = admin({ "restore", "--force", "b.sqlite" });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("has triggers or views that Knigi did not make") && run.err.contains(named)
                && run.err.contains("nothing was changed (--allow-triggers restores it with them)"),
            qPrintable(run.err));
        QCOMPARE(dump("Otdel"), before);
        QCOMPARE(snapshot(home()), files);

        run = admin({ "restore", "--force", "--allow-triggers", "b.sqlite" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("5 departments and 21 books; with --allow-triggers, the backup's triggers and views "
                                  "that Knigi did not make: "
                     + named),
            qPrintable(run.out + run.err));
        // The rows arrive as they were: the trigger that empties kng waits for an update of a
        // department, and the restore must not set it off.
        QCOMPARE(dump("Otdel"), dump("From"));
        // Into a file they go with the pages; the check names them there.
        if (backend == kSqlite) {
            run = admin({ "check" });
            QCOMPARE(run.exitCode, 1);
            QVERIFY2(run.out.contains(named + " was not made by Knigi"), qPrintable(run.out));
        }
    }

    void backupRefusesWhatItCannotWrite_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a missing folder") << "nowhere/b.sqlite"
                                          << "there is no folder";
        QTest::newRow("a folder") << "folder"
                                  << "is a folder";
        QTest::newRow("the database itself") << "Otdel.sqlite"
                                             << "is the database of alias Otdel itself";
    }

    void backupRefusesWhatItCannotWrite()
    {
        QFETCH(QString, target);
        QFETCH(QString, reason);
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        QVERIFY(QDir(home()).mkdir("folder"));
        const auto files = snapshot(home());
        // With --force, so that the target existing already cannot be the reason for refusing; the
        // database of the alias itself has to be spared even then.
        const Run run = admin({ "backup", "--force", target });
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains(reason), qPrintable(run.err));
        QCOMPARE(snapshot(home()), files);
    }

    // Another program in the middle of a write: the backup goes on beside
    // it and copies the database as committed.
    void backupWhileAnotherProgramWrites()
    {
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        SqliteHandle other(path("Otdel.sqlite"));
        // The test rests on the write-ahead log, which lets others read while one writes, so the
        // mode is made sure of first.
        QCOMPARE(other.scalar("PRAGMA journal_mode"), QStringLiteral("wal"));
        QCOMPARE(other.exec("BEGIN IMMEDIATE; INSERT INTO kng VALUES (100, 'Не готова', 1, 1); "
                            "DELETE FROM kng WHERE NKng = 1"),
            QString());
        const Run run = admin({ "backup", "b.sqlite" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(other.exec("COMMIT"), QString());
        // Keys 1 and 100 tell the two states apart with the same count of 1. In the backup the
        // lowest key is 1, so it holds the book deleted in the open transaction and not the one
        // inserted there. In the database, read after the COMMIT, the lowest key is 2, so it is
        // the other way round.
        QCOMPARE(
            sqliteScalar(path("b.sqlite"), "SELECT count(*) FROM kng WHERE NKng IN (1, 100)"), QStringLiteral("1"));
        QCOMPARE(sqliteScalar(path("b.sqlite"), "SELECT min(NKng) FROM kng"), QStringLiteral("1"));
        QCOMPARE(
            sqliteScalar(path("Otdel.sqlite"), "SELECT count(*) FROM kng WHERE NKng IN (1, 100)"), QStringLiteral("1"));
        QCOMPARE(sqliteScalar(path("Otdel.sqlite"), "SELECT min(NKng) FROM kng"), QStringLiteral("2"));
    }

    void backupOfARollbackJournalSaysSo()
    {
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        {
            SqliteHandle file(path("Otdel.sqlite"));
            QCOMPARE(file.scalar("PRAGMA journal_mode = DELETE"), QStringLiteral("delete"));
        }
        const Run run = admin({ "backup", "b.sqlite" });
        QCOMPARE(run.exitCode, 0);
        // With a rollback journal a reader holds up writers, so the backup says that other
        // programs have to wait; with the write-ahead log it has nothing to say, as the test
        // before expects.
        QVERIFY2(run.err.contains("keeps a rollback journal") && run.err.contains("wait until the backup is done"),
            qPrintable(run.err));
        QCOMPARE(sqliteScalar(path("b.sqlite"), "SELECT count(*) FROM kng"), QStringLiteral("21"));
    }

    // Interrupted while it waits for a lock: no backup under the target's
    // name, nothing temporary beside it.
    void interruptedBackupLeavesNoFile()
    {
        QCOMPARE(makeDatabase(kSqlite, "Otdel", true), QString());
        setAliasKey("Otdel", "busy_timeout", "600000");
        SqliteHandle other(path("Otdel.sqlite"));
        // With the write-ahead log the backup would go on beside the writer and there would be
        // nothing to interrupt. With a rollback journal the exclusive transaction below keeps out
        // readers too, so the backup has to wait.
        QCOMPARE(other.scalar("PRAGMA journal_mode = DELETE"), QStringLiteral("delete"));
        QCOMPARE(other.exec("BEGIN EXCLUSIVE; DELETE FROM kng WHERE NKng = 1"), QString());
        // A folder of its own for the target, so that the listing below shows whatever the backup
        // left there and nothing else.
        QVERIFY(QDir(home()).mkdir("backups"));

        std::unique_ptr<QProcess> process = start({ "backup", "backups/b.sqlite" });
        QString seen;
        QVERIFY2(waitForError(*process, "is locked by another program's write", seen), qPrintable(seen));
        process->terminate();
        const Run run = finish(*process);
        QCOMPARE(run.exitCode, 143);
        QVERIFY2((seen + run.err).contains("Interrupted; no backup was written"), qPrintable(seen + run.err));
        QCOMPARE(
            QDir(path("backups")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
        QCOMPARE(other.exec("ROLLBACK"), QString());
    }

    // A backup whose books are a view that never ends, restored all the
    // same. Into a file its pages go as they are, and nothing reads the
    // view; to a server its rows would be read, on and on, until Ctrl+C or
    // SIGTERM ends that.
    void restoreOfAnEndlessView_data()
    {
        QTest::addColumn<QString>("backend");
        for (const QString& backend : backends())
            QTest::newRow(qPrintable(backend)) << backend;
    }

    void restoreOfAnEndlessView()
    {
        QFETCH(QString, backend);
        SKIP_WITHOUT(backend);
        QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
        const QString before = dump("Otdel");
        {
            SqliteHandle file(path("b.sqlite"));
            // The recursive query counts up from 1 for ever while the view asks for n < 0, so
            // reading it gives no row and does not end either. The departments are an ordinary
            // table.
            QCOMPARE(file.exec("CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd "
                               "INTEGER); INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5); "
                               "CREATE VIEW kng AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                               "SELECT n AS NKng, 'Книга' AS Kng, 1 AS NOtdel, 1 AS Cena FROM r WHERE n < 0"),
                QString());
        }
        std::unique_ptr<QProcess> process = start({ "restore", "--force", "--allow-triggers", "b.sqlite" });
        if (backend == kSqlite) {
            // finish() is the proof that nothing read the view: a restore that did would run into
            // its 120 seconds and give -1.
            const Run run = finish(*process);
            QCOMPARE(run.exitCode, 0);
            QVERIFY2(run.out.contains("that Knigi did not make: view \"kng\""), qPrintable(run.out + run.err));
            // Asks the catalogue for the kind of kng and not kng for its rows; a dump here would
            // read the endless view.
            QCOMPARE(sqliteScalar(path("Otdel.sqlite"), "SELECT type FROM sqlite_schema WHERE name = 'kng'"),
                QStringLiteral("view"));
            return;
        }
        // Two seconds of its processor's time go into reading the view (a
        // restore of one row takes a fraction).
        const auto cpuSeconds = [&] {
            // The times of a process stand in the 14th and 15th field of its stat line, user and
            // system, at the indexes 13 and 14. The split at blanks holds because the program's
            // name, the second field, has none.
            const QList<QByteArray> fields
                = readFile(QStringLiteral("/proc/%1/stat").arg(process->processId())).split(' ');
            // The times are counted in hundredths of a second, so 200 ticks make the two seconds.
            // When the process is gone, readFile() gives a single word in place of the fields, and
            // the answer is 0.
            return fields.size() > 15 ? double(fields[13].toLongLong() + fields[14].toLongLong()) / 100.0 : 0.0;
        };
        // Also ends when the process has stopped by itself, so a restore that fails early is seen
        // in the checks below and not after the full minute.
        QTRY_VERIFY_WITH_TIMEOUT(cpuSeconds() >= 2.0 || process->state() == QProcess::NotRunning, 60000);
        process->terminate();
        const Run run = finish(*process);
        QCOMPARE(run.exitCode, 143);
        QVERIFY2(run.err.contains("Interrupted; nothing was changed"), qPrintable(run.err));
        QCOMPARE(dump("Otdel"), before);
    }

    void checkFindsProblems_data()
    {
        QTest::addColumn<QString>("backend");
        // SQL; "text" for a text file, "demo" for the program's database,
        // "demo: " and SQL for that database changed so
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines"); // what the output holds, a line each

        // The two tables alone, without an application id and without indexes, so each case adds
        // the parts it needs and leaves out the one it is about.
        const QString oldSchema
            = "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd INTEGER) STRICT; "
              "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER) STRICT";
        // The indexes of the sorted lists, under names of their own.
        const QString sortIndexes = "CREATE INDEX t ON kng (Kng); CREATE INDEX o ON Otdel (Otdel); "
                                    "CREATE INDEX h ON Otdel (Boss); CREATE INDEX s ON Otdel (KolStd)";
        QTest::newRow("sqlite: the program's database") << kSqlite << "demo" << 0 << QStringList { "is sound" };
        // Its indexes go by other names: they are known by their columns.
        QTest::newRow("sqlite: a file from before the application id")
            << kSqlite
            << oldSchema + "; CREATE INDEX byDepartment ON kng (NOtdel); CREATE INDEX p ON kng (Cena, Kng); "
                + sortIndexes + "; " + knigi::historySql(QStringLiteral("sqlite")) + knigi::sqliteFindIndexSql()
            << 0 << QStringList { "is sound" };
        // Everything but the history is there, so what the check lists is the missing history
        // alone. An index on (Cena, Kng) serves for the price, since Cena comes first in it.
        QTest::newRow("sqlite: a file that keeps no history")
            << kSqlite
            << oldSchema + "; CREATE INDEX byDepartment ON kng (NOtdel); CREATE INDEX p ON kng (Cena, Kng); "
                + sortIndexes + "; " + knigi::sqliteFindIndexSql()
            << 1
            << QStringList { "the history of the changes is not kept in full: there is no table knigi_writer "
                             "(knigi-admin upgrade makes it)",
                   "there is no table Otdel_history", "there is no table kng_history" };
        QTest::newRow("sqlite: the history of a kind of change missing")
            << kSqlite << "demo: DROP TRIGGER kng_history_update" << 1
            << QStringList { "there is no trigger kng_history_update on table kng" };
        QTest::newRow("postgresql: a table's history missing")
            << kServer << "DROP TABLE otdel_history; DROP TRIGGER kng_history ON kng" << 1
            << QStringList { "there is no table Otdel_history", "there is no trigger kng_history on table kng" };
        QTest::newRow("sqlite: no find index of the titles")
            << kSqlite
            << oldSchema + "; CREATE INDEX byDepartment ON kng (NOtdel); CREATE INDEX p ON kng (Cena, Kng); "
                + sortIndexes + "; " + knigi::historySql(QStringLiteral("sqlite"))
            << 1 << QStringList { "table kng has no find index of its titles" };
        // The find index is kept up to date by its triggers, so with one of them gone it counts as
        // a fault though the index itself is there.
        QTest::newRow("sqlite: the find index without its trigger of updates")
            << kSqlite << "demo: DROP TRIGGER kng_find_Kng_update" << 1
            << QStringList { "lacks its trigger kng_find_Kng_update" };
        QTest::newRow("postgresql: no find index of the titles")
            << kServer << "DROP INDEX kng_find_kng" << 1
            << QStringList { "table kng has no find index of its titles (a GIN index of pg_trgm" };
        QTest::newRow("sqlite: a Float price")
            << kSqlite
            << "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY); "
               "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng VARCHAR(20), NOtdel INTEGER, Cena FLOAT)"
            << 1 << QStringList { "table kng: Type mismatch for field 'Cena', expecting: Integer actual: Float" };
        QTest::newRow("sqlite: columns and a table missing")
            << kSqlite << "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Cena INTEGER, NOtdel TEXT)" << 1
            << QStringList { "there is no table Otdel", "table kng: Field 'Kng' not found",
                   "table kng: Type mismatch for field 'NOtdel', expecting: Integer actual: String" };
        QTest::newRow("sqlite: another program's database")
            << kSqlite << "PRAGMA application_id = 305419896; " + oldSchema << 1
            << QStringList { "is no database of Knigi: its application_id is 0x12345678, not 0x4b4e4731" };
        // SQLite takes this book because foreign keys are not enforced on a connection unless it
        // asks for that. Book 7 names department 9 while department 1 is the only one, and the
        // check has to find it afterwards.
        QTest::newRow("sqlite: a book of a department that is not there")
            << kSqlite
            << "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT); "
               "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, "
               "NOtdel INTEGER REFERENCES Otdel (NOtdel), Cena INTEGER); "
               "INSERT INTO Otdel VALUES (1, 'Отдел'); INSERT INTO kng VALUES (7, 'Книга', 9, 10)"
            << 1 << QStringList { "foreign key: row 7 of table kng refers to a row of Otdel that is not there" };
        // The cast makes text of the bytes without looking at them. Each value is named by table,
        // key and column with its bytes in hexadecimal, since it cannot be shown as text.
        QTest::newRow("sqlite: texts that are not UTF-8")
            << kSqlite
            << oldSchema
                + "; INSERT INTO Otdel VALUES (1, cast(x'C1F3F5E3E0EBF2E5F0E8FF' AS TEXT), 'Иванов', 3), "
                  "(2, 'Отдел', cast(x'FF' AS TEXT), 4); INSERT INTO kng VALUES (5, cast(x'D0' AS TEXT), 1, 10)"
            << 1
            << QStringList {
                   "text not UTF-8: table Otdel, NOtdel 1, column Otdel: bytes C1 F3 F5 E3 E0 EB F2 E5 F0 E8 FF",
                   "text not UTF-8: table Otdel, NOtdel 2, column Boss: bytes FF",
                   "text not UTF-8: table kng, NKng 5, column Kng: bytes D0"
               };
        // A U+FFFD stored as such is valid UTF-8. The check must look at the bytes and not for
        // that character in the decoded text, where damaged bytes would look the same.
        QTest::newRow("sqlite: a replacement character written as such")
            << kSqlite
            << oldSchema + "; CREATE INDEX a ON kng (NOtdel); CREATE INDEX b ON kng (Cena); " + sortIndexes
                + "; INSERT INTO Otdel VALUES (1, 'Отдел \uFFFD', 'Иванов', 3); "
                + knigi::historySql(QStringLiteral("sqlite")) + knigi::sqliteFindIndexSql()
            << 0 << QStringList { "is sound" };
        QTest::newRow("sqlite: a trigger that empties kng when a department is edited")
            << kSqlite << "demo: CREATE TRIGGER wipe AFTER UPDATE ON Otdel BEGIN DELETE FROM kng; END" << 1
            << QStringList { "trigger \"wipe\" on table Otdel was not made by Knigi",
                   ": CREATE TRIGGER wipe AFTER UPDATE ON Otdel BEGIN DELETE FROM kng; END" };
        // The statement is quoted up to its first line break, which stands before BEGIN, and the
        // ellipsis shows that it goes on; each problem thus stays on one line of the output.
        QTest::newRow("sqlite: a trigger on kng with an endless join")
            << kSqlite
            << "demo: CREATE TRIGGER endless AFTER UPDATE ON kng\nBEGIN SELECT count(*) FROM kng a, kng b, kng c, "
               "kng d, kng e, kng f, kng g, kng h, kng i, kng j, kng k, kng l; END"
            << 1
            << QStringList { "trigger \"endless\" on table kng", ": CREATE TRIGGER endless AFTER UPDATE ON kng …" };
        // The view would never end if it were read, so the check has to recognise it from the
        // catalogue, and say that it left out the rows and columns.
        QTest::newRow("sqlite: a view kng over an endless recursive query")
            << kSqlite
            << "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT); CREATE VIEW kng AS WITH RECURSIVE r(n) "
               "AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT n AS NKng, 'Книга' AS Kng, 1 AS NOtdel, 1 AS Cena "
               "FROM r WHERE n < 0"
            << 1
            << QStringList { "view \"kng\" was not made by Knigi", ": CREATE VIEW kng AS WITH RECURSIVE r(n)",
                   "table kng is such a view, so its rows and columns were not read" };
        QTest::newRow("sqlite: a text file")
            << kSqlite << "text" << 1 << QStringList { "is not an SQLite database file" };
        // The word "damaged" is no SQL: checkFindsProblems() makes the demo database for it and
        // overwrites part of an index.
        QTest::newRow("sqlite: damaged") << kSqlite << "damaged" << 1 << QStringList { "integrity: " };
        QTest::newRow("postgresql: the program's tables") << kServer << "demo" << 0 << QStringList { "is sound" };
        QTest::newRow("postgresql: a Float price")
            << kServer << "ALTER TABLE kng ALTER Cena TYPE double precision" << 1
            << QStringList { "table kng: Type mismatch for field 'Cena', expecting: Integer actual: Float" };
        QTest::newRow("postgresql: no primary key")
            << kServer << "ALTER TABLE kng DROP CONSTRAINT kng_pkey" << 1
            << QStringList { "table kng has no primary key; the program needs one on NKng" };
        QTest::newRow("postgresql: the key on another column")
            << kServer << "ALTER TABLE otdel DROP CONSTRAINT otdel_pkey; ALTER TABLE otdel ADD code serial PRIMARY KEY"
            << 1 << QStringList { "table Otdel has its primary key on code; the program needs it on NOtdel" };
        QTest::newRow("postgresql: a table missing")
            << kServer << "DROP TABLE otdel" << 1 << QStringList { "there is no table Otdel" };
        const QString programTables
            = "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel VARCHAR(60), Boss VARCHAR(60), KolStd INTEGER); "
              "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng VARCHAR(60), NOtdel INTEGER, Cena INTEGER); ";
        // The index has the name of the one on the price and stands on NOtdel. It counts for its
        // column and not for its name, so the price is still without one.
        QTest::newRow("sqlite: no index on the price")
            << kSqlite << programTables + "CREATE INDEX kng_Cena ON kng (NOtdel)" << 1
            << QStringList { "table kng has no index on Cena: the program reads the whole table where it looks "
                             "books up by price (knigi-admin upgrade makes the index)" };
        // An index with a WHERE leaves out rows, so a search for any department cannot rely on it.
        QTest::newRow("sqlite: a partial index is none")
            << kSqlite
            << programTables + "CREATE INDEX a ON kng (NOtdel) WHERE NOtdel > 0; CREATE INDEX b ON kng (Cena)" << 1
            << QStringList { "table kng has no index on NOtdel" };
        // NOtdel is the second column of this index. Its entries are in the order of the price
        // first, which does not help to find a department.
        QTest::newRow("postgresql: no index on the department")
            << kServer << "DROP INDEX kng_notdel; CREATE INDEX kng_by_price ON kng (Cena, NOtdel)" << 1
            << QStringList { "table kng has no index on NOtdel: the program reads the whole table where it looks "
                             "books up by department (knigi-admin upgrade makes the index)" };
        // An index can be read from either end: (Cena DESC NULLS LAST, NKng DESC) read backwards
        // gives the prices upwards with the empty ones first, the order the list needs, so it is
        // as good as the program's own.
        QTest::newRow("postgresql: the indexes under other names")
            << kServer
            << "DROP INDEX kng_notdel; DROP INDEX kng_cena; CREATE INDEX d ON kng (NOtdel NULLS FIRST, NKng); "
               "CREATE INDEX p ON kng (Cena DESC NULLS LAST, NKng DESC)"
            << 0 << QStringList { "is sound" };
        // A sorted list reads an index by its columns: it is known by them,
        // in their order and with the empty values where the list puts them.
        QTest::newRow("sqlite: no index for the titles' order")
            << kSqlite << "demo: DROP INDEX kng_Kng; CREATE INDEX k ON kng (Kng COLLATE NOCASE)" << 1
            << QStringList { "table kng has no index on kng (Kng): a list sorted by Kng is sorted whole at every read "
                             "(knigi-admin upgrade makes the index)" };
        // PostgreSQL puts empty values last in an ascending index unless told otherwise, so the
        // missing NULLS FIRST is all that is wrong with this one.
        QTest::newRow("postgresql: an index for the titles' order with the empty values last")
            << kServer << "DROP INDEX kng_kng; CREATE INDEX k ON kng (Kng COLLATE \"ru-x-icu\", NKng)" << 1
            << QStringList { "table kng has no index on kng (Kng COLLATE \"ru-x-icu\" NULLS FIRST, NKng)" };
        QTest::newRow("postgresql: an index for the titles' order in the code points' order")
            << kServer << "DROP INDEX kng_kng; CREATE INDEX k ON kng (Kng NULLS FIRST, NKng)" << 1
            << QStringList {
                   "table kng has no index on kng (Kng COLLATE \"ru-x-icu\" NULLS FIRST, NKng): a list sorted "
                   "by Kng"
               };
        // The name of the trigger in the message is in lower case, as the server keeps names
        // written without quotes.
        QTest::newRow("postgresql: no triggers of live refresh")
            << kServer << "DROP TRIGGER otdel_changes ON otdel; DROP TRIGGER kng_changes ON kng" << 1
            << QStringList { "table Otdel has no trigger otdel_changes", "table kng has no trigger kng_changes" };
        QTest::newRow("postgresql: the older triggers of live refresh")
            << kServer << QString::fromLatin1(kOlderKngTriggers) << 1
            << QStringList { "the triggers of live refresh on kng are out of date" };
    }

    // An older server database gets the triggers of live refresh; a file
    // needs nothing.
    // The older ones, which named only the table, are replaced.
    void upgradeInstallsTheTriggers_data()
    {
        QTest::addColumn<QString>("setup");
        // CASCADE takes with the function all triggers that call it, so after this no table has
        // one left, and upgrade has to make the function as well.
        QTest::newRow("none") << "DROP TRIGGER kng_changes ON kng; DROP FUNCTION knigi_notify() CASCADE";
        QTest::newRow("the older ones") << QString::fromLatin1(kOlderKngTriggers);
    }
    void upgradeInstallsTheTriggers()
    {
        QFETCH(QString, setup);
        SKIP_WITHOUT(kServer);
        QCOMPARE(makeDatabase(kServer, "Otdel", true), QString());
        QCOMPARE(schema().exec(setup), QString());
        // Shows that the setup did its damage, so that exit code 0 after the upgrade means
        // something.
        QCOMPARE(admin({ "check" }).exitCode, 1);
        Run run = admin({ "upgrade" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Installed the triggers of live refresh"), qPrintable(run.out + run.err));
        // Again, it finds nothing to do, and says so.
        run = admin({ "upgrade" });
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(run.err, QString());
        QVERIFY2(run.out.contains("is up to date") && !run.out.contains("Installed"), qPrintable(run.out));
        const Run checked = admin({ "check" });
        QCOMPARE(checked.exitCode, 0);
        QVERIFY2(checked.out.contains("is sound"), qPrintable(checked.out + checked.err));
    }

    // What upgrade says: what it changed, or that the database is up to
    // date; then what check finds that it cannot mend.
    void upgradeAnswers_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<QString>("setup"); // SQL on the demo database; for sqlite "file:" and a database's SQL
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err"); // what standard error holds; empty for nothing
        // The SQL in these rows is taken by both databases: names without quotes fit either of
        // them in any case.
        for (const QString& backend : backends()) {
            QTest::newRow(qPrintable(backend + ": right after init"))
                << backend << QString() << 0 << "is up to date: upgrade has nothing to change\n"
                << QString();
            QTest::newRow(qPrintable(backend + ": the history of the books missing"))
                << backend << "DROP TABLE kng_history" << 0
                << "Made the history of the changes (table kng_history) of alias Otdel" << QString();
            QTest::newRow(qPrintable(backend + ": the book indexes missing"))
                << backend << "DROP INDEX kng_NOtdel; DROP INDEX kng_Cena" << 0
                << "Made the indexes of table kng on NOtdel and Cena" << QString();
        }
        QTest::newRow("sqlite: the find index missing")
            << kSqlite
            << "DROP TABLE kng_find_Kng; DROP TRIGGER kng_find_Kng_insert; DROP TRIGGER kng_find_Kng_update; "
               "DROP TRIGGER kng_find_Kng_delete"
            << 0 << "Made the find index of the titles of table kng of alias Otdel" << QString();
        // One missing trigger means that deletes may have passed the index by, so the answer is
        // the same as for a missing index: it is made whole again.
        QTest::newRow("sqlite: the find index without its trigger of deletes")
            << kSqlite << "DROP TRIGGER kng_find_Kng_delete" << 0
            << "Made the find index of the titles of table kng of alias Otdel" << QString();
        QTest::newRow("postgresql: the find index missing")
            << kServer << "DROP INDEX kng_find_kng" << 0
            << "Made the find index of the titles of table kng (pg_trgm) of alias Otdel" << QString();
        QTest::newRow("sqlite: an index of the sorted lists missing")
            << kSqlite << "DROP INDEX Otdel_Boss" << 0 << "Made the index Otdel (Boss) for sorted lists of alias Otdel"
            << QString();
        QTest::newRow("postgresql: the book indexes with the empty values last")
            << kServer
            << "DROP INDEX kng_kng; DROP INDEX kng_cena; CREATE INDEX kng_cena ON kng (Cena, NKng); "
               "CREATE INDEX k ON kng (Kng DESC, NKng DESC)"
            << 0 << "Made the index kng (Kng COLLATE \"ru-x-icu\" NULLS FIRST, NKng) for sorted lists of alias Otdel ("
            << QString();
        // A table now has the name kng_Cena, and in SQLite tables and indexes share their names.
        // The upgrade has to get its index made all the same, so it cannot insist on the usual
        // name.
        QTest::newRow("sqlite: the index on the price missing")
            << kSqlite << "DROP INDEX kng_Cena; CREATE TABLE kng_Cena (x)" << 0
            << "Made the index of table kng on Cena of alias Otdel" << QString();
        // The tables come from this SQL and not from init. The upgrade makes the history it can
        // make and still ends with 1, because the type of the price is beyond it; both answers are
        // expected, one on each output.
        QTest::newRow("sqlite: a price column of REAL")
            << kSqlite
            << "file:CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel VARCHAR(60)); CREATE TABLE kng (NKng "
               "INTEGER PRIMARY KEY, Kng VARCHAR(60), NOtdel INTEGER, Cena REAL); CREATE INDEX a ON kng (NOtdel); "
               "CREATE INDEX b ON kng (Cena); CREATE INDEX c ON kng (Kng); CREATE INDEX d ON Otdel (Otdel)"
            << 1 << "Made the history of the changes (table knigi_writer, table Otdel_history, table kng_history)"
            << "upgrade cannot mend what 'knigi-admin check' finds:\n  table kng: Type mismatch for field 'Cena', "
               "expecting: Integer actual: Float\n";
        QTest::newRow("postgresql: a price column of double precision")
            << kServer << "ALTER TABLE kng ALTER Cena TYPE double precision" << 1 << "is up to date"
            << "upgrade cannot mend what 'knigi-admin check' finds:\n  table kng: Type mismatch for field 'Cena', "
               "expecting: Integer actual: Float\n";
    }

    void upgradeAnswers()
    {
        QFETCH(QString, backend);
        QFETCH(QString, setup);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        SKIP_WITHOUT(backend);
        // The prefix is five characters long and is cut off before the SQL is run. No init has
        // made the alias here, so the registry is written by hand.
        if (setup.startsWith(QLatin1String("file:"))) {
            SqliteHandle file(path("Otdel.sqlite"));
            QCOMPARE(file.exec(setup.mid(5)), QString());
            QVERIFY(writeFile(registryPath(), "[Otdel]\ndriver=sqlite\npath=" + path("Otdel.sqlite").toUtf8() + "\n"));
        } else {
            QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
            if (!setup.isEmpty()) {
                if (backend == kServer) {
                    QCOMPARE(schema().exec(setup), QString());
                } else {
                    SqliteHandle file(path("Otdel.sqlite"));
                    QCOMPARE(file.exec(setup), QString());
                }
            }
        }
        Run run = admin({ "upgrade" });
        QCOMPARE(run.exitCode, exitCode);
        QVERIFY2(run.out.contains(out), qPrintable(run.out + run.err));
        // When nothing is expected on standard error it has to be empty, not merely free of some
        // text.
        if (err.isEmpty())
            QCOMPARE(run.err, QString());
        else
            QVERIFY2(run.err.contains(err), qPrintable(run.err));
        // A database that upgrade could not mend would not pass the check below, so these rows end
        // here.
        if (exitCode != 0)
            return;
        // Then check finds nothing, and upgrade nothing more to do.
        const Run checked = admin({ "check" });
        QCOMPARE(checked.exitCode, 0);
        run = admin({ "upgrade" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("is up to date") && !run.out.contains("Made"), qPrintable(run.out));
        // 5 departments and 21 books with the header line of each table: the upgrade has neither
        // lost nor doubled a row.
        QCOMPARE(dump("Otdel").count('\n'), 5 + 21 + 2);
    }

    // A server catalogue made when the book indexes were of one column gets
    // them with the book's number after that column, under the same names;
    // a second upgrade finds nothing to do.
    void upgradeRebuildsOldBookIndexes()
    {
        SKIP_WITHOUT(kServer);
        QCOMPARE(makeDatabase(kServer, "Otdel", true), QString());
        // Puts indexes of one column back under the names of the newer ones. The name therefore
        // tells nothing, and the upgrade has to look at the columns.
        QCOMPARE(schema().exec("DROP INDEX kng_NOtdel; CREATE INDEX kng_NOtdel ON kng (NOtdel); "
                               "DROP INDEX kng_Cena; CREATE INDEX kng_Cena ON kng (Cena)"),
            QString());
        Run run = admin({ "upgrade" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("Made 2 indexes of table kng again"), qPrintable(run.out + run.err));
        // Gives each index of kng as name:columns, ordered by name. The columns are sorted by
        // their place in the index and not in the table, so an index on (nkng, cena) would not
        // pass for one on (cena, nkng).
        const QString columns = QStringLiteral(
            "SELECT string_agg(c.relname || ':' || (SELECT string_agg(a.attname, ',' ORDER BY "
            "array_position(i.indkey::int2[], a.attnum)) FROM pg_attribute a WHERE a.attrelid = i.indrelid "
            "AND a.attnum = ANY(i.indkey)), ' ' ORDER BY c.relname) FROM pg_index i "
            "JOIN pg_class c ON c.oid = i.indexrelid WHERE i.indrelid = 'kng'::regclass");
        QCOMPARE(schema().scalar(columns).toString(),
            QStringLiteral("kng_cena:cena,nkng kng_kng:kng,nkng kng_notdel:notdel,nkng kng_pkey:nkng"));
        // Made again with the empty values first, they serve the sorted lists
        // too: none is made beside them.
        QCOMPARE(schema()
                     .scalar("SELECT count(*) FROM pg_index WHERE indrelid = 'kng'::regclass "
                             "AND indoption[0] = 2")
                     .toInt(),
            3);
        run = admin({ "upgrade" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(!run.out.contains("indexes of table kng"), qPrintable(run.out));
        // Making indexes again leaves the table itself alone.
        QCOMPARE(schema().scalar("SELECT count(*) FROM kng").toInt(), 21);
    }

    void checkFindsProblems()
    {
        QFETCH(QString, backend);
        QFETCH(QString, setup);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        SKIP_WITHOUT(backend);
        // On the server each row starts from the program's own tables, and the SQL then takes
        // something away or changes it; "demo" stands for no change.
        if (backend == kServer) {
            QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
            if (setup != QLatin1String("demo"))
                QCOMPARE(schema().exec(setup), QString());
        } else if (setup == QLatin1String("demo") || setup == QLatin1String("damaged")
            || setup.startsWith(QLatin1String("demo: "))) {
            QCOMPARE(makeDatabase(backend, "Otdel", true), QString());
            // The prefix "demo: " is six characters long; what follows is run on the finished
            // database, as another program would.
            if (setup.startsWith(QLatin1String("demo: "))) {
                SqliteHandle file(path("Otdel.sqlite"));
                QCOMPARE(file.exec(setup.mid(6)), QString());
            }
            if (setup == QLatin1String("damaged")) {
                // The pages of an index overwritten: the table reads on,
                // the index no longer agrees with it.
                SqliteHandle file(path("Otdel.sqlite"));
                const int page = file.scalar("SELECT rootpage FROM sqlite_schema WHERE name = 'kng_Cena'").toInt();
                // Page 1 holds the header of the file and its catalogue. Overwriting that would
                // make the file unreadable, which is another fault than the one meant here.
                QVERIFY(page > 1);
                // Brings all pages from the write-ahead log into the file itself. A newer copy of
                // the page in the log would be read in place of the overwritten one, and the
                // damage would not show.
                QCOMPARE(file.exec("PRAGMA wal_checkpoint(TRUNCATE)"), QString());
                QFile raw(path("Otdel.sqlite"));
                QVERIFY(raw.open(QIODevice::ReadWrite));
                // Pages are numbered from 1 and 4096 bytes long here, so page 5 begins at 4 * 4096
                // = 16384. The 8 bytes added leave the start of the page's header as it is, and
                // the 64 bytes written fall on what follows.
                QVERIFY(raw.seek(qint64(page - 1) * 4096 + 8));
                raw.write(QByteArray(64, '\x7f'));
            }
        } else {
            if (setup == QLatin1String("text")) {
                QVERIFY(writeFile(path("Otdel.sqlite"), "Книги, которые надо купить"));
            } else {
                SqliteHandle file(path("Otdel.sqlite"));
                QCOMPARE(file.exec(setup), QString());
            }
            // As a user may write it: 'alias set' takes no file that is
            // not an SQLite database.
            QVERIFY(writeFile(registryPath(), "[Otdel]\ndriver=sqlite\npath=" + path("Otdel.sqlite").toUtf8() + "\n"));
        }
        // Taken after the setup is complete, so that the comparison at the end shows whether the
        // check itself left the folder as it was.
        const auto files = snapshot(home());
        const Run run = admin({ "check" });
        QCOMPARE(run.exitCode, exitCode);
        // Each expected text has to stand within one line of the output that is properly ended. It
        // is escaped, since the messages have brackets, dots and quotes that a regular expression
        // would read otherwise.
        for (const QString& line : lines)
            QVERIFY2(run.out.contains(QRegularExpression(
                         QStringLiteral("(^|\\n)[^\\n]*%1[^\\n]*\\n").arg(QRegularExpression::escape(line)))),
                qPrintable(run.out + run.err));
        if (exitCode == 0) {
            // A sound database is one line of output, without remarks in front of it.
            QCOMPARE(run.out.count('\n'), 1);
        } else {
            QVERIFY2(run.err.contains(QStringLiteral("knigi-admin: alias Otdel (")), qPrintable(run.err));
            // Each problem is one line on standard output, so their number has to be the one in
            // the summary on standard error. With three lines it says "): 3 problem", and the text
            // ends there to fit the singular and the plural.
            QVERIFY2(run.err.contains(QStringLiteral("): %1 problem").arg(run.out.count('\n'))), qPrintable(run.err));
        }
        QCOMPARE(snapshot(home()), files);
    }

    // With the extension amcheck, the server's indexes and rows are
    // checked too.
    void checkUsesAmcheckWhereInstalled()
    {
        SKIP_WITHOUT(kServer);
        QCOMPARE(makeDatabase(kServer, "Otdel", true), QString());
        // The first run is without the extension: the check leaves that part out, says so on
        // standard error and still ends with 0.
        Run run = admin({ "check" });
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.err.contains("amcheck is not installed"), qPrintable(run.err));
        // Put into the schema of the case, so it goes with the schema in cleanup() and the other
        // cases find the server without it. Installing may need rights that the test's user does
        // not have, and then the rest is skipped with the server's reason.
        const QString installed
            = schema().exec(QStringLiteral("CREATE EXTENSION amcheck WITH SCHEMA %1").arg(schema().name()));
        if (!installed.isEmpty())
            QSKIP(qPrintable(QStringLiteral("amcheck cannot be installed here: %1").arg(installed)));
        run = admin({ "check" });
        QCOMPARE(run.err, QString());
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.out.contains("is sound"), qPrintable(run.out));
    }
};

// Runs the tests under a QCoreApplication, without a display. The application object is needed for
// the process id in the schemas' names and for the waits that let events through. The moc file is
// included below because the class with Q_OBJECT is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(tst_AdminTools)
#include "tst_admintools.moc"
