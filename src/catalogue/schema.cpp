#include "schema.h"

namespace knigi {

QString pgLiveRefreshSql()
{
    // Every commit that changes a table tells the other desks, which show it
    // at once. Made so that running it again puts it right.
    return QStringLiteral(
        "CREATE OR REPLACE FUNCTION knigi_notify() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM "
        "pg_notify('%1', TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME); RETURN NULL; END$$;\n"
        "DROP TRIGGER IF EXISTS %2 ON Otdel;\n"
        "CREATE TRIGGER %2 AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON Otdel "
        "FOR EACH STATEMENT EXECUTE FUNCTION knigi_notify();\n"
        "DROP TRIGGER IF EXISTS %3 ON kng;\n"
        "CREATE TRIGGER %3 AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON kng "
        "FOR EACH STATEMENT EXECUTE FUNCTION knigi_notify();\n")
        .arg(QLatin1String(kPgChangesChannel), QLatin1String(kPgOtdelTrigger), QLatin1String(kPgKngTrigger));
}

QString pgOldBookIndexesSql()
{
    return QStringLiteral("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                          "WHERE i.indrelid = 'kng'::regclass AND i.indnatts = 1 "
                          "AND c.relname IN ('kng_notdel', 'kng_cena')");
}

QString pgRebuildBookIndexesSql()
{
    // Each old index under its name again, with the key after its column and
    // the empty values first, as the lists sorted by it read them.
    return QStringLiteral("DO $$DECLARE r record; BEGIN "
                          "FOR r IN SELECT c.relname AS name, a.attname AS col FROM pg_index i "
                          "JOIN pg_class c ON c.oid = i.indexrelid "
                          "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                          "WHERE i.indrelid = 'kng'::regclass AND i.indnatts = 1 "
                          "AND c.relname IN ('kng_notdel', 'kng_cena') LOOP "
                          "EXECUTE format('DROP INDEX %I', r.name); "
                          "EXECUTE format('CREATE INDEX %I ON kng (%I NULLS FIRST, NKng)', r.name, r.col); "
                          "END LOOP; END$$");
}

QString schemaSql(const QString& driver)
{
    if (driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) == 0)
        return QStringLiteral(
                   "CREATE TABLE Otdel (NOtdel serial PRIMARY KEY, Otdel varchar(60), Boss varchar(60), KolStd "
                   "integer);\n"
                   "CREATE TABLE kng (NKng serial PRIMARY KEY, Kng varchar(60), NOtdel integer, Cena integer);\n"
                   // With the key after the filtered column, a department's
                   // books or a price's come from the index in the key's
                   // order, as the lists read them (an SQLite index holds
                   // the rowid after its columns by itself).
                   // Empty values first, as a list sorted by the column
                   // puts them (backward: last, descending).
                   "CREATE INDEX kng_NOtdel ON kng (NOtdel NULLS FIRST, NKng);\n"
                   "CREATE INDEX kng_Cena ON kng (Cena NULLS FIRST, NKng);\n")
            + pgLiveRefreshSql();
    // The header says whose file it is and which version of the tables it
    // holds, so that a file of ours is known before its tables are read.
    return QStringLiteral("PRAGMA application_id = %1;\nPRAGMA user_version = %2;\n")
               .arg(kApplicationId)
               .arg(kSchemaVersion)
        + QStringLiteral(
            // Not STRICT: a STRICT table takes no VARCHAR(n), and the declared
            // length is what sizes the program's character fields. The checks
            // keep the integer columns as strict as STRICT would.
            "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel VARCHAR(60), Boss VARCHAR(60), "
            "KolStd INTEGER CHECK (typeof(KolStd) IN ('integer', 'null')));\n"
            "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng VARCHAR(60), "
            "NOtdel INTEGER CHECK (typeof(NOtdel) IN ('integer', 'null')), "
            "Cena INTEGER CHECK (typeof(Cena) IN ('integer', 'null')));\n"
            "CREATE INDEX kng_NOtdel ON kng (NOtdel);\n"
            "CREATE INDEX kng_Cena ON kng (Cena);\n");
}

} // namespace knigi
