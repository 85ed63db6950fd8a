// The real program as a user starts it: under an X server of its own, with
// the windows found and keys typed the way a person would.

#include "aliasregistry.h"
#include "programfixture.h"
#include "tempdatabase.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>

class ExecutableTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void initTestCase();
    void cleanupTestCase();
    void startupFailureShowsTheBoxAndEndsWith1();
    void normalRunEndsWith0_data();
    void normalRunEndsWith0();

private:
    QStringList windowIds(const QString& title) const;
    int shownWindows() const;
    void openMenu(const QString& window);
    void xdotool(const QStringList& args) const;
    void startProgram(QProcess& program, const TempDatabase& db) const;

    QProcess m_server;
    QString m_display;
    QString m_xdotool;
};

void ExecutableTest::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    m_xdotool = QStandardPaths::findExecutable("xdotool");
    QVERIFY2(!xvfb.isEmpty() && !m_xdotool.isEmpty(), "Xvfb and xdotool are needed (./test.sh installs them)");
    // -displayfd makes the server pick a free display and print its number.
    // -noreset: the server would otherwise reset when its last client leaves,
    // and a program started in that moment could not connect.
    m_server.start(xvfb, { "-displayfd", "1", "-noreset", "-screen", "0", "1024x768x24", "-nolisten", "tcp" });
    QVERIFY(m_server.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_server.canReadLine(), 10000);
    m_display = QStringLiteral(":") + QString::fromLatin1(m_server.readLine()).trimmed();
}

void ExecutableTest::cleanupTestCase()
{
    m_server.terminate();
    m_server.waitForFinished();
}

QStringList ExecutableTest::windowIds(const QString& title) const
{
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    search.setProcessEnvironment(env);
    search.start(m_xdotool, { "search", "--onlyvisible", "--name", "^" + title + "$" });
    search.waitForFinished();
    return QString::fromLatin1(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

int ExecutableTest::shownWindows() const
{
    QProcess search;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    search.setProcessEnvironment(env);
    search.start(m_xdotool, { "search", "--onlyvisible", "--classname", "knigi" });
    search.waitForFinished();
    return int(QString::fromLatin1(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts).size());
}

// Clicks "Меню", the first item of the menu bar at the window's top left,
// and waits until its popup is shown.
void ExecutableTest::openMenu(const QString& window)
{
    const int before = shownWindows();
    xdotool({ "windowfocus", "--sync", window });
    xdotool({ "mousemove", "--window", window, "20", "10", "click", "1" });
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows() > before, 30000);
}

void ExecutableTest::xdotool(const QStringList& args) const
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    tool.setProcessEnvironment(env);
    tool.start(m_xdotool, args);
    QVERIFY(tool.waitForFinished());
    QCOMPARE(tool.exitCode(), 0);
}

void ExecutableTest::startProgram(QProcess& program, const TempDatabase& db) const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", db.dir());
    env.insert("XDG_CONFIG_HOME", db.dir() + "/config");
    env.insert("XDG_DATA_HOME", db.dir() + "/data");
    // The font cache outlives the test's own home, so a start does not wait
    // for the fonts to be scanned afresh (the test runner's HOME is private).
    env.insert("XDG_CACHE_HOME", QDir::homePath() + "/.cache");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(KNIGI_EXECUTABLE), QStringList());
    QVERIFY(program.waitForStarted());
}

void ExecutableTest::startupFailureShowsTheBoxAndEndsWith1()
{
    TempDatabase db(ProgramFixture::demoData());
    knigi::AliasRegistry(db.registryPath()).remove("Otdel");
    QProcess program;
    startProgram(program, db);
    QTRY_VERIFY_WITH_TIMEOUT(!windowIds("Application Error").isEmpty(), 60000);
    QVERIFY(windowIds("Контрольная работа").isEmpty());
    QCOMPARE(program.state(), QProcess::Running);
    const QString box = windowIds("Application Error").first();
    xdotool({ "windowfocus", "--sync", box });
    xdotool({ "key", "Return" });
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
}

void ExecutableTest::normalRunEndsWith0_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("menu item Выход") << "menu";
    QTest::newRow("Выход while the search window is shown") << "search";
    QTest::newRow("SIGTERM") << "term";
    QTest::newRow("SIGHUP") << "hup";
}

void ExecutableTest::normalRunEndsWith0()
{
    QFETCH(QString, how);
    TempDatabase db(ProgramFixture::demoData());
    QProcess program;
    startProgram(program, db);
    QTRY_VERIFY_WITH_TIMEOUT(!windowIds("Контрольная работа").isEmpty(), 60000);
    const QString window = windowIds("Контрольная работа").first();
    if (how == "search") {
        openMenu(window);
        xdotool({ "key", "Down", "Return" });
        QTRY_VERIFY_WITH_TIMEOUT(!windowIds("Поиск").isEmpty(), 30000);
    }
    if (how == "menu" || how == "search") {
        // Up from the top of the opened menu wraps to its last item, "Выход".
        openMenu(window);
        xdotool({ "key", "Up", "Return" });
    } else {
        ::kill(pid_t(program.processId()), how == "term" ? SIGTERM : SIGHUP);
    }
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(ExecutableTest)
#include "tst_executable.moc"
