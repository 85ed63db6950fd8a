#include "findindexes.h"

namespace knigi {

namespace {

// A title as the index holds it.
QString indexed(const char* value)
{
    return QStringLiteral("replace(replace(%1, 'ё', 'е'), 'Ё', 'Е')").arg(QLatin1String(value));
}

} // namespace

QString sqliteFindIndexSql()
{
    // Contentless: the titles are in kng already. A row leaves it by the
    // 'delete' command with the very text it went in with, which the
    // triggers compute again from the old row.
    return QStringLiteral("CREATE VIRTUAL TABLE %1 USING fts5(Kng, content='', columnsize=0, tokenize='trigram');\n"
                          "INSERT INTO %1 (rowid, Kng) SELECT NKng, %5 FROM kng WHERE Kng IS NOT NULL;\n"
                          "CREATE TRIGGER %2 AFTER INSERT ON kng WHEN new.Kng IS NOT NULL BEGIN "
                          "INSERT INTO %1 (rowid, Kng) VALUES (new.NKng, %6); END;\n"
                          "CREATE TRIGGER %3 AFTER UPDATE OF NKng, Kng ON kng BEGIN "
                          "INSERT INTO %1 (%1, rowid, Kng) SELECT 'delete', old.NKng, %7 WHERE old.Kng IS NOT NULL; "
                          "INSERT INTO %1 (rowid, Kng) SELECT new.NKng, %6 WHERE new.Kng IS NOT NULL; END;\n"
                          "CREATE TRIGGER %4 AFTER DELETE ON kng WHEN old.Kng IS NOT NULL BEGIN "
                          "INSERT INTO %1 (%1, rowid, Kng) VALUES ('delete', old.NKng, %7); END;\n")
        .arg(QLatin1String(kSqliteFindTable), QLatin1String(kSqliteFindInsertTrigger),
            QLatin1String(kSqliteFindUpdateTrigger), QLatin1String(kSqliteFindDeleteTrigger), indexed("Kng"),
            indexed("new.Kng"), indexed("old.Kng"));
}

QString pgFindExtensionSql()
{
    // Into schema public where there is one, which outlives the schemas of
    // the program's tables: an extension goes with its schema, and takes
    // the indexes of every other schema that use it along.
    return QStringLiteral("DO $$BEGIN IF to_regnamespace('public') IS NOT NULL THEN "
                          "CREATE EXTENSION IF NOT EXISTS pg_trgm SCHEMA public; "
                          "ELSE CREATE EXTENSION IF NOT EXISTS pg_trgm; END IF; END$$");
}

QString pgFindIndexSql()
{
    // The expression is the one the engine's find compares with LIKE; the
    // operator class is named in the extension's schema, which need not be
    // on the search path.
    return QStringLiteral("DO $$BEGIN EXECUTE format('CREATE INDEX %1 ON kng USING gin "
                          "(replace(lower(Kng), ''ё'', ''е'') %I.gin_trgm_ops)', (SELECT n.nspname FROM pg_extension e "
                          "JOIN pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = 'pg_trgm')); END$$")
        .arg(QLatin1String(kPgFindIndex));
}

} // namespace knigi
