#pragma once

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>
#include <QTextStream>

#include "aliasregistry.h"
#include "textcodec.h"

#include <optional>

namespace knigi {

class Connection;

// The command line of knigi-admin: init, alias list, alias set, alias remove,
// backup, restore, check, export, import, help and --version (see
// helpText()). Reports on out what it did, or on err why it did
// not. Aliases live in the default alias registry, new SQLite databases by
// default in DatabaseCreator::defaultFolder(); --driver postgresql puts the
// tables on a server instead and registers its connection string.
class AdminCommandLine {
public:
    // An interrupted command exits with 128 and the signal's number, as a
    // shell reports a program the signal ended: 130 for Ctrl+C.
    enum ExitCode { Done = 0, Failed = 1, UsageProblem = 2 };

    AdminCommandLine(QTextStream& out, QTextStream& err);

    // Runs the command of arguments (arguments[0] is the program itself) and
    // returns the exit code: Done, Failed (refused or failed; nothing was
    // changed) or UsageProblem (the command line is wrong; nothing was done).
    int run(const QStringList& arguments);

    // The text of --help, with the registry's and the databases' places as
    // the environment sets them.
    static QString helpText();
    // The part of the help about one command ("alias" for its three), with
    // the notes that concern it; empty for no command of knigi-admin.
    static QString commandHelp(const QString& command);

private:
    int runCommand(const QStringList& arguments);
    int dispatch(const QStringList& arguments);
    void init(const QStringList& words);
    void initOnServer(const QStringList& words);
    void aliasList(const QStringList& words);
    void aliasSet(const QStringList& words);
    void aliasRemove(const QStringList& words);
    void backup(const QStringList& words);
    void restore(const QStringList& words);
    int check(const QStringList& words);
    int upgrade(const QStringList& words);
    // Says what upgrade changed (or that nothing needed it) and what check
    // still finds; the exit code.
    // Upgrade's part of the find index of the titles: what it made.
    QStringList upgradeFindIndexes(Connection& connection, bool server);
    int reportUpgrade(const Alias& alias, const QStringList& changes);
    void exportTable(const QStringList& words);
    void importTable(const QStringList& words);
    void history(const QStringList& words);
    // Fails with a usage error when an option outside allowed is given.
    void allowOnly(const QString& command, const QList<const QCommandLineOption*>& allowed) const;
    // The driver that --driver names, as the registry spells it: "sqlite"
    // (also without the option) or "postgresql".
    QString driver() const;
    // The alias that --alias names, or the default one.
    QString aliasOption() const;
    // The separator that --delimiter names; 0 without the option.
    char delimiterOption() const;
    // The encoding that --encoding names; none without the option.
    std::optional<TextEncoding> encodingOption() const;

    QTextStream& m_out;
    QTextStream& m_err;
    QCommandLineOption m_help;
    QCommandLineOption m_demo;
    QCommandLineOption m_force;
    QCommandLineOption m_alias;
    QCommandLineOption m_driver;
    QCommandLineOption m_replace;
    QCommandLineOption m_allowTriggers;
    QCommandLineOption m_version;
    QCommandLineOption m_delimiter;
    QCommandLineOption m_encoding;
    QCommandLineOption m_bom;
    QCommandLineOption m_titles;
    QCommandLineOption m_noHeader;
    QCommandLineOption m_before;
    QCommandLineOption m_purge;
    QCommandLineParser m_parser;
};

} // namespace knigi
