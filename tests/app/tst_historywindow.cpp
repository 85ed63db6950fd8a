// The window "История записи": a grid's context menu item or Ctrl+H shows
// the changes of its current record, and the window follows other
// programs' changes as the grid does.

#include "dbgrid.h"
#include "field.h"
#include "historywindow.h"
#include "messageboxwatcher.h"
#include "programfixture.h"
#include "query.h"
#include "session.h"
#include "waituser.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

using knigi::DbGrid;

// Drives a whole program on a temporary database and checks the history window against what the
// database really holds. A case makes a Windows, runs SQL through db() in the role of another
// program, opens the window from a grid and reads its lists with rowsOf(). The put-back cases then
// press a row's button with clickPutBack() and compare the table itself through bookRow(). Changes
// made before the window opens are there at once or soon after; those made while it is open have
// to be noticed by the window, so the cases poll for them with a QTRY macro.
class HistoryWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Global data of Qt Test: each case runs once per row added here, and putBack() runs once for
    // each pairing of such a row with one of its own.
    void initTestCase_data() { TempDatabase::addBackends(); }
    void ctrlHShowsTheRecordsChanges();
    void contextMenuShowsTheRecordUnderTheMouse();
    void departmentListsItsBooksDeletes();
    void followsAnotherProgramsChange();
    void putBack_data();
    void putBack();
    void putBackOfATakenNumberChangesNothing();
    void putBackMeetsAnotherCopysEdit();
};

namespace {

// The cells of a list, one line per row: "what | changes".
QStringList rowsOf(const QTableWidget* list)
{
    // Columns 0 and 1, the time and the user, differ from run to run and are left out. The order
    // is the list's own, newest change first, and an empty list gives an empty result. Both cells
    // must exist in each row, as item() gives null for an unset one.
    QStringList rows;
    for (int r = 0; r < list->rowCount(); ++r)
        rows << list->item(r, 2)->text() + QStringLiteral(" | ") + list->item(r, 3)->text();
    return rows;
}

// Clicks the button "Вернуть" of a list's row.
void clickPutBack(QTableWidget* list, int row)
{
    // The button sits in the last column, so counting from the end serves both the changes and the
    // deleted records. A row out of range gives a null widget, which the check below reports. A
    // failed check leaves this helper only: the calling case runs on, already marked as failed.
    auto* button = qobject_cast<QPushButton*>(list->cellWidget(row, list->columnCount() - 1));
    QVERIFY(button);
    QCOMPARE(button->text(), HistoryWindow::putBackText());
    QTest::mouseClick(button, Qt::LeftButton);
}

QString bookRow(const TempDatabase& db, int key)
{
    // The inner SELECT gives NULL when there is no such book and coalesce turns that into 'none',
    // so one row comes back either way. Book 1 of the demo reads as "1,Война и мир,1,120".
    return db
        .scalar(QStringLiteral("SELECT coalesce((SELECT NKng || ',' || Kng || ',' || NOtdel || ',' || Cena FROM kng "
                               "WHERE NKng = %1), 'none')")
                    .arg(key))
        .toString();
}

struct Windows {
    Windows()
    {
        // Attached before the form shows, so the grids already answer Ctrl+H and the context menu
        // when a case starts. The wait for exposure matters to the mouse and key events and to
        // visualRect(), which need a laid out window.
        history.attach(&program.form1());
        program.form1().show();
        QVERIFY(QTest::qWaitForWindowExposed(&program.form1()));
    }
    DbGrid* grid(const char* name) { return program.form1().findChild<DbGrid*>(QLatin1String(name)); }

    // The order of these two members counts: history is built after the program and destroyed
    // before it, so the form it is attached to outlives it.
    ProgramFixture program;
    HistoryWindow history;
};

} // namespace

void HistoryWindowTest::ctrlHShowsTheRecordsChanges()
{
    Windows w;
    // Done before the window opens, so the list is complete when first read and needs no polling.
    w.program.db().exec(QStringLiteral("UPDATE kng SET Cena = 130 WHERE NKng = 1"));
    DbGrid* books = w.grid("DBGrid2");
    QVERIFY(!w.history.isVisible());
    books->setFocus();
    QTest::keyClick(books, Qt::Key_H, Qt::ControlModifier);
    QVERIFY(w.history.isVisible());
    QCOMPARE(w.history.table(), QStringLiteral("kng"));
    QCOMPARE(w.history.record().toInt(), 1);
    // An update lists just the altered field with its old and new value, an insert lists all the
    // fields.
    QCOMPARE(rowsOf(w.history.changes()),
        (QStringList { QStringLiteral("изменение | Cena: 120 → 130"),
            QStringLiteral("вставка | NKng: 1; Kng: Война и мир; NOtdel: 1; Cena: 120") }));
    // Who changed it, and when, in local time.
    QVERIFY(!w.history.changes()->item(0, 0)->text().isEmpty());
    // SQLite has no users to ask for, so the name is compared on the server only.
    if (w.program.db().isServer())
        QCOMPARE(w.history.changes()->item(0, 1)->text(),
            w.program.db().scalar(QStringLiteral("SELECT session_user")).toString());
}

void HistoryWindowTest::contextMenuShowsTheRecordUnderTheMouse()
{
    Windows w;
    DbGrid* books = w.grid("DBGrid2");
    // Rows count from 0, so row 2 is book 3. The current record is book 1, which tells a menu that
    // goes by the mouse from one that goes by the old current record.
    const QModelIndex third = books->model()->index(2, 1);
    const QPoint at = books->visualRect(third).center();
    // The menu is modal: its one item is picked once it shows.
    QString item;
    // The timer must be armed before the event is sent: sendEvent() comes back only when the menu
    // has closed, and the timer fires inside the menu's own event loop. Down selects the first
    // item and Return triggers it. If no menu came up, item stays empty and the comparison below
    // fails.
    QTimer::singleShot(0, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu)
            return;
        item = menu->actions().value(0)->text();
        QTest::keyClick(menu, Qt::Key_Down);
        QTest::keyClick(menu, Qt::Key_Return);
    });
    // Sent to the viewport, since visualRect() gives viewport coordinates.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, books->viewport()->mapToGlobal(at));
    QApplication::sendEvent(books->viewport(), &event);
    QCOMPARE(item, QStringLiteral("История записи"));
    QVERIFY(w.history.isVisible());
    QCOMPARE(w.history.record().toInt(), 3);
    QCOMPARE(rowsOf(w.history.changes()),
        QStringList { QStringLiteral("вставка | NKng: 3; Kng: Евгений Онегин; NOtdel: 2; Cena: 120") });
}

void HistoryWindowTest::departmentListsItsBooksDeletes()
{
    Windows w;
    w.program.db().exec(QStringLiteral("DELETE FROM kng WHERE NKng = 2"));
    w.program.db().exec(QStringLiteral("DELETE FROM kng WHERE NKng = 3")); // of another department
    DbGrid* departments = w.grid("DBGrid1");
    departments->setFocus();
    QTest::keyClick(departments, Qt::Key_H, Qt::ControlModifier);
    QCOMPARE(w.history.table(), QStringLiteral("Otdel"));
    // Book 2 had NOtdel 1 and is listed with the current department; book 3 had NOtdel 2 and is
    // absent.
    QCOMPARE(rowsOf(w.history.changes()),
        (QStringList { QStringLiteral("удаление книги 2 | NKng: 2; Kng: Анна Каренина; NOtdel: 1; Cena: 150"),
            QStringLiteral("вставка | NOtdel: 1; Otdel: Проза; Boss: Иванов; KolStd: 5") }));
    // The deleted records of the grid's table: the departments, none.
    QCOMPARE(w.history.deleted()->rowCount(), 0);
    QCOMPARE(w.history.tabs()->tabText(1), QStringLiteral("Удалённые записи"));
}

void HistoryWindowTest::followsAnotherProgramsChange()
{
    Windows w;
    DbGrid* books = w.grid("DBGrid2");
    books->setFocus();
    QTest::keyClick(books, Qt::Key_H, Qt::ControlModifier);
    QCOMPARE(w.history.changes()->rowCount(), 1);
    w.program.db().exec(QStringLiteral("UPDATE kng SET Kng = 'Война и мир, том 1' WHERE NKng = 1"));
    // Nothing here tells the window of the update. It has to find the commit by itself within 1000
    // ms and add it to the one insert it showed.
    QTRY_COMPARE_WITH_TIMEOUT(w.history.changes()->rowCount(), 2, 1000);
    QCOMPARE(rowsOf(w.history.changes()).first(), QStringLiteral("изменение | Kng: Война и мир → Война и мир, том 1"));
    // A record deleted by another program shows among the deleted ones.
    w.program.db().exec(QStringLiteral("DELETE FROM kng WHERE NKng = 5"));
    QTRY_COMPARE_WITH_TIMEOUT(w.history.deleted()->rowCount(), 1, 1000);
    QCOMPARE(w.history.deleted()->item(0, 2)->text(), QStringLiteral("5"));
    // The values of the deleted record in field order, joined with a comma and a space, unlike
    // bookRow(), which uses a bare comma.
    QCOMPARE(w.history.deleted()->item(0, 3)->text(), QStringLiteral("5, Физика, 3, 300"));
}

void HistoryWindowTest::putBack_data()
{
    QTest::addColumn<QString>("change"); // by another program, before the window opens
    QTest::addColumn<bool>("fromDeletedList");
    QTest::addColumn<QString>("row"); // book 1 afterwards
    QTest::addColumn<QString>("entry"); // the newest entry of its history afterwards
    // The title update is row 0 and the price and department update is row 1. Putting back row 1
    // turns 130 into 120 and department 2 into 1 but keeps 'Мир', hence "1,Мир,1,120". The
    // put-back is itself recorded as a new change.
    QTest::newRow("a change: only the fields it altered")
        << "UPDATE kng SET Cena = 130, NOtdel = 2 WHERE NKng = 1; UPDATE kng SET Kng = 'Мир' WHERE NKng = 1" << false
        << "1,Мир,1,120"
        << "изменение | NOtdel: 2 → 1; Cena: 130 → 120";
    QTest::newRow("a delete, from the history") << "DELETE FROM kng WHERE NKng = 1" << false << "1,Война и мир,1,120"
                                                << "вставка | NKng: 1; Kng: Война и мир; NOtdel: 1; Cena: 120";
    QTest::newRow("a delete, from the deleted records")
        << "DELETE FROM kng WHERE NKng = 1" << true << "1,Война и мир,1,120"
        << "вставка | NKng: 1; Kng: Война и мир; NOtdel: 1; Cena: 120";
    // The number is deleted and given out again, so the newest entry is an insert. Undoing an
    // insert means deleting the record, which leaves "none" in the table and a delete as the
    // newest entry.
    QTest::newRow("an insert: deleted after the confirmation")
        << "DELETE FROM kng WHERE NKng = 1; INSERT INTO kng VALUES (1, 'Новая', 3, 5)" << false << "none"
        << "удаление | NKng: 1; Kng: Новая; NOtdel: 3; Cena: 5";
}

void HistoryWindowTest::putBack()
{
    QFETCH(QString, change);
    QFETCH(bool, fromDeletedList);
    QFETCH(QString, row);
    QFETCH(QString, entry);
    Windows w;
    DbGrid* books = w.grid("DBGrid2");
    books->setFocus();
    QTest::keyClick(books, Qt::Key_H, Qt::ControlModifier);
    QCOMPARE(w.history.record().toInt(), 1);
    w.program.db().exec(change);
    // Statements are one more than the semicolons, and the insert of the demo data adds one: two
    // updates give 1 + 2 = 3 rows, a single delete 0 + 2 = 2. Without this wait the row numbers
    // clicked below could still mean older entries.
    QTRY_COMPARE_WITH_TIMEOUT(w.history.changes()->rowCount(), int(change.count(QLatin1Char(';'))) + 2, 1000);
    MessageBoxWatcher boxes;
    if (fromDeletedList) {
        QCOMPARE(w.history.deleted()->rowCount(), 1);
        clickPutBack(w.history.deleted(), 0);
    } else {
        // The newest change; of the two changes the older one, so that the
        // title the newer one wrote stays.
        clickPutBack(w.history.changes(), change.startsWith(QLatin1String("UPDATE")) ? 1 : 0);
    }
    // Only undoing an insert destroys a record, so only that row expects a question; for the
    // others any box at all is a failure.
    QCOMPARE(boxes.texts(),
        change.contains(QLatin1String("INSERT")) ? QStringList { QStringLiteral("Delete record?") } : QStringList());
    QCOMPARE(bookRow(w.program.db(), 1), row);
    // The table is compared right after the click, but the window's list is read again later, so
    // this one is polled.
    QTRY_COMPARE(rowsOf(w.history.changes()).value(0), entry);
    // The grid shows it as well: the book list is read again.
    if (row != QLatin1String("none"))
        QTRY_VERIFY(w.program.bookTitles().contains(row.section(QLatin1Char(','), 1, 1)));
    else
        QTRY_VERIFY(!w.program.bookTitles().contains(QStringLiteral("Новая")));
    // The record exists again and must leave the list of deleted ones.
    if (fromDeletedList)
        QTRY_COMPARE(w.history.deleted()->rowCount(), 0);
}

void HistoryWindowTest::putBackOfATakenNumberChangesNothing()
{
    Windows w;
    w.program.db().exec(QStringLiteral("DELETE FROM kng WHERE NKng = 5"));
    DbGrid* books = w.grid("DBGrid2");
    books->setFocus();
    QTest::keyClick(books, Qt::Key_H, Qt::ControlModifier);
    QTRY_COMPARE(w.history.deleted()->rowCount(), 1);
    // Another program gives the number to another book meanwhile.
    w.program.db().exec(QStringLiteral("INSERT INTO kng VALUES (5, 'Химия', 3, 250)"));
    // Counted after the insert of 'Химия' and before the click, so an equal count afterwards
    // proves that the refused put-back wrote no history either.
    const qlonglong entries = w.program.db().scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong();
    MessageBoxWatcher boxes;
    // Clicked with no polling since the insert, while the list still offers book 5. The put-back
    // has to find the number taken by itself.
    clickPutBack(w.history.deleted(), 0);
    QCOMPARE(boxes.texts().join(QLatin1Char('|')),
        QStringLiteral("Запись номер 5 не вернуть: этот номер уже занят другой записью."));
    QCOMPARE(bookRow(w.program.db(), 5), QStringLiteral("5,Химия,3,250"));
    QCOMPARE(w.program.db().scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong(), entries);
}

// Another copy of the program edits the record meanwhile: on the server its
// lock keeps the put-back out, which changes nothing; on SQLite the
// put-back goes first, and the other copy's post finds the record changed.
void HistoryWindowTest::putBackMeetsAnotherCopysEdit()
{
    Windows w;
    w.program.db().exec(QStringLiteral("UPDATE kng SET Cena = 130 WHERE NKng = 1"));
    DbGrid* books = w.grid("DBGrid2");
    books->setFocus();
    QTest::keyClick(books, Qt::Key_H, Qt::ControlModifier);
    QCOMPARE(w.history.changes()->rowCount(), 2);

    // A session of its own on the same registry plays the second copy of the program. It is
    // declared before the query that uses it and so is destroyed after it.
    knigi::Session session { knigi::AliasRegistry(w.program.db().registryPath()) };
    knigi::Query other;
    other.setObjectName(QStringLiteral("Query1"));
    other.setSession(&session);
    other.setDatabaseName(w.program.db().alias());
    other.setRequestLive(true);
    other.addSql(QStringLiteral("SELECT * FROM kng WHERE NKng = 1"));
    other.open();
    // On the server the record is locked from here on, before anything is posted. The title set
    // next stays in the query until post().
    other.edit();
    other.fieldByName(QStringLiteral("Kng"))->setValue(QStringLiteral("Война и мир, т. 2"));

    MessageBoxWatcher boxes;
    // Row 0 is the change 120 → 130, so the put-back would write 120. On the server the price
    // stays 130 and the later post adds its title to it.
    clickPutBack(w.history.changes(), 0);
    if (w.program.db().isServer()) {
        QCOMPARE(boxes.texts(), QStringList { QStringLiteral("Record locked by another user.") });
        QCOMPARE(bookRow(w.program.db(), 1), QStringLiteral("1,Война и мир,1,130"));
        other.post();
        QCOMPARE(bookRow(w.program.db(), 1), QStringLiteral("1,Война и мир, т. 2,1,130"));
    } else {
        QCOMPARE(boxes.texts(), QStringList());
        QCOMPARE(bookRow(w.program.db(), 1), QStringLiteral("1,Война и мир,1,120"));
        // The put-back altered Cena and this post alters Kng, yet it is refused: a change to
        // another field of the record is enough. The row stays as the put-back left it.
        QCOMPARE(errorOf([&] { other.post(); }), QStringLiteral("Record changed by another user"));
        QCOMPARE(bookRow(w.program.db(), 1), QStringLiteral("1,Война и мир,1,120"));
    }
}

// Supplies main() with a QApplication, which the widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source and not in a header.
QTEST_MAIN(HistoryWindowTest)
#include "tst_historywindow.moc"
