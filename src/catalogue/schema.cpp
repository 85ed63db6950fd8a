#include "schema.h"

#include "history.h"

#include <tuple>

namespace knigi {

QString pgLiveRefreshSql()
{
    // Every commit that changes a table tells the other desks what it
    // changed, which they show at once: "<schema>.<table> <op> <keys>", op
    // I, U or D and the keys of the rows the statement wrote (from its
    // transition tables), or "*" when they are more than a notice holds
    // (8000 bytes; 600 keys of up to 11 digits fit), when an update wrote a
    // key, and for TRUNCATE ("T *"); an update adds the columns whose values
    // it changed, so that a desk whose list does not depend on them knows
    // the rows it does not hold stayed where they were. A statement that wrote no row says
    // nothing. Each trigger names its table's key column. Made so that
    // running it again puts it right, the older triggers of one statement
    // for every operation included.
    const QString function = QStringLiteral(
        "CREATE OR REPLACE FUNCTION knigi_notify() RETURNS trigger LANGUAGE plpgsql AS $$"
        "DECLARE keys text; moved boolean; changed text;"
        "BEGIN"
        "  IF TG_OP = 'TRUNCATE' THEN"
        "    keys := '*';"
        "  ELSE"
        "    EXECUTE format('SELECT CASE WHEN count(*) > %1 THEN ''*'' ELSE string_agg(k::text, '','') END ' ||"
        "      'FROM (SELECT %I AS k FROM %I LIMIT %1 + 1) s', TG_ARGV[0],"
        "      CASE TG_OP WHEN 'DELETE' THEN 'old_rows' ELSE 'new_rows' END) INTO keys;"
        "    IF TG_OP = 'UPDATE' AND keys <> '*' THEN"
        "      EXECUTE format('SELECT EXISTS (SELECT 1 FROM old_rows o WHERE NOT EXISTS ' ||"
        "        '(SELECT 1 FROM new_rows n WHERE n.%I = o.%I))', TG_ARGV[0], TG_ARGV[0]) INTO moved;"
        "      IF moved THEN keys := '*'; ELSE"
        "        EXECUTE 'SELECT string_agg(DISTINCT e.key, '','') FROM old_rows o JOIN new_rows n USING ('"
        "          || quote_ident(TG_ARGV[0]) || '), jsonb_each(to_jsonb(n)) e ' ||"
        "          'WHERE to_jsonb(o) -> e.key IS DISTINCT FROM e.value' INTO changed;"
        "        keys := keys || ' ' || coalesce(changed, '');"
        "      END IF;"
        "    END IF;"
        "  END IF;"
        "  IF keys IS NOT NULL THEN"
        "    PERFORM pg_notify('%2', TG_TABLE_SCHEMA || '.' || TG_TABLE_NAME || ' ' || left(TG_OP, 1) || ' ' || "
        "keys);"
        "  END IF;"
        "  RETURN NULL;"
        "END$$;\n")
                                 .arg(kPgNoticeKeys)
                                 .arg(QLatin1String(kPgChangesChannel));
    QString sql = function;
    for (const auto& [table, trigger, key] :
        { std::tuple { "Otdel", kPgOtdelTrigger, "notdel" }, std::tuple { "kng", kPgKngTrigger, "nkng" } }) {
        const QString name = QLatin1String(trigger);
        const QString on = QLatin1String(" ON ") + QLatin1String(table);
        const QString run
            = QStringLiteral(" FOR EACH STATEMENT EXECUTE FUNCTION knigi_notify('%1');\n").arg(QLatin1String(key));
        for (const QString& t : pgLiveRefreshTriggers(name))
            sql += QStringLiteral("DROP TRIGGER IF EXISTS ") + t + on + QStringLiteral(";\n");
        sql += QStringLiteral("CREATE TRIGGER ") + name + QStringLiteral(" AFTER INSERT") + on
            + QStringLiteral(" REFERENCING NEW TABLE AS new_rows") + run;
        sql += QStringLiteral("CREATE TRIGGER ") + name + QStringLiteral("_update AFTER UPDATE") + on
            + QStringLiteral(" REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows") + run;
        sql += QStringLiteral("CREATE TRIGGER ") + name + QStringLiteral("_delete AFTER DELETE") + on
            + QStringLiteral(" REFERENCING OLD TABLE AS old_rows") + run;
        sql += QStringLiteral("CREATE TRIGGER ") + name + QStringLiteral("_truncate AFTER TRUNCATE") + on + run;
    }
    return sql;
}

QStringList pgLiveRefreshTriggers(const QString& first)
{
    return { first, first + QStringLiteral("_update"), first + QStringLiteral("_delete"),
        first + QStringLiteral("_truncate") };
}

QString pgOldLiveRefreshSql()
{
    // The triggers of one statement for every operation, which named only
    // the table: the first trigger of a table without its transition table.
    return QStringLiteral("SELECT string_agg(c.relname, ', ' ORDER BY c.relname) FROM pg_trigger t "
                          "JOIN pg_class c ON c.oid = t.tgrelid "
                          "WHERE t.tgname IN ('%1', '%2') AND c.relnamespace = current_schema()::regnamespace "
                          "AND NOT t.tgisinternal AND t.tgnewtable IS NULL")
        .arg(QLatin1String(kPgOtdelTrigger), QLatin1String(kPgKngTrigger));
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
            + pgLiveRefreshSql() + historySql(driver);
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
            "CREATE INDEX kng_Cena ON kng (Cena);\n")
        + historySql(driver);
}

} // namespace knigi
