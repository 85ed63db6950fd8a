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
    QString driver;                 // "sqlite"
    QString path;                   // sqlite: the database file, absolute once resolved
    QMap<QString, QString> params;  // any further keys of the alias's group
};

// The alias registry: an INI file with one group per alias, e.g.
//
//   [Otdel]
//   driver=sqlite
//   path=Otdel.sqlite
//
// A relative path is taken from the registry file's folder. Names are matched
// ignoring case. The default file is $XDG_CONFIG_HOME/knigi/aliases.ini
// ($HOME/.config when the variable is unset). Writing creates the folder and
// the file private to the user. Reading a missing file yields no aliases.
class AliasRegistry {
public:
    explicit AliasRegistry(QString filePath = defaultPath());

    static QString defaultPath();
    const QString& filePath() const { return m_filePath; }

    std::optional<Alias> find(const QString& name) const;
    QList<Alias> list() const;

    // Adds or replaces an alias. Throws EDBEngineError when the file cannot
    // be written.
    void set(const Alias& alias);
    // Removes an alias; false when there was none of that name.
    bool remove(const QString& name);

private:
    QString groupOf(const QString& name) const;
    Alias read(const QString& group) const;

    QString m_filePath;
};

} // namespace knigi
