// The history of the program's tables: every change, whoever writes it, is
// kept with its old and new values in the same transaction as the change.

#include "bookfixture.h"
#include "connection.h"

#include <QtTest>

#include <pwd.h>
#include <unistd.h>

using knigi::Table;

// A change is made in one of two ways, through the program's Table or by plain SQL as another
// client would do it, and the newest row of the matching history table is then read back as one
// line of text. Comparing that line checks the operation, the record's key and the old and new
// values together, while lastWho checks the writer separately. The remaining tests cover what must
// leave no entry: an update that alters nothing, a post that fails, and direct writes to the
// history itself.
class HistoryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data() { TempDatabase::addBackends(); }
    void changeIsKept_data();
    void changeIsKept();
    void sameValuesAreNoChange();
    void failedPostKeepsNothing();
    void historyIsTheOwnersToChange();
};

namespace {

// The newest entry of a table's history, one line:
// "op rec: old values / new values", empty values as "-".
QString lastEntry(const TempDatabase& db, const QString& table)
{
    // Each column carries a %1 that is filled with Old_ or New_ in the loop, so "%1Cena" becomes
    // Old_Cena in one list and New_Cena in the other. The order here is the order of values in the
    // expected entries.
    const QString columns = table == QLatin1String("kng") ? QStringLiteral("%1NKng, %1Kng, %1NOtdel, %1Cena")
                                                          : QStringLiteral("%1NOtdel, %1Otdel, %1Boss, %1KolStd");
    QStringList oldTerms;
    QStringList newTerms;
    for (const QString& column : columns.split(QStringLiteral(", "))) {
        // In SQL, joining a NULL with || makes the whole result NULL, so every value is replaced
        // by '-' when empty. The cast to text comes first because coalesce needs both of its
        // arguments to be of one type on a strict server.
        oldTerms << QStringLiteral("coalesce(CAST(%1 AS TEXT), '-')").arg(column.arg(QStringLiteral("Old_")));
        newTerms << QStringLiteral("coalesce(CAST(%1 AS TEXT), '-')").arg(column.arg(QStringLiteral("New_")));
    }
    // The highest NHist is taken as the newest entry. The three arguments are filled in together,
    // so a percent sign within one of them is not taken for a place to fill. An insert reads, for
    // example, "insert 6: -,-,-,- / 6,Шинель,3,40".
    return db
        .scalar(
            QStringLiteral("SELECT Op || ' ' || Rec || ': ' || %1 || ' / ' || %2 FROM %3_history "
                           "ORDER BY NHist DESC LIMIT 1")
                .arg(oldTerms.join(QStringLiteral(" || ',' || ")), newTerms.join(QStringLiteral(" || ',' || ")), table))
        .toString();
}

// An entry without a writer comes back as the text <nobody>, which keeps it apart from an empty
// name.
QString lastWho(const TempDatabase& db, const QString& table)
{
    return db
        .scalar(
            QStringLiteral("SELECT coalesce(Who, '<nobody>') FROM %1_history ORDER BY NHist DESC LIMIT 1").arg(table))
        .toString();
}

QString loginName()
{
    // Asks the system's user database for the effective user of this process, not the environment,
    // whose variables can be unset or differ. An unknown user gives an empty name.
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString();
}

// Opens a table of the program's database at its record of that key.
void openAt(Table& table, TempDatabase& db, const QString& name, const QString& key, int value)
{
    table.setObjectName(QStringLiteral("Table1"));
    table.setSession(&db.session());
    table.setDatabaseName(db.alias());
    table.setTableName(name);
    table.open();
    // The current record is tested before each move. For a key in the second record the loop moves
    // to 0, then to 1, and stops when it finds the value there. If no record matches it ends on
    // the last one, and the comparison below fails.
    for (int i = 0; i < table.recordCount() && table.fieldByName(key)->asInteger() != value; ++i)
        table.moveTo(i);
    QCOMPARE(table.fieldByName(key)->asInteger(), value);
}

} // namespace

void HistoryTest::changeIsKept_data()
{
    QTest::addColumn<bool>("program");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("entry");
    // Both writers get the same rows with the same expected entries: the history must not depend
    // on who made the change.
    for (const bool program : { true, false }) {
        const char* who = program ? "program" : "other client";
        QTest::addRow("%s: a book's price", who) << program << "kng"
                                                 << "update 2"
                                                 << "update 2: 2,Идиот,1,80 / 2,Идиот,1,95";
        // The title becomes NULL, not an empty string, which is why the new side shows '-'.
        QTest::addRow("%s: a book's title to nothing", who) << program << "kng"
                                                            << "clear 5"
                                                            << "update 5: 5,Нос,1,120 / 5,-,1,120";
        // No record number follows the word, since the key does not exist yet. The database gives
        // the new book number 6 after the five it has.
        QTest::addRow("%s: a new book", who) << program << "kng"
                                             << "insert"
                                             << "insert 6: -,-,-,- / 6,Шинель,3,40";
        QTest::addRow("%s: a book deleted", who) << program << "kng"
                                                 << "delete 3"
                                                 << "delete 3: 3,Мастер и Маргарита,2,200 / -,-,-,-";
        QTest::addRow("%s: a department's head", who) << program << "Otdel"
                                                      << "update 1"
                                                      << "update 1: 1,Бухгалтерия,Иванова,4 / 1,Бухгалтерия,Орлова,4";
        QTest::addRow("%s: a department deleted", who) << program << "Otdel"
                                                       << "delete 3"
                                                       << "delete 3: 3,Архив,Сидоров,0 / -,-,-,-";
    }
}

void HistoryTest::changeIsKept()
{
    QFETCH(bool, program);
    QFETCH(QString, table);
    QFETCH(QString, kind);
    QFETCH(QString, entry);
    TempDatabase db(bookData());
    const bool books = table == QLatin1String("kng");
    // Takes what follows the first space: "update 2" gives 2. A plain "insert" has nothing there,
    // and toInt() turns the empty text into 0.
    const int record = kind.section(QLatin1Char(' '), 1).toInt();
    if (program) {
        Table t;
        // An insert has record 0, which is no key, so the table is opened at record 1 instead;
        // append() does not depend on where it stands.
        openAt(t, db, table, books ? QStringLiteral("NKng") : QStringLiteral("NOtdel"), record ? record : 1);
        if (kind.startsWith(QLatin1String("update"))) {
            t.edit();
            if (books)
                t.fieldByName(QStringLiteral("Cena"))->setValue(95);
            else
                t.fieldByName(QStringLiteral("Boss"))->setValue(QStringLiteral("Орлова"));
            t.post();
        } else if (kind.startsWith(QLatin1String("clear"))) {
            t.edit();
            t.fieldByName(QStringLiteral("Kng"))->clear();
            t.post();
        } else if (kind == QLatin1String("insert")) {
            // NKng is left unset, so the key in the expected entry must come from the database.
            t.append();
            t.fieldByName(QStringLiteral("Kng"))->setValue(QStringLiteral("Шинель"));
            t.fieldByName(QStringLiteral("NOtdel"))->setValue(3);
            t.fieldByName(QStringLiteral("Cena"))->setValue(40);
            t.post();
        } else {
            t.remove();
        }
    } else {
        // The statements match what the program branch does step by step. "delete 3" occurs for
        // both tables, so it is checked together with books; what is left at the end is the
        // deletion of a department.
        const QString sql = kind == QLatin1String("update 2") && books
            ? QStringLiteral("UPDATE kng SET Cena = 95 WHERE NKng = 2")
            : kind == QLatin1String("clear 5") ? QStringLiteral("UPDATE kng SET Kng = NULL WHERE NKng = 5")
            : kind == QLatin1String("insert")
            ? QStringLiteral("INSERT INTO kng (Kng, NOtdel, Cena) VALUES ('Шинель', 3, 40)")
            : kind == QLatin1String("delete 3") && books ? QStringLiteral("DELETE FROM kng WHERE NKng = 3")
            : kind == QLatin1String("update 1") ? QStringLiteral("UPDATE Otdel SET Boss = 'Орлова' WHERE NOtdel = 1")
                                                : QStringLiteral("DELETE FROM Otdel WHERE NOtdel = 3");
        db.exec(sql);
    }
    QCOMPARE(lastEntry(db, table), entry);
    // Who: the server's role; on SQLite the program's user, nobody for the
    // other client, which knows nothing of the program's writer table.
    const QString role = db.isServer() ? db.scalar(QStringLiteral("SELECT session_user")).toString()
        : program                      ? loginName()
                                       : QStringLiteral("<nobody>");
    // The writer is compared apart from the entry because it differs with the backend and the kind
    // of client, while the values do not.
    QCOMPARE(lastWho(db, table), role);
    QVERIFY(!db.scalar(QStringLiteral("SELECT At FROM %1_history ORDER BY NHist DESC LIMIT 1").arg(table))
                 .toString()
                 .isEmpty());
    // On SQLite the writer table must be empty again after the change, whichever client made it.
    if (!db.isServer())
        QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM knigi_writer")).toLongLong(), 0);
}

// The first update touches all books but sets each column to itself, and the count must stay the
// same. The second raises the price of the two books of department 2, which gives two entries: one
// for each changed row, not one for each statement.
void HistoryTest::sameValuesAreNoChange()
{
    TempDatabase db(bookData());
    const qlonglong before = db.scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong();
    db.exec(QStringLiteral("UPDATE kng SET Cena = Cena, Kng = Kng"));
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong(), before);
    db.exec(QStringLiteral("UPDATE kng SET Cena = Cena + 1 WHERE NOtdel = 2"));
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong(), before + 2);
}

void HistoryTest::failedPostKeepsNothing()
{
    TempDatabase db(bookData());
    Table t;
    openAt(t, db, QStringLiteral("kng"), QStringLiteral("NKng"), 2);
    t.edit();
    t.fieldByName(QStringLiteral("Cena"))->setValue(95);
    // Changes the price behind the table's back after its edit began, so the record in the
    // database no longer has the values that the table read.
    db.interfere(QStringLiteral("UPDATE kng SET Cena = 81 WHERE NKng = 2"));
    // Counted after the interfering update, which has an entry of its own. Counting earlier would
    // make the comparison below fail by one.
    const qlonglong before = db.scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong();
    QCOMPARE(errorOf([&] { t.post(); }), QStringLiteral("Record changed by another user"));
    QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM kng_history")).toLongLong(), before);
    // The newest entry is still the other client's change from 80 to 81; nothing of the refused 95
    // was kept.
    QCOMPARE(lastEntry(db, QStringLiteral("kng")), QStringLiteral("update 2: 2,Идиот,1,80 / 2,Идиот,1,81"));
    // The failed post must not leave its writer's row behind either.
    if (!db.isServer())
        QCOMPARE(db.scalar(QStringLiteral("SELECT count(*) FROM knigi_writer")).toLongLong(), 0);
}

// Under a role with rights on the data, changes to books are still recorded in its name, but the
// role cannot touch the history directly. It needs a server, since the check rests on roles and
// permissions.
void HistoryTest::historyIsTheOwnersToChange()
{
    KNIGI_SERVER_ONLY();
    TempDatabase db(bookData());
    // Every right on every table, as an administrator might grant them.
    db.loginAs(QStringLiteral("knigi_ro"), false);
    Table t;
    openAt(t, db, QStringLiteral("kng"), QStringLiteral("NKng"), 4);
    t.edit();
    t.fieldByName(QStringLiteral("Cena"))->setValue(10);
    t.post();
    QCOMPARE(lastWho(db, QStringLiteral("kng")), QStringLiteral("knigi_ro"));
    // The connection is taken from the session that made the change above, so the statements run
    // under the same role.
    knigi::Connection& connection = db.session().database(db.alias());
    // Deleting, altering, adding and emptying are separate rights on a server, so each is tried by
    // itself. The statement is passed as the failure text to show which one got through.
    for (const char* sql : { "DELETE FROM kng_history", "UPDATE kng_history SET Who = 'x'",
             "INSERT INTO kng_history (Op) VALUES ('insert')", "TRUNCATE kng_history" })
        QVERIFY2(
            errorOf([&] { connection.execute(QLatin1String(sql)); }).contains(QLatin1String("permission denied")), sql);
    // After the refused statements the newest entry is still that of the price change, from 0 to
    // 10.
    QCOMPARE(lastEntry(db, QStringLiteral("kng")), QStringLiteral("update 4: 4,Обломов,2,0 / 4,Обломов,2,10"));
}

QTEST_GUILESS_MAIN(HistoryTest)
#include "tst_history.moc"
