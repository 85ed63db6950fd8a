/*
 * Compares the indexes that sortIndexes() lists with those a database has, and reports or makes
 * the ones it lacks. missing() does the comparing, so the report and the making start from the
 * same answer. The server flag picks the SQL at every step: PostgreSQL's system catalogue when
 * true, SQLite's schema otherwise. Nothing is kept between calls; the database itself is the only
 * state.
 */
#include "sortindextool.h"

#include "knigitables.h"
#include "sortindexes.h"

namespace knigi {

namespace {

bool hasColumn(Connection& connection, bool server, const SortIndex& index)
{
    const QString sql = server
        ? QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass('%1') "
                         "AND attname = '%2' AND NOT attisdropped")
              .arg(QString::fromLatin1(index.table).toLower(), QString::fromLatin1(index.column).toLower())
        : QStringLiteral("SELECT count(*) FROM pragma_table_info('%1') WHERE name = '%2' COLLATE NOCASE")
              .arg(QLatin1String(index.table), QLatin1String(index.column));
    return connection.execute(sql, {}).toLongLong() > 0;
}

// The column is asked for first, so that no index is reported or made for a column the database
// does not have. The result points into the list of sortIndexes(), which must outlive it.
std::vector<const SortIndex*> missing(Connection& connection, bool server)
{
    std::vector<const SortIndex*> found;
    for (const SortIndex& index : sortIndexes())
        if (hasColumn(connection, server, index)
            && connection.execute(sortIndexServedSql(index, server), {}).toLongLong() == 0)
            found.push_back(&index);
    return found;
}

} // namespace

QStringList missingSortIndexProblems(Connection& connection, bool server)
{
    QStringList problems;
    for (const SortIndex* index : missing(connection, server))
        problems << QStringLiteral("table %1 has no index on %2: a list sorted by %3 is sorted whole at every "
                                   "read (knigi-admin upgrade makes the index)")
                        .arg(QLatin1String(index->table), sortIndexDefinition(*index, server),
                            QLatin1String(index->column));
    return problems;
}

// Tables, indexes and views share one set of names in both databases, hence the search in the
// whole catalogue rather than among indexes. Each try starts again from base: with t_c and t_c_2
// taken the result is t_c_3, not t_c_2_3.
QString freeIndexName(Connection& connection, bool server, const QString& base)
{
    QString name = base;
    for (int n = 2;; ++n) {
        const QString taken = server
            ? QStringLiteral("SELECT count(*) FROM pg_class WHERE relname = '%1' "
                             "AND relnamespace = current_schema()::regnamespace")
                  .arg(name.toLower())
            : QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE name = '%1' COLLATE NOCASE").arg(name);
        if (connection.execute(taken, {}).toLongLong() == 0)
            return name;
        name = QStringLiteral("%1_%2").arg(base).arg(n);
    }
}

// The list of missing indexes is complete before the first one is made, so the loop's own changes
// do not alter it.
QStringList makeSortIndexes(Connection& connection, bool server)
{
    QStringList made;
    for (const SortIndex* index : missing(connection, server)) {
        const QString base = QStringLiteral("%1_%2").arg(QLatin1String(index->table), QLatin1String(index->column));
        // On a server the catalogue's own index of the column under its
        // name, made before the lists were sorted (empty values last), is
        // made again in its place rather than beside it.
        if (server
            && connection
                    .execute(QStringLiteral("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                                            "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                                            "WHERE c.relname = '%1' AND i.indrelid = to_regclass('%2') "
                                            "AND a.attname = '%3' AND c.relnamespace = current_schema()::regnamespace")
                                 .arg(base.toLower(), QString::fromLatin1(index->table).toLower(),
                                     QString::fromLatin1(index->column).toLower()),
                        {})
                    .toLongLong()
                > 0)
            connection.execute(QStringLiteral("DROP INDEX %1").arg(base));
        // The name is looked for after the drop above, so the dropped index's name is free again.
        // An index of that name on another column stays, and the new one gets a number.
        connection.execute(sortIndexCreateSql(*index, server, freeIndexName(connection, server, base)));
        made << sortIndexDefinition(*index, server);
    }
    return made;
}

void upgradeSortIndexes(Connection& connection, bool server, QStringList& changes)
{
    QStringList made;
    if (server) {
        made = makeSortIndexes(connection, true);
    } else {
        // BEGIN IMMEDIATE takes the write lock before missing() reads, so no other program can
        // change the schema between the look and the making.
        inTransaction(
            connection, QStringLiteral("BEGIN IMMEDIATE"), [&] { made = makeSortIndexes(connection, false); });
    }
    // Reached only when the making has succeeded; an exception leaves changes as it was.
    for (const QString& definition : made)
        changes << QStringLiteral("Made the index %1 for sorted lists").arg(definition);
}

} // namespace knigi
