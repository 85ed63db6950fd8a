#pragma once

#include "cursor.h"
#include "rowblock.h"

#include <QStringList>

#include <optional>
#include <vector>

namespace knigi {

// What a driver gives a keyed cursor: the rows of one base table with a
// single integer key, filtered by the result's condition, in an order that
// ends in the key (so no two rows stand level). The cursor decides what to read and keeps what it read; the store only
// reads and writes. Errors throw EDBEngineError.
class KeyedStore {
public:
    virtual ~KeyedStore() = default;

    virtual const QVector<ColumnInfo>& columns() const = 0;
    // What this connection may write of the table.
    virtual WriteRights rights() const = 0;

    // The result's order: the columns before the key by name, the key last
    // (its name may be the database's own, not a column's).
    virtual const std::vector<OrderColumn>& order() const = 0;
    // At most limit keys from the start of the result in order, appended to
    // keys.
    virtual void readFirstKeys(int limit, std::vector<qint64>& keys) = 0;
    // At most limit rows from the end of the result, nearest to the end
    // first: their keys appended to keys, the rows to into.
    virtual void readLastRows(int limit, std::vector<qint64>& keys, RowBlock& into) = 0;
    // At most limit keys of the result that follow key in the order (precede
    // it when backward, nearest first), appended to keys.
    virtual void readKeysFrom(qint64 key, bool backward, int limit, std::vector<qint64>& keys) = 0;
    // The key offset (>= 1) rows after key in the order; none when fewer rows
    // follow it, and then rowsAfter says how many do.
    virtual std::optional<qint64> keyAfter(qint64 key, int offset, int& rowsAfter) = 0;
    // A store whose database counts a result with one statement sooner
    // than the cursor's steps would (a server) counts it so: the first call
    // sends that statement on a connection of its own without waiting; the
    // count once its answer came (waited for when mayWait), none before.
    virtual bool countsAtOnce() const { return false; }
    virtual std::optional<qint64> countAtOnce(bool mayWait)
    {
        (void)mayWait;
        return std::nullopt;
    }
    // While that answer is awaited, the socket it comes on; -1 otherwise.
    virtual int countSocket(bool* forWrite) const
    {
        (void)forWrite;
        return -1;
    }
    // The rows of the result before key in the order, from the row of from
    // on (from the start when from is none).
    virtual qint64 countBetween(std::optional<qint64> from, qint64 key) = 0;
    // The rows of count keys into a block of count rows, row i for keys[i];
    // a key whose row is gone leaves its row empty.
    virtual void readRows(const qint64* keys, int count, RowBlock& into) = 0;
    // The same for the keys of count consecutive rows of the result, in its
    // order, read by the range they span (a scan, not a lookup a key): sets
    // found[i] for each row read; a row that is not in the range now (gone,
    // or moved by a write) is left to the caller.
    virtual void readRowsInRange(const qint64* keys, int count, RowBlock& into, std::vector<char>& found) = 0;
    // At most limit rows of the result that follow key in the order, with
    // their keys: the keys appended to keys, the rows to into.
    virtual void readRowsAfter(qint64 key, int limit, std::vector<qint64>& keys, RowBlock& into) = 0;
    // At most limit rows of the result that follow key in the order (precede
    // it when backward, nearest first), from its start (its end when
    // backward) when key is none, with their keys: a find reads on so.
    virtual void readRowsBeyond(
        std::optional<qint64> key, bool backward, int limit, std::vector<qint64>& keys, RowBlock& into)
        = 0;
    // The rows of the result, but no more than limit.
    virtual qint64 countUpTo(int limit) = 0;
    // The rows of this result whose value in column may hold text, as the
    // database's find index of that column says (every row that holds it
    // and perhaps others: a find checks each), as a store of their own in
    // the same order; null when the column has no such index, or it cannot
    // serve text (too short, or a database that makes no index terms of
    // its letters).
    virtual std::unique_ptr<KeyedStore> findCandidates(int column, const QString& text)
    {
        (void)column;
        (void)text;
        return nullptr;
    }
    // Of count keys of the table, those whose rows are in the result now,
    // in one statement: row i into into for keys[i], found[i] set for each
    // one. False when the store cannot tell (then nothing was read).
    virtual bool readResultRows(const qint64* keys, int count, RowBlock& into, std::vector<char>& found)
    {
        (void)keys;
        (void)count;
        (void)into;
        (void)found;
        return false;
    }
    // Whether the result is every row of the table, whatever their values.
    virtual bool readsWholeTable() const { return false; }
    // Whether the result's condition may depend on one of these columns
    // (lower case); true when it cannot tell.
    virtual bool conditionMayRead(const QStringList& columns) const
    {
        (void)columns;
        return true;
    }
    // The stored row of a key of the table; none when it is gone.
    virtual std::optional<Row> readRow(qint64 key) = 0;

    // Takes the write lock of the row and reads it (none when it is gone, and
    // then no lock is held). Throws ErrorKind::Locked when another user holds
    // it. A store without locks just reads.
    virtual std::optional<Row> lockRow(qint64 key) = 0;
    // Lets go of the lock, if one is held; never throws.
    virtual void unlockRow() = 0;

    // Sets the changed columns of the row of key to values, in one
    // transaction, if the stored row still equals original in every column;
    // then reads it back into stored. Returns the row's key afterwards (a write
    // of the key column moves it), or none when no stored row matched; nothing
    // is changed then. A lock held on the row is let go of after a write.
    virtual std::optional<qint64> update(
        qint64 key, const Row& original, const Row& values, const QVector<int>& changed, Row& stored)
        = 0;
    // Inserts the non-null values, reads the new row back into stored and
    // returns its key.
    virtual qint64 insert(const Row& values, Row& stored) = 0;
    // Deletes the row of key if it still equals original; false when no row
    // matched.
    virtual bool remove(qint64 key, const Row& original) = 0;
    // Whether the table holds a row of key.
    virtual bool exists(qint64 key) = 0;
};

// The first rows of a result, read by the driver when it opens a store.
struct FirstWindow {
    std::vector<qint64> keys;
    RowBlock rows;
    bool complete = false; // no row follows
};

// Where a row of a range read goes: its rows come in the order of the keys
// asked for, with rows written meanwhile among them and rows gone left out.
// Returns the index of key among keys[next, count) and moves next past it,
// or -1 for a row that was not asked for.
inline int nextKeyIndex(const qint64* keys, int count, int& next, qint64 key)
{
    for (int i = next; i < count; ++i) {
        if (keys[i] == key) {
            next = i + 1;
            return i;
        }
    }
    return -1;
}

} // namespace knigi
