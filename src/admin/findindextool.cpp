/*
 * Finds out whether a database has the index that title searches use, and builds it when it is
 * absent. A probe for table kng comes first, since a database without it needs no index; after
 * that the server flag picks the path. PostgreSQL is asked for one trigram index, SQLite for a
 * full-text table and its three triggers. Reporting and building rest on the same probes, and the
 * caller holds the transaction in which the building steps take effect together.
 */
#include "findindextool.h"

#include "connection.h"
#include "exception.h"
#include "findindexes.h"

namespace knigi {

namespace {

bool hasBooks(Connection& connection, bool server)
{
    // to_regclass gives NULL for an unknown name, and oid = NULL matches no row, so a missing
    // table counts as 0 instead of raising an error.
    return connection
               .execute(server ? QStringLiteral("SELECT count(*) FROM pg_class WHERE oid = to_regclass('kng')")
                               : QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                                "AND name = 'kng' COLLATE NOCASE"),
                   {})
               .toLongLong()
        > 0;
}

bool pgHasIndex(Connection& connection)
{
    // By what it is, under its name (the name is how the program finds it):
    // a GIN index of trigrams on table kng.
    return connection
               .execute(QStringLiteral("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                                       "JOIN pg_am m ON m.oid = c.relam WHERE i.indrelid = to_regclass('kng') "
                                       "AND c.relname = '%1' AND m.amname = 'gin' "
                                       "AND pg_get_indexdef(c.oid) LIKE '%gin_trgm_ops%'")
                            .arg(QLatin1String(kPgFindIndex)),
                   {})
               .toLongLong()
        > 0;
}

// Without the table only that one line is returned, as its triggers mean nothing then; with the
// table there, each lost trigger gets a line of its own.
QStringList sqliteMissing(Connection& connection)
{
    QStringList missing;
    const auto has = [&](const char* type, const char* name) {
        return connection
                   .execute(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = '%1' AND name = '%2' "
                                           "COLLATE NOCASE")
                                .arg(QLatin1String(type), QLatin1String(name)),
                       {})
                   .toLongLong()
            > 0;
    };
    if (!has("table", kSqliteFindTable))
        return { QStringLiteral("table kng has no find index of its titles (the full-text table %1): a find of a "
                                "title reads the books in slices (knigi-admin upgrade makes it)")
                     .arg(QLatin1String(kSqliteFindTable)) };
    for (const char* trigger : { kSqliteFindInsertTrigger, kSqliteFindUpdateTrigger, kSqliteFindDeleteTrigger })
        if (!has("trigger", trigger))
            missing << QStringLiteral("the find index of the titles of table kng lacks its trigger %1: it no longer "
                                      "follows the titles")
                           .arg(QLatin1String(trigger));
    return missing;
}

} // namespace

QStringList missingFindIndexes(Connection& connection, bool server)
{
    if (!hasBooks(connection, server))
        return {};
    if (!server)
        return sqliteMissing(connection);
    if (pgHasIndex(connection))
        return {};
    return { QStringLiteral("table kng has no find index of its titles (a GIN index of pg_trgm on "
                            "replace(lower(Kng), 'ё', 'е')): a find of a title reads the books in slices "
                            "(knigi-admin upgrade makes it)") };
}

// An empty result does not by itself mean success: it comes back when kng is absent, when nothing
// was missing and when the extension failed, and only the last adds to notes.
QStringList makeFindIndexes(Connection& connection, bool server, QStringList& notes)
{
    if (!hasBooks(connection, server))
        return {};
    if (!server) {
        // One missing piece is enough to drop all four: if only the delete trigger is gone, the
        // table and the two surviving triggers go too, so the script starts from nothing.
        if (!sqliteMissing(connection).isEmpty()) {
            // Made whole again: a table whose triggers went may hold titles
            // that are no longer there.
            connection.execute(QStringLiteral("DROP TABLE IF EXISTS %1").arg(QLatin1String(kSqliteFindTable)));
            for (const char* trigger : { kSqliteFindInsertTrigger, kSqliteFindUpdateTrigger, kSqliteFindDeleteTrigger })
                connection.execute(QStringLiteral("DROP TRIGGER IF EXISTS %1").arg(QLatin1String(trigger)));
            connection.execute(sqliteFindIndexSql());
            return { QStringLiteral("Made the find index of the titles of table kng") };
        }
        return {};
    }
    if (pgHasIndex(connection))
        return {};
    // PostgreSQL refuses further statements of a transaction after an error. The savepoint
    // confines a failed extension step, so the caller's transaction can go on and commit the rest.
    connection.execute(QStringLiteral("SAVEPOINT knigi_find"));
    try {
        connection.execute(pgFindExtensionSql());
        connection.execute(QStringLiteral("RELEASE SAVEPOINT knigi_find"));
    } catch (const EDBEngineError& e) {
        // With the connection gone there is nothing to roll back to, and the caller has to hear of
        // it.
        if (e.kind() == ErrorKind::ConnectionLost)
            throw;
        connection.execute(QStringLiteral("ROLLBACK TO SAVEPOINT knigi_find"));
        // ROLLBACK TO undoes the work but keeps the savepoint itself, so it is released
        // separately.
        connection.execute(QStringLiteral("RELEASE SAVEPOINT knigi_find"));
        notes << QStringLiteral("no find index of the titles of table kng: the extension pg_trgm could not be "
                                "made (%1); a find of a title reads the books in slices until someone with the "
                                "right runs CREATE EXTENSION pg_trgm in this database and then knigi-admin upgrade")
                     .arg(e.message());
        return {};
    }
    // Runs after the savepoint is released, so an error here reaches the caller and is not turned
    // into a note.
    connection.execute(pgFindIndexSql());
    notes << findIndexNotes(connection, true);
    return { QStringLiteral("Made the find index of the titles of table kng (pg_trgm)") };
}

QStringList findIndexNotes(Connection& connection, bool server)
{
    if (!server)
        return {};
    const QString ctype = connection.execute(QStringLiteral("SELECT current_setting('lc_ctype')"), {}).toString();
    // The whole name is compared: C.UTF-8 is not C, so it gets no note.
    if (ctype != QLatin1String("C") && ctype != QLatin1String("POSIX"))
        return {};
    return { QStringLiteral("the database's LC_CTYPE is %1: pg_trgm makes no trigrams of Cyrillic letters, so the "
                            "find index serves Latin letters and digits only, and a find of a Cyrillic title reads "
                            "the books in slices (a database made with a UTF-8 LC_CTYPE, such as C.UTF-8, has "
                            "it all)")
                 .arg(ctype) };
}

} // namespace knigi
