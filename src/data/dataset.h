#pragma once

#include "changewatcher.h"
#include "connection.h"
#include "cursor.h"

#include <QList>
#include <QObject>

#include <functional>
#include <memory>

namespace knigi {

class BackgroundRows;
class DataSource;
class Field;
class Session;

enum class DataSetState { Inactive, Browse, Edit, Insert };

// What a dataset tells its data sources, which pass it to their data links.
enum class DataEvent {
    ActiveChanged, // opened or closed
    DataSetChanged, // the rows changed: posted, cancelled, inserted, deleted, refreshed
    DataSetScrolled, // the current record moved to another row
    RecordChanged, // with a field: that field's value changed; without: the record was re-read
    StateChanged, // browse, edit or insert began (DataLink::stateChanged, DataSource::stateChanged)
    UpdateData, // before a post: controls write what they hold into the fields
    CheckBrowseMode, // before the record is left, posted or refreshed
    RowsRefreshing, // another program's commit is about to be shown: the rows are still the old ones
    RowsRefreshed, // it is shown: rows may have changed, come or gone; the current record is the same one
    LengthChanged, // the full count is known now, or rows moved to their exact indexes; the record is the same
};

// A dataset: a cursor over the rows of a table or query, a current record and
// a one-record edit buffer, with the state machine inactive -> browse ->
// edit/insert -> browse.
//
// Rows are addressed by index in the order of the result; while a record is
// being inserted it stands at the current index and the rows from there on
// are one further down. Every error is an EDatabaseError "<objectName>: text"
// (or the engine's EDBEngineError); a failed operation leaves the state as it
// was before it. Notifications run the data links synchronously, inside the
// operation, so an error raised by a link (a detail query that fails to
// reopen) leaves the operation there.
class Dataset : public QObject {
    Q_OBJECT
public:
    explicit Dataset(QObject* parent = nullptr);
    ~Dataset() override;

    Session* session() const { return m_session; }
    void setSession(Session* session) { m_session = session; }
    const QString& databaseName() const { return m_databaseName; }
    void setDatabaseName(const QString& name) { m_databaseName = name; }

    bool active() const { return m_state != DataSetState::Inactive; }
    void setActive(bool active) { active ? open() : close(); }
    // Opening an open dataset, or closing a closed one, does nothing. A failed
    // open leaves the dataset closed. Closing drops an unposted record.
    void open();
    void close();

    DataSetState state() const { return m_state; }
    bool modified() const { return m_modified; }
    // Whether the data may be changed at all: open, and the result writable.
    virtual bool canModify() const;
    // Whether a record may be inserted, edited or deleted: the data may be
    // changed and the database grants that write on its table (a server's
    // role may hold one right without the others). Each operation fails
    // without its right.
    bool canInsert() const { return canModify() && tableRights().insert; }
    bool canEdit() const { return canModify() && tableRights().update; }
    bool canDelete() const { return canModify() && tableRights().remove; }
    // What the database grants on the table the rows come from, while open,
    // even when the dataset may not change it now (a query that is not
    // live); none when closed or for rows of no single table.
    WriteRights tableRights() const;

    bool isEmpty() const;
    // On the first record, or no records (navigators disable First/Prior).
    bool bof() const;
    // On the last record, or no records; reads at most a window.
    bool eof();
    // Index of the current record; -1 when closed or empty.
    int recNo() const { return m_index; }
    // Rows, counting a record being inserted. May count the whole result at
    // once; a large result is counted in the background after it opens
    // (isCounted() tells when), a bounded slice of work per turn of the
    // event loop, and the links hear LengthChanged.
    int recordCount();
    // The length as far as it is known, counting a record being inserted:
    // the count once isCounted(), else a provisional length; never reads.
    int fetchedRecordCount() const;
    bool isCounted() const;
    // index (as shown) when a record stands there, else the last record's;
    // -1 when empty. Reads at most a few windows near the rows known.
    int reach(int index);

    // Moves first post the record being edited if it was modified and drop it
    // if not; a move past either end stops there. A move that stays on the
    // same record tells nobody.
    void first();
    void prior();
    void next();
    void last();
    void moveBy(int distance);
    // Makes the row at index the current record (index as shown, counting a
    // record being inserted before the move).
    void moveTo(int index);

    void edit();
    void insert();
    void append();
    void post();
    void cancel();
    void remove();
    // Runs the table or query again after posting or dropping the record
    // being edited; stays on the same record when it is still there, else on
    // the same place. Fails when the result's columns are no longer the same.
    void refresh();
    // Posts the record being edited if it was modified, drops it if not.
    void checkBrowseMode();

    // The order of the rows: columns of the result by name, each ascending
    // or descending (empty values first ascending, last descending), then
    // the result's key in the direction of the last; empty for the result's
    // own order (a table's key, a query text's own). It belongs to the
    // dataset, not to its text: every open and reopen reads in it (a new
    // text, a master's move, refresh, a live refresh) until it is set again.
    // Setting it on an open dataset posts or drops the record being edited,
    // reads the rows again in the new order and stays on the same record;
    // the links hear DataSetChanged. A failure (a column the result does not
    // have) leaves the old order and the rows as they were.
    const std::vector<OrderColumn>& order() const { return m_order; }
    void setOrder(std::vector<OrderColumn> order);

    // Shows what other programs committed, while the dataset browses: the
    // rows are read again and the current record stays the same record (by
    // key) while it exists, else the one at its place. The links are told
    // RowsRefreshing and RowsRefreshed, and DataSetScrolled when the current
    // record changed: so a detail query follows only a move. Never under the
    // user: while the record is being edited or inserted, or a link holds a
    // record of its own in editing (a detail book), it waits and runs once
    // that is over. A failure leaves the rows as they were, without an error:
    // the next change tries again. On by default; the connection's change
    // watcher calls it.
    //
    // When the current record stands further down a long result than the
    // new rows are known, placing it there would count the rows in front of
    // it at once. The new rows are then counted first, a slice per turn of
    // the event loop as after an open, while the old ones stay shown, and
    // they are shown once counted. A commit heard meanwhile is shown after
    // that; a write of the user's own meanwhile starts the refresh again, so
    // that the rows shown include it.
    void refreshFromOthers();
    bool liveRefresh() const { return m_liveRefresh; }
    void setLiveRefresh(bool on) { m_liveRefresh = on; }
    // The key of the row at index (as shown); null when there is none.
    QVariant recordKey(int index) const;
    // The index (as shown) of the row with that key; -1 when it is not
    // there. May count the whole result.
    int indexOfKey(const QVariant& key);

    // A find in a field's text from the current record on, in the order of
    // the rows (see Cursor::find), a slice at a time: the record being
    // edited is posted first, as a move posts it (and dropped when it was
    // not changed). holds is the test of each row's display text of the
    // field; text is what it looks for, for the database's find index.
    // Null when the dataset is empty. The find is used while the dataset
    // stays as it is: make the row it found current with moveTo().
    std::unique_ptr<CursorFind> find(
        Field* field, const QString& text, std::function<bool(const QString& shown)> holds, bool backward);

    const QList<Field*>& fields() const { return m_fields; }
    Field* findField(const QString& name) const;
    // As findField; throws "Field '<name>' not found" when there is none.
    Field* fieldByName(const QString& name) const;

    // Makes the fields read the row at index (as shown) while the scope
    // lives: a grid paints row after row this way.
    class RecordScope {
    public:
        RecordScope(Dataset& dataSet, int index);
        ~RecordScope();
        RecordScope(const RecordScope&) = delete;
        RecordScope& operator=(const RecordScope&) = delete;

    private:
        Dataset& m_dataSet;
        int m_saved;
    };

    // Throws EDatabaseError "<objectName>: <message>".
    [[noreturn]] void databaseError(const QString& message) const;

protected:
    // The rows in order(); with none, in the result's own order.
    virtual std::unique_ptr<Cursor> openCursor() = 0;
    // Whether another program's change to table may change these rows;
    // table is empty when the database cannot say which table changed.
    virtual bool readsTable(const QString& table) const = 0;
    Connection& connection();
    void checkActive() const;
    void checkCanModify() const;
    // checkCanModify(), then the right of the write: one of tableRights()'s.
    void checkRight(bool WriteRights::*right) const;
    Cursor* cursor() const { return m_cursor.get(); }

private:
    friend class BackgroundRows;
    friend class Field;
    friend class DataSource;

    void attachField(Field* field);
    void detachField(Field* field);
    const QVariant& fieldValue(const Field* field) const;
    void setFieldValue(Field* field, const QVariant& value);
    void bindFields(const QVector<ColumnInfo>& columns);
    void unbindFields();
    void startInsert(int index);
    // Posts the record being edited if it was modified, drops it if not;
    // true when that dropped a new record.
    bool leaveRecord();
    // What a post does once the controls have written into the fields.
    void writeRecord();
    // The record being edited changes a column of order().
    bool changesOrder() const;
    // Reads the rows again in order(), on the same record: a record written
    // goes to its place in the order.
    void placeInOrder();
    void dropRecord();
    void notify(DataEvent event, Field* field = nullptr);
    void addDataSource(DataSource* source);
    void removeDataSource(DataSource* source);
    // readMark: the change watcher's heard() once its rows were read.
    void setCursor(std::unique_ptr<Cursor> cursor, quint64 readMark = 0);
    quint64 changesHeard();
    void othersChanged(const TableChange& change);

    // What the work in the background asks of the dataset.
    //
    // The record is being edited or inserted, or a link holds one of its own
    // in editing: a refresh from others waits.
    bool userIsEditing() const;
    // The rows run again for a refresh from others; null when that failed or
    // the columns are no longer the same (the user's own Refresh data says
    // what is wrong).
    std::unique_ptr<Cursor> readAgain(quint64* readMark);
    // The tail of a refresh from others: shows cursor's rows in place of the
    // ones shown, on the same record.
    void showRefreshed(std::unique_ptr<Cursor> cursor, quint64 readMark);
    // Shows others' commits, told row by row, in the rows the cursor holds,
    // on the same record and with the same record at the top; false when the
    // cursor cannot place them (nothing changed then).
    bool showChanges(const std::vector<TableChange>& changes);
    // The tail of both: the record of key current again, or the one at
    // oldIndex when it went (onlyHeld: when the cursor no longer holds it);
    // the links hear that rows changed.
    void showAgain(const QVariant& key, int oldIndex, bool onlyHeld = false);
    // A slice of counting ran: the links hear when the length became known or
    // rows moved to their exact indexes.
    void lengthMoved(bool wasCounted);
    // Moves the current record with the rows the cursor moved; true when they moved.
    bool applyShift();
    // The key of the current record in the cursor; null when there is none.
    QVariant currentKey() const;

    Session* m_session = nullptr;
    QString m_databaseName;
    std::vector<OrderColumn> m_order;
    std::unique_ptr<Cursor> m_cursor;
    // The record fieldValue read last, by its index in the cursor, while the
    // cursor's recordsVersion() stays as it was then: the fields of one row
    // are read one after another.
    mutable int m_recordIndex = -1;
    mutable quint64 m_recordVersion = 0;
    mutable const QVariant* m_record = nullptr;
    DataSetState m_state = DataSetState::Inactive;
    int m_index = -1;
    int m_scopeIndex = -1; // >= 0 while a RecordScope is active
    const QVariant* m_scopeValues = nullptr; // the values the fields read while a find tests a row
    Row m_buffer; // the record being edited or inserted
    Row m_original; // the record as read when editing began
    bool m_modified = false;
    QList<Field*> m_persistent;
    QList<Field*> m_fields; // the fields of the open result, in order
    QList<Field*> m_dynamic; // fields made at open, owned here
    QList<DataSource*> m_sources;
    bool m_liveRefresh = true;
    std::unique_ptr<BackgroundRows> m_background;
    quint64 m_readMark = 0; // the change watcher's heard() when the cursor's rows were read
    QMetaObject::Connection m_watching;
};

} // namespace knigi
