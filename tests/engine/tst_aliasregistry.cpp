// The alias registry: an INI file of named databases, read and written the
// way knigi-admin and the program use it.

#include "aliasregistry.h"
#include "exception.h"
#include "session.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using knigi::Alias;
using knigi::AliasRegistry;

namespace {

// Returns the permission bits with set-uid, set-gid and sticky included, so a comparison with 0700
// also fails if one of those is set. A failed stat() gives -1, which equals no mode.
int modeOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// The marker keeps a file that cannot be opened apart from an empty one; the test that removes the
// last alias expects empty contents and would otherwise pass with the file gone.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Creates the folders on the way and replaces the file. It is opened without QIODevice::Text, so
// CR and LF reach the disk exactly as given. A failing check in here returns from this helper
// only; the calling test runs on with the failure recorded.
void writeFile(const QString& path, const QByteArray& data)
{
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(data), data.size());
}

// Runs the step and returns the message of the engine error it throws. Other exceptions pass
// through to Qt Test. A step that succeeds yields a marker that contains no expected cause, so an
// error that fails to appear is noticed too.
QString engineError(const std::function<void()>& step)
{
    try {
        step();
    } catch (const knigi::EDBEngineError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

// An alias in one line, the way the tests compare them.
QString described(const Alias& alias)
{
    // The driver is printed even when the file names none: a group holding just path=/k.sqlite
    // comes out as "Keep driver=sqlite path=/k.sqlite". An empty path is left out, so a server
    // alias shows only its parameters after the driver.
    QString text = alias.name + QStringLiteral(" driver=") + alias.driver;
    if (!alias.path.isEmpty())
        text += QStringLiteral(" path=") + alias.path;
    for (auto it = alias.params.cbegin(); it != alias.params.cend(); ++it)
        text += QLatin1Char(' ') + it.key() + QLatin1Char('=') + it.value();
    return text;
}

} // namespace

// Every test works on a registry file in a temporary folder of its own, made by init(). The tests
// approach that file from two sides: they write it with set() and remove() and compare its bytes,
// or write the bytes themselves and compare what find() and list() make of them. Since an
// AliasRegistry is given just a path, several objects on the same file must agree.
class AliasRegistryTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void pathsResolve_data();
    void pathsResolve();
    void namesIgnoreCase();
    void listsEveryAliasWithItsParameters();
    void missingRegistryHasNoAliasesAndStaysMissing();
    void writtenFilesArePrivate();
    void defaultPathFollowsXdgConfigHome();
    void valuesReadBackExactly_data();
    void valuesReadBackExactly();
    void quotedValuesOfEarlierVersions_data();
    void quotedValuesOfEarlierVersions();
    void listsWhatFindFinds_data();
    void listsWhatFindFinds();
    void unreadableRegistryNamesTheCause_data();
    void unreadableRegistryNamesTheCause();
    void writingKeepsTheRestOfTheFile_data();
    void writingKeepsTheRestOfTheFile();

private:
    // Replacing the pointer destroys the previous QTemporaryDir, which deletes its folder with
    // everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    // Neither conf nor conf/knigi exists at the start of a test, so the registry has to create
    // both on its first write.
    QString registryPath() const { return m_dir->filePath(QStringLiteral("conf/knigi/aliases.ini")); }
};

// Qt Test calls this before each test function and again before each of its data rows, so no row
// sees a file another row wrote.
void AliasRegistryTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Nothing here reaches the user's own registry.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->filePath(QStringLiteral("conf"))));
}

// Relative paths count from the folder of the registry file, not from the working directory of the
// process.
void AliasRegistryTest::pathsResolve_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("resolved"); // under the temporary folder

    QTest::newRow("plain name beside the registry") << "Otdel.sqlite"
                                                    << "conf/knigi/Otdel.sqlite";
    QTest::newRow("relative sub-folder") << "db/Otdel.sqlite"
                                         << "conf/knigi/db/Otdel.sqlite";
    // From conf/knigi the two steps up lead to the temporary folder itself, so the result is
    // data/Otdel.sqlite directly beneath it.
    QTest::newRow("relative parent") << "../../data/Otdel.sqlite"
                                     << "data/Otdel.sqlite";
    QTest::newRow("dot segments cleaned") << "./db/../Otdel.sqlite"
                                          << "conf/knigi/Otdel.sqlite";
}

void AliasRegistryTest::pathsResolve()
{
    QFETCH(QString, stored);
    QFETCH(QString, resolved);

    AliasRegistry registry(registryPath());
    registry.set({ QStringLiteral("Otdel"), QStringLiteral("sqlite"), stored, {} });
    // Another reader of the same file sees the same: nothing is kept in memory.
    const auto alias = AliasRegistry(registryPath()).find(QStringLiteral("Otdel"));
    QVERIFY(alias);
    QCOMPARE(alias->path, QDir::cleanPath(m_dir->filePath(resolved)));

    // An absolute path has to come back unchanged, with no registry folder put before it.
    const QString absolute = m_dir->filePath(QStringLiteral("elsewhere/x.sqlite"));
    registry.set({ QStringLiteral("Abs"), QStringLiteral("sqlite"), absolute, {} });
    QCOMPARE(registry.find(QStringLiteral("Abs"))->path, absolute);
}

void AliasRegistryTest::namesIgnoreCase()
{
    AliasRegistry registry(registryPath());
    registry.set({ QStringLiteral("Otdel"), QStringLiteral("sqlite"), QStringLiteral("a.sqlite"), {} });

    for (const char* name : { "Otdel", "OTDEL", "otdel", "oTdEl" }) {
        const auto alias = registry.find(QString::fromLatin1(name));
        QVERIFY2(alias, name);
        // The name comes back as it was stored, not as it was asked for: a search for oTdEl
        // answers Otdel.
        QCOMPARE(alias->name, QStringLiteral("Otdel"));
    }
    // The whole name has to match; a beginning of it is not enough.
    QVERIFY(!registry.find(QStringLiteral("Otde")));

    // Setting a name that differs only in case replaces the entry.
    registry.set({ QStringLiteral("OTDEL"), QStringLiteral("sqlite"), QStringLiteral("b.sqlite"), {} });
    // The new spelling and the new path both take over, and one entry is left. Two entries
    // differing only in case would make the result of find() depend on their order.
    const QList<Alias> all = registry.list();
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].name, QStringLiteral("OTDEL"));
    QVERIFY(all[0].path.endsWith(QLatin1String("/b.sqlite")));

    // remove() tells whether there was something to remove, so the second call, in another
    // spelling, returns false without an error.
    QVERIFY(registry.remove(QStringLiteral("otdel")));
    QVERIFY(!registry.remove(QStringLiteral("Otdel")));
    QVERIFY(registry.list().isEmpty());
}

void AliasRegistryTest::listsEveryAliasWithItsParameters()
{
    AliasRegistry registry(registryPath());
    registry.set({ QStringLiteral("Otdel"), QStringLiteral("sqlite"), QStringLiteral("o.sqlite"), {} });
    registry.set({ QStringLiteral("Archive"), QStringLiteral("sqlite"), QStringLiteral("a.sqlite"),
        { { QStringLiteral("user"), QStringLiteral("ivanov") },
            { QStringLiteral("note"), QStringLiteral("old, read only") } } });
    registry.set({ QStringLiteral("Server"), QStringLiteral("other"), QString(), {} });

    // The map sorts by name, so the comparison of its keys does not depend on the order in which
    // list() returns the aliases.
    QMap<QString, Alias> byName;
    for (const Alias& a : registry.list())
        byName.insert(a.name, a);
    QCOMPARE(byName.keys(), (QStringList { "Archive", "Otdel", "Server" }));
    QCOMPARE(byName["Archive"].params.value("user"), QStringLiteral("ivanov"));
    // The comma stays part of one string. QSettings would read an unquoted comma in an INI value
    // as a separator and return a list.
    QCOMPARE(byName["Archive"].params.value("note"), QStringLiteral("old, read only"));
    // Two parameters and no more: driver and path have members of their own and must not turn up
    // here a second time.
    QCOMPARE(byName["Archive"].params.size(), 2);
    QVERIFY(byName["Otdel"].params.isEmpty());
    // set() takes a driver name without asking whether such a driver exists, and an alias may have
    // no path at all.
    QCOMPARE(byName["Server"].driver, QStringLiteral("other"));
    QVERIFY(byName["Server"].path.isEmpty());

    QVERIFY(registry.remove(QStringLiteral("archive")));
    QCOMPARE(registry.list().size(), 2);
    QVERIFY(registry.find(QStringLiteral("Otdel")));
}

// Asking must not create anything. Even remove(), which otherwise writes, has to leave the disk
// alone when there is nothing to remove, so not even the outer conf folder may appear.
void AliasRegistryTest::missingRegistryHasNoAliasesAndStaysMissing()
{
    AliasRegistry registry(registryPath());
    QVERIFY(!registry.find(QStringLiteral("Otdel")));
    QVERIFY(registry.list().isEmpty());
    QVERIFY(!registry.remove(QStringLiteral("Otdel")));
    QVERIFY(!QFile::exists(registryPath()));
    QVERIFY(!QDir(m_dir->filePath(QStringLiteral("conf"))).exists());
}

// Three writes come before the checks, the last of them a removal. The modes and the absence of
// leftovers thus have to hold after an existing file is rewritten, not just after the first one is
// created.
void AliasRegistryTest::writtenFilesArePrivate()
{
    AliasRegistry registry(registryPath());
    registry.set({ QStringLiteral("Otdel"), QStringLiteral("sqlite"), QStringLiteral("o.sqlite"), {} });
    registry.set({ QStringLiteral("Second"), QStringLiteral("sqlite"), QStringLiteral("s.sqlite"), {} });
    QVERIFY(registry.remove(QStringLiteral("Second")));

    const QString folder = QFileInfo(registryPath()).absolutePath();
    QCOMPARE(modeOf(folder), 0700);
    QCOMPARE(modeOf(m_dir->filePath(QStringLiteral("conf"))), 0700); // made on the way
    QCOMPARE(modeOf(registryPath()), 0600);
    // No temporary file of the write is left beside the registry.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList { "aliases.ini" });
}

void AliasRegistryTest::defaultPathFollowsXdgConfigHome()
{
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_dir->path()));
    const QString withVariable = AliasRegistry::defaultPath();
    // A relative value is not a base directory and is ignored.
    qputenv("XDG_CONFIG_HOME", "relative/dir");
    const QString withRelative = AliasRegistry::defaultPath();
    // The variable is put back before the comparisons, because a failing QCOMPARE leaves the
    // function at once and would skip a later restore.
    qputenv("XDG_CONFIG_HOME", saved);

    QCOMPARE(withVariable, m_dir->path() + QStringLiteral("/knigi/aliases.ini"));
    // With the relative value ignored, the path falls back to .config in the home folder, as the
    // XDG rules say for an unset variable.
    QCOMPARE(withRelative, QDir::homePath() + QStringLiteral("/.config/knigi/aliases.ini"));
}

// The rows fix when a value is written plain and when in quotes. Plain is the rule, even with
// commas, semicolons or quotes inside. Quotes are needed where a plain line would not read back
// the same: blanks at an end, a quote at both ends, line breaks, control characters and lone
// surrogates.
void AliasRegistryTest::valuesReadBackExactly_data()
{
    QTest::addColumn<QString>("key"); // path: of a file alias; connection: of a server's
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("line"); // how the registry writes it

    QTest::newRow("path with a comma") << "path"
                                       << "/x/Books, 2024/Otdel.sqlite"
                                       << "path=/x/Books, 2024/Otdel.sqlite";
    QTest::newRow("path with ; # = \\ \"") << "path"
                                           << R"(/x/a;b #c=d\e "f"/Otdel.sqlite)"
                                           << R"(path=/x/a;b #c=d\e "f"/Otdel.sqlite)";
    QTest::newRow("path beginning with a quote") << "path"
                                                 << R"(/"x/Otdel.sqlite)"
                                                 << R"(path=/"x/Otdel.sqlite)";
    QTest::newRow("non-ASCII path") << "path"
                                    << "/x/Отдел — книги/Ёлка.sqlite"
                                    << "path=/x/Отдел — книги/Ёлка.sqlite";
    // Blanks around a plain value are dropped on reading, so the one at the end survives only
    // inside quotes.
    QTest::newRow("path with a blank at the end") << "path"
                                                  << "/x/Otdel.sqlite "
                                                  << R"(path="/x/Otdel.sqlite ")";
    // The value has equals signs of its own, so a line must be split at its first one: the key is
    // connection, and dbname=knigi with the rest is the value.
    QTest::newRow("connection with a comma") << "connection"
                                             << "dbname=knigi options=-c search_path=a,public"
                                             << "connection=dbname=knigi options=-c search_path=a,public";
    QTest::newRow("connection with quotes, ; and #")
        << "connection"
        << R"(host=db dbname='knigi test' application_name='a;b #c' options="-c x=1")"
        << R"(connection=host=db dbname='knigi test' application_name='a;b #c' options="-c x=1")";
    QTest::newRow("connection with a backslash") << "connection"
                                                 << R"(dbname='it\'s')"
                                                 << R"(connection=dbname='it\'s')";
    // Written plain, this value would be taken for a quoted one and lose its own quotes. It
    // therefore gets an outer pair, and its own quotes become \".
    QTest::newRow("value starting and ending with a quote") << "connection"
                                                            << R"("dbname=knigi")"
                                                            << R"(connection="\"dbname=knigi\"")";
    QTest::newRow("two quotes") << "connection"
                                << R"("")"
                                << R"(connection="\"\"")";
    // A single quote cannot be both the opening and the closing one, so it stays plain, whereas
    // two quotes in the row above have to be wrapped.
    QTest::newRow("one quote") << "connection"
                               << R"(")"
                               << R"(connection=")";
    QTest::newRow("quotes and backslashes") << "connection"
                                            << R"("a\" \\b\")"
                                            << R"(connection="\"a\\\" \\\\b\\\"")";
    QTest::newRow("blanks around") << "connection"
                                   << " \tdbname=knigi  "
                                   << R"(connection=" \tdbname=knigi  ")";
    // A value has to stay on one line of the file, so CR and LF are written as the escapes \r and
    // \n.
    QTest::newRow("line breaks") << "connection"
                                 << "dbname=knigi\r\nuser=anna\n"
                                 << R"(connection="dbname=knigi\r\nuser=anna\n")";
    // A hex escape runs on as long as hex digits follow. After \x1 a plain f would be read as
    // \x1f, so the f is written as \x66. The literal here is joined from two pieces because C++
    // reads its own escapes the same way.
    QTest::newRow("control character before a hex digit")
        << "connection" << QStringLiteral("a\x01") + QStringLiteral("f\x7F") << R"(connection="a\x1\x66\x7f")";
    // UTF-8 cannot hold half a surrogate pair, so its code is written as an escape. The 8 after it
    // is a hex digit and has to be escaped as \x38; the letter o is none and stays plain.
    QTest::newRow("half of a surrogate pair before a digit")
        << "connection" << QStringLiteral("a") + QChar(0xD888) + QStringLiteral("8o") << R"(connection="a\xd888\x38o")";
    QTest::newRow("other half of a surrogate pair alone")
        << "connection" << QChar(0xDC00) + QStringLiteral("z") + QChar(0xD83D) << R"(connection="\xdc00z\xd83d")";
    // A complete surrogate pair is an ordinary character in UTF-8 and needs neither escape nor
    // quotes.
    QTest::newRow("character beyond the first plane") << "connection"
                                                      << "dbname=😀"
                                                      << "connection=dbname=😀";
    QTest::newRow("non-ASCII connection") << "connection"
                                          << "dbname=книги application_name='Ä €'"
                                          << "connection=dbname=книги application_name='Ä €'";
    QTest::newRow("empty connection") << "connection"
                                      << ""
                                      << "connection=";
}

// Each value reads back as it was set, and a person who writes the line the
// registry writes gets the same; a plain value may have blanks around it.
void AliasRegistryTest::valuesReadBackExactly()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, line);
    // A path is a member of Alias while a connection is one of its parameters; this flag picks the
    // alias to build and the place where the value is read back.
    const bool server = key == QLatin1String("connection");
    const Alias alias
        = server ? Alias { "Otdel", "postgresql", {}, { { key, value } } } : Alias { "Otdel", "sqlite", value, {} };
    const auto stored = [&](const Alias& found) { return server ? found.params.value(key) : found.path; };

    AliasRegistry registry(registryPath());
    registry.set(alias);
    const QString header = QStringLiteral("[Otdel]\ndriver=%1\n").arg(alias.driver);
    QCOMPARE(QString::fromUtf8(contents(registryPath())), header + line + QLatin1Char('\n'));
    // groupText() must give the very text that set() puts into a new file, header and last line
    // break included.
    QCOMPARE(AliasRegistry::groupText(alias), header + line + QLatin1Char('\n'));
    std::optional<Alias> found = registry.find(QStringLiteral("otdel"));
    QVERIFY(found);
    QCOMPARE(stored(*found), value);
    QCOMPARE(described(registry.list().value(0)), described(*found));

    // Another key of the group changes; this one's line stays as it is.
    if (server)
        registry.set({ "Otdel", "postgresql", {}, { { key, value }, { "user", "anna" } } });
    else
        registry.set({ "Otdel", "SQLite", value, {} });
    // The line breaks on both sides make this a match of the whole line; without them a longer
    // line that contains it would pass as well.
    QVERIFY(QString::fromUtf8(contents(registryPath())).contains(QLatin1Char('\n') + line + QLatin1Char('\n')));
    QCOMPARE(stored(*registry.find(QStringLiteral("Otdel"))), value);

    // The first equals sign ends the key; later ones belong to the value.
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    const QString written = line.mid(eq + 1);
    // Two spellings a person might type: the registry's own line, and one with the key in capitals
    // and blanks around key and value. For a path the second begins with "  PATH =" and a tab.
    // Neither ends in a line break, so the last line of a file has to count without one.
    for (const QString& by : { line, QStringLiteral("  %1 =\t%2  ").arg(line.left(eq).toUpper(), written) }) {
        writeFile(registryPath(), (QStringLiteral("[Otdel]\ndriver=%1\n").arg(alias.driver) + by).toUtf8());
        found = registry.find(QStringLiteral("Otdel"));
        QVERIFY(found);
        QCOMPARE(stored(*found), value);
    }
}

// The reader accepts more than set() writes. A value quoted merely because of a comma or semicolon
// is read without its quotes, though set() would write the same value plain.
void AliasRegistryTest::quotedValuesOfEarlierVersions_data()
{
    QTest::addColumn<QString>("written"); // after "connection="
    QTest::addColumn<QString>("value");

    QTest::newRow("quoted for a comma") << R"("host=db.example.org dbname=knigi options='-c search_path=a,public'")"
                                        << "host=db.example.org dbname=knigi options='-c search_path=a,public'";
    QTest::newRow("quoted for a semicolon") << R"("dbname=knigi application_name=a;b")"
                                            << "dbname=knigi application_name=a;b";
    QTest::newRow("escaped quote and backslash") << R"("a=\"b\" c=\\d\\")"
                                                 << R"(a="b" c=\d\)";
    QTest::newRow("blanks kept inside") << R"("  dbname=knigi ")"
                                        << "  dbname=knigi ";
    // The expected text is pieced together because in one C++ literal the f would join the escape
    // \x1f. The \0 at the end has to come back as a real null character inside the string.
    QTest::newRow("control escapes") << R"("a\tb\nc\x1f\x66\0")"
                                     << QStringLiteral("a\tb\nc\x1f") + QStringLiteral("f") + QChar(u'\0');
    // Hex escapes may have two to four digits and \101 is octal: 41, 42 and octal 101 give A, B,
    // A, then 20ac gives € and 416 gives Ж.
    QTest::newRow("code escapes") << R"("\x41\x42\101\x20ac\x416")" << QStringLiteral("ABA€Ж");
    // The first and last characters decide that a value is quoted, even with a backslash before
    // the last quote. What is left is a\qb\, where the unknown \q and the lone backslash at the
    // end stay as they are.
    QTest::newRow("not an escape") << R"("a\qb\")"
                                   << R"(a\qb\)";
    // Escapes have a meaning only inside quotes; here each backslash is an ordinary character of
    // the value.
    QTest::newRow("escapes outside quotes stay") << R"(dbname=a\\b\"c)"
                                                 << R"(dbname=a\\b\"c)";
    // The value begins with a quote but ends with a letter, so it is plain and keeps both of its
    // quotes.
    QTest::newRow("quote at one end only") << R"("dbname=knigi" user=anna)"
                                           << R"("dbname=knigi" user=anna)";
}

void AliasRegistryTest::quotedValuesOfEarlierVersions()
{
    QFETCH(QString, written);
    QFETCH(QString, value);
    writeFile(registryPath(),
        QStringLiteral("[General]\nsize=1\n\n[Otdel]\ndriver=postgresql\nconnection=%1\n").arg(written).toUtf8());
    AliasRegistry registry(registryPath());
    const std::optional<Alias> found = registry.find(QStringLiteral("Otdel"));
    QVERIFY(found);
    QCOMPARE(found->params.value(QStringLiteral("connection")), value);
    QVERIFY(found->path.isEmpty());

    // Written again, the value reads back the same.
    registry.set(*found);
    QCOMPARE(registry.find(QStringLiteral("Otdel"))->params.value(QStringLiteral("connection")), value);
}

void AliasRegistryTest::listsWhatFindFinds_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("listed");

    // This sound group goes with the odd ones in nearly every row: whatever is wrong with a group
    // beside it, Keep has to be listed with its own path and nothing more.
    const QString keep = QStringLiteral("[Keep]\npath=/k.sqlite\n");
    const QString kept = QStringLiteral("Keep driver=sqlite path=/k.sqlite");
    QTest::newRow("subgroup") << keep + "[Otdel/sub]\npath=/o.sqlite\n" << QStringList { kept };
    QTest::newRow("blank in the name") << keep + "[Otdel sub]\npath=/o.sqlite\n" << QStringList { kept };
    QTest::newRow("blanks around the name") << keep + "[ Otdel ]\npath=/o.sqlite\n" << QStringList { kept };
    QTest::newRow("empty name") << keep + "[]\npath=/o.sqlite\n" << QStringList { kept };
    QTest::newRow("name starting with a dot") << keep + "[.Otdel]\npath=/o.sqlite\n" << QStringList { kept };
    // The broken header still ends the group before it. Otherwise its lines would fall to Keep,
    // which would then show user=anna.
    QTest::newRow("header not closed, its keys no one's") << keep + "[Otdel\npath=/o.sqlite\nuser=anna\n"
                                                          << QStringList { kept };
    // Were these lines counted for the group after them, Keep would show the postgresql driver and
    // a user.
    QTest::newRow("keys above the first group") << "driver=postgresql\nuser=anna\n" + keep << QStringList { kept };
    // The escape stands for a slash, and a name with a slash is no alias name in either spelling.
    QTest::newRow("escaped slash") << keep + "[Otdel%2Fsub]\npath=/o.sqlite\n" << QStringList { kept };
    QTest::newRow("broken escape") << keep + "[Otdel%U04]\npath=/o.sqlite\n" << QStringList { kept };
    QTest::newRow("non-ASCII name") << keep + "[Отдел-2]\npath=/o.sqlite\n"
                                    << QStringList { kept, "Отдел-2 driver=sqlite path=/o.sqlite" };
    // Each %U with four hex digits is one character: 041E, 0442, 0434, 0435 and 043B spell Отдел.
    // The test also asks for the raw header text, and that must not be found.
    QTest::newRow("non-ASCII name as earlier versions wrote it")
        << keep + "[%U041E%U0442%U0434%U0435%U043B-2]\npath=/o.sqlite\n"
        << QStringList { kept, "Отдел-2 driver=sqlite path=/o.sqlite" };
    // General stands last in the file but first in the result: the expected lists are ordered by
    // name, not by place in the file.
    QTest::newRow("General as earlier versions wrote it") << keep
            + "[%General]\npath=/g.sqlite\n" << QStringList { "General driver=sqlite path=/g.sqlite", kept };
    // Groups of the same name are not merged: the user=anna of the second one must not appear in
    // the first.
    QTest::newRow("the first of the same name counts") << "[Otdel]\npath=/1.sqlite\n" + keep
            + "[OTDEL]\npath=/2.sqlite\nuser=anna\n" << QStringList { kept, "Otdel driver=sqlite path=/1.sqlite" };
    // Of the seven lines under the header only user=anna has a usable key. The others are passed
    // over without spoiling the group.
    QTest::newRow("keys that are no names") << "[Otdel]\n\\x=1\nuser name=anna\n=1\nno key\n%2F=1\n-x=1\nuser=anna\n"
            + keep << QStringList { kept, "Otdel driver=sqlite user=anna" };
    // The first Connection wins over the later connection, its key is reported in small letters,
    // and an empty Path counts as none.
    QTest::newRow("keys ignore case, the first counts")
        << "[Otdel]\nDRIVER=postgresql\nConnection=dbname=a\nconnection=dbname=b\nPath=\n" + keep
        << QStringList { kept, "Otdel driver=postgresql connection=dbname=a" };
    // A byte order mark, CR LF line ends, a tab before the key and a commented-out header
    // together: ;[Keep] starts no group, and path=/no.sqlite stays a comment.
    QTest::newRow("comments, blanks and line ends")
        << "\xEF\xBB\xBF; aliases\r\n[Otdel]\r\n  # path=/no.sqlite\r\n\r\n\tpath = /o.sqlite\r\n;[Keep]\r\n"
        << QStringList { "Otdel driver=sqlite path=/o.sqlite" };
}

// list() shows an alias exactly when find() finds it; every header of the
// file is asked for.
void AliasRegistryTest::listsWhatFindFinds()
{
    QFETCH(QString, text);
    QFETCH(QStringList, listed);
    writeFile(registryPath(), text.toUtf8());
    const AliasRegistry registry(registryPath());

    QStringList all;
    for (const Alias& alias : registry.list()) {
        all << described(alias);
        // Asking in capitals makes sure that what is listed can also be found in another case,
        // Cyrillic names included.
        const std::optional<Alias> found = registry.find(alias.name.toUpper());
        QVERIFY2(found, qPrintable(alias.name));
        QCOMPARE(described(*found), described(alias));
    }
    QCOMPARE(all, listed);

    // Matches a header even when its closing bracket is missing, so the names of broken groups are
    // asked for as well. A commented-out header does not match, because only blanks may stand
    // before the bracket.
    static const QRegularExpression header(
        QStringLiteral("^\\s*\\[([^\\n\\]]*)\\]?"), QRegularExpression::MultilineOption);
    for (auto it = header.globalMatch(text); it.hasNext();) {
        const QString name = it.next().captured(1).trimmed();
        const std::optional<Alias> found = registry.find(name);
        // The first word of a described alias is its name. A header such as "Otdel sub" equals no
        // first word, so find() must return nothing for it.
        const bool shown = std::any_of(listed.cbegin(), listed.cend(), [&](const QString& a) {
            return a.section(QLatin1Char(' '), 0, 0).compare(name, Qt::CaseInsensitive) == 0;
        });
        // This works in both directions: find() may neither miss a listed alias nor return one
        // that list() leaves out.
        QVERIFY2(bool(found) == shown, qPrintable(name));
    }
}

void AliasRegistryTest::unreadableRegistryNamesTheCause_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("reason");

    // The expected reasons come from strerror(), so they follow the wording of the system the
    // tests run on.
    QTest::newRow("a folder in its place") << "folder" << QString::fromLocal8Bit(std::strerror(EISDIR));
    // The row depends on a file of Linux's proc file system and is left out where that does not
    // exist.
    if (QFileInfo(QStringLiteral("/proc/self/mem")).exists())
        QTest::newRow("read error") << "io" << QString::fromLocal8Bit(std::strerror(EIO));
    // The owner of every file gets past a mode that forbids it.
    if (::geteuid() != 0) {
        QTest::newRow("mode 000") << "mode" << QString::fromLocal8Bit(std::strerror(EACCES));
        QTest::newRow("folder may not be searched") << "folder mode" << QString::fromLocal8Bit(std::strerror(EACCES));
    }
}

void AliasRegistryTest::unreadableRegistryNamesTheCause()
{
    QFETCH(QString, setup);
    QFETCH(QString, reason);
    const QString folder = QFileInfo(registryPath()).absolutePath();
    const QByteArray text = "[Otdel]\ndriver=sqlite\npath=/o.sqlite\n";
    if (setup == QLatin1String("folder")) {
        // The last part of the path becomes a folder too, so aliases.ini itself is a directory.
        QVERIFY(QDir().mkpath(registryPath()));
    } else if (setup == QLatin1String("io")) {
        // Reading the process's memory from offset 0 fails: nothing is mapped there.
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(QFile::link(QStringLiteral("/proc/self/mem"), registryPath()));
    } else {
        writeFile(registryPath(), text);
        // An empty set of permissions takes away all access, either from the file itself or from
        // its folder, which then cannot be entered to reach the file.
        QVERIFY(QFile::setPermissions(setup == QLatin1String("mode") ? registryPath() : folder, {}));
    }

    // The message has to give both the full path of the registry and the system's reason, so the
    // user knows which file to look at.
    const QString cause = QStringLiteral("alias registry %1: %2").arg(registryPath(), reason);
    AliasRegistry registry(registryPath());
    // An unreadable registry must not pass for an empty one. find() would then report an unknown
    // alias, and set() would write a new file over entries it never saw.
    QList<std::pair<const char*, std::function<void()>>> steps {
        { "find", [&] { registry.find(QStringLiteral("Otdel")); } },
        { "list", [&] { registry.list(); } },
        // The program names the cause, not an unknown alias.
        { "session", [&] { knigi::Session(AliasRegistry(registryPath())).database(QStringLiteral("Otdel")); } },
        { "remove", [&] { registry.remove(QStringLiteral("Otdel")); } },
    };
    // Writing makes the registry's folder the user's own again, and then it
    // can be read.
    if (setup != QLatin1String("folder mode"))
        steps.append({ "set", [&] { registry.set({ "Other", "sqlite", "/x.sqlite", {} }); } });
    for (const auto& [step, run] : steps) {
        const QString message = engineError(run);
        QVERIFY2(message.contains(cause), qPrintable(QStringLiteral("%1: %2").arg(step, message)));
    }

    // Access comes back before the file is looked at, the folder first: while the folder cannot be
    // searched, the file in it can be neither changed nor read.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile::setPermissions(registryPath(), QFile::ReadOwner | QFile::WriteOwner);
    // The failed steps must have left things as they were: the folder is still a folder, and a
    // regular file has its old text.
    if (setup == QLatin1String("folder"))
        QVERIFY(QFileInfo(registryPath()).isDir());
    else if (setup != QLatin1String("io"))
        QCOMPARE(contents(registryPath()), text);
    // The filters take in hidden and system entries and folders as well, so a temporary file left
    // by a failed write would show up here.
    QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::Dirs | QDir::NoDotAndDotDot),
        QStringList { "aliases.ini" });
}

// Each row gives the whole file before and after one change, so a stray blank line or a lost
// comment counts as a failure.
void AliasRegistryTest::writingKeepsTheRestOfTheFile_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("name"); // set to path, or removed without one
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("after");

    // This part mixes what a rewrite could lose: comments above and inside a group, blanks around
    // an equals sign, and \x=1, a line that is no usable key.
    const QString head = QStringLiteral("; Knigi's aliases\n"
                                        "\n"
                                        "# the departments\n"
                                        "[Otdel]\n"
                                        "; moved in May\n"
                                        "driver = sqlite\n"
                                        "\\x=1\n"
                                        "path=/old.sqlite\n"
                                        "note=old, read only\n"
                                        "\n"
                                        "# the archive\n");
    const QString archive = QStringLiteral("[Archive]\n"
                                           "driver=sqlite\n"
                                           "path=/a.sqlite\n"
                                           "user=anna\n");
    // A new group goes to the end, parted from the text before it by one blank line.
    QTest::newRow("new alias after the rest")
        << head + archive << "New"
        << "/n.sqlite" << head + archive + "\n[New]\ndriver=sqlite\npath=/n.sqlite\n";
    QTest::newRow("new alias in an empty file") << ""
                                                << "New"
                                                << "/n.sqlite"
                                                << "[New]\ndriver=sqlite\npath=/n.sqlite\n";
    // The unfinished last line is ended first and the blank line added after that; otherwise the
    // new header would stick to the old path.
    QTest::newRow("new alias after a last line without a break")
        << "[Old]\npath=/o.sqlite"
        << "New"
        << "/n.sqlite"
        << "[Old]\npath=/o.sqlite\n\n[New]\ndriver=sqlite\npath=/n.sqlite\n";
    // The header takes the new spelling, and the path changes on its own line. The driver line
    // keeps its blanks because its value is the same. The note goes, since the alias being set has
    // no parameters, while \x=1 stays because it was never one.
    QTest::newRow("changed alias in place")
        << head + archive << "otdel"
        << "/new, 2.sqlite"
        << "; Knigi's aliases\n\n# the departments\n[otdel]\n; moved in May\ndriver = sqlite\n\\x=1\n"
           "path=/new, 2.sqlite\n\n# the archive\n"
            + archive;
    // Driver and path are equal to what is stored, so their lines stay untouched. The user line
    // goes because set() replaces the whole alias, parameters included.
    QTest::newRow("unchanged alias keeps its lines")
        << head + archive << "Archive"
        << "/a.sqlite" << head + "[Archive]\ndriver=sqlite\npath=/a.sqlite\n";
    // The new lines go in directly below the header, before the blank line and the comment, which
    // belong to the group that follows.
    QTest::newRow("new keys after the last line of the group")
        << "[Otdel]\nuser=anna\n\n; next\n[B]\npath=/b.sqlite\n"
        << "Otdel"
        << "/o.sqlite"
        << "[Otdel]\ndriver=sqlite\npath=/o.sqlite\n\n; next\n[B]\npath=/b.sqlite\n";
    // The first group of the name is the one that counts, so it is changed and renamed. The later
    // one goes with its keys; left in place, it would come to light once the first was removed.
    QTest::newRow("later group of the same name goes")
        << archive + "\n[OTDEL]\npath=/1.sqlite\n\n[Otdel]\npath=/2.sqlite\n\n[B]\npath=/b.sqlite\n"
        << "Otdel"
        << "/3.sqlite" << archive + "\n[Otdel]\npath=/3.sqlite\ndriver=sqlite\n\n[B]\npath=/b.sqlite\n";
    QTest::newRow("no-name groups stay") << "[Otdel/sub]\npath=/s.sqlite\n[Otdel]\npath=/o.sqlite\n"
                                         << "Otdel"
                                         << "/o.sqlite"
                                         << "[Otdel/sub]\npath=/s.sqlite\n[Otdel]\npath=/o.sqlite\ndriver=sqlite\n";
    // An added line takes the CR LF ending the file already uses.
    QTest::newRow("line ends kept") << "; x\r\n[Otdel]\r\npath=/o.sqlite\r\n"
                                    << "Otdel"
                                    << "/p.sqlite"
                                    << "; x\r\n[Otdel]\r\npath=/p.sqlite\r\ndriver=sqlite\r\n";
    // The extra CRs belong to lines of another group and have to survive byte for byte. They do
    // not make this a CR LF file either: the added driver line ends in a plain LF.
    QTest::newRow("CRs before a line's LF stay")
        << "[B]\npath=/b.sqlite\n[A]\nnote=x\r\r\nuser=y\r\r\r\n"
        << "B"
        << "/c.sqlite"
        << "[B]\npath=/c.sqlite\ndriver=sqlite\n[A]\nnote=x\r\r\nuser=y\r\r\r\n";
    QTest::newRow("CRs before a line's CR LF stay") << "[B]\r\npath=/b.sqlite\r\n[A]\r\nnote=x\r\r\n"
                                                    << "b"
                                                    << "/c.sqlite"
                                                    << "[b]\r\npath=/c.sqlite\r\ndriver=sqlite\r\n[A]\r\nnote=x\r\r\n";
    // The last line has no ending to copy, so the one used in the rest of the file decides, and
    // both lines written end in CR LF.
    QTest::newRow("last line of a CR LF file without a break") << "[A]\r\npath=/a.sqlite"
                                                               << "A"
                                                               << "/b.sqlite"
                                                               << "[A]\r\npath=/b.sqlite\r\ndriver=sqlite\r\n";
    // The comment above the removed group stays, as does one blank line before the next header.
    QTest::newRow("removed between others") << head + archive + "\n[B]\npath=/b.sqlite\n"
                                            << "archive" << QString() << head + "\n[B]\npath=/b.sqlite\n";
    // With the first group gone, the blank line that parted it from the rest goes too, so the file
    // does not begin with an empty line.
    QTest::newRow("removed at the top") << archive + "\n; b\n[B]\npath=/b.sqlite\n"
                                        << "Archive" << QString() << "; b\n[B]\npath=/b.sqlite\n";
    // Removing only the first group would bring its later namesake into force, so both go,
    // together with the blank lines that set them apart.
    QTest::newRow("removed with its later namesakes")
        << "[A]\npath=/a.sqlite\n\n[B]\npath=/b.sqlite\n\n[a]\npath=/2.sqlite\n"
        << "A" << QString() << "[B]\npath=/b.sqlite\n";
    // The file stays in place, but empty; a deleted one would read as the marker of contents() and
    // fail the comparison.
    QTest::newRow("removed the last") << "[A]\npath=/a.sqlite\n"
                                      << "a" << QString() << "";
}

void AliasRegistryTest::writingKeepsTheRestOfTheFile()
{
    QFETCH(QString, before);
    QFETCH(QString, name);
    QFETCH(QString, path);
    QFETCH(QString, after);
    writeFile(registryPath(), before.toUtf8());
    AliasRegistry registry(registryPath());
    // What the other aliases are, to be read the same afterwards.
    QStringList others;
    for (const Alias& alias : registry.list())
        if (alias.name.compare(name, Qt::CaseInsensitive) != 0)
            others << described(alias);
    // A null QString in the path column stands for removal; the rows that set an alias give a
    // path.
    if (path.isEmpty())
        QVERIFY(registry.remove(name));
    else
        registry.set({ name, "sqlite", path, {} });
    QCOMPARE(QString::fromUtf8(contents(registryPath())), after);
    // writeFile() created this file with the default mode, so the rewrite has to narrow it to 0600
    // rather than carry the old mode over.
    QCOMPARE(modeOf(registryPath()), 0600);
    QStringList othersAfter;
    for (const Alias& alias : registry.list())
        if (alias.name.compare(name, Qt::CaseInsensitive) != 0)
            othersAfter << described(alias);
    // Besides the bytes, the meaning must hold: the aliases not named in the row read the same
    // before and after the write.
    QCOMPARE(othersAfter, others);
    if (path.isEmpty()) {
        QVERIFY(!registry.find(name));
    } else {
        QCOMPARE(registry.find(name)->path, path);
        // The folder, too, was made by writeFile() with the default mode, and set() has to narrow
        // it to the owner. After a removal the folder's mode is not compared.
        QCOMPARE(modeOf(QFileInfo(registryPath()).absolutePath()), 0700);
    }
}

// Needs no display, as the registry works on files alone. The class with its slots is defined in
// this source file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(AliasRegistryTest)
#include "tst_aliasregistry.moc"
