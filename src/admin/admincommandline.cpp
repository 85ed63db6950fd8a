#include "admincommandline.h"

#include "aliasregistry.h"
#include "databasecreator.h"
#include "driver.h"
#include "exception.h"
#include "usageerror.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace knigi {

namespace {

const QString kProgram = QStringLiteral("knigi-admin");
const QString kDefaultAlias = QStringLiteral("Otdel");
const QString kSqlite = QStringLiteral("sqlite");
const QString kPostgresql = QStringLiteral("postgresql");

// The registry stores an alias as an INI group, where "/" would open a
// subgroup, and the program treats a name with ":" or "\" as a folder; a
// plain word keeps both away.
void checkAliasName(const QString& name)
{
    static const QRegularExpression valid(
        QRegularExpression::anchoredPattern(QStringLiteral("[\\p{L}\\p{N}_][\\p{L}\\p{N}_.-]*")));
    if (!valid.match(name).hasMatch())
        throw UsageError(QStringLiteral("'%1' is not an alias name: use letters, digits, '_', '-' and '.', "
                                        "starting with a letter, a digit or '_'")
                             .arg(name));
}

QString absolutePath(const QString& path)
{
    if (path.isEmpty())
        throw UsageError(QStringLiteral("the database path is empty"));
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// What can be wrong with a connection string before libpq reads it. A tab
// or a line break would split the line of 'alias list' that shows it.
void checkConnectionText(const QString& conninfo)
{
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
    if (!file.open(QIODevice::ReadOnly))
        throw Exception(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    const QByteArray head = file.read(16);
    return head.isEmpty() || head == QByteArray("SQLite format 3", 16);
}

// What a replaced alias named before, when that was another file or server.
QString formerly(const std::optional<Alias>& old, const QString& target)
{
    return old && aliasTarget(*old) != target ? QStringLiteral(" (it named %1 before)").arg(aliasTarget(*old))
                                              : QString();
}

bool isServer(const Alias& alias)
{
    return alias.driver.compare(kPostgresql, Qt::CaseInsensitive) == 0;
}

} // namespace

AdminCommandLine::AdminCommandLine(QTextStream& out, QTextStream& err)
    : m_out(out)
    , m_err(err)
    , m_help(QStringList { QStringLiteral("h"), QStringLiteral("help") })
    , m_demo(QStringLiteral("demo"))
    , m_force(QStringList { QStringLiteral("f"), QStringLiteral("force") })
    , m_alias(QStringLiteral("alias"), QString(), QStringLiteral("NAME"))
    , m_driver(QStringLiteral("driver"), QString(), QStringLiteral("DRIVER"))
{
    // One parser knows every option, so that options may stand before or
    // after the command words; each command then refuses the ones that are
    // not its own.
    m_parser.addOptions({ m_help, m_demo, m_force, m_alias, m_driver });
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
}

int AdminCommandLine::run(const QStringList& arguments)
{
    const int code = runCommand(arguments);
    // What was done first, then the notes and reasons, as a terminal shows them.
    m_out.flush();
    m_err.flush();
    return code;
}

int AdminCommandLine::runCommand(const QStringList& arguments)
{
    try {
        return dispatch(arguments);
    } catch (const UsageError& e) {
        m_err << kProgram << ": " << e.message() << "\n"
              << "Try '" << kProgram << " --help' for the commands and their options.\n";
        return UsageProblem;
    } catch (const Exception& e) {
        m_err << kProgram << ": " << e.message() << "\n";
        return Failed;
    } catch (const std::exception& e) {
        m_err << kProgram << ": " << e.what() << "\n";
        return Failed;
    }
}

int AdminCommandLine::dispatch(const QStringList& arguments)
{
    if (!m_parser.parse(arguments))
        throw UsageError(m_parser.errorText());
    const QStringList words = m_parser.positionalArguments();
    if (m_parser.isSet(m_help) || words.value(0) == QLatin1String("help")) {
        m_out << helpText();
        return Done;
    }
    if (words.isEmpty())
        throw UsageError(QStringLiteral("no command given"));

    const QString& command = words.first();
    if (command == QLatin1String("init")) {
        init(words);
    } else if (command == QLatin1String("alias")) {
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
    } else {
        throw UsageError(QStringLiteral("unknown command '%1'").arg(command));
    }
    return Done;
}

void AdminCommandLine::allowOnly(const QString& command, const QList<const QCommandLineOption*>& allowed) const
{
    for (const QCommandLineOption* option : { &m_demo, &m_force, &m_alias, &m_driver })
        if (!allowed.contains(option) && m_parser.isSet(*option))
            throw UsageError(QStringLiteral("'%1' has no option --%2").arg(command, option->names().last()));
}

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

QString AdminCommandLine::aliasOption() const
{
    const QString alias = m_parser.isSet(m_alias) ? m_parser.value(m_alias) : kDefaultAlias;
    checkAliasName(alias);
    return alias;
}

void AdminCommandLine::init(const QStringList& words)
{
    allowOnly(QStringLiteral("init"), { &m_demo, &m_force, &m_alias, &m_driver });
    if (driver() == kPostgresql) {
        initOnServer(words);
        return;
    }
    if (words.size() > 2)
        throw UsageError(
            QStringLiteral("'init' takes at most one PATH, not '%1'").arg(words.mid(1).join(QLatin1Char(' '))));
    const QString alias = aliasOption();
    const QString path = absolutePath(words.size() == 2 ? words.at(1) : DatabaseCreator::defaultPath(alias));

    DatabaseCreator creator { AliasRegistry() };
    const DatabaseCreator::Outcome outcome
        = creator.create({ alias, path, m_parser.isSet(m_demo), m_parser.isSet(m_force) });

    const QString content = m_parser.isSet(m_demo)
        ? QStringLiteral("%1 departments and %2 books").arg(outcome.demo.departments).arg(outcome.demo.books)
        : QStringLiteral("empty tables Otdel and kng");
    m_out << (outcome.replacedFile ? "Replaced" : "Created") << " database " << outcome.path << " with " << content
          << "; alias " << alias << " -> " << outcome.path << " in registry " << creator.registry().filePath()
          << formerly(outcome.replacedAlias, outcome.path) << "\n";
}

void AdminCommandLine::initOnServer(const QStringList& words)
{
    if (words.size() != 2)
        throw UsageError(
            QStringLiteral("'init --driver postgresql' takes one CONNINFO, a connection string%1")
                .arg(words.size() > 2 ? QStringLiteral(", not '%1'").arg(words.mid(1).join(QLatin1Char(' ')))
                                      : QString()));
    const QString& conninfo = words.at(1);
    checkConnectionText(conninfo);
    const QString alias = aliasOption();

    DatabaseCreator creator { AliasRegistry() };
    const DatabaseCreator::ServerOutcome outcome
        = creator.createOnServer({ alias, conninfo, m_parser.isSet(m_demo), m_parser.isSet(m_force) });

    const QString content = m_parser.isSet(m_demo)
        ? QStringLiteral("tables Otdel and kng with %1 departments and %2 books")
              .arg(outcome.demo.departments)
              .arg(outcome.demo.books)
        : QStringLiteral("empty tables Otdel and kng");
    m_out << (outcome.replacedTables.isEmpty() ? "Created " : "Replaced ") << content << " in schema " << outcome.schema
          << " of database " << outcome.database << " on the server; alias " << alias << " -> " << conninfo
          << " in registry " << creator.registry().filePath() << formerly(outcome.replacedAlias, conninfo) << "\n";
}

void AdminCommandLine::aliasList(const QStringList& words)
{
    allowOnly(QStringLiteral("alias list"), {});
    if (words.size() > 2)
        throw UsageError(QStringLiteral("'alias list' takes no arguments"));
    for (const Alias& alias : AliasRegistry().list())
        m_out << alias.name << '\t' << alias.driver << '\t' << aliasTarget(alias) << "\n";
}

void AdminCommandLine::aliasSet(const QStringList& words)
{
    allowOnly(QStringLiteral("alias set"), { &m_force, &m_driver });
    const bool server = driver() == kPostgresql;
    if (words.size() != 4)
        throw UsageError(server ? QStringLiteral("'alias set --driver postgresql' takes a NAME and a CONNINFO")
                                : QStringLiteral("'alias set' takes a NAME and a PATH"));
    const QString& name = words.at(2);
    if (server) {
        const QString& conninfo = words.at(3);
        checkConnectionText(conninfo);
        const Alias alias { name, kPostgresql, {}, { { QLatin1String(kConnectionKey), conninfo } } };
        // Refused before anything is written: the registry keeps its text in the clear.
        Drivers::check(alias);
        checkAliasName(name);
        AliasRegistry registry;
        const std::optional<Alias> old = registry.find(name);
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
    if (file.isDir())
        throw Exception(QStringLiteral("%1 is a folder, not a database file; nothing was changed").arg(path));
    if (file.exists() && !isSqliteFile(path))
        throw Exception(QStringLiteral("%1 is not an SQLite database file; nothing was changed").arg(path));

    AliasRegistry registry;
    const std::optional<Alias> old = registry.find(name);
    if (old && !m_parser.isSet(m_force))
        throw Exception(QStringLiteral("Alias %1 exists already in the registry %2, naming %3; nothing was "
                                       "changed (--force replaces it)")
                            .arg(old->name, registry.filePath(), aliasTarget(*old)));
    registry.set({ name, kSqlite, path, {} });
    m_out << "Alias " << name << " -> " << path << " in registry " << registry.filePath() << formerly(old, path)
          << "\n";
    if (!file.exists())
        m_err << kProgram << ": note: " << path << " does not exist yet; the program cannot open alias " << name
              << " until it does ('" << kProgram << " init' creates a database)\n";
}

void AdminCommandLine::aliasRemove(const QStringList& words)
{
    allowOnly(QStringLiteral("alias remove"), {});
    if (words.size() != 3)
        throw UsageError(QStringLiteral("'alias remove' takes one NAME"));
    const QString& name = words.at(2);
    AliasRegistry registry;
    const std::optional<Alias> old = registry.find(name);
    if (!old)
        throw Exception(QStringLiteral("There is no alias %1 in the registry %2; nothing was changed")
                            .arg(name, registry.filePath()));
    registry.remove(name);
    m_out << "Removed alias " << old->name << " -> " << aliasTarget(*old) << " from registry " << registry.filePath()
          << (isServer(*old) ? "; the tables on the server stay\n" : "; the database file stays\n");
}

// The registry example of the help, the way the registry writes it.
static QString registryExample()
{
    const Alias local { kDefaultAlias, kSqlite, DatabaseCreator::defaultPath(kDefaultAlias), {} };
    const Alias server { QStringLiteral("Books"), kPostgresql, {},
        { { QLatin1String(kConnectionKey), QStringLiteral("dbname=knigi options='-c search_path=books,public'") } } };
    QString example;
    for (const QString& line : (AliasRegistry::groupText(local) + AliasRegistry::groupText(server)).split(u'\n'))
        if (!line.isEmpty())
            example += QStringLiteral("    ") + line + QLatin1Char('\n');
    return example;
}

QString AdminCommandLine::helpText()
{
    return QStringLiteral("Usage: knigi-admin COMMAND [OPTIONS] [ARGUMENTS]\n"
                          "\n"
                          "Sets up the databases of Knigi and the aliases by which the program finds them.\n"
                          "\n"
                          "Commands:\n"
                          "  init [--demo] [--alias NAME] [--force] [PATH]\n"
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
                          "                      add \"options='-c search_path=SCHEMA'\" for another schema\n"
                          "  alias list\n"
                          "      Lists the aliases, one a line: name, driver, and the path (sqlite) or\n"
                          "      the connection string (postgresql), separated by tabs.\n"
                          "  alias set NAME PATH [--force]\n"
                          "      Registers the SQLite database file PATH under the alias NAME.\n"
                          "        -f, --force   replaces an existing alias of the same name\n"
                          "  alias set --driver postgresql NAME CONNINFO [--force]\n"
                          "      Registers the connection string CONNINFO under the alias NAME, without\n"
                          "      reaching the server.\n"
                          "        -f, --force   replaces an existing alias of the same name\n"
                          "  alias remove NAME\n"
                          "      Removes the alias NAME from the registry; the database file or the\n"
                          "      tables on the server stay.\n"
                          "  help, -h, --help\n"
                          "      Shows this text.\n"
                          "\n"
                          "Without --force nothing that exists is replaced. If a step fails, what the\n"
                          "command had made is removed again. Alias names are matched ignoring case and\n"
                          "consist of letters, digits, '_', '-' and '.'. New database and registry files\n"
                          "are readable by their owner only (mode 0600, new folders 0700). Relative paths\n"
                          "are taken from the working folder.\n"
                          "\n"
                          "Passwords: a connection string that holds a password (password=..., or\n"
                          "user:password@ in a URI) is refused, as the registry would keep it in the\n"
                          "clear. libpq reads a password from the password file ~/.pgpass (lines\n"
                          "host:port:database:user:password, mode 0600; PGPASSFILE names another file),\n"
                          "and a service=NAME from the service file ~/.pg_service.conf (an INI group\n"
                          "[NAME] with host, port, dbname, user ...; PGSERVICEFILE names another file).\n"
                          "knigi-admin asks for no password; the program asks at its login prompt for\n"
                          "one that the server wants and these files do not hold.\n"
                          "\n"
                          "Alias registry: ${XDG_CONFIG_HOME:-$HOME/.config}/knigi/aliases.ini\n"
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
                          "  here: %3\n"
                          "\n"
                          "Exit status: 0 done; 1 refused or failed, with the reason on standard error;\n"
                          "2 the command line is wrong.\n")
        .arg(AliasRegistry::defaultPath(), registryExample(), DatabaseCreator::defaultFolder());
}

} // namespace knigi
