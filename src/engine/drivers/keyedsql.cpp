#include "keyedsql.h"

#include "keyedcursor.h"

#include <QRegularExpression>

namespace knigi {

QString quoteName(const QString& name)
{
    QString quoted = name;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

QString findIndexName(const QString& table, const QString& column)
{
    return table + QStringLiteral("_find_") + column;
}

QString findIndexText(const QString& text)
{
    QString folded = text;
    folded.replace(QChar(0x0451), QChar(0x0435)).replace(QChar(0x0401), QChar(0x0415));
    return folded;
}

QString orderText(const std::vector<OrderColumn>& order)
{
    QString text;
    for (const OrderColumn& column : order)
        text += QLatin1Char('\n') + column.name + (column.descending ? QLatin1String(" desc") : QLatin1String(" asc"));
    return text;
}

QString SqlDialect::orderedWhole(const QString& sql, const std::vector<OrderColumn>& order) const
{
    if (order.empty())
        return sql;
    // The result's columns are named as the text names them: a plain name is
    // left for the database to match as it matches the text's own.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    QStringList terms;
    for (const OrderColumn& column : order)
        terms << orderTerm(
            plain.match(column.name).hasMatch() ? column.name : quoteName(column.name), column.descending, true);
    return QStringLiteral("SELECT * FROM (") + sql + QStringLiteral(") knigi_whole ORDER BY ")
        + terms.join(QLatin1String(", "));
}

QString SqlDialect::rowCompare(const QStringList& left, QLatin1String op, const QStringList& right) const
{
    if (left.size() == 1)
        return left.first() + QLatin1Char(' ') + op + QLatin1Char(' ') + right.first();
    return QLatin1Char('(') + left.join(QLatin1String(", ")) + QLatin1String(") ") + op + QLatin1String(" (")
        + right.join(QLatin1String(", ")) + QLatin1Char(')');
}

QString SqlDialect::limit(const QString& count) const
{
    return QStringLiteral(" LIMIT ") + count;
}

QString SqlDialect::limitOffset(const QString& count, const QString& offset) const
{
    return QStringLiteral(" LIMIT %1 OFFSET %2").arg(count, offset);
}

QString SqlDialect::keyInQuery(const QString& key, const QString& keys) const
{
    return key + QStringLiteral(" IN (") + keys + QLatin1Char(')');
}

QString SqlDialect::orderTerm(const QString& column, bool descending, bool) const
{
    return descending ? column + QLatin1String(" DESC") : column;
}

namespace {

// Builds the conditions "the row comes after (or before) the row of a key in
// the order", with the row's values found by the key.
class OrderText {
public:
    OrderText(const KeyedShape& shape, const SqlDialect& dialect, const std::vector<OrderColumn>& order)
        : m_shape(shape)
        , m_dialect(dialect)
        , m_order(order)
    {
    }

    // ORDER BY text of the order, or of its reverse.
    QString orderBy(bool reverse) const
    {
        QStringList terms;
        for (size_t i = 0; i < m_order.size(); ++i)
            terms << m_dialect.orderTerm(nameOf(i), m_order[i].descending != reverse, i + 1 < m_order.size());
        return QStringLiteral(" ORDER BY ") + terms.join(QLatin1String(", "));
    }

    // The rows after the row of the key at reference (before it when not
    // after), that row too when inclusive.
    QString beyond(const QString& reference, bool after, bool inclusive) const
    {
        return beyondFrom(0, reference, after, inclusive);
    }

    // An order of one column, then the key in the same direction, is paged
    // over one index on (column, key): beyond() is then split into segments
    // that each read one stretch of that index.
    bool segmented() const { return m_order.size() == 2 && m_order[0].descending == m_order[1].descending; }

    // beyond() as segments whose rows together are its rows: where the row
    // of the key at reference has an empty value, the rows with one on its
    // side of the key, then those without (on the side of the bigger
    // values) or none; else the keyset comparison on (column, key), then
    // the rows with an empty value where they lie on that side (the side of
    // the smaller values). Each is a range of the index; the gate of one
    // that applies only to some rows of reference is decided once, before
    // any row is read (as a term of the condition it would be tested on
    // every row the range holds).
    struct Segment {
        QString condition;
        QString gate; // empty: always read
    };
    std::vector<Segment> segments(const QString& reference, bool after, bool inclusive) const
    {
        const bool bigger = after != m_order[0].descending;
        const QString column = nameOf(0);
        const QString key = nameOf(1);
        const QString value = valueOf(0, reference);
        const QLatin1String keyOp = op(bigger, inclusive);
        return {
            { QStringLiteral("%1 IS NULL AND %2 %3 %4").arg(column, key, keyOp, reference),
                value + QLatin1String(" IS NULL") },
            { m_dialect.rowCompare({ column, key }, keyOp, { value, reference }), {} },
            { column + (bigger ? QLatin1String(" IS NOT NULL") : QLatin1String(" IS NULL")),
                value + (bigger ? QLatin1String(" IS NULL") : QLatin1String(" IS NOT NULL")) },
        };
    }
    QString columnName() const { return nameOf(0); }

private:
    QString nameOf(size_t i) const
    {
        if (i + 1 == m_order.size())
            return m_shape.key;
        const OrderColumn& column = m_order[i];
        const QString name = m_dialect.quoteName(column.name);
        return column.collation.isEmpty() ? name
                                          : name + QStringLiteral(" COLLATE ") + m_dialect.quoteName(column.collation);
    }
    QString valueOf(size_t i, const QString& reference) const
    {
        if (i + 1 == m_order.size())
            return reference;
        return QStringLiteral("(SELECT %1 FROM %2 WHERE %3 = %4)")
            .arg(nameOf(i), m_shape.table, m_shape.key, reference);
    }
    static QLatin1String op(bool bigger, bool inclusive)
    {
        if (bigger)
            return inclusive ? QLatin1String(">=") : QLatin1String(">");
        return inclusive ? QLatin1String("<=") : QLatin1String("<");
    }

    QString beyondFrom(size_t i, const QString& reference, bool after, bool inclusive) const
    {
        // Further on means bigger values where the column ascends and the
        // rows after are asked for, or it descends and those before are.
        const bool bigger = after != m_order[i].descending;
        const QString column = nameOf(i);
        if (i + 1 == m_order.size())
            return m_dialect.rowCompare({ column }, op(bigger, inclusive), { reference });
        const QString value = valueOf(i, reference);
        // Among the rows whose value is not empty: a keyset comparison on
        // (column, key) where the key follows in the same direction, else
        // the column, then the rest of the order among equal values.
        QString valued;
        if (i + 2 == m_order.size() && m_order[i + 1].descending == m_order[i].descending)
            valued = m_dialect.rowCompare(
                { column, nameOf(i + 1) }, op(bigger, inclusive), { value, valueOf(i + 1, reference) });
        else
            valued = QStringLiteral("(%1 %2 %3 OR (%1 = %3 AND %4))")
                         .arg(column, op(bigger, false), value, beyondFrom(i + 1, reference, after, inclusive));
        // An empty value is neither bigger nor smaller than any: the rows
        // with one are a segment of their own, the first in the order of
        // the column's values (empty is the smallest).
        const QString rest = beyondFrom(i + 1, reference, after, inclusive);
        if (bigger)
            return QStringLiteral("(%1 OR (%2 IS NULL AND (%3 IS NOT NULL OR %4)))").arg(valued, value, column, rest);
        return QStringLiteral("(%1 OR (%3 IS NULL AND (%2 IS NOT NULL OR %4)))").arg(valued, value, column, rest);
    }

    const KeyedShape& m_shape;
    const SqlDialect& m_dialect;
    const std::vector<OrderColumn>& m_order;
};

} // namespace

void KeyedStatements::build(const KeyedShape& shape, const SqlDialect& dialect)
{
    builtFrom = shape;
    orderColumns = shape.order;
    if (orderColumns.empty())
        orderColumns.push_back({ QString(), false });
    const OrderText text(shape, dialect, orderColumns);
    const QString& k = shape.key;
    const QString keyed = k + QStringLiteral(", ") + shape.columns;
    const int first = shape.conditionParams + 1; // the place of a statement's first own parameter
    const auto mark = [&](const char* name, int place) { return dialect.mark(QLatin1String(name), place); };
    const auto from = [&](const QStringList& conditions) {
        QStringList all;
        if (!shape.condition.isEmpty())
            all << (conditions.isEmpty() ? shape.condition : QLatin1Char('(') + shape.condition + QLatin1Char(')'));
        all << conditions;
        return QStringLiteral(" FROM ") + shape.table
            + (all.isEmpty() ? QString() : QStringLiteral(" WHERE ") + all.join(QLatin1String(" AND ")));
    };
    const QString order = text.orderBy(false);
    const QString reverse = text.orderBy(true);
    const QString key = mark("key", first);
    const QString after = text.beyond(key, true, false);
    const QString fromKey = mark("from", first);
    const QString toKey = mark("key", first + 1);

    firstSql = QStringLiteral("SELECT ")
        + (shape.firstExtra.isEmpty() ? QString() : shape.firstExtra + QStringLiteral(", ")) + keyed + from({}) + order
        + dialect.limit(QString::number(KeyedCursor::kFirstRead + 1));
    firstKeysSql = QStringLiteral("SELECT ") + k + from({}) + order + dialect.limit(mark("limit", first));
    lastRowsSql = QStringLiteral("SELECT ") + keyed + from({}) + reverse + dialect.limit(mark("limit", first));
    countAllSql = QStringLiteral("SELECT count(*)") + from({});
    windowSql = QStringLiteral("SELECT ") + keyed + QStringLiteral(" FROM ") + shape.table + QStringLiteral(" WHERE ")
        + dialect.keyIn(k, KeyedCursor::kWindow);
    rowSql = QStringLiteral("SELECT ") + keyed + QStringLiteral(" FROM ") + shape.table + QStringLiteral(" WHERE ") + k
        + QStringLiteral(" = ") + mark("key", 1);
    const QString lock = dialect.lockSuffix();
    lockSql = lock.isEmpty() ? QString() : rowSql + lock;
    existsSql = QStringLiteral("SELECT 1 FROM ") + shape.table + QStringLiteral(" WHERE ") + k + QStringLiteral(" = ")
        + mark("key", 1);
    firstRowsSql = QStringLiteral("SELECT ") + keyed + from({}) + order + dialect.limit(mark("limit", first));
    countUpToSql = QStringLiteral("SELECT count(*) FROM (SELECT 1") + from({}) + dialect.limit(mark("limit", first))
        + QStringLiteral(") t");
    // Counted from a sample, which only the key's own order keeps.
    countSql = QStringLiteral("SELECT count(*)")
        + from({ text.beyond(fromKey, true, true), text.beyond(toKey, false, false) });

    if (text.segmented()) {
        // Each segment reads its stretch of the index in the read's
        // direction, at most limit rows; the rows of all of them are put in
        // order once more, a few hundred rows at most.
        const QString column = text.columnName();
        const bool descending = orderColumns.front().descending;
        const auto segmentKeys = [&](const QString& reference, bool forward, bool inclusive, const QString& limit) {
            QStringList parts;
            int n = 0;
            for (const auto& segment : text.segments(reference, forward, inclusive)) {
                const QString gated = segment.gate.isEmpty()
                    ? limit
                    : QStringLiteral("CASE WHEN %1 THEN %2 ELSE 0 END").arg(segment.gate, limit);
                parts << QStringLiteral("SELECT * FROM (SELECT %1 AS knigi_k, %2 AS knigi_c").arg(k, column)
                        + from({ segment.condition }) + (forward ? order : reverse) + dialect.limit(gated)
                        + QStringLiteral(") knigi_s") + QString::number(++n);
            }
            return QStringLiteral("(") + parts.join(QLatin1String(" UNION ALL ")) + QStringLiteral(") knigi_u");
        };
        const auto united = [&](bool forward) {
            const bool down = descending == forward;
            return QStringLiteral(" ORDER BY ") + dialect.orderTerm(QStringLiteral("knigi_c"), down, true)
                + QStringLiteral(", ") + dialect.orderTerm(QStringLiteral("knigi_k"), down, false);
        };
        const QString limit = mark("limit", first + 1);
        afterSql = QStringLiteral("SELECT knigi_k FROM ") + segmentKeys(key, true, false, limit) + united(true)
            + dialect.limit(limit);
        beforeSql = QStringLiteral("SELECT knigi_k FROM ") + segmentKeys(key, false, false, limit) + united(false)
            + dialect.limit(limit);
        const QString offset = mark("offset", first + 1);
        offsetSql = QStringLiteral("SELECT knigi_k FROM ")
            + segmentKeys(key, true, false, offset + QStringLiteral(" + 1")) + united(true)
            + dialect.limitOffset(QStringLiteral("1"), offset);
        tailCountSql = QStringLiteral("SELECT count(*) FROM (SELECT 1 FROM ") + segmentKeys(key, true, false, limit)
            + dialect.limit(limit) + QStringLiteral(") t");
        rowsAfterSql = QStringLiteral("SELECT ") + keyed + QStringLiteral(" FROM ") + shape.table
            + QStringLiteral(" WHERE ")
            + dialect.keyInQuery(k, QStringLiteral("SELECT knigi_k FROM ") + segmentKeys(key, true, false, limit))
            + order + dialect.limit(limit);
        rowsBeforeSql = QStringLiteral("SELECT ") + keyed + QStringLiteral(" FROM ") + shape.table
            + QStringLiteral(" WHERE ")
            + dialect.keyInQuery(k, QStringLiteral("SELECT knigi_k FROM ") + segmentKeys(key, false, false, limit))
            + reverse + dialect.limit(limit);
        const QString rangeLimit = mark("limit", first + 2);
        rangeSql = QStringLiteral("SELECT ") + keyed + QStringLiteral(" FROM ") + shape.table
            + QStringLiteral(" WHERE ")
            + dialect.keyInQuery(
                k, QStringLiteral("SELECT knigi_k FROM ") + segmentKeys(fromKey, true, true, rangeLimit))
            // The end of the range cuts the rows read from its start, not
            // each segment's read: rows a segment's read passed over would
            // not count toward its limit, and it would read on to its end.
            + QStringLiteral(" AND ") + text.beyond(toKey, false, true) + order + dialect.limit(rangeLimit);
        QStringList counts;
        for (const auto& segment : text.segments(key, false, false)) {
            const QString count = QStringLiteral("(SELECT count(*)") + from({ segment.condition }) + QLatin1Char(')');
            counts << (segment.gate.isEmpty()
                    ? count
                    : QStringLiteral("CASE WHEN %1 THEN %2 ELSE 0 END").arg(segment.gate, count));
        }
        countFromStartSql = QStringLiteral("SELECT ") + counts.join(QLatin1String(" + "));
        return;
    }

    afterSql = QStringLiteral("SELECT ") + k + from({ after }) + order + dialect.limit(mark("limit", first + 1));
    rowsAfterSql
        = QStringLiteral("SELECT ") + keyed + from({ after }) + order + dialect.limit(mark("limit", first + 1));
    beforeSql = QStringLiteral("SELECT ") + k + from({ text.beyond(key, false, false) }) + reverse
        + dialect.limit(mark("limit", first + 1));
    rowsBeforeSql = QStringLiteral("SELECT ") + keyed + from({ text.beyond(key, false, false) }) + reverse
        + dialect.limit(mark("limit", first + 1));
    offsetSql = QStringLiteral("SELECT ") + k + from({ after }) + order
        + dialect.limitOffset(QStringLiteral("1"), mark("offset", first + 1));
    tailCountSql = QStringLiteral("SELECT count(*) FROM (SELECT 1") + from({ after })
        + dialect.limit(mark("limit", first + 1)) + QStringLiteral(") t");
    countFromStartSql = QStringLiteral("SELECT count(*)") + from({ text.beyond(key, false, false) });
    rangeSql = QStringLiteral("SELECT ") + keyed
        + from({ text.beyond(fromKey, true, true), text.beyond(toKey, false, true) }) + order
        + dialect.limit(mark("limit", first + 2));
}

} // namespace knigi
