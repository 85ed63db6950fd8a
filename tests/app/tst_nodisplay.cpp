// The real program started where there is no display to show its windows
// on: it says which display it could not open, in one line, and ends with 1.

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class NoDisplayTest : public QObject {
    Q_OBJECT

private slots:
    void endsWith1NamingTheDisplay_data();
    void endsWith1NamingTheDisplay();
};

void NoDisplayTest::endsWith1NamingTheDisplay_data()
{
    QTest::addColumn<QString>("display"); // empty: DISPLAY is not set
    QTest::addColumn<QString>("platform"); // empty: QT_QPA_PLATFORM is not set
    QTest::addColumn<QString>("line");
    // A display number no X server of this machine has: its socket is not
    // there.
    int free = 4711;
    while (QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(free)))
        ++free;
    const QString gone = QStringLiteral(":%1").arg(free);
    QTest::newRow("no DISPLAY") << QString() << QString()
                                << QStringLiteral("knigi: no X display to open: DISPLAY is not set");
    QTest::newRow("no DISPLAY, xcb asked for")
        << QString() << QStringLiteral("xcb") << QStringLiteral("knigi: no X display to open: DISPLAY is not set");
    QTest::newRow("DISPLAY without a server")
        << gone << QString() << QStringLiteral("knigi: cannot open the X display \"%1\" (DISPLAY)").arg(gone);
}

void NoDisplayTest::endsWith1NamingTheDisplay()
{
    QFETCH(QString, display);
    QFETCH(QString, platform);
    QFETCH(QString, line);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE" })
        env.remove(QLatin1String(name));
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    if (!platform.isEmpty())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(KNIGI_EXECUTABLE), QStringList());
    QVERIFY(program.waitForStarted());
    QVERIFY(program.waitForFinished(60000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(program.readAllStandardError()), line + QLatin1Char('\n'));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    // Nothing was made in the home folder: the run ended before the
    // registry was looked at.
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

QTEST_GUILESS_MAIN(NoDisplayTest)
#include "tst_nodisplay.moc"
