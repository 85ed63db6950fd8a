// The two windows: how they are built, look, and end.

#include "programfixture.h"

#include "aliasregistry.h"
#include "exception.h"
#include "field.h"
#include "integerfield.h"
#include "logindialog.h"
#include "messageboxwatcher.h"
#include "query.h"
#include "stringfield.h"
#include "table.h"

#include <QAccessible>
#include <QFile>
#include <QHeaderView>
#include <QMenuBar>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QtTest>

#include <unistd.h>

using knigi::DataSetState;

namespace {

// Gives the SQL for a database with one department and a book table of the caller's own shape.
// Each row is the bare text of a VALUES list, so it must fit the columns of kngTable in number and
// order. The inserts come after the CREATE statement they depend on; with no rows the book table
// stays empty.
QStringList withBooks(const QString& kngTable, const QStringList& rows)
{
    QStringList sql { QStringLiteral(
                          "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd INTEGER)"),
        QStringLiteral("INSERT INTO Otdel VALUES (1, 'Проза', 'Иванов', 5)"), kngTable };
    for (const QString& row : rows)
        sql << QStringLiteral("INSERT INTO kng VALUES (%1)").arg(row);
    return sql;
}

// Columns without a title are left out, so a position in the result need not be the column's
// number in the model.
QStringList headerTitles(QAbstractItemView* view)
{
    QStringList titles;
    QAbstractItemModel* model = view->model();
    for (int c = 0; c < model->columnCount(); ++c) {
        const QString t = model->headerData(c, Qt::Horizontal).toString();
        if (!t.isEmpty())
            titles << t;
    }
    return titles;
}

} // namespace

class WindowsTest : public QObject {
    Q_OBJECT

private slots:
    // Rows added here are global data: Qt Test runs every test slot again for each of them, so a
    // slot must hold on each backend or leave by one of the KNIGI_..._ONLY macros.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void discountText_data();
    void discountText();
    void discountFollowsTheRecordBeingEdited();
    void startupFailures_data();
    void startupFailures();
    void readOnlyFileRefusesChanges();
    void serverAsksForALogin_data();
    void serverAsksForALogin();
    void longTitlesAndExtraColumns();
    void emptyDepartmentTable();
    void mainWindowLayout();
    void searchWindowLayoutAndKeys();
    void searchWindowComesBackAsLeft();
    void menuShowsSearchWithoutModality();
    void closingPostsTypedRecords();
    void closingStaysOpenWhenPostFails();
    void accessibleNames();
    void typedTextReachesTheFileWhole();
};

void WindowsTest::discountText_data()
{
    QTest::addColumn<QString>("price");
    QTest::addColumn<QString>("text");
    // The text is 95 percent of the price with the fraction cut off towards zero, not rounded: 19
    // gives 18.05 and shows 18, 21 gives 19.95 and shows 19, -21 gives -19.95 and shows -19. A
    // price of -1 gives 0 without a sign, and NULL counts as 0. The last two are the ends of the
    // 32-bit range, where a product worked out in 32 bits would overflow.
    const char* cases[][2] = { { "NULL", "0" }, { "0", "0" }, { "1", "0" }, { "19", "18" }, { "20", "19" },
        { "21", "19" }, { "100", "95" }, { "150", "142" }, { "199", "189" }, { "-1", "0" }, { "-20", "-19" },
        { "-21", "-19" }, { "2147483647", "2040109464" }, { "-2147483648", "-2040109465" } };
    for (const auto& c : cases)
        QTest::newRow(c[0]) << c[0] << c[1];
}

void WindowsTest::discountText()
{
    QFETCH(QString, price);
    QFETCH(QString, text);
    // The price is joined into the INSERT as text, which is how the NULL row gets a real SQL null
    // and not a string.
    ProgramFixture program(
        withBooks("CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER)",
            { "1, 'Книга', 1, " + price }));
    TForm1& f = program.form1();
    QCOMPARE(f.Query1Cena_Skid->displayText(), text);
    QCOMPARE(f.Query1Cena_Skid->editText(), text);
    // The field has no value of its own even when the price has one: the discount exists as text
    // made for display, so code that needs the number cannot take it from here.
    QVERIFY(f.Query1Cena_Skid->isNull());
    // The grid shows the same text in its last column.
    QAbstractItemModel* model = f.DBGrid2->model();
    // The column is looked up by its title, so its position may change. The flag stays false when
    // the title is missing, and the check then fails just as it does for a wrong text.
    bool shown = false;
    for (int c = 0; c < model->columnCount(); ++c)
        if (model->headerData(c, Qt::Horizontal).toString() == QStringLiteral("Цена со скидкой"))
            shown = model->data(model->index(0, c)).toString() == text;
    QVERIFY(shown);
}

// The discount is worked out from the value being typed, before any post: 200 gives 190. Cancel
// brings the stored price back and the discount with it; 114 is 95 percent of 120.
void WindowsTest::discountFollowsTheRecordBeingEdited()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Edit");
    f.Query1Cena->setAsInteger(200);
    QCOMPARE(f.Query1Cena_Skid->displayText(), QStringLiteral("190"));
    f.Query1->cancel();
    QCOMPARE(f.Query1Cena_Skid->displayText(), QStringLiteral("114"));
}

void WindowsTest::startupFailures_data()
{
    QTest::addColumn<QStringList>("sql");
    QTest::addColumn<bool>("registered");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("message");
    // Has the book table in its proper shape, so that the department table is the one thing wrong
    // in its row.
    const QString books
        = QStringLiteral("CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER)");
    // No lines: the demo, made when the row runs, for its backend (a _data
    // function runs once, on the first backend).
    QTest::newRow("no alias") << QStringList() << false << "EDBEngineError"
                              << "Unknown database alias: Otdel";
    QTest::newRow("no department table") << QStringList { books } << true << "EDBEngineError"
                                         << "Table Otdel does not exist";
    QTest::newRow("no book table")
        << QStringList { "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd INTEGER)" }
        << true << "EDBEngineError"
        << "Table kng does not exist";
    // The form's fields have fixed types, and a column of another type stops the opening instead
    // of being converted. These mismatches raise EDatabaseError, while a missing alias or table
    // raises EDBEngineError.
    QTest::newRow("float price") << withBooks(
        "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena REAL)", { "1, 'a', 1, 1.5" })
                                 << true << "EDatabaseError"
                                 << "Query1: Type mismatch for field 'Cena', expecting: Integer actual: Float";
    QTest::newRow("missing price") << withBooks("CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER)",
        {}) << true << "EDatabaseError"
                                   << "Query1: Field 'Cena' not found";
    QTest::newRow("numeric title") << withBooks(
        "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng INTEGER, NOtdel INTEGER, Cena INTEGER)", {})
                                   << true << "EDatabaseError"
                                   << "Query1: Type mismatch for field 'Kng', expecting: String actual: Integer";
}

// The form opens its data while it is being constructed, so each fault must come out of the
// constructor as an exception of the expected class.
void WindowsTest::startupFailures()
{
    QFETCH(QStringList, sql);
    QFETCH(bool, registered);
    QFETCH(QString, className);
    QFETCH(QString, message);
    // The form takes no argument that names a database, so the database and its registry entry
    // have to be in their final state before the form is built.
    TempDatabase db(sql.isEmpty() ? ProgramFixture::demoData() : sql);
    if (!registered)
        knigi::AliasRegistry(db.registryPath()).remove("Otdel");
    try {
        TForm1 form;
        // QFAIL leaves the test function, so a constructor that throws nothing cannot pass
        // unnoticed.
        QFAIL("the window was built");
    } catch (const knigi::Exception& error) {
        QCOMPARE(QString::fromLatin1(error.className()), className);
        // Just the beginning is compared, since more text may follow it. The unknown alias is such
        // a case: its message must also give the path of the registry that was searched.
        QVERIFY2(error.message().startsWith(message), qPrintable(error.message()));
        if (!registered)
            QVERIFY2(error.message().contains(db.registryPath()), qPrintable(error.message()));
    }
}

void WindowsTest::serverAsksForALogin_data()
{
    QTest::addColumn<QString>("typed"); // into the password field; empty: Escape
    QTest::addColumn<QString>("error"); // what the start-up fails with; empty: it opens

    QTest::newRow("right password") << "secret-pw"
                                    << "";
    QTest::newRow("wrong password") << "guess"
                                    << "password authentication failed";
    QTest::newRow("cancelled") << ""
                               << "Login to database Otdel cancelled";
}

// The prompt opens inside the form's constructor and holds it up until it is answered. A timer
// plays the user, because the dialog's own event loop still delivers timeouts while the test
// function is stuck in the constructor.
void WindowsTest::serverAsksForALogin()
{
    KNIGI_SERVER_ONLY();
    QFETCH(QString, typed);
    QFETCH(QString, error);
    TempDatabase db(ProgramFixture::demoData());
    db.loginAs(QStringLiteral("knigi_pw"), false);

    // The user at the prompt: the user name comes from the alias, the
    // password is typed.
    QString userShown;
    bool echoHidden = false;
    int prompts = 0;
    QTimer answer;
    answer.setInterval(10);
    connect(&answer, &QTimer::timeout, this, [&] {
        // On a tick with no modal window, or with one of another class, the cast gives null and
        // the next tick looks again.
        auto* dialog = qobject_cast<knigi::LoginDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        // An answered dialog is gone by the next tick, so the count is the number of times the
        // program asked. The final check for 1 means that a wrong password fails the start at
        // once, with no second prompt.
        ++prompts;
        // Read before any key is sent, as Return or Escape ends the dialog.
        userShown = dialog->userNameEdit()->text();
        echoHidden = dialog->passwordEdit()->echoMode() == QLineEdit::Password;
        if (typed.isEmpty()) {
            QTest::keyClick(dialog, Qt::Key_Escape);
            return;
        }
        QTest::keyClicks(dialog->passwordEdit(), typed);
        QTest::keyClick(dialog->passwordEdit(), Qt::Key_Return);
    });
    answer.start();
    try {
        TForm1 form;
        // Reached when the constructor returned normally, which is wrong in each row that names an
        // error.
        QVERIFY2(error.isEmpty(), "the window was built");
        QVERIFY(form.Table1->active());
        QCOMPARE(form.Table1->recordCount(), 3);
        QVERIFY(form.Query1->active());
    } catch (const knigi::Exception& e) {
        QVERIFY2(!error.isEmpty() && e.message().contains(error), qPrintable(e.message()));
        // The message must not repeat the typed password. In the cancelled row nothing was typed,
        // and as every string contains the empty one, a line break is looked for in its place.
        QVERIFY(!e.message().contains(typed.isEmpty() ? QStringLiteral("\n") : typed));
    }
    QCOMPARE(prompts, 1);
    QCOMPARE(userShown, QStringLiteral("knigi_pw"));
    QVERIFY(echoHidden);
    // Nothing of the password reaches the registry.
    QFile registry(db.registryPath());
    QVERIFY(registry.open(QIODevice::ReadOnly));
    QVERIFY(!registry.readAll().contains("secret-pw"));
}

void WindowsTest::readOnlyFileRefusesChanges()
{
    KNIGI_SQLITE_ONLY();
    TempDatabase db(ProgramFixture::demoData());
    // Done while the file can still be written. In WAL mode SQLite needs companion files beside
    // the database even for reading; in DELETE mode a reader does without them.
    db.exec("PRAGMA journal_mode=DELETE");
    QFile::setPermissions(db.path(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
    // File modes do not bind root; an immutable file does.
    const bool immutable = ::geteuid() == 0 && QProcess::execute("chattr", { "+i", db.path() }) == 0;
    // An immutable file cannot be deleted, not even by root. The guard is declared after db and so
    // runs before db is destroyed, also when a failed check or the skip below leaves the function
    // early.
    auto restore = qScopeGuard([&] {
        if (immutable)
            QProcess::execute("chattr", { "-i", db.path() });
    });
    // Asks the system whether the two measures worked. Root where chattr failed can still write,
    // and the checks below would then mean nothing.
    if (::access(QFile::encodeName(db.path()).constData(), W_OK) == 0)
        QSKIP("this file system lets the test write a read-only file");
    TForm1 form;
    QVERIFY(form.Table1->active());
    QVERIFY(!form.Table1->canModify());
    QCOMPARE(form.DBGrid1->model()->rowCount(), 3);
    // Neither mode can be picked.
    QVERIFY(!form.RadioGroup1->itemButton(0)->isEnabled());
    QVERIFY(!form.RadioGroup1->itemButton(1)->isEnabled());
    form.Query1->close();
    // Asks for an editable result, set while the query is closed. The file's state must win over
    // the request: the reopened query still refuses changes, and edit throws instead of failing
    // later at the post.
    form.Query1->setRequestLive(true);
    form.Query1->open();
    QVERIFY(!form.Query1->canModify());
    QVERIFY_THROWS_EXCEPTION(knigi::EDatabaseError, form.Query1->edit());
    QVERIFY_THROWS_EXCEPTION(knigi::EDatabaseError, form.Table1->edit());
}

void WindowsTest::longTitlesAndExtraColumns()
{
    const QString longTitle = QStringLiteral("Очень длинное название книги в тридцать");
    ProgramFixture program(withBooks("CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Avtor TEXT, Kng VARCHAR(60), "
                                     "NOtdel INTEGER, Cena INTEGER, Izdat TEXT)",
        { "1, 'Толстой', '" + longTitle + "', 1, 120, 'Мир'" }));
    TForm1& f = program.form1();
    QCOMPARE(f.Query1Kng->displayText(), longTitle);
    // Four of the table's six columns and the discount. Avtor and Izdat have no field in the form,
    // so they add neither a field nor a grid column.
    QCOMPARE(f.Query1->fields().size(), 5);
    QCOMPARE(headerTitles(f.DBGrid2), (QStringList { "Номер книги", "Книга", "Номер отд", "Цена", "Цена со скидкой" }));
    program.pickMode("Edit");
    // Reading keeps a long title whole, as checked above, but setting one cuts it to 20
    // characters: here "Очень длинное назван" is left.
    f.Query1Kng->setAsString(longTitle);
    QCOMPARE(f.Query1Kng->displayText(), longTitle.left(20));
    f.Query1->post();
    QCOMPARE(program.db().scalar("SELECT Kng FROM kng").toString(), longTitle.left(20));
    // The post must leave alone the columns the form has no field for. Joining them with || shows
    // a loss in either, since a NULL on one side makes the whole result NULL.
    QCOMPARE(program.db().scalar("SELECT Avtor || Izdat FROM kng").toString(), QStringLiteral("ТолстойМир"));
}

// The one book names department 1, which does not exist. Unlinked, the list shows it all the same;
// linked, there is no current department to match, and the query must open with no rows and not
// fail.
void WindowsTest::emptyDepartmentTable()
{
    QStringList sql = TempDatabase::standardSchema();
    sql << "INSERT INTO kng VALUES (1, 'Книга', 1, 120)";
    ProgramFixture program(sql);
    TForm1& f = program.form1();
    QVERIFY(f.Table1->isEmpty());
    QCOMPARE(f.DBGrid1->model()->rowCount(), 0);
    QCOMPARE(program.bookTitles(), QStringList { "Книга" });
    // Linked to no department, the list opens empty.
    program.clickLink();
    QVERIFY(f.Query1->active());
    QCOMPARE(program.bookTitles(), QStringList());
}

void WindowsTest::mainWindowLayout()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    QCOMPARE(f.windowTitle(), QStringLiteral("Контрольная работа"));
    // The frame counts as part of the size, so the inner area is smaller by the borders and the
    // title bar.
    QCOMPARE(f.frameGeometry().size(), QSize(688, 559));
    // The virtual geometry spans all screens of the desktop, and the window is centred on that
    // whole. On 1920 by 1080 the corner is at (1920 - 688) / 2 = 616 and (1080 - 559) / 2 = 260;
    // on a desktop smaller than the window it is held at 0.
    const QRect desktop = f.screen()->virtualGeometry();
    QCOMPARE(f.frameGeometry().topLeft(),
        QPoint(std::max(0, (desktop.width() - 688) / 2), std::max(0, (desktop.height() - 559) / 2)));

    // The position must match exactly, while the designed size is a minimum.
    auto placed = [](QWidget* label, const QRect& designed) {
        // A label may grow to show its text in the fallback font.
        return label->pos() == designed.topLeft() && label->width() >= designed.width()
            && label->height() >= designed.height() && label->width() >= label->sizeHint().width();
    };
    QVERIFY(placed(f.Label1, QRect(216, 24, 66, 20)));
    QCOMPARE(f.DBGrid1->geometry(), QRect(24, 48, 441, 120));
    QCOMPARE(f.DBNavigator1->geometry(), QRect(24, 176, 240, 25));
    QVERIFY(placed(f.Label2, QRect(248, 224, 59, 20)));
    QCOMPARE(f.DBGrid2->geometry(), QRect(24, 248, 505, 233));
    QCOMPARE(f.RadioGroup1->geometry(), QRect(552, 256, 73, 105));
    QCOMPARE(f.Button1->geometry(), QRect(512, 136, 75, 25));
    // The central widget starts right where the menu bar ends, so the bar covers nothing placed at
    // its top.
    QCOMPARE(f.centralWidget()->mapTo(&f, QPoint(0, 0)).y(), f.menuBar()->height());

    QCOMPARE(f.Label1->text(), QStringLiteral("Отдел"));
    QVERIFY(f.Label1->font().bold() && f.Label1->font().italic() && f.Label1->font().underline());
    QCOMPARE(f.Button1->text(), QStringLiteral("Связь"));
    QVERIFY(!f.Button1->isDefault());
    QCOMPARE(f.RadioGroup1->title(), QStringLiteral("Режим"));
    QCOMPARE(f.RadioGroup1->items(), (QStringList { "Edit", "Insert" }));
    QCOMPARE(headerTitles(f.DBGrid1), (QStringList { "Номер отд", "Отдел", "Начальник", "Колич. сотруд" }));
    QCOMPARE(headerTitles(f.DBGrid2), (QStringList { "Номер книги", "Книга", "Номер отд", "Цена", "Цена со скидкой" }));

    QCOMPARE(f.N11->title(), QStringLiteral("Меню"));
    const QList<QAction*> items = f.N11->actions();
    QCOMPARE(items.size(), 3);
    QCOMPARE(items[0]->text(), QStringLiteral("Поиск"));
    QVERIFY(items[1]->isSeparator());
    QCOMPARE(items[2]->text(), QStringLiteral("Выход"));

    // The tab order is grid, grid, mode group, button; the navigator is
    // passed over. (Inside a grid Tab moves between its columns.)
    QList<QWidget*> order { f.DBGrid1 };
    // The focus chain is a ring of all the window's widgets, including hidden ones and those Tab
    // does not stop at, hence the filter. The walk ends at three stops or back at the first grid.
    // A navigator that took Tab would turn up as order[1] and fail the check.
    for (QWidget* w = f.DBGrid1->nextInFocusChain(); w != f.DBGrid1 && order.size() < 3; w = w->nextInFocusChain())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(&f) && w->isEnabled() && w->window() == &f)
            order << w;
    QCOMPARE(order.size(), 3);
    QCOMPARE(order[1], static_cast<QWidget*>(f.DBGrid2));
    // The stop is a button inside the group, not the group box itself.
    QVERIFY(f.RadioGroup1->isAncestorOf(order[2]));
    // Focus is reported for the active window, so the window must be active before the Tab key is
    // tried for real.
    QVERIFY(QTest::qWaitForWindowActive(&f));
    order[2]->setFocus();
    QTest::keyClick(order[2], Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(f.Button1));
}

void WindowsTest::searchWindowLayoutAndKeys()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    TForm2& s = program.form2();
    f.show();
    QVERIFY(!s.isVisible());
    f.Find1->trigger();
    QVERIFY(QTest::qWaitForWindowActive(&s));
    QCOMPARE(s.windowTitle(), QStringLiteral("Поиск"));
    QCOMPARE(s.frameGeometry().size(), QSize(252, 174));
    const QRect desktop = s.screen()->virtualGeometry();
    QCOMPARE(s.frameGeometry().topLeft(),
        QPoint(std::max(0, (desktop.width() - 252) / 2), std::max(0, (desktop.height() - 174) / 2)));
    QCOMPARE(s.Label1->pos(), QPoint(32, 16));
    QVERIFY(s.Label1->width() >= std::max(26, s.Label1->sizeHint().width()));
    QCOMPARE(s.Edit1->geometry(), QRect(32, 32, 169, 21));
    QCOMPARE(s.Button1->geometry(), QRect(88, 80, 75, 25));
    QCOMPARE(s.Label1->text(), QStringLiteral("Цена"));
    QCOMPARE(s.Button1->text(), QStringLiteral("Найти"));
    QVERIFY(!s.Button1->isDefault());

    // Enter in the entry does not search, nor does Esc close the window.
    s.Edit1->setFocus();
    // The text is a valid price, so if Return did start a search, the query's SQL would change and
    // the check below would see it.
    QTest::keyClicks(s.Edit1, "120");
    QTest::keyClick(s.Edit1, Qt::Key_Return);
    QTest::keyClick(s.Edit1, Qt::Key_Escape);
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::AllBooks });
    QVERIFY(s.isVisible());

    // Enter on the focused button does.
    QTest::keyClick(s.Edit1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(s.Button1));
    // A successful search also hides the window. Both books found cost 120.
    QTest::keyClick(s.Button1, Qt::Key_Return);
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::PriceSearch });
    QVERIFY(!s.isVisible());
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Евгений Онегин" }));
}

void WindowsTest::searchWindowComesBackAsLeft()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    TForm2& s = program.form2();
    f.show();
    f.Find1->trigger();
    QVERIFY(QTest::qWaitForWindowExposed(&s));
    QTest::keyClicks(s.Edit1, "12");
    s.move(10, 20);
    // The position is read back, not assumed to be (10, 20), because a window manager may put the
    // window elsewhere. What counts is that it returns to where it was.
    const QPoint where = s.pos();
    // Closing just hides the window. The same object is shown again, which is why its text and
    // place survive.
    s.close();
    QVERIFY(!s.isVisible());
    f.Find1->trigger();
    QVERIFY(QTest::qWaitForWindowExposed(&s));
    QCOMPARE(s.pos(), where);
    QCOMPARE(s.Edit1->text(), QStringLiteral("12"));
}

void WindowsTest::menuShowsSearchWithoutModality()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    f.Find1->trigger();
    QVERIFY(program.form2().isVisible());
    QVERIFY(!program.form2().isModal());
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    // The main window goes on working while the search window is shown.
    f.Table1->next();
    // Record numbers start at 0, so 1 is the second department.
    QCOMPARE(f.Table1->recNo(), 1);
    f.Exit1->trigger();
    QVERIFY(!f.isVisible());
}

// Both datasets hold an unposted edit when the window closes, and nothing here calls post. The
// values are read from the database itself, since the fields would show them even if they had
// never been stored.
void WindowsTest::closingPostsTypedRecords()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    program.pickMode("Edit");
    f.Query1Cena->setAsInteger(99);
    f.Table1->edit();
    f.Table1->fieldByName("Boss")->setAsString("Кузнецов");
    QVERIFY(f.close());
    QCOMPARE(program.db().scalar("SELECT Cena FROM kng WHERE NKng = 1").toInt(), 99);
    QCOMPARE(program.db().scalar("SELECT Boss FROM Otdel WHERE NOtdel = 1").toString(), QStringLiteral("Кузнецов"));
}

void WindowsTest::closingStaysOpenWhenPostFails()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    program.pickMode("Edit");
    f.Query1Cena->setAsInteger(99);
    // The record goes away underneath the open edit, so the post made on closing finds nothing to
    // update.
    program.db().interfere("DELETE FROM kng WHERE NKng = 1");
    // Must exist before the close, which brings up a message box in the middle of the call.
    MessageBoxWatcher boxes;
    QVERIFY(!f.close());
    QCOMPARE(boxes.texts(), QStringList { "Record was deleted by another user." });
    QVERIFY(f.isVisible());
    // A refused close loses nothing: the edit is still open with the typed price in it, and the
    // user can go on from there.
    QCOMPARE(f.Query1->state(), DataSetState::Edit);
    QCOMPARE(f.Query1Cena->asInteger(), 99);
}

void WindowsTest::accessibleNames()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    auto name = [](QObject* o) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(o);
        // An object without an accessible interface gives an empty name, so the comparison fails
        // and the test does not crash.
        return a ? a->text(QAccessible::Name) : QString();
    };
    QCOMPARE(name(f.DBGrid1), QStringLiteral("Отдел"));
    QCOMPARE(name(f.DBGrid2), QStringLiteral("Книги"));
    QCOMPARE(name(f.RadioGroup1), QStringLiteral("Режим"));
    QCOMPARE(name(f.Button1), QStringLiteral("Связь"));
    QCOMPARE(name(program.form2().Edit1), QStringLiteral("Цена"));
    QCOMPARE(name(program.form2().Button1), QStringLiteral("Найти"));
}

void WindowsTest::typedTextReachesTheFileWhole()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowActive(&f));
    QAbstractItemView* grid = f.DBGrid1;
    const QModelIndex boss = grid->model()->index(0, 2);
    // visualRect is in the viewport's coordinates, so the click must be sent to the viewport and
    // not to the grid.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(boss).center());
    QCOMPARE(grid->currentIndex(), boss);
    // Typed straight into the cell, each key a real key event to the grid or
    // the editor it opens.
    const QString typed = QStringLiteral("Кузнецова А. А.");
    // The focus is looked up anew for each letter: the first goes to the grid, which opens an
    // editor, and the following ones to that editor. The first letter is the one easily lost on
    // the way. Qt has no key codes for Cyrillic letters, so the event's text carries them.
    for (const QChar c : typed)
        QTest::sendKeyEvent(QTest::Click, QApplication::focusWidget(), Qt::Key_unknown, QString(c), Qt::NoModifier);
    // Leaving the row is what stores the record; the test never calls post.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
    QCOMPARE(program.db().scalar("SELECT Boss FROM Otdel WHERE NOtdel = 1").toString(), typed);
}

// The tests build real widgets, which need the QApplication this macro creates. The moc file is
// included because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(WindowsTest)
#include "tst_windows.moc"
