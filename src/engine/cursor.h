#pragma once

#include "fieldtype.h"

#include <QString>
#include <QVariant>
#include <QVector>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <functional>

namespace knigi {

struct TableChange;

// One column of a result's order, ascending or descending. Empty values
// come first ascending and last descending, on every driver alike.
struct OrderColumn {
    QString name;
    bool descending = false;
    // The database's name of the collation a text column is compared in;
    // empty for the column's own. Set by a driver, never by the caller.
    QString collation = {};

    bool operator==(const OrderColumn&) const = default;
};

struct ColumnInfo {
    QString name;
    FieldType type = FieldType::Unknown;
    int size = 0; // declared length of a character column, 0 when none
};

// The writes a result allows its connection, each apart: a server's role may
// hold the right to insert into a table without the right to change or
// delete its rows. A result that may not be written allows none.
struct WriteRights {
    bool insert = false;
    bool update = false;
    bool remove = false;

    static constexpr WriteRights all() { return { true, true, true }; }
    bool any() const { return insert || update || remove; }
    bool operator==(const WriteRights&) const = default;
};

// What a find looks for (Cursor::find): the first row after a row (before
// it when backward) in the result's order that a test accepts; when none
// does, it goes on from the other end of the result up to that row.
struct FindRequest {
    // The column whose text is searched, for a find index of the database's
    // to name the rows worth testing; -1 when the text is not a column's.
    int column = -1;
    QString text; // what the column's text holds, as typed
    // The program's own test of a row's values, columns().size() of them.
    std::function<bool(const QVariant* values)> accepts;
    bool backward = false;
};

// A find under way. It works a bounded slice at a time, each slice a few
// statements of its own, so the thread that asked can serve its windows in
// between; nothing is held across slices but the place reached. It is used
// on the thread of its cursor, and only while the cursor lives.
class CursorFind {
public:
    virtual ~CursorFind() = default;
    // Works for about budgetMs at most; true once the find is over.
    virtual bool step(int budgetMs) = 0;
    // Once over: the index of the row found, -1 when none was.
    int found() const { return m_found; }
    // Whether it was found on from the other end of the result.
    bool wrapped() const { return m_wrapped; }

protected:
    int m_found = -1;
    bool m_wrapped = false;
};

// One record as the engine yields it: a value per column, a null QVariant for
// an empty value, qlonglong for integers, double, QString or QByteArray.
using Row = QVector<QVariant>;

// The rows of one run of a query or table, in a fixed order. Rows are
// addressed by their index in that order; a cursor fetches them from storage
// in windows as they are asked for, so opening one never reads the whole
// result. Writes go to the single base table of the result and change the row
// in place (update), add one at a position (insert) or take one out (remove);
// the other rows and their indexes before the position stay as they are.
// The rows passed to a write may be ones that row() returned. A cursor is
// used only from the thread that made it, its connection's.
class Cursor {
public:
    virtual ~Cursor() = default;

    virtual const QVector<ColumnInfo>& columns() const = 0;

    // Cheap: answered from the first rows read.
    virtual bool isEmpty() = 0;
    // The length of the result as far as it is known: the full count once
    // isCounted(), else a provisional length that is never less than the
    // rows known (rows read from the end stand at its end until the count
    // is known). Never reads.
    virtual int fetchedCount() const = 0;
    // True once the full count is known.
    virtual bool isCounted() const = 0;
    // The full count; may count the whole result at once the first time.
    virtual int rowCount() = 0;
    // Counts, or otherwise prepares for any position, for about budgetMs
    // at most; true when nothing is left to do. Each step is a short
    // statement of its own, so no read transaction is held across steps.
    virtual bool countStep(int budgetMs)
    {
        (void)budgetMs;
        return true;
    }
    // While countStep() awaits an answer of the database's: the socket it
    // comes on (forWrite: the socket must take more first), for the caller to
    // watch instead of asking again at once; -1 otherwise.
    virtual int countSocket(bool* forWrite) const
    {
        (void)forWrite;
        return -1;
    }
    // Indexes at and after `from` moved by `by` (rows placed from the end of
    // a result that is now counted): what holds an index adjusts it.
    struct Shift {
        int from = 0;
        int by = 0;
    };
    // The shift since the last call, and forgets it.
    virtual Shift takeShift() { return {}; }
    // The index of the last row, read from the end of the result when it is
    // not counted yet; -1 when empty.
    virtual int last() { return rowCount() - 1; }
    // Whether no row follows index; reads at most a window.
    virtual bool isLast(int index) { return index + 1 >= rowCount(); }
    // index when a row stands there, else the last row's index (the result
    // found shorter on the way); -1 when empty.
    virtual int reach(int index) { return std::min(index, rowCount() - 1); }
    // The row at index, 0 <= index < rowCount(). The reference stays valid
    // until the next call on this cursor.
    virtual const Row& row(int index) = 0;
    // The values of the row at index in place, columns().size() of them,
    // without copying the row: fields read their values this way. Null for an
    // index at or past fetchedCount(): reading a record never counts the
    // result. The pointer stays valid, and shows the row as it is stored here
    // (an update or reread included), while recordsVersion() stays the same.
    virtual const QVariant* record(int index) = 0;
    // The value at column of the row at index, 0 <= column < columns().size(),
    // as record() holds it; null for an index at or past fetchedCount(). The
    // reference stays valid as long as record()'s pointer.
    const QVariant& value(int index, int column)
    {
        static const QVariant none;
        const QVariant* values = record(index);
        return values ? values[column] : none;
    }
    // Changes whenever rows held by the cursor may have moved or been freed.
    quint64 recordsVersion() const { return m_recordsVersion; }

    // An identity of the row at index that a later run of the same text
    // gives the same row (a rowid); null when the result has none.
    virtual QVariant rowKey(int index)
    {
        (void)index;
        return {};
    }
    // The index of the row with that identity in this run; -1 when it is not
    // there or the result has no keys. May count the whole result.
    virtual int indexOfKey(const QVariant& key)
    {
        (void)key;
        return -1;
    }
    // Whether indexOfKey(key) answers from what is known now: the rows held,
    // or the part of the result counted so far. False while it would count
    // the rows in front of the key at once and countStep() is still to get
    // there: counting first keeps that count short.
    virtual bool findsKeyNearby(const QVariant& key) const
    {
        (void)key;
        return true;
    }

    // A find from the row at index on (-1: from the start of the result, or
    // its end when backward), as FindRequest says. This one tests row
    // after row by index; a cursor that reads its rows by keys reads on by
    // them, and asks the database's find index where there is one.
    virtual std::unique_ptr<CursorFind> find(int index, FindRequest request);

    // What the connection may write of the result: none unless it comes from
    // one base table; then what the database grants on that table. A write
    // without its right (lockRow() counting as an update) throws.
    virtual WriteRights rights() const = 0;
    // True when the result allows any write at all.
    bool canModify() const { return rights().any(); }

    // Reads the row at index afresh from storage, stores it in the cursor and
    // takes its write lock where the driver has one: held until unlockRow(),
    // a write of the row, or the cursor's end, so nobody else can edit it
    // meanwhile. Throws EDBEngineError when the row is gone (Deleted) or
    // another user holds it (Locked); no lock is held then.
    virtual const Row& lockRow(int index) = 0;
    // Lets go of the lock lockRow took, if any; never throws.
    virtual void unlockRow() = 0;
    // Writes values to the row at index in one transaction (the one of the
    // row's lock when it is held), but only if the stored row still equals
    // original; then reads it back and lets go of the lock. Throws
    // EDBEngineError ("Record changed by another user", "Record was deleted by
    // another user", or the engine's own text) and changes nothing otherwise.
    virtual void update(int index, const Row& original, const Row& values) = 0;
    // Inserts a row, reads it back and places it at position. Returns position.
    virtual int insert(int position, const Row& values) = 0;
    // Deletes the row at index if the stored row still equals original, under
    // the row's lock for the statement; the lock is let go of afterwards.
    virtual void remove(int index, const Row& original) = 0;

    // Other programs' commits to the result's table, in the order they were
    // made, each told row by row (TableChange::isPlaceable()): shown in what
    // the cursor holds, with at most one statement for all of them (the
    // rows held that they touched, read again; whether rows not held are in
    // the result). before runs just before the first row or index moves.
    // False when they cannot be placed here: nothing changed then, and the
    // caller reads the result again. readMark is the watcher's heard() when
    // this cursor's rows were read: a change heard before may be in them.
    virtual bool showChanges(
        const std::vector<TableChange>& changes, quint64 readMark, const std::function<void()>& before)
    {
        (void)changes;
        (void)readMark;
        (void)before;
        return false;
    }

    // Whether the key's row is among those held, so that indexOfKey() finds
    // it without reading; true when the cursor cannot tell.
    virtual bool holdsKey(const QVariant& key) const
    {
        (void)key;
        return true;
    }
    // What tells how many of others' changes were heard so far
    // (ChangeWatcher::heardNow()), for a count to know which it holds.
    virtual void setChangeClock(std::function<quint64()> clock) { (void)clock; }

protected:
    // Called by an implementation before it moves or frees rows it holds.
    void recordsMoved() { ++m_recordsVersion; }

private:
    quint64 m_recordsVersion = 0;
};

} // namespace knigi
