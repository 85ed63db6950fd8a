/*
 * Supplies the table-creating SQL as one text of several statements, chosen by driver name. Both
 * variants create the same tables, columns and indexes; the PostgreSQL one adds a notifying
 * function and its triggers.
 */
#include "schema.h"

namespace knigi {

QString schemaSql(const QString& driver)
{
    // The triggers fire once per statement, not per row, and PostgreSQL holds the notification
    // back until commit. Unquoted names fold to lower case, so a change to Otdel in schema public
    // sends "public.otdel".
    if (driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("CREATE TABLE Otdel (NOtdel serial PRIMARY KEY, Otdel text, Boss text, KolStd integer);\n"
                              "CREATE TABLE kng (NKng serial PRIMARY KEY, Kng text, NOtdel integer, Cena integer);\n"
                              "CREATE INDEX kng_NOtdel ON kng (NOtdel);\n"
                              "CREATE INDEX kng_Cena ON kng (Cena);\n"
            // Every commit that changes a table tells the other desks, which
            // show it at once.
            "CREATE FUNCTION knigi_notify() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN PERFORM "
            "pg_notify('knigi_changes', TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME); RETURN NULL; END$$;\n"
            "CREATE TRIGGER otdel_changes AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON Otdel "
            "FOR EACH STATEMENT EXECUTE FUNCTION knigi_notify();\n"
            "CREATE TRIGGER kng_changes AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON kng "
            "FOR EACH STATEMENT EXECUTE FUNCTION knigi_notify();\n");
    // INTEGER PRIMARY KEY makes the key an alias of the rowid, so SQLite numbers a row inserted
    // with a null key.
    return QStringLiteral(
        "CREATE TABLE Otdel (NOtdel INTEGER PRIMARY KEY, Otdel TEXT, Boss TEXT, KolStd INTEGER) STRICT;\n"
        "CREATE TABLE kng (NKng INTEGER PRIMARY KEY, Kng TEXT, NOtdel INTEGER, Cena INTEGER) STRICT;\n"
        "CREATE INDEX kng_NOtdel ON kng (NOtdel);\n"
        "CREATE INDEX kng_Cena ON kng (Cena);\n");
}

} // namespace knigi
