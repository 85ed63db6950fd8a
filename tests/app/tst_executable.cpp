// The real program as a user starts it: under an X server of its own, with
// the windows found and keys typed the way a person would.

#include "aliaskeys.h"
#include "aliasregistry.h"
#include "programfixture.h"
#include "tempdatabase.h"

#include <QClipboard>
#include <QDeadlineTimer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <cstdio>

class ExecutableTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void initTestCase();
    void cleanupTestCase();
    void startupFailureShowsTheBoxAndEndsWith1_data();
    void startupFailureShowsTheBoxAndEndsWith1();
    void startupChecksTheServersCertificate_data();
    void startupChecksTheServersCertificate();
    void normalRunEndsWith0_data();
    void normalRunEndsWith0();
    void sigtermEndsAStartThatWaits_data();
    void sigtermEndsAStartThatWaits();
    void twoCopiesEditingOneRecordLoseNothing();
    void anotherCopysPostShowsWithoutInput();

private:
    QStringList windowIds(const QString& title) const;
    // The window of that title that the program shows; empty when none.
    QString windowOf(const QString& title, const QProcess& program) const;
    int shownWindows() const;
    void openMenu(const QString& window);
    void exitThroughMenu(const QString& window);
    // Opens the window's menu and closes it again: the program has then
    // handled every key and click sent to it before.
    void settle(const QString& window);
    // What the error box shows, read as a user would: a triple click selects
    // its text, which the X server then hands to whoever asks for it.
    QString boxText(const QString& box) const;
    // All of the box's text, selected with a drag from its start to the
    // box's far corner.
    QString wholeBoxText(const QString& box) const;
    // The text selected on the X server now.
    QString selection() const;
    // Opens the editor of the window's current cell and selects its text,
    // which the X server then hands to whoever asks for it. Neither F2 nor
    // Home and Shift+End change the record.
    void selectCellText(const QString& window);
    // Closes the cell editor that selectCellText opened: Escape on an
    // editor nobody typed into drops nothing and posts nothing.
    void closeCellEditor();
    // What the window shows on the screen now, as the pixels of its area;
    // empty when they could not be read.
    QByteArray windowPixels(const QString& window) const;
    void xdotool(const QStringList& args) const;
    QString xdotoolOutput(const QStringList& args) const;
    // Starts the program on db's alias; false when it could not be started.
    [[nodiscard]] bool startProgram(QProcess& program, const TempDatabase& db) const;
    // Starts the program and waits up to a minute for its main window; the
    // window's id, empty when none came.
    QString startMainWindow(QProcess& program, const TempDatabase& db) const;
    // Starts two copies of the program on db, one after the other, and waits
    // for their main windows, a and b; false when either showed none.
    [[nodiscard]] bool startTwoCopies(
        const TempDatabase& db, QProcess& first, QString& a, QProcess& second, QString& b) const;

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

QString ExecutableTest::windowOf(const QString& title, const QProcess& program) const
{
    const QString pid = QString::number(program.processId());
    for (const QString& id : windowIds(title))
        if (xdotoolOutput({ "getwindowpid", id }) == pid)
            return id;
    return {};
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
// and waits until its popup is shown. The window is raised first: another
// copy of the program may be shown over it.
void ExecutableTest::openMenu(const QString& window)
{
    const int before = shownWindows();
    xdotool({ "windowraise", window });
    xdotool({ "windowfocus", "--sync", window });
    xdotool({ "mousemove", "--window", window, "20", "10", "click", "1" });
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows() > before, 30000);
}

void ExecutableTest::exitThroughMenu(const QString& window)
{
    // Up from the top of the opened menu wraps to its last item, "Выход".
    openMenu(window);
    xdotool({ "key", "Up", "Return" });
}

void ExecutableTest::settle(const QString& window)
{
    const int before = shownWindows();
    openMenu(window);
    // A second click on "Меню" closes it. (Escape would leave the menu bar
    // with the keyboard, so that the next key went to the menu.)
    xdotool({ "mousemove", "--window", window, "20", "10", "click", "1" });
    QTRY_COMPARE_WITH_TIMEOUT(shownWindows(), before, 30000);
}

QString ExecutableTest::boxText(const QString& box) const
{
    // The text sits right of the icon, its first line level with the icon's
    // top half.
    xdotool({ "windowraise", box });
    xdotool({ "mousemove", "--window", box, "70", "18", "click", "--repeat", "3", "--delay", "50", "1" });
    return selection();
}

QString ExecutableTest::wholeBoxText(const QString& box) const
{
    int width = 0;
    int height = 0;
    for (const QString& line : xdotoolOutput({ "getwindowgeometry", "--shell", box }).split('\n')) {
        if (line.startsWith("WIDTH="))
            width = line.mid(6).toInt();
        else if (line.startsWith("HEIGHT="))
            height = line.mid(7).toInt();
    }
    if (width <= 0 || height <= 0)
        return QStringLiteral("<the box's size could not be read>");
    xdotool({ "windowraise", box });
    // The drag ends past the text, over the button: the label holds the
    // mouse from the press on, and the button is not clicked.
    xdotool({ "mousemove", "--window", box, "70", "18", "mousedown", "1", "mousemove", "--window", box,
        QString::number(width - 5), QString::number(height - 5), "mouseup", "1" });
    return selection();
}

QString ExecutableTest::selection() const
{
    QProcess reader;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    reader.setProcessEnvironment(env);
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--print-selection") });
    if (!reader.waitForFinished(30000))
        return QStringLiteral("<the selection could not be read>");
    return QString::fromUtf8(reader.readAllStandardOutput());
}

void ExecutableTest::selectCellText(const QString& window)
{
    xdotool({ "windowraise", window });
    xdotool({ "windowfocus", "--sync", window });
    // F2 opens the editor. Whatever it selects by itself is not offered to
    // other programs; a selection made with the keys is.
    xdotool({ "key", "F2", "Home", "shift+End" });
}

void ExecutableTest::closeCellEditor()
{
    xdotool({ "key", "Escape" });
}

QByteArray ExecutableTest::windowPixels(const QString& window) const
{
    QProcess grabber;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    grabber.setProcessEnvironment(env);
    grabber.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    grabber.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--grab-window"), window });
    if (!grabber.waitForFinished(30000) || grabber.exitCode() != 0)
        return {};
    return grabber.readAllStandardOutput();
}

QString ExecutableTest::xdotoolOutput(const QStringList& args) const
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", m_display);
    tool.setProcessEnvironment(env);
    tool.start(m_xdotool, args);
    tool.waitForFinished();
    return QString::fromLatin1(tool.readAllStandardOutput()).trimmed();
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

bool ExecutableTest::startProgram(QProcess& program, const TempDatabase& db) const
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
    return program.waitForStarted();
}

QString ExecutableTest::startMainWindow(QProcess& program, const TempDatabase& db) const
{
    if (!startProgram(program, db))
        return QString();
    QDeadlineTimer deadline(60000);
    QString window = windowOf(QStringLiteral("Контрольная работа"), program);
    while (window.isEmpty() && !deadline.hasExpired()) {
        QTest::qWait(50);
        window = windowOf(QStringLiteral("Контрольная работа"), program);
    }
    return window;
}

bool ExecutableTest::startTwoCopies(
    const TempDatabase& db, QProcess& first, QString& a, QProcess& second, QString& b) const
{
    a = startMainWindow(first, db);
    if (a.isEmpty())
        return false;
    b = startMainWindow(second, db);
    return !b.isEmpty();
}

void ExecutableTest::startupFailureShowsTheBoxAndEndsWith1_data()
{
    QTest::addColumn<bool>("unreachable");
    QTest::newRow("no alias Otdel") << false;
    // The connection begun before the windows are built fails when the
    // first list is opened.
    QTest::newRow("a server that cannot be reached") << true;
}

void ExecutableTest::startupFailureShowsTheBoxAndEndsWith1()
{
    QFETCH(bool, unreachable);
    TempDatabase db(ProgramFixture::demoData());
    if (unreachable)
        knigi::AliasRegistry(db.registryPath())
            .set({ QStringLiteral("Otdel"), QStringLiteral("postgresql"), {},
                { { QLatin1String(knigi::kConnectionKey), QStringLiteral("host=127.0.0.1 port=1 dbname=knigi") } } });
    else
        knigi::AliasRegistry(db.registryPath()).remove("Otdel");
    QProcess program;
    QVERIFY(startProgram(program, db));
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

void ExecutableTest::startupChecksTheServersCertificate_data()
{
    QTest::addColumn<QString>("key"); // the word of the alias's connection string that is changed
    QTest::addColumn<QString>("value"); // its new value; {other} is another CA's file, null drops it
    QTest::addColumn<QString>("says"); // what the start-up box says, in part; empty when the program starts

    QTest::newRow("CA in libpq's own place") << "sslrootcert" << QString() << QString();
    QTest::newRow("host name not in the certificate") << "host"
                                                      << "127.0.0.1"
                                                      << "does not match host name \"127.0.0.1\"";
    QTest::newRow("certificate of another CA") << "sslrootcert"
                                               << "{other}"
                                               << "certificate verify failed";
}

// The alias asks for the server's certificate checked (sslmode=verify-full):
// the program starts with the CA where libpq looks by itself, and ends at
// the start-up box when the certificate does not prove the server's name.
void ExecutableTest::startupChecksTheServersCertificate()
{
    KNIGI_TLS_ONLY();
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, says);
    TempDatabase db(ProgramFixture::demoData());
    // The program's home is the test's folder.
    QVERIFY(QDir(db.dir()).mkpath(".postgresql"));
    QVERIFY(QFile::copy(qEnvironmentVariable("KNIGI_TEST_PGSSLROOTCERT"), db.dir() + "/.postgresql/root.crt"));
    db.setConnectionWord(key, value == "{other}" ? qEnvironmentVariable("KNIGI_TEST_PGOTHERROOTCERT") : value);
    QProcess program;
    if (says.isEmpty()) {
        const QString window = startMainWindow(program, db);
        QVERIFY(!window.isEmpty());
        exitThroughMenu(window);
        QVERIFY(program.waitForFinished(30000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        return;
    }
    QVERIFY(startProgram(program, db));
    QTRY_VERIFY_WITH_TIMEOUT(!windowOf("Application Error", program).isEmpty(), 60000);
    QVERIFY(windowOf("Контрольная работа", program).isEmpty());
    const QString box = windowOf("Application Error", program);
    const QString text = wholeBoxText(box);
    QVERIFY2(text.contains("Cannot connect to database Otdel: ") && text.contains(says), qPrintable(text));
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
    QVERIFY(startProgram(program, db));
    QTRY_VERIFY_WITH_TIMEOUT(!windowIds("Контрольная работа").isEmpty(), 60000);
    const QString window = windowIds("Контрольная работа").first();
    if (how == "search") {
        openMenu(window);
        xdotool({ "key", "Down", "Return" });
        QTRY_VERIFY_WITH_TIMEOUT(!windowIds("Поиск").isEmpty(), 30000);
    }
    if (how == "menu" || how == "search") {
        exitThroughMenu(window);
    } else {
        ::kill(pid_t(program.processId()), how == "term" ? SIGTERM : SIGHUP);
    }
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void ExecutableTest::sigtermEndsAStartThatWaits_data()
{
    QTest::addColumn<QStringList>("sql");
    QTest::addColumn<bool>("locked");
    const QStringList departments { QStringLiteral("CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel "
                                                   "VARCHAR(60), Boss VARCHAR(60), KolStd INTEGER)"),
        QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5)") };
    QTest::newRow("the books a view that never ends") << departments
            + QStringList {
                  QStringLiteral("CREATE VIEW kng AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) "
                                 "SELECT n AS NKng, 'Книга' AS Kng, 1 AS NOtdel, 100 AS Cena FROM r WHERE n < 0")
              } << false;
    QTest::newRow("the file held by another program")
        << QStringList { QStringLiteral("PRAGMA journal_mode = DELETE") } + ProgramFixture::demoData() << true;
}

// The start waits, with the wait box shown: SIGTERM ends the run there, as
// it ends one that has started.
void ExecutableTest::sigtermEndsAStartThatWaits()
{
    KNIGI_SQLITE_ONLY();
    QFETCH(QStringList, sql);
    QFETCH(bool, locked);
    TempDatabase db(sql);
    knigi::AliasRegistry(db.registryPath())
        .set({ db.alias(), QStringLiteral("sqlite"), db.path(), { { QStringLiteral("busy_timeout"), "600000" } } });
    QProcess shell;
    if (locked) {
        shell.start(QStringLiteral("sqlite3"), { db.path() });
        QVERIFY(shell.waitForStarted());
        shell.write("BEGIN EXCLUSIVE;\nSELECT 'locked';\n");
        while (!shell.readAllStandardOutput().contains("locked"))
            QVERIFY(shell.waitForReadyRead(10000));
    }
    QProcess program;
    QVERIFY(startProgram(program, db));
    // The wait box is the first window the program shows.
    QTRY_VERIFY_WITH_TIMEOUT(shownWindows() > 0, 60000);
    QVERIFY(windowIds("Контрольная работа").isEmpty());
    ::kill(pid_t(program.processId()), SIGTERM);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    if (locked) {
        shell.write("COMMIT;\n.quit\n");
        QVERIFY(shell.waitForFinished(10000));
    }
}

// Two copies of the program on one database, both with department 1's head
// typed into its cell. On SQLite nothing holds the record while it is edited:
// the copy that posts second finds it changed and keeps its record in
// editing. On the server the first copy's edit locks the record, and the
// second copy's edit is refused at its first key.
void ExecutableTest::twoCopiesEditingOneRecordLoseNothing()
{
    TempDatabase db(ProgramFixture::demoData());
    const QString boss = QStringLiteral("SELECT Boss FROM Otdel WHERE NOtdel = 1");
    QProcess first;
    QProcess second;
    QString a;
    QString b;
    QVERIFY(startTwoCopies(db, first, a, second, b));

    // The department grid has the focus, on the first department's number;
    // two columns on is its head.
    xdotool({ "windowfocus", "--sync", a });
    xdotool({ "key", "Right", "Right" });
    xdotool({ "type", "Kuznetsov" });
    settle(a);
    QVERIFY(windowOf("Knigi", first).isEmpty());

    xdotool({ "windowfocus", "--sync", b });
    xdotool({ "key", "Right", "Right" });
    if (db.isServer()) {
        xdotool({ "type", "S" });
        QTRY_VERIFY_WITH_TIMEOUT(!windowOf("Knigi", second).isEmpty(), 30000);
        const QString box = windowOf("Knigi", second);
        QCOMPARE(boxText(box), QStringLiteral("Record locked by another user."));
        xdotool({ "windowfocus", "--sync", box });
        xdotool({ "key", "Return" });
        QTRY_VERIFY_WITH_TIMEOUT(windowOf("Knigi", second).isEmpty(), 30000);
        // The refused copy has nothing of its own to post: it ends at once.
        exitThroughMenu(b);
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QCOMPARE(db.scalar(boss), QVariant("Иванов"));

        // The first copy's move to the next department posts what it typed.
        xdotool({ "windowfocus", "--sync", a });
        xdotool({ "key", "Down" });
        QTRY_COMPARE_WITH_TIMEOUT(db.scalar(boss), QVariant("Kuznetsov"), 30000);
        settle(a);
        QVERIFY(windowOf("Knigi", first).isEmpty());
    } else {
        xdotool({ "type", "Smirnov" });
        xdotool({ "key", "Down" });
        QTRY_COMPARE_WITH_TIMEOUT(db.scalar(boss), QVariant("Smirnov"), 30000);
        QVERIFY(windowOf("Knigi", second).isEmpty());

        // The first copy read the record before the second one changed it.
        xdotool({ "windowfocus", "--sync", a });
        xdotool({ "key", "Down" });
        QTRY_VERIFY_WITH_TIMEOUT(!windowOf("Knigi", first).isEmpty(), 30000);
        QString box = windowOf("Knigi", first);
        QCOMPARE(boxText(box), QStringLiteral("Record changed by another user."));
        xdotool({ "windowfocus", "--sync", box });
        xdotool({ "key", "Return" });
        QTRY_VERIFY_WITH_TIMEOUT(windowOf("Knigi", first).isEmpty(), 30000);
        QCOMPARE(db.scalar(boss), QVariant("Smirnov"));

        // Its record is still in editing: Выход tries the post again, which
        // fails the same way, and the window stays.
        exitThroughMenu(a);
        QTRY_VERIFY_WITH_TIMEOUT(!windowOf("Knigi", first).isEmpty(), 30000);
        box = windowOf("Knigi", first);
        QCOMPARE(boxText(box), QStringLiteral("Record changed by another user."));
        xdotool({ "windowfocus", "--sync", box });
        xdotool({ "key", "Return" });
        QTRY_VERIFY_WITH_TIMEOUT(windowOf("Knigi", first).isEmpty(), 30000);
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(!windowOf("Контрольная работа", first).isEmpty());
        QCOMPARE(db.scalar(boss), QVariant("Smirnov"));
        // Escape drops the typed head; then the copy ends.
        xdotool({ "windowfocus", "--sync", a });
        xdotool({ "key", "Escape" });
        settle(a);

        exitThroughMenu(b);
        QVERIFY(second.waitForFinished(30000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
    }
    exitThroughMenu(a);
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(db.scalar(boss), QVariant(db.isServer() ? "Kuznetsov" : "Smirnov"));
}

// Two copies of the program on one database; the first one posts a new head
// for department 1 while the second one gets neither a key nor a click. The
// second copy repaints its window by itself, and what it shows then is the
// new head. Its window is compared with itself: its pixels are read before
// the post and again every half second afterwards, and they must change
// while nothing is sent to it. Only then is its cell read, with keys that
// only read. Each read of a cell expects a text other than the read before
// it, so that a selection left over from before cannot pass for it.
void ExecutableTest::anotherCopysPostShowsWithoutInput()
{
    TempDatabase db(ProgramFixture::demoData());
    const QString boss = QStringLiteral("SELECT Boss FROM Otdel WHERE NOtdel = 1");
    QProcess first;
    QProcess second;
    QString a;
    QString b;
    QVERIFY(startTwoCopies(db, first, a, second, b));

    // The second copy's current cell goes to department 1's head, which it
    // shows as the database has it.
    xdotool({ "windowfocus", "--sync", b });
    xdotool({ "key", "Right", "Right" });
    selectCellText(b);
    QTRY_COMPARE_WITH_TIMEOUT(selection(), QStringLiteral("Иванов"), 30000);
    closeCellEditor();
    // Its menu opened and closed again: the Escape has been handled, and the
    // window is shown over the first copy's.
    settle(b);

    // The first copy types the new head; the second copy's window, no longer
    // the active one, is left to settle before its pixels are taken.
    xdotool({ "windowfocus", "--sync", a });
    xdotool({ "key", "Right", "Right" });
    xdotool({ "type", "Kuznetsov" });
    QByteArray before;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QByteArray now = windowPixels(b);
            const bool still = !now.isEmpty() && now == before;
            before = now;
            return still;
        }(),
        30000);

    // Down posts it and moves on to department 2.
    xdotool({ "key", "Down" });
    QTRY_COMPARE_WITH_TIMEOUT(db.scalar(boss), QVariant("Kuznetsov"), 30000);
    QVERIFY(windowOf("Knigi", first).isEmpty());

    // Nothing is sent to the second copy meanwhile.
    bool repainted = false;
    for (int look = 0; look < 20 && !repainted; ++look) {
        QTest::qWait(500);
        const QByteArray now = windowPixels(b);
        repainted = !now.isEmpty() && now != before;
    }
    QVERIFY2(repainted, "the second copy's window did not change by itself");
    selectCellText(b);
    QTRY_COMPARE_WITH_TIMEOUT(selection(), QStringLiteral("Kuznetsov"), 30000);
    closeCellEditor();
    settle(b);
    QVERIFY(windowOf("Knigi", second).isEmpty());

    // The first copy's own view stays as its post left it: on department 2,
    // with department 1's new head above.
    selectCellText(a);
    QTRY_COMPARE_WITH_TIMEOUT(selection(), QStringLiteral("Петров"), 30000);
    closeCellEditor();
    xdotool({ "key", "Up" });
    selectCellText(a);
    QTRY_COMPARE_WITH_TIMEOUT(selection(), QStringLiteral("Kuznetsov"), 30000);
    closeCellEditor();
    settle(a);
    QVERIFY(windowOf("Knigi", first).isEmpty());

    exitThroughMenu(b);
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    exitThroughMenu(a);
    QVERIFY(first.waitForFinished(30000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(db.scalar(boss), QVariant("Kuznetsov"));
}

int main(int argc, char* argv[])
{
    // A helper run of this test: prints the text selected on the X server.
    if (argc == 2 && qstrcmp(argv[1], "--print-selection") == 0) {
        QGuiApplication application(argc, argv);
        const QByteArray text = QGuiApplication::clipboard()->text(QClipboard::Selection).toUtf8();
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        return 0;
    }
    // Another: prints the pixels of a window's area of the screen.
    if (argc == 3 && qstrcmp(argv[1], "--grab-window") == 0) {
        QGuiApplication application(argc, argv);
        bool ok = false;
        const WId window = QByteArray(argv[2]).toULongLong(&ok);
        QScreen* screen = QGuiApplication::primaryScreen();
        if (!ok || !screen)
            return 1;
        const QImage image = screen->grabWindow(window).toImage().convertToFormat(QImage::Format_RGB32);
        if (image.isNull())
            return 1;
        const QByteArray size = QByteArray::number(image.width()) + 'x' + QByteArray::number(image.height()) + '\n';
        std::fwrite(size.constData(), 1, size_t(size.size()), stdout);
        std::fwrite(image.constBits(), 1, size_t(image.sizeInBytes()), stdout);
        return 0;
    }
    QCoreApplication application(argc, argv);
    ExecutableTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_executable.moc"
