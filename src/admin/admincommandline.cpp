/*
 * Turns the words and options of one knigi-admin call into a single action on the alias registry
 * or a database, and its outcome into text and an exit code. run hands the arguments to
 * runCommand, which calls dispatch and maps what is thrown to a code. dispatch parses once,
 * answers help and version itself, and passes the positional words to a command's method. That
 * method first refuses options that are not its own, then checks its words and values, and only
 * then touches a registry, file or server. Results go to m_out, notes and reasons to m_err. The
 * help text is put together at the end from per-command parts and shared notes.
 */
#include "admincommandline.h"

#include "historytool.h"

#include "aliasregistry.h"
#include "backuptool.h"
#include "checktool.h"
#include "connection.h"
#include "csvtransfer.h"
#include "databasecreator.h"
#include "driver.h"
#include "exception.h"
#include "findindextool.h"
#include "interruption.h"
#include "knigitables.h"
#include "schema.h"
#include "sortindextool.h"
#include "usageerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cctype>

namespace knigi {

namespace {

const QString kProgram = QStringLiteral("knigi-admin");
// Stands in for --alias wherever that option is left out, and names the SQLite group in the help's
// registry example.
const QString kDefaultAlias = QStringLiteral("Otdel");
// These two spellings are what driver() returns and what a new alias is stored with, whatever
// letter case was typed after --driver.
const QString kSqlite = QStringLiteral("sqlite");
const QString kPostgresql = QStringLiteral("postgresql");

// The registry stores an alias as an INI group, where "/" would open a
// subgroup, and the program treats a name with ":" or "\" as a folder; a
// plain word keeps both away.
void checkAliasName(const QString& name)
{
    // Compiled on the first call and kept. The pattern is anchored, so the whole name has to fit:
    // "Books-2.old" passes, while "", ".old" and "a/b" do not. \p{L} and \p{N} take letters and
    // digits of other scripts too, so a Cyrillic name is accepted.
    static const QRegularExpression valid(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\p{L}\\p{N}_][\\p{L}\\p{N}_.-]*")));
    if (!valid.match(name).hasMatch())
        throw UsageError(QStringLiteral("'%1' is not an alias name: use letters, digits, '_', '-' and '.', "
                                        "starting with a letter, a digit or '_'")
                             .arg(name));
}

QString absolutePath(const QString& path)
{
    // Nothing can be resolved from an empty text, so it is refused as a mistake in the command
    // line and ends in UsageProblem.
    if (path.isEmpty())
        throw UsageError(QStringLiteral("the database path is empty"));
    // A relative path is taken from the working folder and "." and ".." are folded away in the
    // text alone: "db/../x.sqlite" typed in /home/u gives "/home/u/x.sqlite". An alias stored this
    // way does not depend on where the command was run. Symbolic links stay as they are, since
    // cleanPath does not look at the disk.
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// What can be wrong with a connection string before libpq reads it. A tab
// or a line break would split the line of 'alias list' that shows it.
void checkConnectionText(const QString& conninfo)
{
    // Trimming serves the test alone; the callers go on with the text exactly as it was typed,
    // blanks at the ends included.
    if (conninfo.trimmed().isEmpty())
        throw UsageError(QStringLiteral("the connection string is empty"));
    if (conninfo.contains(QLatin1Char('\t')) || conninfo.contains(QLatin1Char('\n'))
        || conninfo.contains(QLatin1Char('\r')))
        throw UsageError(QStringLiteral("the connection string holds a tab or a line break; separate its "
                                        "settings by spaces"));
}

// An empty file counts: SQLite takes it for an empty database.
bool isSqliteFile(const QString& path)
{
    QFile file(path);
    // A file that cannot be opened throws instead of answering false, so the user reads the
    // system's reason and not the claim that the file is of another kind.
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray head = file.read(16);
    // The mark is 15 characters and a closing zero byte. The length 16 is given outright because
    // QByteArray would otherwise stop before the zero. A file of, say, five bytes yields a shorter
    // head, which compares unequal and so counts as something else.
    return head.isEmpty() || head == QByteArray("SQLite format 3", 16);
}

// What a replaced alias named before, when that was another file or server.
QString formerly(const std::optional<Alias>& old, const QString& target)
{
    // Compares the targets as plain text. Registering the same path again with --force therefore
    // adds nothing to the message, and neither does a name that was new, where old is empty.
    return old && aliasTarget(*old) != target ? QStringLiteral(" (it named %1 before)").arg(aliasTarget(*old))
                                              : QString();
}

} // namespace

// An option given a value name, such as NAME or DATE, expects a value after it; the others are
// switches. The descriptions stay empty because the help is written out by hand in helpParts.
// Where an option has a short form the long one stands last, which allowOnly relies on when it
// names the option in its message.
AdminCommandLine::AdminCommandLine(QTextStream& out, QTextStream& err)
    : m_out(out)
    , m_err(err)
    , m_help(QStringList { QStringLiteral("h"), QStringLiteral("help") })
    , m_demo(QStringLiteral("demo"))
    , m_force(QStringList { QStringLiteral("f"), QStringLiteral("force") })
    , m_alias(QStringLiteral("alias"), QString(), QStringLiteral("NAME"))
    , m_driver(QStringLiteral("driver"), QString(), QStringLiteral("DRIVER"))
    , m_replace(QStringLiteral("replace"))
    , m_allowTriggers(QStringLiteral("allow-triggers"))
    , m_version(QStringLiteral("version"))
    , m_delimiter(QStringLiteral("delimiter"), QString(), QStringLiteral("C"))
    , m_encoding(QStringLiteral("encoding"), QString(), QStringLiteral("NAME"))
    , m_bom(QStringLiteral("bom"))
    , m_titles(QStringLiteral("titles"))
    , m_noHeader(QStringLiteral("no-header"))
    , m_before(QStringLiteral("before"), QString(), QStringLiteral("DATE"))
    , m_purge(QStringLiteral("purge"))
{
    // One parser knows every option, so that options may stand before or
    // after the command words; each command then refuses the ones that are
    // not its own.
    m_parser.addOptions({ m_help, m_demo, m_force, m_alias, m_driver, m_replace, m_allowTriggers, m_version,
        m_delimiter, m_encoding, m_bom, m_titles, m_noHeader, m_before, m_purge });
    // "-fh" is read as -f and -h together. It follows that "-force" with one dash is not --force:
    // it is taken letter by letter, and "o" is no known option, so parsing fails.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
}

// The list must begin with the program's name, as QCommandLineParser::parse skips the first entry;
// without it the command word itself would be lost. Since runCommand turns exceptions into a code,
// the two flushes below also run after a command that failed.
int AdminCommandLine::run(const QStringList& arguments)
{
    const int code = runCommand(arguments);
    // What was done first, then the notes and reasons, as a terminal shows them.
    m_out.flush();
    // Comes after the flush of m_out on purpose: swapped, a note or reason still held in the
    // buffer could appear ahead of the result it speaks of.
    m_err.flush();
    return code;
}

int AdminCommandLine::runCommand(const QStringList& arguments)
{
    // Handlers are tried from top to bottom, so the two with an exit code of their own stand ahead
    // of the general ones that end in Failed. A new kind of exception that needs its own code
    // belongs above the handler for Exception.
    try {
        return dispatch(arguments);
    } catch (const UsageError& e) {
        m_err << kProgram << ": " << e.message() << "\n"
              << "Try '" << kProgram << " --help' for the commands and their options.\n";
        return UsageProblem;
    } catch (const Interrupted& e) {
        m_err << kProgram << ": " << e.message() << "\n";
        // The code travels in the exception, which lets Ctrl+C and SIGTERM end in different exit
        // statuses (130 and 143 by the help).
        return e.exitCode();
    } catch (const Exception& e) {
        m_err << kProgram << ": " << e.message() << "\n";
        return Failed;
    } catch (const std::exception& e) {
        // Catches what the standard library throws, such as a failed allocation, so that it too
        // ends in a message and an exit code and not in termination.
        m_err << kProgram << ": " << e.what() << "\n";
        return Failed;
    }
}

// Picks the command and gives back the exit code. Only check and upgrade choose a code themselves,
// because they can finish their work and still have problems to tell of; the other commands report
// failure by throwing and otherwise reach the Done at the end.
int AdminCommandLine::dispatch(const QStringList& arguments)
{
    // parse() only reports a bad option, where process() would print and end the program itself.
    // The error thus takes the same way out as other usage errors, with the hint about --help.
    if (!m_parser.parse(arguments))
        throw UsageError(m_parser.errorText());
    // The command word is part of this list, and the counts in the methods below include it:
    // "backup FILE" is two words, "alias set NAME PATH" four.
    const QStringList words = m_parser.positionalArguments();
    // Looked at before any command checks its words, so "backup --help" works although FILE is
    // absent. value(0) gives an empty string for an empty list, so a bare --help needs no test of
    // its own.
    if (m_parser.isSet(m_help) || words.value(0) == QLatin1String("help")) {
        // help COMMAND, or COMMAND --help: that command's part.
        const QString command = words.value(0) == QLatin1String("help") ? words.value(1) : words.value(0);
        // The whole text is shown for "help", for "--help" and also for "help init --help", where
        // command is "init" but help was asked for twice.
        if (command.isEmpty() || (m_parser.isSet(m_help) && words.value(0) == QLatin1String("help"))) {
            m_out << helpText();
            return Done;
        }
        // An empty answer is how commandHelp says that it knows no such command, so a part of the
        // help must not have an empty text.
        const QString text = commandHelp(command);
        if (text.isEmpty())
            throw UsageError(QStringLiteral("unknown command '%1'").arg(command));
        m_out << text;
        return Done;
    }
    // Returns or throws within this block, so no command's method runs with --version set.
    if (m_parser.isSet(m_version)) {
        if (!words.isEmpty())
            throw UsageError(QStringLiteral("--version takes no command"));
        m_out << kProgram << " " << KNIGI_VERSION << "\n";
        return Done;
    }
    if (words.isEmpty())
        throw UsageError(QStringLiteral("no command given"));

    const QString& command = words.first();
    if (command == QLatin1String("init")) {
        init(words);
    } else if (command == QLatin1String("alias")) {
        // For a bare "alias" this is an empty string and not an access past the end; the chain
        // below turns it into the message that lists the three choices.
        const QString sub = words.value(1);
        if (sub == QLatin1String("list"))
            aliasList(words);
        else if (sub == QLatin1String("set"))
            aliasSet(words);
        else if (sub == QLatin1String("remove"))
            aliasRemove(words);
        else if (sub.isEmpty())
            throw UsageError(QStringLiteral("'alias' needs one of list, set or remove"));
        else
            throw UsageError(QStringLiteral("unknown command 'alias %1'").arg(sub));
    } else if (command == QLatin1String("backup")) {
        backup(words);
    } else if (command == QLatin1String("restore")) {
        restore(words);
    } else if (command == QLatin1String("check")) {
        return check(words);
    } else if (command == QLatin1String("upgrade")) {
        return upgrade(words);
    } else if (command == QLatin1String("export")) {
        exportTable(words);
    } else if (command == QLatin1String("import")) {
        importTable(words);
    } else if (command == QLatin1String("history")) {
        history(words);
    } else {
        throw UsageError(QStringLiteral("unknown command '%1'").arg(command));
    }
    return Done;
}

// Called first by each command's method, so a stray option stops it before anything is read or
// written: "check --force" ends in "'check' has no option --force". The options are compared by
// address, which means the list must point to this object's members and not to copies.
void AdminCommandLine::allowOnly(const QString& command, const QList<const QCommandLineOption*>& allowed) const
{
    // Leaves out help and version, which dispatch has dealt with by then. An option newly added to
    // the parser has to be added here as well; otherwise commands that do not know it would ignore
    // it without a word.
    for (const QCommandLineOption* option : { &m_demo, &m_force, &m_alias, &m_driver, &m_replace, &m_allowTriggers,
             &m_delimiter, &m_encoding, &m_bom, &m_titles, &m_noHeader, &m_before, &m_purge })
        if (!allowed.contains(option) && m_parser.isSet(*option))
            throw UsageError(QStringLiteral("'%1' has no option --%2").arg(command, option->names().last()));
}

// Gives one of the two constants and not the text as typed: "PostgreSQL" comes back as
// "postgresql". A value that matches neither is a usage error, so callers can rely on a known
// driver.
QString AdminCommandLine::driver() const
{
    if (!m_parser.isSet(m_driver))
        return kSqlite;
    const QString value = m_parser.value(m_driver);
    for (const QString& known : { kSqlite, kPostgresql })
        if (value.compare(known, Qt::CaseInsensitive) == 0)
            return known;
    throw UsageError(QStringLiteral("unknown driver '%1': use %2 or %3").arg(value, kSqlite, kPostgresql));
}

// The default passes through the same check as a typed name. A bad name is refused here, before a
// command looks it up in the registry or builds a path from it.
QString AdminCommandLine::aliasOption() const
{
    const QString alias = m_parser.isSet(m_alias) ? m_parser.value(m_alias) : kDefaultAlias;
    checkAliasName(alias);
    return alias;
}

// Gives 0 when the option is absent, which cannot be mistaken for a choice because no accepted
// separator has that value. exportTable puts a comma in its place, while importTable hands the 0
// on.
char AdminCommandLine::delimiterOption() const
{
    if (!m_parser.isSet(m_delimiter))
        return 0;
    const QString value = m_parser.value(m_delimiter);
    // The second form is the two characters backslash and t, as they arrive from a shell that was
    // given '\t' in quotes. A real tab character is a single one and is taken further down.
    if (value.compare(QLatin1String("tab"), Qt::CaseInsensitive) == 0 || value == QLatin1String("\\t"))
        return '\t';
    if (value.compare(QLatin1String("comma"), Qt::CaseInsensitive) == 0)
        return ',';
    if (value.compare(QLatin1String("semicolon"), Qt::CaseInsensitive) == 0)
        return ';';
    // One character that no field of ours begins or is made of.
    if (value.size() == 1 && value[0].unicode() < 0x80) {
        // Nothing is lost in the cast, as the character is below 0x80, and ispunct gets an
        // argument in its permitted range. "|" is returned; "a", "7" and the double quote, which
        // CSV needs for quoting, fall through to the error, as does a longer text such as "||".
        const char c = char(value[0].unicode());
        if (c == '\t' || (std::ispunct(static_cast<unsigned char>(c)) && c != '"') || c == ' ')
            return c;
    }
    throw UsageError(QStringLiteral("'%1' is no separator: use ',', ';', 'tab' or another single punctuation "
                                    "character other than '\"'")
                         .arg(value));
}

// Keeps "not given" (an empty optional) apart from "not known" (a usage error). Export replaces
// the empty one by UTF-8; import passes it on as it is.
std::optional<TextEncoding> AdminCommandLine::encodingOption() const
{
    if (!m_parser.isSet(m_encoding))
        return std::nullopt;
    const QString value = m_parser.value(m_encoding);
    const std::optional<TextEncoding> encoding = textEncodingNamed(value);
    if (!encoding)
        throw UsageError(QStringLiteral("unknown encoding '%1': use utf-8, cp1251 or utf-16").arg(value));
    return encoding;
}

// Handles the SQLite form itself and leaves the server form to initOnServer. The options are
// checked for both here, which is why initOnServer has no such call.
void AdminCommandLine::init(const QStringList& words)
{
    allowOnly(QStringLiteral("init"), { &m_demo, &m_force, &m_alias, &m_driver });
    // Decided before the words are counted, because the forms differ: PATH may be left out,
    // CONNINFO may not. driver() also refuses an unknown driver at this point.
    if (Drivers::hasFeature(driver(), DriverFeature::Server)) {
        initOnServer(words);
        return;
    }
    if (words.size() > 2)
        throw UsageError(
            QStringLiteral("'init' takes at most one PATH, not '%1'").arg(words.mid(1).join(QLatin1Char(' '))));
    // Needed before the path, since the default file is named after the alias: "init --alias
    // Books" without PATH makes Books.sqlite in the databases' folder.
    const QString alias = aliasOption();
    const QString path = absolutePath(words.size() == 2 ? words.at(1) : DatabaseCreator::defaultPath(alias));

    DatabaseCreator creator { AliasRegistry() };
    // Creating the file and registering the alias are one call, so the message below can speak of
    // both as done. If it throws, nothing is printed here and runCommand gives the reason.
    const DatabaseCreator::Outcome outcome
        = creator.create({ alias, path, m_parser.isSet(m_demo), m_parser.isSet(m_force) });

    // The counts come from what was actually put in, and they are read only with --demo, when
    // there was something to count.
    const QString content = m_parser.isSet(m_demo)
        ? QStringLiteral("%1 departments and %2 books").arg(outcome.demo.departments).arg(outcome.demo.books)
        : QStringLiteral("empty tables Otdel and kng");
    // Names the path from the outcome and the registry file from the creator, so the user sees
    // where things ended up and not just what was asked for.
    m_out << (outcome.replacedFile ? "Replaced" : "Created") << " database " << outcome.path << " with " << content
          << "; alias " << alias << " -> " << outcome.path << " in registry " << creator.registry().filePath()
          << formerly(outcome.replacedAlias, outcome.path) << "\n";
}

void AdminCommandLine::initOnServer(const QStringList& words)
{
    // Two words are "init" and the connection string. Unquoted, "dbname=a user=b" arrives as two
    // words, and the error repeats them joined, "not 'dbname=a user=b'", which shows that the
    // quotes were forgotten.
    if (words.size() != 2)
        throw UsageError(
            QStringLiteral("'init --driver postgresql' takes one CONNINFO, a connection string%1")
                .arg(words.size() > 2 ? QStringLiteral(", not '%1'").arg(words.mid(1).join(QLatin1Char(' ')))
                                      : QString()));
    const QString& conninfo = words.at(1);
    // Comes before the creator is made, so an empty or broken string is refused without a
    // connection being tried.
    checkConnectionText(conninfo);
    const QString alias = aliasOption();

    DatabaseCreator creator { AliasRegistry() };
    // By the help, the tables are committed only once the alias is written, so a failure on either
    // side leaves neither behind.
    const DatabaseCreator::ServerOutcome outcome
        = creator.createOnServer({ alias, conninfo, m_parser.isSet(m_demo), m_parser.isSet(m_force) });

    const QString content = m_parser.isSet(m_demo)
        ? QStringLiteral("tables Otdel and kng with %1 departments and %2 books")
              .arg(outcome.demo.departments)
              .arg(outcome.demo.books)
        : QStringLiteral("empty tables Otdel and kng");
    // The verb follows the tables that were found and dropped, not the option: with --force on an
    // empty schema the text still says "Created".
    m_out << (outcome.replacedTables.isEmpty() ? "Created " : "Replaced ") << content << " in schema " << outcome.schema
          << " of database " << outcome.database << " on the server; alias " << alias << " -> " << conninfo
          << " in registry " << creator.registry().filePath() << formerly(outcome.replacedAlias, conninfo) << "\n";
    // Goes to standard error, so that standard output holds just the line about the result.
    for (const QString& note : outcome.notes)
        m_err << kProgram << ": note: " << note << "\n";
}

void AdminCommandLine::aliasList(const QStringList& words)
{
    // The empty list means that no option is allowed, not that there is no restriction.
    allowOnly(QStringLiteral("alias list"), {});
    if (words.size() > 2)
        throw UsageError(QStringLiteral("'alias list' takes no arguments"));
    // shownValue puts a value holding a tab or a line break in quotes with escapes, so such a
    // value does not spoil the layout of one alias a line with its fields parted by tabs.
    for (const Alias& alias : AliasRegistry().list())
        m_out << alias.name << '\t' << alias.driver << '\t' << AliasRegistry::shownValue(aliasTarget(alias)) << "\n";
}

// Writes one registry entry and creates no database. The driver decides what the fourth word
// means: a path that is made absolute and looked at, or a connection string that is stored without
// reaching the server.
void AdminCommandLine::aliasSet(const QStringList& words)
{
    allowOnly(QStringLiteral("alias set"), { &m_force, &m_driver });
    const bool server = Drivers::hasFeature(driver(), DriverFeature::Server);
    if (words.size() != 4)
        throw UsageError(server ? QStringLiteral("'alias set --driver postgresql' takes a NAME and a CONNINFO")
                                : QStringLiteral("'alias set' takes a NAME and a PATH"));
    const QString& name = words.at(2);
    if (server) {
        const QString& conninfo = words.at(3);
        checkConnectionText(conninfo);
        // A server alias has an empty path and keeps its connection string among the options under
        // kConnectionKey. The SQLite alias further down is the reverse: a path and no options.
        const Alias alias { name, kPostgresql, {}, { { QLatin1String(kConnectionKey), conninfo } } };
        // Refused before anything is written: the registry keeps its text in the clear.
        Drivers::check(alias);
        checkAliasName(name);
        AliasRegistry registry;
        // Has to be read before set() replaces the entry, because both the refusal and the remark
        // about the former target need the old value.
        const std::optional<Alias> old = registry.find(name);
        // The refusal shows the name as the registry spells it. Names match ignoring case, so
        // "alias set otdel" can be stopped by an existing "Otdel", and the user sees which one it
        // was.
        if (old && !m_parser.isSet(m_force))
            throw Exception(QStringLiteral("Alias %1 exists already in the registry %2, naming %3; nothing was "
                                           "changed (--force replaces it)")
                                .arg(old->name, registry.filePath(), aliasTarget(*old)));
        registry.set(alias);
        m_out << "Alias " << name << " -> " << conninfo << " in registry " << registry.filePath()
              << formerly(old, conninfo) << "\n";
        return;
    }
    checkAliasName(name);
    const QString path = absolutePath(words.at(3));
    const QFileInfo file(path);
    // Tested ahead of the contents, since a folder cannot be opened as a file and would otherwise
    // give a plain read error. --force does not lift this check or the next; it concerns the
    // registry entry alone.
    if (file.isDir())
        throw Exception(QStringLiteral("%1 is a folder, not a database file; nothing was changed").arg(path));
    // Only a file that is there can be of the wrong kind. A path with nothing at it passes and
    // leads to the note at the end.
    if (file.exists() && !isSqliteFile(path))
        throw Exception(QStringLiteral("%1 is not an SQLite database file; nothing was changed").arg(path));

    // Reached only when the path has been accepted, so the refusals above can truthfully say that
    // nothing was changed.
    AliasRegistry registry;
    const std::optional<Alias> old = registry.find(name);
    if (old && !m_parser.isSet(m_force))
        throw Exception(QStringLiteral("Alias %1 exists already in the registry %2, naming %3; nothing was "
                                       "changed (--force replaces it)")
                            .arg(old->name, registry.filePath(), aliasTarget(*old)));
    registry.set({ name, kSqlite, path, {} });
    m_out << "Alias " << name << " -> " << path << " in registry " << registry.filePath() << formerly(old, path)
          << "\n";
    // A missing file is no error: the entry has been written and the command still ends in Done.
    // The note goes to standard error.
    if (!file.exists())
        m_err << kProgram << ": note: " << path << " does not exist yet; the program cannot open alias " << name
              << " until it does ('" << kProgram << " init' creates a database)\n";
}

void AdminCommandLine::aliasRemove(const QStringList& words)
{
    allowOnly(QStringLiteral("alias remove"), {});
    if (words.size() != 3)
        throw UsageError(QStringLiteral("'alias remove' takes one NAME"));
    // The name is looked up as typed, without checkAliasName, so an entry written into the
    // registry by hand under a name that "alias set" would refuse is not turned away for its
    // spelling.
    const QString& name = words.at(2);
    AliasRegistry registry;
    // Taken before the removal, because the closing message still needs the registered name and
    // target when the entry is gone.
    const std::optional<Alias> old = registry.find(name);
    if (!old)
        throw Exception(QStringLiteral("There is no alias %1 in the registry %2; nothing was changed")
                            .arg(name, registry.filePath()));
    registry.remove(name);
    // Only the registry entry goes. The ending says what stays behind, since removing an alias
    // could be taken for deleting its data.
    m_out << "Removed alias " << old->name << " -> " << aliasTarget(*old) << " from registry " << registry.filePath()
          << (isServerAlias(*old) ? "; the tables on the server stay\n" : "; the database file stays\n");
}

void AdminCommandLine::backup(const QStringList& words)
{
    allowOnly(QStringLiteral("backup"), { &m_alias, &m_force });
    if (words.size() != 2)
        throw UsageError(QStringLiteral("'backup' takes one FILE, the backup to write"));
    // absolutePath refuses an empty text too, but its message speaks of the database path; this
    // one says which of the two files is meant.
    if (words.at(1).isEmpty())
        throw UsageError(QStringLiteral("the backup's file name is empty"));
    // The alias is found before the backup's path is resolved, so a wrong --alias is reported
    // without the file being touched.
    const Alias alias = findAlias(aliasOption());
    backupDatabase(alias, absolutePath(words.at(1)), m_parser.isSet(m_force), m_out, m_err);
}

// Takes two separate consents: --force for losing the rows that the database holds,
// --allow-triggers for a file with triggers or views that Knigi did not make. Giving one does not
// imply the other, so they are passed on as two flags.
void AdminCommandLine::restore(const QStringList& words)
{
    allowOnly(QStringLiteral("restore"), { &m_alias, &m_force, &m_allowTriggers });
    if (words.size() != 2)
        throw UsageError(QStringLiteral("'restore' takes one FILE, the backup to put back"));
    if (words.at(1).isEmpty())
        throw UsageError(QStringLiteral("the backup's file name is empty"));
    const Alias alias = findAlias(aliasOption());
    restoreDatabase(
        alias, absolutePath(words.at(1)), m_parser.isSet(m_force), m_parser.isSet(m_allowTriggers), m_out, m_err);
}

// Problems that are found are a result and not an exception, so the exit code comes from the
// count: none gives Done, one or more gives Failed with a summary line on standard error.
int AdminCommandLine::check(const QStringList& words)
{
    allowOnly(QStringLiteral("check"), { &m_alias });
    if (words.size() != 1)
        throw UsageError(QStringLiteral("'check' takes no arguments; --alias names the database"));
    const Alias alias = findAlias(aliasOption());
    const int problems = checkDatabase(alias, m_out, m_err);
    if (problems == 0)
        return Done;
    // Sends the listed problems out ahead of the summary that counts them, however soon m_err
    // itself is written.
    m_out.flush();
    m_err << kProgram << ": alias " << alias.name << " (" << placeOf(alias) << "): " << problems
          << (problems == 1 ? " problem" : " problems") << "\n";
    return Failed;
}

// Brings a database up to date and gathers a phrase for each thing it changed; reportUpgrade
// prints these and settles the exit code. SQLite is changed in separate steps, a server in one
// transaction. A second run straight after a successful one should find nothing to do, so each
// step asks what is missing before it acts, or compares before and after.
int AdminCommandLine::upgrade(const QStringList& words)
{
    allowOnly(QStringLiteral("upgrade"), { &m_alias });
    if (words.size() != 1)
        throw UsageError(QStringLiteral("'upgrade' takes no arguments; --alias names the database"));
    const Alias alias = findAlias(aliasOption());
    std::unique_ptr<Connection> connection = Drivers::open(alias);
    QStringList changes;
    // Ignores case because the driver's name comes from the registry, which may have been edited
    // by hand. Whatever is not PostgreSQL takes the SQLite way.
    if (alias.driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) != 0) {
        // The flag passed to these helpers says whether the database is on a server: false
        // throughout this branch, true in the one below.
        const QStringList missing = missingBookIndexes(*connection, false);
        // Asking first means that a database which is up to date is not locked for writing, and a
        // program working on it is not held up.
        if (!missing.isEmpty() || !missingHistory(*connection, false).isEmpty()) {
            QString history;
            // BEGIN IMMEDIATE takes SQLite's write lock at the start. With a plain BEGIN the lock
            // would be sought at the first write, after the transaction may have begun reading,
            // where it can fail because another program has written.
            inTransaction(*connection, QStringLiteral("BEGIN IMMEDIATE"), [&] {
                // The list may be empty here, when only the history tables are missing.
                makeBookIndexes(*connection, false, missing);
                history = upgradeHistory(*connection, false);
            });
            // Recorded after the transaction has ended and not inside it, so that a step that was
            // rolled back is not reported as done.
            if (!history.isEmpty())
                changes << history;
            // With NOtdel and Cena missing this reads "Made the indexes of table kng on NOtdel and
            // Cena"; with one of them, "Made the index of table kng on Cena". reportUpgrade adds
            // the alias.
            if (!missing.isEmpty())
                changes << QStringLiteral("Made the %1 of table kng on %2")
                               .arg(missing.size() == 1 ? QStringLiteral("index") : QStringLiteral("indexes"),
                                   missing.join(QStringLiteral(" and ")));
        }
        // Runs outside the transaction above. upgradeFindIndexes begins one of its own in this
        // branch, and SQLite does not allow a transaction within another.
        upgradeSortIndexes(*connection, false, changes);
        changes << upgradeFindIndexes(*connection, false);
        return reportUpgrade(alias, changes);
    }
    // One transaction: the triggers are there on both tables, or on neither,
    // and the book indexes are the old ones or the new ones. What the
    // triggers were before tells whether installing them changed anything;
    // a database that was up to date is left as it was.
    const QString triggers = QStringLiteral(
        "SELECT coalesce((SELECT string_agg(pg_get_triggerdef(oid), '; ' ORDER BY tgname) FROM pg_trigger "
        "WHERE tgrelid IN (to_regclass('otdel'), to_regclass('kng')) AND NOT tgisinternal "
        "AND tgname LIKE ANY (ARRAY['otdel\\_changes%', 'kng\\_changes%'])), '') || ' / ' || coalesce((SELECT "
        "pg_get_functiondef(p.oid) FROM pg_proc p WHERE p.proname = 'knigi_notify' "
        "AND p.pronamespace = current_schema()::regnamespace), '')");
    // SET LOCAL lasts until the transaction ends, so the connection's usual message level returns
    // by itself. Until then, notices such as those about objects that are skipped stay quiet.
    connection->execute(QStringLiteral("BEGIN; SET LOCAL client_min_messages = warning"));
    try {
        // Must be read before the next statement. The SQL for the triggers is run whatever the
        // state, so comparing the two texts is the only sign of whether it changed something.
        const QString before = connection->execute(triggers, {}).toString();
        connection->execute(pgLiveRefreshSql());
        if (connection->execute(triggers, {}).toString() != before)
            changes << QStringLiteral("Installed the triggers of live refresh on tables Otdel and kng");
        // This query only counts; the rebuild is a statement of its own that a database without
        // old indexes is not sent.
        const int rebuilt = connection->execute(pgOldBookIndexesSql(), {}).toInt();
        if (rebuilt > 0) {
            connection->execute(pgRebuildBookIndexesSql());
            changes << QStringLiteral("Made %1 %2 of table kng again with the book's number after the indexed column")
                           .arg(rebuilt)
                           .arg(rebuilt == 1 ? QStringLiteral("index") : QStringLiteral("indexes"));
        }
        const QString history = upgradeHistory(*connection, true);
        if (!history.isEmpty())
            changes << history;
        const QStringList missing = missingBookIndexes(*connection, true);
        if (!missing.isEmpty()) {
            makeBookIndexes(*connection, true, missing);
            changes << QStringLiteral("Made the %1 of table kng on %2, with the book's number after it")
                           .arg(missing.size() == 1 ? QStringLiteral("index") : QStringLiteral("indexes"),
                               missing.join(QStringLiteral(" and ")));
        }
        upgradeSortIndexes(*connection, true, changes);
        changes << upgradeFindIndexes(*connection, true);
        // With no changes recorded, the trigger statements merely repeated what was there, and the
        // rollback undoes even that. COMMIT stands inside the try, so a commit that fails takes
        // the same way out as a failed step.
        connection->execute(changes.isEmpty() ? QStringLiteral("ROLLBACK") : QStringLiteral("COMMIT"));
    } catch (const Exception&) {
        // The rollback may fail in turn, for instance when the connection is lost. Its error is
        // dropped so that the "throw;" after it passes on the first one, which tells what went
        // wrong.
        try {
            connection->execute(QStringLiteral("ROLLBACK"));
        } catch (const Exception&) {
        }
        throw;
    }
    return reportUpgrade(alias, changes);
}

// Lists the entries, or removes them with --purge. The date and the pair of options are checked
// before the alias is looked up, so a mistake there does not open a database.
void AdminCommandLine::history(const QStringList& words)
{
    allowOnly(QStringLiteral("history"), { &m_alias, &m_before, &m_purge });
    if (words.size() != 1)
        throw UsageError(QStringLiteral("'history' takes no arguments; --alias names the database"));
    // Empty stands for "no limit". A date that cannot be read also comes back empty from
    // historyTime, which is why it is refused at once and not allowed to pass for no limit.
    QString before;
    if (m_parser.isSet(m_before)) {
        before = historyTime(m_parser.value(m_before));
        if (before.isEmpty())
            throw UsageError(QStringLiteral("cannot read the date '%1': use YYYY-MM-DD or 'YYYY-MM-DD HH:MM'")
                                 .arg(m_parser.value(m_before)));
    }
    // By now an empty value can only mean that --before was left out. Without this refusal a purge
    // would go on with no limit on which entries it takes.
    if (m_parser.isSet(m_purge) && before.isEmpty())
        throw UsageError(QStringLiteral("'history --purge' needs --before DATE: the entries older than DATE go"));
    historyCommand(findAlias(aliasOption()), before, m_parser.isSet(m_purge), m_out, m_err);
}

// Gives back the phrases for upgrade's list of changes, empty when there was nothing to make. On a
// server it relies on the caller's open transaction; otherwise it begins and ends one itself, so
// the caller must not have one open.
QStringList AdminCommandLine::upgradeFindIndexes(Connection& connection, bool server)
{
    if (missingFindIndexes(connection, server).isEmpty())
        return {};
    QStringList notes;
    QStringList made;
    if (server) {
        made = makeFindIndexes(connection, true, notes); // in upgrade's transaction
    } else {
        inTransaction(
            connection, QStringLiteral("BEGIN IMMEDIATE"), [&] { made = makeFindIndexes(connection, false, notes); });
    }
    // Notes are not counted as changes. On a server, an upgrade that gave notes and nothing else
    // therefore still ends in ROLLBACK.
    for (const QString& note : notes)
        m_err << kProgram << ": note: " << note << "\n";
    return made;
}

// Prints the changes, then looks at the database anew. The exit code depends on that second look
// and not on the changes: a database with nothing to upgrade can still end in Failed if problems
// remain.
int AdminCommandLine::reportUpgrade(const Alias& alias, const QStringList& changes)
{
    // Completes the phrase begun in upgrade, for example "Made the index of table kng on Cena" and
    // then "of alias Otdel" with its place. A new phrase must therefore read well with that
    // ending.
    for (const QString& change : changes)
        m_out << change << " of alias " << alias.name << " (" << placeOf(alias) << ")\n";
    if (changes.isEmpty())
        m_out << "Alias " << alias.name << " (" << placeOf(alias) << ") is up to date: upgrade has nothing to change\n";
    // What check finds now is what upgrade cannot mend; its notes (such as
    // a missing amcheck) are check's own.
    QString notes;
    // Takes the notes of the check into a local string that is thrown away, so that only the
    // problems are shown.
    QTextStream quiet(&notes);
    const QStringList problems = databaseProblems(alias, quiet);
    if (problems.isEmpty())
        return Done;
    m_out.flush();
    m_err << kProgram << ": alias " << alias.name << " (" << placeOf(alias) << "): upgrade cannot mend what '"
          << kProgram << " check' finds:\n";
    for (const QString& problem : problems)
        m_err << "  " << problem << "\n";
    return Failed;
}

void AdminCommandLine::exportTable(const QStringList& words)
{
    allowOnly(QStringLiteral("export"), { &m_alias, &m_force, &m_delimiter, &m_encoding, &m_bom, &m_titles });
    if (words.size() < 2 || words.size() > 3)
        throw UsageError(QStringLiteral("'export' takes a TABLE (Otdel or kng) and at most one FILE"));
    // The history tables can be written out as well. importTable asks programTable alone and so
    // refuses them.
    if (!programTable(words.at(1)) && !historyProgramTable(words.at(1)))
        throw UsageError(
            QStringLiteral("unknown table '%1': use Otdel or kng, or their histories Otdel_history and kng_history")
                .arg(words.at(1)));
    if (words.size() == 3 && words.at(2).isEmpty())
        throw UsageError(QStringLiteral("the file name is empty"));
    const Alias alias = findAlias(aliasOption());
    // "-" stands for standard output, as without a FILE.
    const QString file = words.size() == 3 && words.at(2) != QLatin1String("-") ? absolutePath(words.at(2)) : QString();
    ExportOptions options;
    options.force = m_parser.isSet(m_force);
    // The 0 for "not given" must not reach the export as a separator, so the comma is put in here.
    options.separator = delimiterOption() ? delimiterOption() : ',';
    options.encoding = encodingOption().value_or(TextEncoding::Utf8);
    options.bom = m_parser.isSet(m_bom);
    options.titles = m_parser.isSet(m_titles);
    // Stops only the pair of --bom and cp1251. With utf-16 the option is accepted, as that
    // encoding carries its mark anyway.
    if (options.bom && options.encoding == TextEncoding::Cp1251)
        throw UsageError(QStringLiteral("--bom is for UTF-8: Windows-1251 has no byte order mark"));
    // Qualified because the free function has the same name as this method; unqualified, the name
    // would find the method and not the function.
    knigi::exportTable(alias, words.at(1), file, options, m_out, m_err);
}

// Gathers the options and leaves reading and checking the rows to knigi::importTable. No --force
// is accepted here: emptying the table first is asked for with --replace.
void AdminCommandLine::importTable(const QStringList& words)
{
    allowOnly(QStringLiteral("import"), { &m_alias, &m_replace, &m_delimiter, &m_encoding, &m_noHeader });
    if (words.size() != 3)
        throw UsageError(QStringLiteral("'import' takes a TABLE (Otdel or kng) and a FILE"));
    if (!programTable(words.at(1)))
        throw UsageError(QStringLiteral("unknown table '%1': use Otdel or kng").arg(words.at(1)));
    if (words.at(2).isEmpty())
        throw UsageError(QStringLiteral("the file name is empty"));
    ImportOptions options;
    options.replace = m_parser.isSet(m_replace);
    // Left at 0 when not given, and the encoding below left empty: by the help, the import then
    // finds the separator from the first line and the encoding from a byte order mark, or takes
    // UTF-8.
    options.separator = delimiterOption();
    options.encoding = encodingOption();
    options.header = !m_parser.isSet(m_noHeader);
    const Alias alias = findAlias(aliasOption());
    // The file name goes on as typed, not made absolute as backup and restore do, and "-" has no
    // special meaning here.
    knigi::importTable(alias, words.at(1), words.at(2), options, m_out, m_err);
}

// The registry example of the help, the way the registry writes it.
static QString registryExample()
{
    // One alias of each kind, so that the example shows both forms of an entry: the path of a file
    // and the connection string of a server. They are built in memory and not registered.
    const Alias local { kDefaultAlias, kSqlite, DatabaseCreator::defaultPath(kDefaultAlias), {} };
    const Alias server { QStringLiteral("Books"), kPostgresql, {},
        { { QLatin1String(kConnectionKey), QStringLiteral("dbname=knigi options='-c search_path=books,public'") } } };
    QString example;
    // The text comes from the code that writes the registry, so the example keeps to its format.
    // Lines are indented by four blanks and empty ones dropped; as each ends in a line break,
    // placesNote can put the result in as whole lines.
    for (const QString& line : (AliasRegistry::groupText(local) + AliasRegistry::groupText(server)).split(u'\n'))
        if (!line.isEmpty())
            example += QStringLiteral("    ") + line + QLatin1Char('\n');
    return example;
}

namespace {

// The parts of the help: each command's, then the notes.
struct HelpPart {
    QString command; // "" for a note
    // Brings its own line breaks and ends with one, since helpText joins the parts without adding
    // anything between them.
    QString text;
};

// Built on the first call and kept. The order here is the order on the screen, and the command
// must be spelled as dispatch compares it: a command without an entry would run, yet "help" would
// call it unknown. "alias" has one part for its three subcommands, as help goes by the first word.
const QList<HelpPart>& helpParts()
{
    static const QList<HelpPart> parts {
        { QStringLiteral("init"),
            QStringLiteral("  init [--demo] [--alias NAME] [--force] [PATH]\n"
                           "      Creates a new SQLite database with the tables Otdel (departments) and\n"
                           "      kng (books) and registers it under the alias NAME. '--driver sqlite' may\n"
                           "      be given; it is the default.\n"
                           "        --demo        fills in a few departments and about twenty books\n"
                           "        --alias NAME  the alias to register; default: Otdel\n"
                           "        -f, --force   replaces an existing database file (together with its\n"
                           "                      -wal, -shm and -journal files) and an existing alias\n"
                           "                      of the same name\n"
                           "        PATH          the database file; default: the databases' folder\n"
                           "                      (below) and NAME.sqlite\n"
                           "  init --driver postgresql [--demo] [--alias NAME] [--force] CONNINFO\n"
                           "      Creates the tables Otdel and kng on a PostgreSQL server, in the first\n"
                           "      schema of the search path, and registers the connection string under\n"
                           "      the alias NAME. Everything happens in one transaction on the server,\n"
                           "      committed once the alias is written.\n"
                           "        --demo        fills in a few departments and about twenty books\n"
                           "        --alias NAME  the alias to register; default: Otdel\n"
                           "        -f, --force   drops existing tables Otdel and kng (with whatever\n"
                           "                      depends on them) and replaces an existing alias of\n"
                           "                      the same name\n"
                           "        CONNINFO      a libpq connection string without a password (see\n"
                           "                      Passwords below), for example\n"
                           "                        'host=db.example.org dbname=knigi user=anna'\n"
                           "                        postgresql://anna@db.example.org/knigi\n"
                           "                        service=knigi\n"
                           "                      add \"options='-c search_path=SCHEMA'\" for another schema\n") },
        { QStringLiteral("alias"),
            QStringLiteral("  alias list\n"
                           "      Lists the aliases, one a line: name, driver, and the path (sqlite) or\n"
                           "      the connection string (postgresql), separated by tabs; a value holding\n"
                           "      a tab, a line break or another control character is shown in double\n"
                           "      quotes, with \\t, \\n, \\\" and \\\\ and the like as the registry writes it.\n"
                           "  alias set NAME PATH [--force]\n"
                           "      Registers the SQLite database file PATH under the alias NAME.\n"
                           "        -f, --force   replaces an existing alias of the same name\n"
                           "  alias set --driver postgresql NAME CONNINFO [--force]\n"
                           "      Registers the connection string CONNINFO under the alias NAME, without\n"
                           "      reaching the server.\n"
                           "        -f, --force   replaces an existing alias of the same name\n"
                           "  alias remove NAME\n"
                           "      Removes the alias NAME from the registry; the database file or the\n"
                           "      tables on the server stay.\n") },
        { QStringLiteral("backup"),
            QStringLiteral("  backup [--alias NAME] [--force] FILE\n"
                           "      Writes a copy of the database of alias NAME (default: Otdel) into the new\n"
                           "      SQLite file FILE (mode 0600), consistent as of the start, while the\n"
                           "      program may go on working. Of an SQLite database the pages are copied\n"
                           "      with SQLite's backup API; a database that keeps a rollback journal\n"
                           "      rather than a write-ahead log holds the program's posts until the copy\n"
                           "      is done. Of a server the tables Otdel and kng are read in one snapshot\n"
                           "      into a new database of Knigi, which opens with the sqlite driver.\n"
                           "        -f, --force   replaces an existing FILE\n") },
        { QStringLiteral("restore"),
            QStringLiteral("  restore [--alias NAME] [--force] [--allow-triggers] FILE\n"
                           "      Puts the backup FILE (an SQLite database of Knigi) back as the database\n"
                           "      of alias NAME, all at once: a program that has it open sees the old\n"
                           "      rows or the restored ones. On a server both tables are emptied and\n"
                           "      filled again in one transaction, and new keys go on after the restored.\n"
                           "      A file that is no database of Knigi is refused. Ctrl+C stops it until\n"
                           "      the restored rows are committed; from then on it reports what it did.\n"
                           "        -f, --force   replaces a database that holds rows\n"
                           "        --allow-triggers  restores a file with triggers or views that Knigi\n"
                           "                      did not make (refused without it)\n") },
        { QStringLiteral("check"),
            QStringLiteral("  check [--alias NAME]\n"
                           "      Checks the database of alias NAME: of an SQLite file its integrity, its\n"
                           "      foreign keys, its texts that are not UTF-8 and the triggers and views\n"
                           "      that Knigi did not make, on a server the tables' primary keys (and the indexes and\n"
                           "      rows with amcheck, where that extension is installed); and the tables\n"
                           "      Otdel and kng and the kinds of their columns against what the program\n"
                           "      needs, the indexes of kng on NOtdel and on Cena (known by the columns\n"
                           "      they index, whatever their names), on a server the triggers that\n"
                           "      show other desks' changes, and the history tables and their triggers.\n"
                           "      Writes each problem on a line of its own;\n"
                           "      exit status 0 only when there is none.\n") },
        { QStringLiteral("upgrade"),
            QStringLiteral("  upgrade [--alias NAME]\n"
                           "      Brings the database of alias NAME up to what this version needs: makes\n"
                           "      the indexes of kng on NOtdel and on Cena where they are missing; on a\n"
                           "      server, installs (or puts right) the triggers with which other desks'\n"
                           "      changes show by themselves, and makes book indexes of one column again\n"
                           "      with the book's number after it; makes the history tables and their\n"
                           "      triggers where they are missing. Says what it changed, or that the\n"
                           "      database is up to date, and then what 'check' finds that upgrade cannot\n"
                           "      mend (exit status 1 then).\n") },
        { QStringLiteral("export"),
            QStringLiteral("  export [--alias NAME] [--force] TABLE [FILE]\n"
                           "      Writes the rows of TABLE (Otdel or kng, or their histories Otdel_history\n"
                           "      and kng_history) in the order of the key as CSV into FILE, or to\n"
                           "      standard output without one (or with '-').\n"
                           "        -f, --force       replaces an existing FILE\n"
                           "        --delimiter C     separates the fields by C instead of a comma: ';'\n"
                           "                          (as a spreadsheet does where the comma is the\n"
                           "                          decimal sign), 'tab' or another punctuation mark\n"
                           "        --encoding NAME   utf-8 (the default), cp1251 (Windows-1251) or\n"
                           "                          utf-16 (little-endian, with its byte order mark)\n"
                           "        --bom             starts UTF-8 with a byte order mark, by which a\n"
                           "                          spreadsheet knows the text for UTF-8\n"
                           "        --titles          names the columns in the header by the grids'\n"
                           "                          titles (\"Номер книги\", \"Книга\", ...); the discount\n"
                           "                          is no column of the table and is not written\n") },
        { QStringLiteral("import"),
            QStringLiteral("  import [--alias NAME] [--replace] TABLE FILE\n"
                           "      Adds the rows of the CSV file FILE to TABLE (Otdel or kng), all in one\n"
                           "      transaction. Every row is checked first; the first bad value is\n"
                           "      reported with its line and column, and nothing is changed. A key that\n"
                           "      the table has already is refused. The header names the columns by the\n"
                           "      table's names or by the grids' titles. Books of a department that\n"
                           "      table Otdel does not have are taken, and counted in a note. FILE may\n"
                           "      be a pipe. Ctrl+C stops it until the changes are committed.\n"
                           "        --replace         empties the table first, in the same transaction\n"
                           "        --delimiter C     the fields are separated by C; without it, by the\n"
                           "                          one of a comma, a semicolon and a tab that splits\n"
                           "                          the first line into the table's columns\n"
                           "        --encoding NAME   reads a file without a byte order mark as utf-8\n"
                           "                          (the default), cp1251 (Windows-1251) or utf-16\n"
                           "                          (little-endian); UTF-8's and UTF-16's marks are\n"
                           "                          read by themselves\n"
                           "        --no-header       the file has no header line: its fields are the\n"
                           "                          table's columns, in the table's order\n") },
        { QStringLiteral("history"),
            QStringLiteral("  history [--alias NAME] [--before DATE] [--purge]\n"
                           "      Lists the history that the database of alias NAME keeps of every change\n"
                           "      of tables Otdel and kng, oldest first, one entry a line: the table, the\n"
                           "      entry's number, when (UTC), who, what (insert, update, delete or command),\n"
                           "      the record's number and the fields as old -> new, separated by tabs.\n"
                           "        --before DATE     only the entries older than DATE (local time,\n"
                           "                          YYYY-MM-DD or 'YYYY-MM-DD HH:MM')\n"
                           "        --purge           removes those entries instead, in one transaction;\n"
                           "                          on a server only the tables' owner may\n") },
        { QStringLiteral("help"),
            QStringLiteral("  help [COMMAND], -h, --help, COMMAND --help\n"
                           "      Shows this text, or the part about COMMAND.\n"
                           "  --version\n"
                           "      Shows the version of knigi-admin.\n") },
    };
    return parts;
}

// Shown in the full help and with import and export, the two commands that deal with CSV files.
const QString kCsvNote = QStringLiteral("CSV files: RFC 4180, UTF-8, a header row of column names (matched ignoring\n"
                                        "case), fields separated by commas and quoted with '\"' when they hold a\n"
                                        "comma, a quote or a line break, a quote inside doubled; records end with\n"
                                        "CR LF (LF alone is read too). An empty field is no value (null), \"\" an\n"
                                        "empty text. Integer columns take whole numbers; a title or name no longer\n"
                                        "than its column's declared length. A field longer than 1 MB or a line\n"
                                        "longer than 4 MB is refused. Import also reads what spreadsheets write:\n"
                                        "semicolons or tabs between the fields, UTF-16 with its byte order mark,\n"
                                        "Windows-1251 with --encoding cp1251 (a file that reads so is refused with\n"
                                        "that advice), the grids' column titles as the header; export writes them\n"
                                        "with --delimiter, --encoding, --bom and --titles.\n");

// Added to the help of the commands other than alias and help, which do no long work on a
// database.
const QString kInterruptNote
    = QStringLiteral("Long work shows its progress on a terminal and stops at Ctrl+C, leaving the\n"
                     "database as it was and no file behind; the exit status is then 130 (143 for\n"
                     "SIGTERM). A database locked by another program's write is waited for up to\n"
                     "the alias's busy_timeout (in ms; 5000 when not given).\n");

// Appears in the full help only; commandHelp does not add it to a single command's part.
const QString kGeneralNote
    = QStringLiteral("Without --force nothing that exists is replaced. If a step fails, what the\n"
                     "command had made is removed again. Alias names are matched ignoring case and\n"
                     "consist of letters, digits, '_', '-' and '.'. New database and registry files\n"
                     "are readable by their owner only (mode 0600, new folders 0700). Relative paths\n"
                     "are taken from the working folder.\n");

// Goes with init and alias, the commands through which a connection string enters the registry.
const QString kPasswordNote
    = QStringLiteral("Passwords: a connection string that holds a password (password=..., or\n"
                     "user:password@ in a URI) is refused, as the registry would keep it in the\n"
                     "clear. libpq reads a password from the password file ~/.pgpass (lines\n"
                     "host:port:database:user:password, mode 0600; PGPASSFILE names another file),\n"
                     "and a service=NAME from the service file ~/.pg_service.conf (an INI group\n"
                     "[NAME] with host, port, dbname, user ...; PGSERVICEFILE names another file).\n"
                     "knigi-admin asks for no password; the program asks at its login prompt for\n"
                     "one that the server wants and these files do not hold.\n");

// Closes both the full help and each command's part. It has to agree with the codes that
// runCommand returns and that Interrupted carries.
const QString kExitNote = QStringLiteral("Exit status: 0 done; 1 refused or failed, with the reason on standard error\n"
                                         "(for check: problems found); 2 the command line is wrong; 130 (143)\n"
                                         "interrupted by Ctrl+C (SIGTERM).\n");

// A function and not a constant like the other notes, because the folders are found out when the
// help is asked for.
QString placesNote()
{
    // The three texts are filled in by a single arg() call, so a "%1" that happens to stand in a
    // path is not taken for a placeholder, as it could be with chained calls. "%2" has no line
    // break after it because the example ends with its own.
    return QStringLiteral("Alias registry: ${XDG_CONFIG_HOME:-$HOME/.config}/knigi/aliases.ini\n"
                          "  here: %1\n"
                          "  An INI file with one group per alias, for example\n"
                          "%2"
                          "  A value is taken as written, from after the first '=' to the end of the\n"
                          "  line, without the blanks around it: ',' ';' '\\' and '\"' in it are plain\n"
                          "  characters. Only a value that starts and ends with '\"' is read between the\n"
                          "  quotes, with \\\" for '\"' and \\\\ for '\\' inside; knigi-admin writes a value\n"
                          "  that way when it starts and ends with '\"', has blanks at either end or\n"
                          "  holds a control character such as a line break. Lines starting with ';' or\n"
                          "  '#' are comments. A relative path is taken from the registry's folder.\n"
                          "\n"
                          "Databases: ${XDG_DATA_HOME:-$HOME/.local/share}/knigi\n"
                          "  here: %3\n")
        .arg(AliasRegistry::defaultPath(), registryExample(), DatabaseCreator::defaultFolder());
}

} // namespace

QString AdminCommandLine::helpText()
{
    QString text = QStringLiteral("Usage: knigi-admin COMMAND [OPTIONS] [ARGUMENTS]\n"
                                  "\n"
                                  "Sets up the databases of Knigi and the aliases by which the program finds them.\n"
                                  "'knigi-admin help COMMAND' shows the part about one command.\n"
                                  "\n"
                                  "Commands:\n");
    for (const HelpPart& part : helpParts())
        text += part.text;
    // The parts and notes end with a line break already, so the one added before each note makes
    // an empty line between them.
    return text + QLatin1Char('\n') + kCsvNote + QLatin1Char('\n') + kInterruptNote + QLatin1Char('\n') + kGeneralNote
        + QLatin1Char('\n') + kPasswordNote + QLatin1Char('\n') + placesNote() + QLatin1Char('\n') + kExitNote;
}

// Looks for the exact word, so "Init" is not found. The answer is the command's part with those
// notes that bear on it, or an empty text that dispatch reports as an unknown command.
QString AdminCommandLine::commandHelp(const QString& command)
{
    for (const HelpPart& part : helpParts()) {
        if (part.command != command)
            continue;
        QString text = QStringLiteral("Usage (knigi-admin --help shows every command):\n") + part.text;
        // The notes are chosen by name here and not in helpParts. A new command gets the interrupt
        // and exit notes by itself, but has to be added to these conditions for the others.
        if (command == QLatin1String("import") || command == QLatin1String("export"))
            text += QLatin1Char('\n') + kCsvNote;
        if (command == QLatin1String("init") || command == QLatin1String("alias"))
            text += QLatin1Char('\n') + kPasswordNote + QLatin1Char('\n') + placesNote();
        if (command != QLatin1String("alias") && command != QLatin1String("help"))
            text += QLatin1Char('\n') + kInterruptNote;
        return text + QLatin1Char('\n') + kExitNote;
    }
    return {};
}

} // namespace knigi
