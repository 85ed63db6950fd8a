/*
 * Reads the history tables of books and departments into two lists and undoes single entries of
 * them. A grid's request enters at showFor(), which picks the table and record; follow() then
 * listens to that grid's data source, and reload() runs the queries and hands their rows as Entry
 * values to fill(). Each row's button holds a copy of its entry for putBack(), which writes
 * through a query of its own. Later signals reach reload() through reloadSoon() and reuse the
 * table, record and dataset that the last request left in the members.
 */
#include "historywindow.h"

#include "application.h"
#include "datasource.h"
#include "dbgrid.h"
#include "exception.h"
#include "field.h"
#include "query.h"
#include "stepwait.h"

#include <QDateTime>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace knigi;

namespace {

constexpr int kDeletedShown = 1000;

// The columns of each table as their history keeps them, the key first.
QStringList columnsOf(const QString& table)
{
    // The order is a contract: entriesOf() fills before and after in it, and changeText() and
    // putBack() find a column's value by the same index. A name other than "kng" gets the
    // department columns.
    if (table == QLatin1String("kng"))
        return { QStringLiteral("NKng"), QStringLiteral("Kng"), QStringLiteral("NOtdel"), QStringLiteral("Cena") };
    return { QStringLiteral("NOtdel"), QStringLiteral("Otdel"), QStringLiteral("Boss"), QStringLiteral("KolStd") };
}

QString keyOf(const QString& table)
{
    return columnsOf(table).constFirst();
}

// The stored time is UTC; the window shows it in local time.
QString localTime(const QString& at)
{
    // The first 23 characters reach exactly to the milliseconds, so finer digits are cut off. A
    // text that does not parse is shown as stored.
    QDateTime time = QDateTime::fromString(at.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!time.isValid())
        return at;
    // This changes how the clock reading is understood, not the reading itself; toLocalTime() then
    // converts it. A stored 09:00 shows as 12:00 where local time is three hours ahead.
    time.setTimeSpec(Qt::UTC);
    return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

QString opText(const QString& op)
{
    if (op == QLatin1String("insert"))
        return QStringLiteral("вставка");
    if (op == QLatin1String("update"))
        return QStringLiteral("изменение");
    if (op == QLatin1String("delete"))
        return QStringLiteral("удаление");
    return op;
}

QString valueText(const QVariant& value)
{
    // The marker keeps a null apart from an empty text, which shows as nothing after the colon.
    return value.isNull() ? QStringLiteral("(пусто)") : value.toString();
}

// Equal as stored: both empty, or both with the same text.
bool same(const QVariant& a, const QVariant& b)
{
    // A null never equals a value that is not null, even an empty text. Values of different types
    // are equal when their texts are, such as the number 5 and "5".
    return a.isNull() == b.isNull() && (a.isNull() || a.toString() == b.toString());
}

// "name: old → new" for every field the entry changed; an insert gives the
// new values, a delete the old ones.
QString changeText(const HistoryWindow::Entry& entry)
{
    const QStringList columns = columnsOf(entry.table);
    QStringList parts;
    for (int c = 0; c < columns.size(); ++c) {
        // The two texts go into one arg() call, which replaces in a single pass; with chained
        // calls a book title containing "%2" would be taken for a placeholder. An update that
        // moved the price from 100 to 120 and nothing else gives "Cena: 100 → 120".
        if (entry.op == QLatin1String("insert"))
            parts << QStringLiteral("%1: %2").arg(columns[c], valueText(entry.after.value(c)));
        else if (entry.op == QLatin1String("delete"))
            parts << QStringLiteral("%1: %2").arg(columns[c], valueText(entry.before.value(c)));
        else if (entry.op == QLatin1String("update") && !same(entry.before.value(c), entry.after.value(c)))
            parts << QStringLiteral("%1: %2 → %3")
                         .arg(columns[c], valueText(entry.before.value(c)), valueText(entry.after.value(c)));
    }
    if (!entry.note.isEmpty())
        parts << entry.note;
    return parts.join(QStringLiteral("; "));
}

QTableWidget* makeList(const QStringList& titles)
{
    // One column more than there are titles: four titles make five columns, and fill() puts the
    // button into the last, untitled one.
    auto* list = new QTableWidget(0, int(titles.size()) + 1);
    list->setHorizontalHeaderLabels(titles + QStringList { QString() });
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->verticalHeader()->hide();
    return list;
}

// The entries of a history query's rows.
std::vector<HistoryWindow::Entry> entriesOf(Query& query, const QString& table)
{
    std::vector<HistoryWindow::Entry> entries;
    const QStringList columns = columnsOf(table);
    for (int i = 0; i < query.recordCount(); ++i) {
        // The fields read below belong to row i for as long as the scope lives, so it must stay
        // open to the end of the pass.
        Dataset::RecordScope scope(query, i);
        HistoryWindow::Entry entry;
        entry.table = table;
        entry.op = query.fieldByName(QStringLiteral("Op"))->asString();
        entry.record = query.fieldByName(QStringLiteral("Rec"))->value();
        for (const QString& column : columns) {
            // A history row holds each column twice, as Old_Cena and New_Cena for example; both
            // lists grow together, so an index means the same column in each.
            entry.before << query.fieldByName(QStringLiteral("Old_") + column)->value();
            entry.after << query.fieldByName(QStringLiteral("New_") + column)->value();
        }
        entry.note = query.fieldByName(QStringLiteral("Note"))->asString();
        entry.at = query.fieldByName(QStringLiteral("At"))->asString();
        entry.who = query.fieldByName(QStringLiteral("Who"))->asString();
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace

HistoryWindow::HistoryWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(QStringLiteral("История записи"));
    resize(720, 320);
    m_tabs = new QTabWidget(this);
    m_changes = makeList(
        { QStringLiteral("Когда"), QStringLiteral("Кто"), QStringLiteral("Что"), QStringLiteral("Изменения") });
    m_deleted = makeList(
        { QStringLiteral("Когда"), QStringLiteral("Кто"), QStringLiteral("Номер"), QStringLiteral("Запись") });
    m_tabs->addTab(m_changes, QStringLiteral("История записи"));
    m_tabs->addTab(m_deleted, QStringLiteral("Удалённые записи"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
}

HistoryWindow::~HistoryWindow() = default;

// The grids are looked up once, so the window must be fully built by now. The list kept here is
// also the one putBack() refreshes after a write.
void HistoryWindow::attach(QWidget* window)
{
    for (DbGrid* grid : window->findChildren<DbGrid*>()) {
        m_grids << grid;
        connect(grid, &DbGrid::historyRequested, this, [this, grid] { guarded([&] { showFor(grid); }); });
    }
}

void HistoryWindow::showFor(DbGrid* grid)
{
    DataSource* source = grid->dataSource();
    Dataset* ds = source ? source->dataSet() : nullptr;
    // Without a current record there is nothing to ask for; the window keeps what it showed
    // before.
    if (!ds || !ds->active() || ds->isEmpty())
        return;
    // The grid's table is known by its key: the book list's fields come
    // from a query, whatever its text.
    if (Field* key = ds->findField(QStringLiteral("NKng"))) {
        // The book key has to be looked for first: books carry NOtdel too, and the other order
        // would take a book for its department.
        m_table = QStringLiteral("kng");
        m_record = key->value();
    } else if (Field* department = ds->findField(QStringLiteral("NOtdel"))) {
        m_table = QStringLiteral("Otdel");
        m_record = department->value();
    } else {
        return;
    }
    follow(source);
    reload();
    show();
    raise();
    activateWindow();
}

void HistoryWindow::follow(DataSource* source)
{
    // Asking again from the same grid keeps the connections, so a change does not trigger the
    // reading twice.
    if (m_source == source)
        return;
    // The former grid's changes must no longer reload this window. On the first request both
    // connections are empty and disconnecting them does nothing.
    disconnect(m_refreshed);
    disconnect(m_changed);
    m_source = source;
    m_dataSet = source->dataSet();
    m_refreshed = connect(source, &DataSource::rowsRefreshed, this, [this] { reloadSoon(); });
    m_changed = connect(source, &DataSource::dataSetChanged, this, [this] { reloadSoon(); });
}

void HistoryWindow::reloadSoon(bool evenHidden)
{
    // A burst of signals leads to one reading, as the first sets the flag and the rest return
    // here. A hidden window is not read for a signal, since showFor() reads anyway; evenHidden is
    // for the row buttons, whose write should show in the lists regardless.
    if (m_reloadPending || (!isVisible() && !evenHidden))
        return;
    m_reloadPending = true;
    // From the event loop, once no step waits: the signal may come from
    // inside a step of the grid's dataset, and a button's click from a row
    // the reading replaces.
    StepWait::afterWaits(this, [this] {
        // Cleared before the reading, so that a signal arriving during it queues another one
        // instead of being lost.
        m_reloadPending = false;
        guarded([this] { reload(); });
    });
}

std::unique_ptr<Query> HistoryWindow::historyQuery(const QString& sql) const
{
    // Needs m_dataSet, which reload() checks first. The query shares the grid's session and
    // database but has live refresh off, because the followed data source already tells when to
    // read again.
    auto query = std::make_unique<Query>();
    query->setObjectName(QStringLiteral("HistoryQuery"));
    query->setSession(m_dataSet->session());
    query->setDatabaseName(m_dataSet->databaseName());
    query->setLiveRefresh(false);
    query->addSql(sql);
    return query;
}

void HistoryWindow::fill(QTableWidget* list, const std::vector<Entry>& entries, bool deletedList)
{
    list->clearContents();
    list->setRowCount(int(entries.size()));
    for (int r = 0; r < int(entries.size()); ++r) {
        const Entry& entry = entries[size_t(r)];
        QStringList values;
        for (const QVariant& value : entry.before)
            values << valueText(value);
        // The cells must match the titles given to makeList(). In a department's list a deleted
        // book differs in table from m_table, so its row says "удаление книги 12" where the
        // department's own delete says "удаление".
        const QStringList cells = deletedList
            ? QStringList { localTime(entry.at), entry.who, entry.record.toString(), values.join(QStringLiteral(", ")) }
            : QStringList { localTime(entry.at), entry.who,
                  opText(entry.op)
                      + (entry.table != m_table ? QStringLiteral(" книги ") + entry.record.toString() : QString()),
                  changeText(entry) };
        for (int c = 0; c < cells.size(); ++c)
            list->setItem(r, c, new QTableWidgetItem(cells[c]));
        if (entry.record.isNull())
            continue; // a whole-table command has nothing to put back
        auto* button = new QPushButton(putBackText());
        // The entry is captured by value: the vector it comes from is gone once reload() returns,
        // long before a click.
        connect(button, &QPushButton::clicked, this, [this, entry] {
            if (guarded([&] { putBack(entry); }))
                reloadSoon(true);
        });
        list->setCellWidget(r, int(cells.size()), button);
    }
    list->resizeColumnsToContents();
}

void HistoryWindow::reload()
{
    // m_dataSet turns null when the dataset is destroyed, so a late reading stops here.
    if (m_table.isEmpty() || !m_dataSet)
        return;
    const QString history = m_table + QStringLiteral("_history");
    std::vector<Entry> changes;
    {
        auto own = historyQuery(QStringLiteral("SELECT * FROM %1 WHERE Rec = :rec ORDER BY NHist DESC").arg(history));
        // The number is bound as a parameter; just the table name, one of two constants, is put
        // into the text.
        own->paramByName(QStringLiteral("rec")).setAsInteger(m_record.toInt());
        own->open();
        changes = entriesOf(*own, m_table);
    }
    if (m_table == QLatin1String("Otdel")) {
        auto books = historyQuery(
            QStringLiteral("SELECT * FROM kng_history WHERE Op = 'delete' AND Old_NOtdel = :rec ORDER BY NHist DESC"));
        books->paramByName(QStringLiteral("rec")).setAsInteger(m_record.toInt());
        books->open();
        for (Entry& entry : entriesOf(*books, QStringLiteral("kng")))
            changes.push_back(std::move(entry));
        // The times compare as text, which gives time order because they start with the year.
        // NHist cannot serve here, as the two tables count separately. The sort is stable, so
        // entries of equal time keep each query's own order, the department's before the books'.
        std::stable_sort(changes.begin(), changes.end(), [](const Entry& a, const Entry& b) { return a.at > b.at; });
    }
    fill(m_changes, changes, false);

    // A record whose last entry is its delete, and whose number no record
    // holds now; the newest kDeletedShown of them, so that a long history
    // of deletes keeps the window quick.
    auto gone = historyQuery(QStringLiteral("SELECT * FROM %1 h WHERE Op = 'delete' AND NOT EXISTS "
                                            "(SELECT 1 FROM %2 WHERE %3 = h.Rec) AND NHist = "
                                            "(SELECT max(NHist) FROM %1 g WHERE g.Rec = h.Rec) ORDER BY NHist DESC "
                                            "LIMIT %4")
                                 .arg(history, m_table, keyOf(m_table))
                                 .arg(kDeletedShown));
    // A record deleted, put back and deleted again is listed once, with its last delete, because
    // only the highest NHist for its number qualifies.
    gone->open();
    fill(m_deleted, entriesOf(*gone, m_table), true);
}

bool HistoryWindow::putBack(const Entry& entry)
{
    const QStringList columns = columnsOf(entry.table);
    const QString key = columns.constFirst();
    // The one record, in a dataset of its own: the grids' modes and links
    // do not matter, and its edit and post are those of any dataset.
    Query record;
    record.setObjectName(QStringLiteral("HistoryRecord"));
    record.setSession(m_dataSet->session());
    record.setDatabaseName(m_dataSet->databaseName());
    record.setLiveRefresh(false);
    // The result has to be writable for the append, edit, remove and post below.
    record.setRequestLive(true);
    record.addSql(QStringLiteral("SELECT * FROM %1 WHERE %2 = :rec").arg(entry.table, key));
    record.paramByName(QStringLiteral("rec")).setAsInteger(entry.record.toInt());
    record.open();
    const QString number = entry.record.toString();
    if (entry.op == QLatin1String("delete")) {
        // Builds the error without throwing it, as the number can prove taken at two points:
        // before the insert and at its post.
        const auto taken = [&] {
            return Exception(
                QStringLiteral("Запись номер %1 не вернуть: этот номер уже занят другой записью").arg(number));
        };
        if (!record.isEmpty())
            throw taken();
        record.append();
        // The key is among the columns, so the record returns under its old number.
        for (int c = 0; c < columns.size(); ++c)
            record.fieldByName(columns[c])->setValue(entry.before.value(c));
        try {
            record.post();
        } catch (const EDBEngineError& e) {
            // Taken between the look and the write.
            if (e.kind() != ErrorKind::Constraint)
                throw;
            // The refused insert is dropped first, so the query is not left with a pending record
            // when the exception leaves. An error of another kind has already been passed on
            // unchanged.
            record.cancel();
            throw taken();
        }
    } else {
        // Undoing an update or an insert needs the record to be there still.
        if (record.isEmpty())
            throw Exception(QStringLiteral("Запись номер %1 удалена: её изменение не вернуть").arg(number));
        if (entry.op == QLatin1String("insert")) {
            if (!confirmDelete())
                return false;
            record.remove();
        } else {
            // Fields the entry did not alter are left alone, so later changes to them survive. If
            // the entry moved the price from 100 to 120 and the title was changed afterwards, the
            // price returns to 100 and the new title stays; a price since set to 150 also goes
            // back to 100.
            record.edit();
            for (int c = 0; c < columns.size(); ++c)
                if (!same(entry.before.value(c), entry.after.value(c)))
                    record.fieldByName(columns[c])->setValue(entry.before.value(c));
            record.post();
        }
    }
    // The program's own write is no other program's commit: its lists are
    // shown it here.
    for (const QPointer<DbGrid>& grid : std::as_const(m_grids)) {
        // A destroyed grid is a null pointer here and is skipped. A dataset being edited or
        // inserted into is skipped as well, so that its pending record is not disturbed.
        Dataset* ds = grid && grid->dataSource() ? grid->dataSource()->dataSet() : nullptr;
        if (ds && ds->active() && ds->state() == DataSetState::Browse)
            ds->refresh();
    }
    return true;
}
