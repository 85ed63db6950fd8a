// The first run when the alias "Otdel" is gone but its database file is still
// there: knigi-start's dialog and run.sh's step (scripts/firstrun.sh) offer
// the file again once knigi-admin check finds it sound, or start afresh with
// the old file kept under a new name; neither ever replaces a file.

#include "aliasregistry.h"
#include "firstrundialog.h"
#include "messageboxwatcher.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The SHA-256 of the whole file in hex, used to show that a file kept its bytes. A file that
// cannot be opened gives an empty array, which never equals a real digest of 64 digits.
QByteArray digest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// WriteOnly truncates, so an existing file is replaced whole, and the file is closed on return,
// before the dialog or script looks at it. The directory is not made here: a test without a
// database must call mkpath first, or qFatal ends the whole test program.
void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

} // namespace

// Each test prepares a home directory, lets the dialog or the script act on it, then compares the
// alias, the files' digests and the names on disk. The tests share nothing but m_home, which
// init() replaces.
class FirstRunTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void withoutAFileTheDialogOnlyCreates();
    void dialogUsesASoundFileAsItIs();
    void dialogRefusesADamagedFileAndKeepsItOnAFreshStart();
    void freshStartTakesTheNextFreeName();
    void script_data();
    void script();

private:
    QString database() const { return m_home->filePath(QStringLiteral("data/knigi/Otdel.sqlite")); }
    QString kept(const QString& name) const { return m_home->filePath(QStringLiteral("data/knigi/") + name); }
    // knigi-admin with the test's own home; its exit code.
    int admin(const QStringList& arguments) const;
    // A database of the program with the demo, its alias removed again.
    void leaveADatabaseWithoutAlias() const;
    QString aliasPath() const;
    void click(FirstRunDialog& dialog, const char* button);

    // Owns the current test's home. Assigning a new one deletes the directory of the test before.
    std::unique_ptr<QTemporaryDir> m_home;
};

// QTest calls this before each test function and before each row of script(), so the four dialog
// tests and six rows get ten separate homes.
void FirstRunTest::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    // Set in this process's own environment, which the registry read here and the knigi-admin and
    // bash processes started later all share. A path set for only one of them would let the test
    // look in a different place from the program.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home->filePath(QStringLiteral("data"))));
}

// Gives -1 when the program does not start, crashes or runs past 60 seconds, so none of these can
// pass for exit code 0. Errors go straight to the test's own output.
int FirstRunTest::admin(const QStringList& arguments) const
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QStringLiteral(KNIGI_ADMIN), arguments);
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The alias is removed only if init succeeded, and the database file stays behind. A failure ends
// the program through qFatal, because a QVERIFY here would return from this helper alone and let
// the test run on.
void FirstRunTest::leaveADatabaseWithoutAlias() const
{
    if (admin({ "init", "--demo" }) != 0 || admin({ "alias", "remove", "Otdel" }) != 0)
        qFatal("knigi-admin could not make the database");
}

// Asks a new registry on each call, since the aliases are changed by other processes between
// calls. No alias gives an empty string.
QString FirstRunTest::aliasPath() const
{
    const std::optional<knigi::Alias> alias = knigi::AliasRegistry().find(QStringLiteral("Otdel"));
    return alias ? alias->path : QString();
}

// Finds the button by its object name, so renaming one in the dialog breaks the tests that click
// it.
void FirstRunTest::click(FirstRunDialog& dialog, const char* button)
{
    auto* widget = dialog.findChild<QPushButton*>(QLatin1String(button));
    QVERIFY(widget);
    QVERIFY(widget->isVisible());
    QTest::mouseClick(widget, Qt::LeftButton);
}

void FirstRunTest::withoutAFileTheDialogOnlyCreates()
{
    FirstRunDialog dialog(QStringLiteral(KNIGI_ADMIN), database());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(!dialog.offersTheFileThere());
    QVERIFY(!dialog.findChild<QPushButton*>(QStringLiteral("useButton"))->isVisible());
    click(dialog, "demoButton");
    // Read straight after the click with no waiting, so the dialog must have finished its work by
    // the time the click returns.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(aliasPath(), database());
    QVERIFY(!QFileInfo::exists(kept(QStringLiteral("Otdel-old.sqlite"))));
}

void FirstRunTest::dialogUsesASoundFileAsItIs()
{
    leaveADatabaseWithoutAlias();
    const QByteArray before = digest(database());
    FirstRunDialog dialog(QStringLiteral(KNIGI_ADMIN), database());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.offersTheFileThere());
    QCOMPARE(dialog.keptPath(), kept(QStringLiteral("Otdel-old.sqlite")));
    // Must exist before the click, as a message box can open and block while the click is still
    // being handled.
    MessageBoxWatcher boxes;
    click(dialog, "useButton");
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(aliasPath(), database());
    QCOMPARE(digest(database()), before);
    // The exact list shows that neither a kept copy nor a leftover log or journal lies beside the
    // database.
    QCOMPARE(QDir(m_home->filePath(QStringLiteral("data/knigi"))).entryList(QDir::Files),
        QStringList { QStringLiteral("Otdel.sqlite") });
}

void FirstRunTest::dialogRefusesADamagedFileAndKeepsItOnAFreshStart()
{
    QDir().mkpath(m_home->filePath(QStringLiteral("data/knigi")));
    // 15 characters, a zero byte and 4080 times x make 4096 bytes. The first 16 are the header
    // string of a real SQLite file, so only what follows is wrong. The zero is added separately
    // because a plain literal would end at it.
    const QByteArray damaged = "SQLite format 3" + QByteArray(1, '\0') + QByteArray(4080, 'x');
    write(database(), damaged);
    FirstRunDialog dialog(QStringLiteral(KNIGI_ADMIN), database());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // A damaged file is offered too: the offer does not depend on its soundness, which is judged
    // only after the click.
    QVERIFY(dialog.offersTheFileThere());
    MessageBoxWatcher boxes;
    click(dialog, "useButton");
    // The check's finding is shown, and the question stays.
    QCOMPARE(boxes.texts().size(), 1);
    QVERIFY2(boxes.texts().first().contains(QStringLiteral("Otdel.sqlite")), qPrintable(boxes.texts().first()));
    QVERIFY(dialog.isVisible());
    QCOMPARE(aliasPath(), QString());
    QCOMPARE(digest(database()), QCryptographicHash::hash(damaged, QCryptographicHash::Sha256).toHex());

    // Forgets the box from the first click, so that the next comparison sees only what the fresh
    // start shows.
    boxes.clear();
    click(dialog, "emptyButton");
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(aliasPath(), database());
    QCOMPARE(digest(kept(QStringLiteral("Otdel-old.sqlite"))),
        QCryptographicHash::hash(damaged, QCryptographicHash::Sha256).toHex());
    QVERIFY(digest(database()) != digest(kept(QStringLiteral("Otdel-old.sqlite"))));
    QCOMPARE(admin({ "check" }), 0);
}

// Otdel-old is taken by a file and Otdel-old-2 only by a log, so the kept name must be
// Otdel-old-3. A name with a stray log counts as taken, since SQLite would read that log as part
// of the database moved there.
void FirstRunTest::freshStartTakesTheNextFreeName()
{
    leaveADatabaseWithoutAlias();
    const QByteArray before = digest(database());
    // A file under the first kept name, and the log of one under the second.
    write(kept(QStringLiteral("Otdel-old.sqlite")), "an earlier one");
    write(kept(QStringLiteral("Otdel-old-2.sqlite-wal")), "a log");
    // The database's own log goes with it.
    write(database() + QStringLiteral("-wal"), QByteArray());
    // The log written just above is empty, so it adds nothing to the database and the digest taken
    // earlier still holds for the kept file.
    FirstRunDialog dialog(QStringLiteral(KNIGI_ADMIN), database());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.keptPath(), kept(QStringLiteral("Otdel-old-3.sqlite")));
    MessageBoxWatcher boxes;
    click(dialog, "demoButton");
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(digest(kept(QStringLiteral("Otdel-old-3.sqlite"))), before);
    QVERIFY(QFileInfo::exists(kept(QStringLiteral("Otdel-old-3.sqlite-wal"))));
    QCOMPARE(digest(kept(QStringLiteral("Otdel-old.sqlite"))),
        QCryptographicHash::hash("an earlier one", QCryptographicHash::Sha256).toHex());
    QCOMPARE(digest(kept(QStringLiteral("Otdel-old-2.sqlite-wal"))),
        QCryptographicHash::hash("a log", QCryptographicHash::Sha256).toHex());
    QCOMPARE(aliasPath(), database());
    QCOMPARE(admin({ "check" }), 0);
}

void FirstRunTest::script_data()
{
    QTest::addColumn<bool>("damaged"); // the file left behind is no sound database
    QTest::addColumn<QByteArray>("answers"); // what is typed, a line each
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("keptAs"); // empty: the file stays where it is
    QTest::addColumn<bool>("aliased"); // the alias Otdel names the file at the database's place
    QTest::newRow("sound, used") << false << QByteArray("\n") << 0 << QString() << true;
    // No answer at all: the script meets the end of its input at once and is expected to act as
    // for an empty line.
    QTest::newRow("sound, no terminal") << false << QByteArray() << 0 << QString() << true;
    QTest::newRow("sound, afresh") << false << QByteArray("n\n") << 0 << QStringLiteral("Otdel-old.sqlite") << true;
    // The first empty line accepts the file, as in the sound row, but here the check fails; the
    // second leaves things as they are, with exit code 1 and no alias.
    QTest::newRow("damaged, left") << true << QByteArray("\n\n") << 1 << QString() << false;
    QTest::newRow("damaged, afresh after the check")
        << true << QByteArray("u\ny\n") << 0 << QStringLiteral("Otdel-old.sqlite") << true;
    // An answer the script does not know must change nothing: the file stays, no alias is made and
    // the exit code is 1.
    QTest::newRow("unknown answer") << false << QByteArray("x\n") << 1 << QString() << false;
}

void FirstRunTest::script()
{
    QFETCH(bool, damaged);
    QFETCH(QByteArray, answers);
    QFETCH(int, exitCode);
    QFETCH(QString, keptAs);
    QFETCH(bool, aliased);
    if (damaged) {
        QDir().mkpath(m_home->filePath(QStringLiteral("data/knigi")));
        write(database(), "SQLite format 3" + QByteArray(1, '\0') + QByteArray(4080, 'x'));
    } else {
        leaveADatabaseWithoutAlias();
    }
    const QByteArray before = digest(database());

    QProcess script;
    // Both channels are read as one, so a failed row prints the script's errors along with its
    // questions.
    script.setProcessChannelMode(QProcess::MergedChannels);
    script.start(QStringLiteral("bash"), { QStringLiteral(KNIGI_FIRSTRUN_SCRIPT), QStringLiteral(KNIGI_ADMIN) });
    QVERIFY(script.waitForStarted());
    script.write(answers);
    // Gives the script its end of input after the last answer. Without it a further question would
    // wait until the 60 seconds are over.
    script.closeWriteChannel();
    QVERIFY(script.waitForFinished(60000));
    const QString said = QString::fromLocal8Bit(script.readAll());
    QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == exitCode, qPrintable(said));
    // Holds for every row: whatever the answer, the script must name the file it found.
    QVERIFY2(said.contains(database()), qPrintable(said));

    QCOMPARE(aliasPath(), aliased ? database() : QString());
    if (keptAs.isEmpty()) {
        QCOMPARE(digest(database()), before);
        QVERIFY(!QFileInfo::exists(kept(QStringLiteral("Otdel-old.sqlite"))));
    } else {
        QCOMPARE(digest(kept(keptAs)), before);
        // A new database in its place (the demo's bytes may well be the
        // same as those of the demo left behind).
        QVERIFY(QFileInfo(database()).size() > 0);
    }
    if (aliased)
        QCOMPARE(admin({ "check" }), 0);
}

// The dialog is a widget and needs a QApplication, which this macro makes when the test is built
// with Qt Widgets.
QTEST_MAIN(FirstRunTest)
#include "tst_firstrun.moc"
