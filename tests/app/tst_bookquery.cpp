// The three operations on the book list: the link button, the mode group and
// the price search, driven through the windows as a user drives them.

#include "programfixture.h"

#include "datasource.h"
#include "dbnavigator.h"
#include "integerfield.h"
#include "messageboxwatcher.h"
#include "query.h"
#include "rolewrites.h"
#include "stringfield.h"
#include "table.h"

#include <QtTest>

using knigi::DataSetState;

// Every test builds its own database and windows, so none depends on what another left behind.
// Expected titles and prices come from ProgramFixture::demoData(), where departments 1, 2 and 3
// hold two, two and one books.
class BookQueryTest : public QObject {
    Q_OBJECT

private slots:
    // Rows added here are global test data: Qt Test runs each test once per row, multiplied by the
    // rows of the test's own _data function.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void startsWithAllBooks();
    void linkFollowsTheDepartment();
    void linkedListFollowsNavigatorAndGrid();
    void bookGridIsReadOnlyAtStart();
    void searchFindsExactPrice_data();
    void searchFindsExactPrice();
    void searchAfterLinkStaysWhileDepartmentsMove();
    void linkAfterSearchFollowsAgain();
    void invalidEntryLeavesTheListClosed_data();
    void invalidEntryLeavesTheListClosed();
    void modeAfterInvalidEntry_data();
    void modeAfterInvalidEntry();
    void linkAfterInvalidEntryWhileLive();
    void modeGroupOffersWhatIsGranted_data();
    void modeGroupOffersWhatIsGranted();
    void editPicksTheCurrentBook();
    void editOnEmptyListStartsANewBook();
    void editWhileInsertingGoesOnInserting();
    void insertPostsAModifiedBookFirst();
    void untouchedNewBookIsNeverPosted();
    void postedBookReachesTheFile();
    void linkAndSearchPostATypedBookFirst_data();
    void linkAndSearchPostATypedBookFirst();
    void failedPostStopsLinkAndSearch_data();
    void failedPostStopsLinkAndSearch();
};

// Pins the state the other tests start from: a read-only list of the five books, no master and no
// mode chosen, which the group reports as index -1.
void BookQueryTest::startsWithAllBooks()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    QVERIFY(f.Table1->active());
    QCOMPARE(f.Table1->recNo(), 0);
    QVERIFY(f.Query1->active());
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::AllBooks });
    QVERIFY(!f.Query1->requestLive());
    QVERIFY(!f.Query1->canModify());
    QCOMPARE(f.Query1->dataSource(), nullptr);
    QCOMPARE(f.RadioGroup1->itemIndex(), -1);
    QCOMPARE(program.bookTitles().size(), 5);
}

// Moves the master through departments 1, 2 and 3 and expects the book list to change each time
// without another click on the link button.
void BookQueryTest::linkFollowsTheDepartment()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    MessageBoxWatcher boxes;
    program.clickLink();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::DepartmentBooks });
    QCOMPARE(f.Query1->dataSource(), f.DataSource1);
    QVERIFY(!f.Query1->canModify());
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Анна Каренина" }));

    f.Table1->next();
    QCOMPARE(program.bookTitles(), (QStringList { "Евгений Онегин", "Мцыри" }));
    f.Table1->last();
    QCOMPARE(program.bookTitles(), QStringList { "Физика" });
    // The parameter is read from the master at every open and stays unset.
    QVERIFY(!f.Query1->paramByName("NOtdel").isBound());
}

// Shows that leaving a department while a book is being edited saves that book before the list
// changes, and that the list stays editable afterwards.
void BookQueryTest::linkedListFollowsNavigatorAndGrid()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f));
    program.clickLink();
    program.pickMode("Edit");
    // The value is only typed into the record here, with no post() call, so 121 can reach the
    // database only through the move that follows.
    f.Query1Cena->setAsInteger(121);
    // The navigator's Next leaves the department: the typed book is posted.
    QTest::mouseClick(f.DBNavigator1->button(knigi::DbNavigator::Button::Next), Qt::LeftButton);
    QCOMPARE(program.db().scalar("SELECT Cena FROM kng WHERE NKng = 1").toInt(), 121);
    QCOMPARE(program.bookTitles(), (QStringList { "Евгений Онегин", "Мцыри" }));
    QCOMPARE(f.Query1->state(), DataSetState::Browse);
    QVERIFY(f.Query1->canModify());

    // A click on the third department's row in its grid.
    QAbstractItemView* grid = f.DBGrid1;
    // Rows count from zero, so row 2 is the third department, matching recNo() 2 below.
    const QModelIndex cell = grid->model()->index(2, 2);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(cell).center());
    QCOMPARE(f.Table1->recNo(), 2);
    QCOMPARE(program.bookTitles(), QStringList { "Физика" });
}

void BookQueryTest::bookGridIsReadOnlyAtStart()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    f.show();
    // Keyboard focus takes hold only in an active window, so waiting for exposure would not be
    // enough here.
    QVERIFY(QTest::qWaitForWindowActive(&f));
    f.DBGrid2->setFocus();
    QTest::keyClicks(f.DBGrid2, "777");
    QTest::keyClick(f.DBGrid2, Qt::Key_F2);
    QTest::keyClick(f.DBGrid2, Qt::Key_Return);
    QCOMPARE(f.Query1->state(), DataSetState::Browse);
    // The prices are joined in key order into one string, so a single comparison covers all five
    // books and shows that the typed 777 reached none of them.
    QCOMPARE(
        program.db().scalar("SELECT group_concat(Cena) FROM (SELECT Cena FROM kng ORDER BY NKng) AS books").toString(),
        QStringLiteral("120,150,120,19,300"));
}

void BookQueryTest::searchFindsExactPrice_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QStringList>("titles");
    QTest::newRow("plain") << "120" << QStringList { "Война и мир", "Евгений Онегин" };
    QTest::newRow("leading spaces") << "  120" << QStringList { "Война и мир", "Евгений Онегин" };
    // $78 is 7 * 16 + 8 = 120, so the same two books are expected as for the decimal entry.
    QTest::newRow("hexadecimal") << "$78" << QStringList { "Война и мир", "Евгений Онегин" };
    // A price without a match is still a valid search: the query has to be open, only with no
    // rows.
    QTest::newRow("price nobody has") << "121" << QStringList {};
}

// A successful search shows no message, fills the list and hides the search window, which an
// invalid entry leaves open.
void BookQueryTest::searchFindsExactPrice()
{
    QFETCH(QString, entry);
    QFETCH(QStringList, titles);
    ProgramFixture program;
    TForm1& f = program.form1();
    f.Find1->trigger();
    QVERIFY(program.form2().isVisible());
    MessageBoxWatcher boxes;
    program.search(entry);
    QCOMPARE(boxes.texts(), QStringList());
    QVERIFY(f.Query1->active());
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::PriceSearch });
    QCOMPARE(program.bookTitles(), titles);
    QVERIFY(!program.form2().isVisible());
}

// After a search the list must ignore the master. Two moves lead to department 3, whose only book
// costs 300, yet the two books priced 120 stay. The price parameter is bound, unlike NOtdel in the
// linked list, which is read from the master at every open.
void BookQueryTest::searchAfterLinkStaysWhileDepartmentsMove()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.clickLink();
    program.search("120");
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Евгений Онегин" }));
    f.Table1->next();
    f.Table1->next();
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Евгений Онегин" }));
    QVERIFY(f.Query1->paramByName("p").isBound());
}

// The reverse order: the link has to replace the search completely, so that the list changes with
// the department again.
void BookQueryTest::linkAfterSearchFollowsAgain()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.search("120");
    program.clickLink();
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Анна Каренина" }));
    f.Table1->next();
    QCOMPARE(program.bookTitles(), (QStringList { "Евгений Онегин", "Мцыри" }));
}

void BookQueryTest::invalidEntryLeavesTheListClosed_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("message");
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value";
    QTest::newRow("spaces only") << "   "
                                 << "'   ' is not a valid integer value";
    QTest::newRow("letters") << "abc"
                             << "'abc' is not a valid integer value";
    // Spaces are accepted in front of a number but not behind it; compare the "leading spaces" row
    // of the valid entries.
    QTest::newRow("trailing space") << "120 "
                                    << "'120 ' is not a valid integer value";
    // 2147483648 is 2^31, while the largest signed 32-bit integer is 2147483647.
    QTest::newRow("one above the range") << "2147483648"
                                         << "'2147483648' is not a valid integer value";
}

// The search text is already in the query when the entry is rejected, so the list ends up closed
// with the price parameter unbound, not back at its former contents. The search window keeps the
// entry for correction.
void BookQueryTest::invalidEntryLeavesTheListClosed()
{
    QFETCH(QString, entry);
    QFETCH(QString, message);
    ProgramFixture program;
    TForm1& f = program.form1();
    f.Find1->trigger();
    MessageBoxWatcher boxes;
    program.search(entry);
    // QTRY_COMPARE polls until the box has been seen. The expected text is the conversion message
    // with a full stop added.
    QTRY_COMPARE(boxes.texts(), QStringList { message + "." });
    QCOMPARE(boxes.seen().first().icon, QMessageBox::Critical);
    QVERIFY(!f.Query1->active());
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::PriceSearch });
    QVERIFY(!f.Query1->paramByName("p").isBound());
    QVERIFY(program.form2().isVisible());
    QCOMPARE(program.form2().Edit1->text(), entry);
    QCOMPARE(f.DBGrid2->model()->rowCount(), 0);

    // A later valid search opens the list again.
    program.search("19");
    QCOMPARE(program.bookTitles(), QStringList { "Мцыри" });
}

// After a rejected search the query is closed and its parameter p has no value. Which error the
// next mode pick gives depends on the state before: without a master the value is simply missing,
// with one p is looked up as a field of Table1, and a list that was already live fails as a closed
// dataset.
void BookQueryTest::modeAfterInvalidEntry_data()
{
    QTest::addColumn<bool>("linked");
    QTest::addColumn<bool>("live");
    QTest::addColumn<QString>("message");
    QTest::newRow("not live, no master") << false << false << "Query1: No value for parameter 'p'";
    QTest::newRow("not live, linked") << true << false << "Table1: Field 'p' not found.";
    QTest::newRow("live") << false << true << "Query1: Cannot perform this operation on a closed dataset.";
}

void BookQueryTest::modeAfterInvalidEntry()
{
    QFETCH(bool, linked);
    QFETCH(bool, live);
    QFETCH(QString, message);
    ProgramFixture program;
    TForm1& f = program.form1();
    if (linked)
        program.clickLink();
    // Picking Edit makes the query live, and cancel() ends the edit without undoing that. The
    // search below then has no pending record to post.
    if (live) {
        program.pickMode("Edit");
        f.Query1->cancel();
    }
    MessageBoxWatcher boxes;
    program.search("abc");
    // Drops the message about "abc", so that the comparison below sees only what the mode pick
    // reports.
    boxes.clear();

    // In the live case Edit is still the checked button from the earlier pick, so Insert is
    // clicked to get a real change of mode.
    program.pickMode(live ? "Insert" : "Edit");
    QTRY_COMPARE(boxes.texts(), QStringList { message });
    QVERIFY(!f.Query1->active());
    QVERIFY(f.Query1->requestLive());
}

// Two clicks are needed here. The first one turns off the live request and sets the master, then
// fails on parameter p because the query still holds the price search; the mode group keeps its
// old choice. The second click starts from a query that is no longer live, puts in the department
// query and clears the mode.
void BookQueryTest::linkAfterInvalidEntryWhileLive()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Edit");
    f.Query1->cancel();
    MessageBoxWatcher boxes;
    program.search("abc");
    boxes.clear();

    program.clickLink();
    QTRY_COMPARE(boxes.texts(), QStringList { "Table1: Field 'p' not found." });
    QVERIFY(!f.Query1->active());
    QVERIFY(!f.Query1->requestLive());
    QCOMPARE(f.RadioGroup1->itemIndex(), 0);
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::PriceSearch });
    QCOMPARE(f.Query1->dataSource(), f.DataSource1);

    boxes.clear();
    program.clickLink();
    QCOMPARE(boxes.texts(), QStringList());
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::DepartmentBooks });
    QCOMPARE(program.bookTitles(), (QStringList { "Война и мир", "Анна Каренина" }));
    QCOMPARE(f.RadioGroup1->itemIndex(), -1);
}

void BookQueryTest::modeGroupOffersWhatIsGranted_data()
{
    QTest::addColumn<QString>("grants"); // on the books to a role that may read; "*": the owner, a writable file
    QTest::addColumn<bool>("editOffered");
    QTest::addColumn<bool>("insertOffered");

    QTest::newRow("everything") << "*" << true << true;
    QTest::newRow("insert only") << "INSERT" << false << true;
    QTest::newRow("update only") << "UPDATE" << true << false;
    QTest::newRow("delete only") << "DELETE" << false << false;
    QTest::newRow("reading only") << "" << false << false;
}

// "Edit" and "Insert" are offered by what the database grants on the books,
// known from the read-only list already; a mode not offered cannot be picked.
void BookQueryTest::modeGroupOffersWhatIsGranted()
{
    QFETCH(QString, grants);
    QFETCH(bool, editOffered);
    QFETCH(bool, insertOffered);
    // The "*" row works with the owner's rights. The other rows need a role with limited rights,
    // hence a server.
    if (grants != "*")
        KNIGI_SERVER_ONLY();
    TempDatabase db(ProgramFixture::demoData());
    if (grants != "*")
        loginWithWrites(db, QStringLiteral("kng"), grants);
    MessageBoxWatcher boxes;
    // The window is built directly and not through ProgramFixture, because the login has to happen
    // between creating the database and opening the datasets, and the fixture does both in its
    // constructor.
    TForm1 f;
    QRadioButton* edit = f.RadioGroup1->itemButton(0);
    QRadioButton* insert = f.RadioGroup1->itemButton(1);
    const auto pick
        = [](QRadioButton* item) { QTest::mouseClick(item, Qt::LeftButton, {}, QPoint(6, item->height() / 2)); };
    QVERIFY(!f.Query1->requestLive());
    QCOMPARE(edit->isEnabled(), editOffered);
    QCOMPARE(insert->isEnabled(), insertOffered);

    pick(edit);
    // A click on a disabled button does nothing, so the index stays -1 when Edit is not offered.
    QCOMPARE(f.RadioGroup1->itemIndex(), editOffered ? 0 : -1);
    QCOMPARE(f.Query1->state(), editOffered ? DataSetState::Edit : DataSetState::Browse);
    pick(insert);
    // The expected state follows from both clicks. With UPDATE alone the click on Insert is
    // ignored and the edit begun before goes on; with INSERT alone the list goes from Browse to
    // Insert; with neither it never leaves Browse.
    QCOMPARE(f.Query1->state(),
        insertOffered     ? DataSetState::Insert
            : editOffered ? DataSetState::Edit
                          : DataSetState::Browse);
    // Ends whatever the picks began. The offer depends on the grants and not on the dataset's
    // state, so the buttons must look the same afterwards.
    f.Query1->cancel();
    QCOMPARE(edit->isEnabled(), editOffered);
    QCOMPARE(insert->isEnabled(), insertOffered);

    // The linked list, read-only again, offers the same.
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    QVERIFY(!f.Query1->requestLive());
    QCOMPARE(edit->isEnabled(), editOffered);
    QCOMPARE(insert->isEnabled(), insertOffered);
    QCOMPARE(boxes.texts(), QStringList());
}

// Edit turns the read-only list into a live one but keeps its query text and its place on the
// first book.
void BookQueryTest::editPicksTheCurrentBook()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Edit");
    QVERIFY(f.Query1->requestLive());
    QCOMPARE(f.Query1->state(), DataSetState::Edit);
    QCOMPARE(f.Query1->recNo(), 0);
    QCOMPARE(f.Query1NKng->asInteger(), 1);
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::AllBooks });
}

// No book costs 999, so the search leaves an open list without rows. There is no record to edit,
// and picking Edit begins a new one instead.
void BookQueryTest::editOnEmptyListStartsANewBook()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.search("999");
    QVERIFY(f.Query1->isEmpty());
    program.pickMode("Edit");
    QCOMPARE(f.Query1->state(), DataSetState::Insert);
    // The program gives a new book no values, not even its department.
    QVERIFY(f.Query1NOtdel->isNull());
    QCOMPARE(f.Query1Cena_Skid->displayText(), QStringLiteral("0"));
}

// Picking Edit during an insert must neither post nor drop the new book, which sits at row 0, in
// front of the first one.
void BookQueryTest::editWhileInsertingGoesOnInserting()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Insert");
    QCOMPARE(f.Query1->state(), DataSetState::Insert);
    QCOMPARE(f.Query1->recNo(), 0);
    program.pickMode("Edit");
    QCOMPARE(f.Query1->state(), DataSetState::Insert);
}

void BookQueryTest::insertPostsAModifiedBookFirst()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    // The list is made live by hand, so the cursor can be moved to the second book before Edit is
    // picked.
    f.Query1->setRequestLive(true);
    f.Query1->close();
    f.Query1->open();
    f.Query1->next();
    program.pickMode("Edit");
    f.Query1Kng->setAsString("Анна Каренина, т. 2");
    program.pickMode("Insert");
    QCOMPARE(
        program.db().scalar("SELECT Kng FROM kng WHERE NKng = 2").toString(), QStringLiteral("Анна Каренина, т. 2"));
    QCOMPARE(f.Query1->state(), DataSetState::Insert);
    QCOMPARE(f.Query1->recNo(), 1); // in front of the book just posted
    // Five stored books plus the new one, which counts as a row before it is posted.
    QCOMPARE(f.Query1->recordCount(), 6);
}

// Moving off a new book in which nothing was typed discards it: the count goes back to five in the
// list and stays five in the table.
void BookQueryTest::untouchedNewBookIsNeverPosted()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Insert");
    f.Query1->next();
    QCOMPARE(f.Query1->state(), DataSetState::Browse);
    QCOMPARE(program.db().scalar("SELECT count(*) FROM kng").toInt(), 5);
    QCOMPARE(f.Query1->recordCount(), 5);
}

void BookQueryTest::postedBookReachesTheFile()
{
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Insert");
    f.Query1Kng->setAsString("Новая книга");
    f.Query1NOtdel->setAsInteger(3);
    f.Query1Cena->setAsInteger(200);
    // The key is left unset on purpose of the check below: the demo data ends at key 5, so the
    // database is expected to assign 6.
    f.Query1->post();
    // The key the database gave comes back into the record.
    QCOMPARE(f.Query1NKng->asInteger(), 6);
    // The calculated field follows the price: 190 for 200 here, against 0 for a new book whose
    // price is still null.
    QCOMPARE(f.Query1Cena_Skid->displayText(), QStringLiteral("190"));
    // Joining the three columns lets one query confirm that title, department and price were all
    // stored.
    QCOMPARE(program.db().scalar("SELECT Kng || '/' || NOtdel || '/' || Cena FROM kng WHERE NKng = 6").toString(),
        QStringLiteral("Новая книга/3/200"));
}

void BookQueryTest::linkAndSearchPostATypedBookFirst_data()
{
    QTest::addColumn<bool>("bySearch");
    QTest::newRow("link") << false;
    QTest::newRow("search") << true;
}

// The searched price is the one just typed, so the order matters: book 1 costs 120 in the database
// until the post, and a search for 125 run before it would find nothing. For the link, book 1
// belongs to the current department 1 and heads its list.
void BookQueryTest::linkAndSearchPostATypedBookFirst()
{
    QFETCH(bool, bySearch);
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Edit");
    f.Query1Cena->setAsInteger(125);
    if (bySearch)
        program.search("125");
    else
        program.clickLink();
    QCOMPARE(program.db().scalar("SELECT Cena FROM kng WHERE NKng = 1").toInt(), 125);
    QCOMPARE(program.bookTitles().first(), QStringLiteral("Война и мир"));
}

void BookQueryTest::failedPostStopsLinkAndSearch_data()
{
    // The same two rows, link and search, serve both tests.
    linkAndSearchPostATypedBookFirst_data();
}

// When the post is refused, the link or search must stop before it touches the query. The typed
// 125 stays in the open edit, the other user's 130 stays in the database, and the list keeps its
// query text.
void BookQueryTest::failedPostStopsLinkAndSearch()
{
    QFETCH(bool, bySearch);
    ProgramFixture program;
    TForm1& f = program.form1();
    program.pickMode("Edit");
    f.Query1Cena->setAsInteger(125);
    // Another copy of the program changes the same book meanwhile.
    program.db().interfere("UPDATE kng SET Cena = 130 WHERE NKng = 1");
    // Opened before the search, as a user would have it, so the last check can tell whether the
    // failed search left the window open.
    if (bySearch)
        f.Find1->trigger();
    MessageBoxWatcher boxes;
    // Book 2 costs 150, so this is a search that would succeed if the pending edit did not stop
    // it.
    if (bySearch)
        program.search("150");
    else
        program.clickLink();
    QTRY_COMPARE(boxes.texts(), QStringList { "Record changed by another user." });
    QCOMPARE(f.Query1->state(), DataSetState::Edit);
    QCOMPARE(f.Query1Cena->asInteger(), 125);
    QCOMPARE(f.Query1->sql(), QStringList { TForm1::AllBooks });
    QCOMPARE(program.db().scalar("SELECT Cena FROM kng WHERE NKng = 1").toInt(), 130);
    // One comparison serves both rows: after a failed search the window is still open, and in the
    // link case it was never shown.
    QCOMPARE(program.form2().isVisible(), bySearch);
}

QTEST_MAIN(BookQueryTest)
#include "tst_bookquery.moc"
