// The alias registry: an INI file of named databases, read and written the
// way knigi-admin and the program use it.

#include "aliasregistry.h"
#include "exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using knigi::Alias;
using knigi::AliasRegistry;

namespace {

int modeOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

} // namespace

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

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString registryPath() const { return m_dir->filePath(QStringLiteral("conf/knigi/aliases.ini")); }
};

void AliasRegistryTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void AliasRegistryTest::pathsResolve_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("resolved"); // under the temporary folder

    QTest::newRow("plain name beside the registry") << "Otdel.sqlite"
                                                    << "conf/knigi/Otdel.sqlite";
    QTest::newRow("relative sub-folder") << "db/Otdel.sqlite"
                                         << "conf/knigi/db/Otdel.sqlite";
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
        QCOMPARE(alias->name, QStringLiteral("Otdel"));
    }
    QVERIFY(!registry.find(QStringLiteral("Otde")));

    // Setting a name that differs only in case replaces the entry.
    registry.set({ QStringLiteral("OTDEL"), QStringLiteral("sqlite"), QStringLiteral("b.sqlite"), {} });
    const QList<Alias> all = registry.list();
    QCOMPARE(all.size(), 1);
    QCOMPARE(all[0].name, QStringLiteral("OTDEL"));
    QVERIFY(all[0].path.endsWith(QLatin1String("/b.sqlite")));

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

    QMap<QString, Alias> byName;
    for (const Alias& a : registry.list())
        byName.insert(a.name, a);
    QCOMPARE(byName.keys(), (QStringList { "Archive", "Otdel", "Server" }));
    QCOMPARE(byName["Archive"].params.value("user"), QStringLiteral("ivanov"));
    QCOMPARE(byName["Archive"].params.value("note"), QStringLiteral("old, read only"));
    QCOMPARE(byName["Archive"].params.size(), 2);
    QVERIFY(byName["Otdel"].params.isEmpty());
    QCOMPARE(byName["Server"].driver, QStringLiteral("other"));
    QVERIFY(byName["Server"].path.isEmpty());

    QVERIFY(registry.remove(QStringLiteral("archive")));
    QCOMPARE(registry.list().size(), 2);
    QVERIFY(registry.find(QStringLiteral("Otdel")));
}

void AliasRegistryTest::missingRegistryHasNoAliasesAndStaysMissing()
{
    AliasRegistry registry(registryPath());
    QVERIFY(!registry.find(QStringLiteral("Otdel")));
    QVERIFY(registry.list().isEmpty());
    QVERIFY(!registry.remove(QStringLiteral("Otdel")));
    QVERIFY(!QFile::exists(registryPath()));
    QVERIFY(!QDir(m_dir->filePath(QStringLiteral("conf"))).exists());
}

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
    qputenv("XDG_CONFIG_HOME", saved);

    QCOMPARE(withVariable, m_dir->path() + QStringLiteral("/knigi/aliases.ini"));
    QCOMPARE(withRelative, QDir::homePath() + QStringLiteral("/.config/knigi/aliases.ini"));
}

QTEST_GUILESS_MAIN(AliasRegistryTest)
#include "tst_aliasregistry.moc"
