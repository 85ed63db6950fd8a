#pragma once

#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace knigi {

// One entry of the alias registry: a name that datasets use as their
// database name, the driver that serves it and the driver's parameters.
struct Alias {
    QString name;
    QString driver; // "sqlite"
    QString path; // sqlite: the database file, absolute once resolved
    QMap<QString, QString> params; // any further keys of the alias's group, in lower case
};

// The alias registry: a UTF-8 text file with one group per alias, e.g.
//
//   [Otdel]
//   driver=sqlite
//   path=Otdel.sqlite
//
//   [Books]
//   driver=postgresql
//   connection=dbname=knigi options='-c search_path=books,public'
//
// A line "[NAME]" opens the group of the alias NAME; a line "key=value" in
// it sets a key. The value is what follows the first '=', up to the end of
// the line, without the blanks (spaces and tabs) around it, taken as it is
// written: no character in it stands for anything else. Only a value that
// starts and ends with '"' is read otherwise, as the quoted form that
// earlier versions wrote: the text between the quotes, with \" for '"',
// \\ for '\', \n, \r, \t and the like for control characters, and \xHH for
// any character by its code. Lines that start with ';' or '#' are comments.
//
// Group names and keys are matched ignoring case and follow the rule of
// alias names: letters, digits, '_', '-' and '.', starting with a letter, a
// digit or '_'. A group or a key that does not belongs to no alias, and
// neither find() nor list() shows it; nor is a line of neither form, nor a
// key above the first group. Of two groups or two keys in a group with the
// same name, the first one counts. Earlier versions wrote other characters
// of a name than ASCII letters, digits, '_', '-' and '.' as %XX or %UXXXX
// (and the group General as %General); as '%' has no place in a name, a
// name holding one is read that way.
//
// The writer writes a value as it stands when reading it back gives the
// same text, and in the quoted form when it would not: a value that starts
// and ends with '"', has blanks at either end, holds a line break or
// another control character, or half of a surrogate pair without the other
// (written as \xHHHH). Every value thus reads back as it was set. A line
// ends in LF, or in CR LF (whose CR is not part of the line); a file whose
// first line ends in CR LF gets its new lines so, and a line that stays
// keeps its own end.
// set() and remove() change only the group of their alias (and take out
// later groups of its name, which no one could find); the other groups,
// comments and lines that belong to no alias stay as they were. The
// file is replaced as a whole, so a reader sees it either before or after.
//
// A relative path is taken from the registry file's folder. The default file
// is $XDG_CONFIG_HOME/knigi/aliases.ini ($HOME/.config when the variable is
// unset). Writing creates the folder and the file private to the user.
// Reading a missing file yields no aliases; a file that is there and cannot
// be read throws EDBEngineError naming the file and the reason, from every
// member that reads it.
class AliasRegistry {
public:
    explicit AliasRegistry(QString filePath = defaultPath());

    static QString defaultPath();
    const QString& filePath() const { return m_filePath; }

    std::optional<Alias> find(const QString& name) const;
    // The aliases that find() finds, each once, ordered by name ignoring case.
    QList<Alias> list() const;

    // Adds or replaces an alias. Throws EDBEngineError when the file cannot
    // be read or written, or when the alias's name or a key of it breaks the
    // rule of names.
    void set(const Alias& alias);
    // Removes an alias; false when there was none of that name. Throws
    // EDBEngineError when the file cannot be read or written.
    bool remove(const QString& name);

    // The lines that set() writes for an alias, each ending in a line break.
    static QString groupText(const Alias& alias);
    // A value as set() writes it after the '=': on one line, in the quoted
    // form when it holds a line break or another control character.
    static QString shownValue(const QString& value);

private:
    QString m_filePath;
};

} // namespace knigi
