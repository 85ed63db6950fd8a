#pragma once

#include "connection.h"

#include <QLatin1String>
#include <QString>
#include <QStringList>

#include <vector>

namespace knigi {

// A name (a table's, a column's) quoted for SQL text: in double quotes, a
// quote inside doubled. Both databases read it so.
QString quoteName(const QString& name);

// The name of the find index of a column: on SQLite a full-text table of
// the column's trigrams, on a server an index of them on the table. Finding
// in the column reads the rows it names first when it is there.
QString findIndexName(const QString& table, const QString& column);

// A text as a find index holds it: "ё" as "е", so that a find that ignores
// case does not tell them apart (either case of each).
QString findIndexText(const QString& text);

// A text naming an order, for keeping what was built for a text and an order
// by both: empty for none.
QString orderText(const std::vector<OrderColumn>& order);

// What a keyed result reads: the rows of one table with a single integer
// key, filtered by a condition, in an order that ends in the key.
struct KeyedShape {
    QString table; // as the statements name it, quoted
    QString key; // the key as the statements name it: a quoted column, or the database's own (rowid)
    QString columns = QStringLiteral("*"); // the values read with each key
    QString condition; // SQL text, empty for none; its parameters marked as the driver marks them
    int conditionParams = 0; // the parameter places the condition takes, before the statements' own
    // The columns before the key, by name; the key last, with its direction
    // (the first read of the order is its last entry: an order of the key
    // alone may be given as just that entry, or left empty for ascending).
    std::vector<OrderColumn> order;
    QString firstExtra; // columns of the driver's own read before the key by the first statement
};

// The statements a keyed cursor's store runs, built from a shape by a
// dialect. Each reads or counts the result in its order, or reads rows by
// their keys. The statements' own parameters come after the condition's, in
// the order given with each; a dialect marks them by name or by place.
struct KeyedStatements {
    KeyedShape builtFrom; // the shape they were built from
    std::vector<OrderColumn> orderColumns; // the whole order, the key last
    QString firstSql; // the driver's extra columns, key and values of the first rows and one row more
    QString firstKeysSql; // (limit): the first keys
    QString lastRowsSql; // (limit): key and values of the last rows, nearest to the end first
    QString afterSql; // (key, limit): the keys after key
    QString rowsAfterSql; // (key, limit): key and values of the rows after key
    QString rowsBeforeSql; // (key, limit): key and values of the rows before key, nearest first
    QString firstRowsSql; // (limit): key and values of the first rows
    QString countUpToSql; // (limit): the rows of the result, at most limit
    QString beforeSql; // (key, limit): the keys before key, nearest first
    QString offsetSql; // (key, offset): the key offset + 1 rows after key
    QString tailCountSql; // (key, limit): the rows after key, at most limit
    QString countSql; // (from, key): the rows from the row of from up to the row of key
    QString countFromStartSql; // (key): the rows before key
    QString countAllSql; // (): the rows of the result
    QString windowSql; // the rows of a list of keys, as the dialect's keyIn() takes them
    QString rangeSql; // (from, key, limit): key and values of the rows from from's row to key's
    QString rowSql; // (key), no condition: key and values of the row of key
    QString lockSql; // the same, locking the row for a write; empty where rows have no locks
    QString existsSql; // (key), no condition: a row of key is in the table

    void build(const KeyedShape& shape, const class SqlDialect& dialect);
};

// How a database writes what the keyed statements need; the statements
// themselves are built once, here, for every driver. A key column never
// holds an empty value; the other columns of an order may: empty values come
// first ascending and last descending, on every database alike.
class SqlDialect {
public:
    virtual ~SqlDialect() = default;

    virtual QString quoteName(const QString& name) const { return knigi::quoteName(name); }
    // The mark of a statement's own parameter: its name (key, from, limit,
    // offset) and its place among all the statement's parameters, from 1.
    virtual QString mark(QLatin1String name, int place) const = 0;
    // A comparison of two rows of values, op one of < > <= >=: the rows'
    // first values decide, then the next ones. Neither true nor false when a
    // value is empty.
    virtual QString rowCompare(const QStringList& left, QLatin1String op, const QStringList& right) const;
    virtual QString limit(const QString& count) const;
    virtual QString limitOffset(const QString& count, const QString& offset) const;
    // A term of ORDER BY, empty values the smallest.
    virtual QString orderTerm(const QString& column, bool descending, bool mayBeEmpty) const;
    // The rows whose key is one of a list of at most count keys, the
    // statement's only parameters.
    virtual QString keyIn(const QString& key, int count) const = 0;
    // The rows whose key is one of those a statement gives (a few hundred at
    // most), looked up by the key.
    virtual QString keyInQuery(const QString& key, const QString& keys) const;
    // What a read of a row adds to lock it for a write; empty without locks.
    virtual QString lockSuffix() const { return {}; }

    // A query text read whole in an order of its result's columns, the text
    // itself left as it is: empty values as orderTerm() places them.
    QString orderedWhole(const QString& sql, const std::vector<OrderColumn>& order) const;

    KeyedStatements statements(const KeyedShape& shape) const
    {
        KeyedStatements s;
        s.build(shape, *this);
        return s;
    }
};

} // namespace knigi
