// The texts and the look of the program's error boxes.

#include "application.h"
#include "exception.h"
#include "messageboxwatcher.h"

#include <QApplication>
#include <QtTest>

// Checks the texts built for error boxes, then the box itself. Three table-driven tests compare
// the pure text functions with literal results: the title taken from a program path, the message
// with its closing period, and the longer text for an error at start-up. Qt Test calls each _data
// slot first and then runs the slot of the same name once per row. The last test throws through
// knigi::guarded and reads back what the watcher recorded, so it covers title, text, icon and
// buttons together.
class ErrorBoxesTest : public QObject {
    Q_OBJECT

private slots:
    void title_data();
    void title();
    void finalPeriod_data();
    void finalPeriod();
    void startupText_data();
    void startupText();
    void guardedShowsTheErrorAndGoesOn();
};

// The expected title is the file name up to its first dot, with the first character as it stands
// and the rest in lower case: "/opt/KNIGI" gives "Knigi", but "knIGI" gives "knigi".
void ErrorBoxesTest::title_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "/usr/bin/knigi"
                           << "knigi";
    QTest::newRow("upper case") << "/opt/KNIGI"
                                << "Knigi";
    // With two dots the first one counts: the result is "Project1", not "Project1.bin".
    QTest::newRow("cut at the first dot") << "/x/Project1.bin.exe"
                                          << "Project1";
    QTest::newRow("first character kept") << "knIGI"
                                          << "knigi";
    QTest::newRow("cyrillic") << "/x/КНИГИ.run"
                              << "Книги";
}

void ErrorBoxesTest::title()
{
    // QFETCH finds a column by the variable's name and type, so both must match the addColumn
    // calls.
    QFETCH(QString, path);
    QFETCH(QString, title);
    QCOMPARE(knigi::applicationTitle(path), title);
}

// A period is added only after a letter or digit, in Cyrillic too. Other endings and an empty
// message stay unchanged.
void ErrorBoxesTest::finalPeriod_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Record changed by another user"
                            << "Record changed by another user.";
    QTest::newRow("digit") << "error 42"
                           << "error 42.";
    QTest::newRow("cyrillic letter") << "Нет"
                                     << "Нет.";
    QTest::newRow("apostrophe") << "No value for parameter 'p'"
                                << "No value for parameter 'p'";
    QTest::newRow("period") << "Done."
                            << "Done.";
    QTest::newRow("parenthesis") << "failed (error $0001)"
                                 << "failed (error $0001)";
    QTest::newRow("empty") << ""
                           << "";
}

void ErrorBoxesTest::finalPeriod()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(knigi::errorBoxText(message), shown);
}

void ErrorBoxesTest::startupText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    QTest::newRow("letter") << "Query1: Field 'Cena' not found"
                            << "Exception EDatabaseError in module knigi at 0001ABCD.\nQuery1: Field 'Cena' not found.";
    // Unlike in finalPeriod_data, a closing apostrophe gets a period here.
    QTest::newRow("apostrophe") << "No value for parameter 'p'"
                                << "Exception EDatabaseError in module knigi at 0001ABCD.\nNo value for parameter 'p'.";
    QTest::newRow("has a period") << "Gone."
                                  << "Exception EDatabaseError in module knigi at 0001ABCD.\nGone.";
    // An empty message leaves the first line and its line break, with no period added.
    QTest::newRow("empty") << ""
                           << "Exception EDatabaseError in module knigi at 0001ABCD.\n";
}

void ErrorBoxesTest::startupText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    // The address is shown as eight upper-case hex digits, so 0x1abcd becomes 0001ABCD.
    QCOMPARE(knigi::startupErrorText("EDatabaseError", "knigi", 0x1abcd, message), text);
}

void ErrorBoxesTest::guardedShowsTheErrorAndGoesOn()
{
    // Must exist before the first guarded call, since it records the boxes that the checks below
    // read.
    MessageBoxWatcher boxes;
    // The step runs up to its error; guarded returns once the user has
    // answered the box, with no box left open, and the caller goes on.
    QStringList ran;
    const bool ok = knigi::guarded([&] {
        ran << QStringLiteral("step");
        throw knigi::EDatabaseError("Query1: Cannot modify a read-only dataset");
    });
    QVERIFY(!ok);
    QCOMPARE(ran, QStringList { QStringLiteral("step") });
    QCOMPARE(boxes.seen().size(), 1);
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(boxes.seen().first().title, knigi::applicationTitle());
    QCOMPARE(boxes.seen().first().text, QStringLiteral("Query1: Cannot modify a read-only dataset."));
    QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
    QCOMPARE(boxes.seen().first().buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

    // Errors of other kinds are shown too: a library's by its text, anything
    // else as unknown.
    QVERIFY(!knigi::guarded([] { throw std::runtime_error("disk full"); }));
    QVERIFY(!knigi::guarded([] { throw 42; }));
    // mid(1) skips the first error's box, checked above.
    QCOMPARE(boxes.texts().mid(1), (QStringList { QStringLiteral("disk full."), QStringLiteral("Unknown error.") }));

    // A step without an error runs and shows nothing.
    QVERIFY(knigi::guarded([&] { ran << QStringLiteral("quiet step"); }));
    QCOMPARE(ran.last(), QStringLiteral("quiet step"));
    // Still one box plus two: the quiet step added none.
    QCOMPARE(boxes.seen().size(), 3);
}

QTEST_MAIN(ErrorBoxesTest)
#include "tst_errorboxes.moc"
