#include "historywindow.h"

#include "application.h"
#include "datasource.h"
#include "dbgrid.h"
#include "field.h"
#include "query.h"
#include "stepwait.h"
#include "table.h"

#include <QDateTime>
#include <QHeaderView>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

using namespace knigi;

namespace {

// The columns of each table as their history keeps them.
QStringList columnsOf(const QString& table)
{
    if (table == QLatin1String("kng"))
        return { QStringLiteral("NKng"), QStringLiteral("Kng"), QStringLiteral("NOtdel"), QStringLiteral("Cena") };
    return { QStringLiteral("NOtdel"), QStringLiteral("Otdel"), QStringLiteral("Boss"), QStringLiteral("KolStd") };
}

QString keyOf(const QString& table)
{
    return table == QLatin1String("kng") ? QStringLiteral("NKng") : QStringLiteral("NOtdel");
}

// The stored time is UTC; the window shows it in local time.
QString localTime(const QString& at)
{
    QDateTime time = QDateTime::fromString(at.left(23), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!time.isValid())
        return at;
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

QString valueText(const Field* field)
{
    return field->isNull() ? QStringLiteral("(пусто)") : field->asString();
}

// "name: old → new" for every field the entry changed; an insert gives the
// new values, a delete the old ones.
QString changeText(const Dataset& entry, const QString& table)
{
    const QString op = entry.fieldByName(QStringLiteral("Op"))->asString();
    QStringList parts;
    for (const QString& column : columnsOf(table)) {
        const Field* before = entry.fieldByName(QStringLiteral("Old_") + column);
        const Field* after = entry.fieldByName(QStringLiteral("New_") + column);
        if (op == QLatin1String("insert"))
            parts << QStringLiteral("%1: %2").arg(column, valueText(after));
        else if (op == QLatin1String("delete"))
            parts << QStringLiteral("%1: %2").arg(column, valueText(before));
        else if (before->value() != after->value() || before->isNull() != after->isNull())
            parts << QStringLiteral("%1: %2 → %3").arg(column, valueText(before), valueText(after));
    }
    if (op != QLatin1String("insert") && op != QLatin1String("update") && op != QLatin1String("delete"))
        parts << entry.fieldByName(QStringLiteral("Note"))->asString();
    return parts.join(QStringLiteral("; "));
}

QTableWidget* makeList(const QStringList& titles)
{
    auto* list = new QTableWidget(0, int(titles.size()));
    list->setHorizontalHeaderLabels(titles);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->verticalHeader()->hide();
    list->horizontalHeader()->setStretchLastSection(true);
    return list;
}

struct Line {
    QString at;
    QStringList cells;
};

void fill(QTableWidget* list, const std::vector<Line>& rows)
{
    list->setRowCount(int(rows.size()));
    for (int r = 0; r < int(rows.size()); ++r)
        for (int c = 0; c < rows[size_t(r)].cells.size(); ++c)
            list->setItem(r, c, new QTableWidgetItem(rows[size_t(r)].cells[c]));
    list->resizeColumnsToContents();
}

} // namespace

HistoryWindow::HistoryWindow(QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(QStringLiteral("История записи"));
    resize(640, 320);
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

void HistoryWindow::attach(QWidget* window)
{
    for (DbGrid* grid : window->findChildren<DbGrid*>())
        connect(grid, &DbGrid::historyRequested, this, [this, grid] { guarded([&] { showFor(grid); }); });
}

void HistoryWindow::showFor(DbGrid* grid)
{
    DataSource* source = grid->dataSource();
    Dataset* ds = source ? source->dataSet() : nullptr;
    if (!ds || !ds->active() || ds->isEmpty())
        return;
    // The grid's table is known by its key: the book list's fields come
    // from a query, whatever its text.
    if (Field* key = ds->findField(QStringLiteral("NKng")))
        m_table = QStringLiteral("kng"), m_record = key->value();
    else if (Field* department = ds->findField(QStringLiteral("NOtdel")))
        m_table = QStringLiteral("Otdel"), m_record = department->value();
    else
        return;
    follow(source);
    reload();
    show();
    raise();
    activateWindow();
}

void HistoryWindow::follow(DataSource* source)
{
    if (m_source == source)
        return;
    disconnect(m_refreshed);
    disconnect(m_changed);
    m_source = source;
    m_refreshed = connect(source, &DataSource::rowsRefreshed, this, &HistoryWindow::reloadSoon);
    m_changed = connect(source, &DataSource::dataSetChanged, this, &HistoryWindow::reloadSoon);
    m_dataSet = source->dataSet();
}

void HistoryWindow::reloadSoon()
{
    if (m_reloadPending || !isVisible())
        return;
    m_reloadPending = true;
    // From the event loop, once no step waits: the signal may come from
    // inside a step of the grid's dataset.
    StepWait::afterWaits(this, [this] {
        m_reloadPending = false;
        if (isVisible())
            guarded([this] { reload(); });
    });
}

std::unique_ptr<Query> HistoryWindow::historyQuery(const QString& sql) const
{
    auto query = std::make_unique<Query>();
    query->setObjectName(QStringLiteral("HistoryQuery"));
    query->setSession(m_dataSet->session());
    query->setDatabaseName(m_dataSet->databaseName());
    query->setLiveRefresh(false);
    query->addSql(sql);
    return query;
}

void HistoryWindow::reload()
{
    if (m_table.isEmpty() || !m_dataSet)
        return;
    const QString history = m_table + QStringLiteral("_history");
    const QString key = keyOf(m_table);
    std::vector<Line> changes;
    const auto read = [&](Query& query, const QString& table, bool ofBook) {
        query.paramByName(QStringLiteral("rec")).setAsInteger(m_record.toInt());
        query.open();
        for (int i = 0; i < query.recordCount(); ++i) {
            Dataset::RecordScope scope(query, i);
            const QString at = query.fieldByName(QStringLiteral("At"))->asString();
            QString what = opText(query.fieldByName(QStringLiteral("Op"))->asString());
            if (ofBook)
                what += QStringLiteral(" книги ") + query.fieldByName(QStringLiteral("Rec"))->asString();
            changes.push_back({ at,
                { localTime(at), query.fieldByName(QStringLiteral("Who"))->asString(), what,
                    changeText(query, table) } });
        }
    };
    {
        auto own = historyQuery(QStringLiteral("SELECT * FROM %1 WHERE Rec = :rec ORDER BY NHist DESC").arg(history));
        read(*own, m_table, false);
    }
    if (m_table == QLatin1String("Otdel")) {
        auto books = historyQuery(
            QStringLiteral("SELECT * FROM kng_history WHERE Op = 'delete' AND Old_NOtdel = :rec ORDER BY NHist DESC"));
        read(*books, QStringLiteral("kng"), true);
        std::stable_sort(changes.begin(), changes.end(), [](const Line& a, const Line& b) { return a.at > b.at; });
    }
    fill(m_changes, changes);

    // A record whose last entry is its delete, and whose number no record
    // holds now.
    auto gone = historyQuery(QStringLiteral("SELECT * FROM %1 h WHERE Op = 'delete' AND NOT EXISTS "
                                            "(SELECT 1 FROM %2 WHERE %3 = h.Rec) AND NHist = "
                                            "(SELECT max(NHist) FROM %1 g WHERE g.Rec = h.Rec) ORDER BY NHist DESC")
                                 .arg(history, m_table, key));
    gone->open();
    std::vector<Line> deleted;
    for (int i = 0; i < gone->recordCount(); ++i) {
        Dataset::RecordScope scope(*gone, i);
        QStringList values;
        for (const QString& column : columnsOf(m_table))
            values << valueText(gone->fieldByName(QStringLiteral("Old_") + column));
        const QString at = gone->fieldByName(QStringLiteral("At"))->asString();
        deleted.push_back({ at,
            { localTime(at), gone->fieldByName(QStringLiteral("Who"))->asString(),
                gone->fieldByName(QStringLiteral("Rec"))->asString(), values.join(QStringLiteral(", ")) } });
    }
    fill(m_deleted, deleted);
}
