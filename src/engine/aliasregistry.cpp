#include "aliasregistry.h"

#include "exception.h"
#include "privatefolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace knigi {

namespace {

const QString kDriver = QStringLiteral("driver");
const QString kPath = QStringLiteral("path");

QString xdgDir(const char* variable, const char* fallbackUnderHome)
{
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}

} // namespace

AliasRegistry::AliasRegistry(QString filePath)
    : m_filePath(std::move(filePath))
{
}

QString AliasRegistry::defaultPath()
{
    return xdgDir("XDG_CONFIG_HOME", ".config") + QStringLiteral("/knigi/aliases.ini");
}

QString AliasRegistry::groupOf(const QString& name) const
{
    QSettings ini(m_filePath, QSettings::IniFormat);
    const QStringList groups = ini.childGroups();
    for (const QString& g : groups)
        if (g.compare(name, Qt::CaseInsensitive) == 0)
            return g;
    return {};
}

Alias AliasRegistry::read(const QString& group) const
{
    QSettings ini(m_filePath, QSettings::IniFormat);
    ini.beginGroup(group);
    Alias alias;
    alias.name = group;
    alias.driver = ini.value(kDriver, QStringLiteral("sqlite")).toString();
    const QString path = ini.value(kPath).toString();
    if (!path.isEmpty())
        alias.path = QDir::cleanPath(QFileInfo(m_filePath).absoluteDir().absoluteFilePath(path));
    for (const QString& key : ini.childKeys())
        if (key != kDriver && key != kPath)
            alias.params.insert(key, ini.value(key).toString());
    return alias;
}

std::optional<Alias> AliasRegistry::find(const QString& name) const
{
    if (!QFileInfo::exists(m_filePath))
        return std::nullopt;
    const QString group = groupOf(name);
    if (group.isEmpty())
        return std::nullopt;
    return read(group);
}

QList<Alias> AliasRegistry::list() const
{
    QList<Alias> result;
    if (!QFileInfo::exists(m_filePath))
        return result;
    QSettings ini(m_filePath, QSettings::IniFormat);
    for (const QString& g : ini.childGroups())
        result.append(read(g));
    return result;
}

void AliasRegistry::set(const Alias& alias)
{
    const QString folder = QFileInfo(m_filePath).absolutePath();
    if (!makePrivateFolder(folder))
        throw EDBEngineError(QStringLiteral("Cannot create the folder %1 of the alias registry").arg(folder));
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    {
        QSettings ini(m_filePath, QSettings::IniFormat);
        const QString old = groupOf(alias.name);
        if (!old.isEmpty())
            ini.remove(old);
        ini.beginGroup(alias.name);
        ini.setValue(kDriver, alias.driver);
        if (!alias.path.isEmpty())
            ini.setValue(kPath, alias.path); // a server's alias has none
        for (auto it = alias.params.cbegin(); it != alias.params.cend(); ++it)
            ini.setValue(it.key(), it.value());
        ini.endGroup();
        ini.sync();
        if (ini.status() != QSettings::NoError)
            throw EDBEngineError(QStringLiteral("Cannot write the alias registry %1").arg(m_filePath));
    }
    QFile::setPermissions(m_filePath, QFile::ReadOwner | QFile::WriteOwner);
}

bool AliasRegistry::remove(const QString& name)
{
    const QString group = find(name) ? groupOf(name) : QString();
    if (group.isEmpty())
        return false;
    QSettings ini(m_filePath, QSettings::IniFormat);
    ini.remove(group);
    ini.sync();
    if (ini.status() != QSettings::NoError)
        throw EDBEngineError(QStringLiteral("Cannot write the alias registry %1").arg(m_filePath));
    return true;
}

} // namespace knigi
