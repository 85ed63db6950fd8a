/*
 * Builds SQL text for the indexes behind the sorted lists and runs none of it. One constant table
 * says which columns are indexed, and the creating and checking functions take its entries. The
 * column list, the definition and the CREATE statement are built one on top of the other, with the
 * server and SQLite forms parting at a flag. The check query is written separately, so a change in
 * what is created has to be matched there.
 */
#include "sortindexes.h"

namespace knigi {

namespace {

constexpr SortIndex kSortIndexes[] = {
    { "kng", "Kng", "NKng", false, true },
    { "kng", "NOtdel", "NKng", true, false },
    { "kng", "Cena", "NKng", true, false },
    { "Otdel", "Otdel", "NOtdel", false, true },
    { "Otdel", "Boss", "NOtdel", false, true },
    { "Otdel", "KolStd", "NOtdel", false, false },
};

// A name other than postgresql, compared without regard to case, gets the SQLite form.
bool isServer(const QString& driver)
{
    return driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) == 0;
}

} // namespace

std::span<const SortIndex> sortIndexes()
{
    return kSortIndexes;
}

// For kng by Kng a server gets Kng COLLATE "ru-x-icu" NULLS FIRST, NKng, or without collated Kng
// NULLS FIRST, NKng; SQLite gets Kng alone.
QString sortIndexColumns(const SortIndex& index, bool server, bool collated)
{
    // A server's index puts empty values last unless told; read backward it
    // serves the descending order with them first, which no list asks for.
    if (server)
        return QStringLiteral("%1%2 NULLS FIRST, %3")
            .arg(QLatin1String(index.column),
                index.text && collated ? QStringLiteral(" COLLATE \"%1\"").arg(QLatin1String(kPgTextCollation))
                                       : QString(),
                QLatin1String(index.key));
    return QLatin1String(index.column);
}

QString sortIndexDefinition(const SortIndex& index, bool server, bool collated)
{
    return QStringLiteral("%1 (%2)").arg(QLatin1String(index.table), sortIndexColumns(index, server, collated));
}

QString sortIndexCreateSql(const SortIndex& index, bool server, const QString& name)
{
    const auto create = [&](bool collated) {
        return QStringLiteral("CREATE INDEX %1 ON %2").arg(name, sortIndexDefinition(index, server, collated));
    };
    if (!server || !index.text)
        return create(false);
    // The server picks the branch when the statement runs, so the text is built without asking it
    // for its collations. The CREATE INDEX of the other branch is not executed, so a missing
    // collation raises no error.
    return QStringLiteral("DO $$BEGIN IF EXISTS (SELECT 1 FROM pg_collation WHERE collname = '%1') THEN %2; "
                          "ELSE %3; END IF; END$$")
        .arg(QLatin1String(kPgTextCollation), create(true), create(false));
}

QString sortIndexesSql(const QString& driver)
{
    QString sql;
    // Skipping the two entries made with the tables leaves four statements, with names such as
    // kng_Kng.
    for (const SortIndex& index : kSortIndexes)
        if (!index.withTables)
            sql += sortIndexCreateSql(index, isServer(driver),
                       QStringLiteral("%1_%2").arg(QLatin1String(index.table), QLatin1String(index.column)))
                + QStringLiteral(";\n");
    return sql;
}

// On a server the names are lower-cased because the CREATE statements leave them unquoted and
// PostgreSQL folds such names. A plain index on (Cena, NKng) has indoption 0 and is not counted;
// the one made here has 2.
QString sortIndexServedSql(const SortIndex& index, bool server)
{
    const QString table = QLatin1String(index.table);
    const QString column = QLatin1String(index.column);
    if (!server)
        return QStringLiteral("SELECT count(*) FROM pragma_index_list('%1') AS l, pragma_index_xinfo(l.name) AS i "
                              "WHERE l.partial = 0 AND i.seqno = 0 AND i.name = '%2' COLLATE NOCASE "
                              "AND i.coll = 'BINARY'")
            .arg(table, column);
    // indoption: 1 descending, 2 empty values first. Ascending with them
    // first, or descending with them last; the key after it the same way.
    return QStringLiteral(
        "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid JOIN pg_am m ON m.oid = c.relam "
        "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
        "JOIN pg_attribute k ON k.attrelid = i.indrelid AND k.attnum = i.indkey[1] "
        "WHERE i.indrelid = to_regclass('%1') AND m.amname = 'btree' AND i.indpred IS NULL "
        "AND i.indexprs IS NULL AND i.indnkeyatts >= 2 AND a.attname = '%2' AND k.attname = '%3' "
        "AND i.indcollation[0] = %4 AND (i.indoption[0] & 3) IN (1, 2) "
        "AND (i.indoption[1] & 1) = (i.indoption[0] & 1)")
        .arg(table.toLower(), column.toLower(), QString::fromLatin1(index.key).toLower(),
            index.text ? QStringLiteral("coalesce((SELECT oid FROM pg_collation WHERE collname = '%1' LIMIT 1), "
                                        "a.attcollation)")
                             .arg(QLatin1String(kPgTextCollation))
                       : QStringLiteral("a.attcollation"));
}

} // namespace knigi
