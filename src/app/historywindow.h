#pragma once

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <vector>

class QTabWidget;
class QTableWidget;

namespace knigi {
class Dataset;
class DataSource;
class DbGrid;
class Query;
} // namespace knigi

// "История записи": the changes of one record of a grid, newest first, and
// in a second tab "Удалённые записи" the deleted records of that grid's
// table. A window of the program's own, made hidden at start-up and owned
// by main() like the search window; a grid's context menu item or Ctrl+H
// (DbGrid::historyRequested) shows it for the grid's current record, and it
// keeps showing that record until it is asked for another.
//
// Each change reads when (local time), who, what (insert, change, delete)
// and every field it changed as "name: old → new". A department's history
// lists the deletes of its books as well. The lists are read again whenever
// the grid's dataset shows a change, its own post or another program's
// commit, so that the window follows live refresh; the reads go through
// datasets of the window's own, and start only once no step waits.
//
// Every row has a button "Вернуть" that undoes its change through a dataset
// of the window's own on that one record, whatever the grids show: a change
// gives the fields it altered their values from before it, a delete inserts
// the record again with its number, an insert deletes the record (after the
// navigator's confirmation). Its edit takes the record's lock and its post
// checks the record as any post does; a record whose number another record
// took meanwhile, or that is gone, is not put back and an error box says
// why. The grids' datasets are refreshed after it. The deleted records
// shown are the newest thousand.
class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    explicit HistoryWindow(QWidget* parent = nullptr);
    ~HistoryWindow() override;

    // Follows the grids of window: each one's request shows its record.
    void attach(QWidget* window);
    // Shows the history of the grid's current record and raises the window.
    void showFor(knigi::DbGrid* grid);

    QTabWidget* tabs() const { return m_tabs; }
    QTableWidget* changes() const { return m_changes; }
    QTableWidget* deleted() const { return m_deleted; }
    // The table and the record shown; empty before the first request.
    const QString& table() const { return m_table; }
    const QVariant& record() const { return m_record; }
    // The text of the rows' buttons.
    static QString putBackText() { return QStringLiteral("Вернуть"); }

    // Reads both lists again now.
    void reload();

    // One entry of a history as the window shows it.
    struct Entry {
        QString table;
        QString op;
        QVariant record;
        QVariantList before; // the table's columns, in their order
        QVariantList after;
        QString note;
        QString at;
        QString who;
    };

private:
    void follow(knigi::DataSource* source);
    void reloadSoon(bool evenHidden = false);
    std::unique_ptr<knigi::Query> historyQuery(const QString& sql) const;
    void fill(QTableWidget* list, const std::vector<Entry>& entries, bool deletedList);
    // Undoes the entry's change; false when the user did not confirm it.
    bool putBack(const Entry& entry);

    QTabWidget* m_tabs = nullptr;
    QTableWidget* m_changes = nullptr;
    QTableWidget* m_deleted = nullptr;
    QList<QPointer<knigi::DbGrid>> m_grids;
    QPointer<knigi::DataSource> m_source;
    QPointer<knigi::Dataset> m_dataSet;
    QMetaObject::Connection m_refreshed;
    QMetaObject::Connection m_changed;
    QString m_table; // "Otdel" or "kng"
    QVariant m_record;
    bool m_reloadPending = false;
};
