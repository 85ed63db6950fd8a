/*
 * Builds the SQL text that keeps a history of the program's two tables; the functions return
 * statements and run none themselves. historySql() walks the list from historyTables() and puts
 * out, for each table, its history table and indexes and then the triggers that fill it. Both
 * dialects share the entry's INSERT from entrySql(). They part over who the writer is and how the
 * triggers are silenced: session_user and ALTER TABLE on a server, a row of the writer table on
 * SQLite. A bulk command runs the quiet statement before its rows and the loud one after them.
 */
#include "history.h"

namespace knigi {

namespace {

// The names come out in the order of table.columns, which lets entrySql() pair a column list with
// a value list built by a second call. For Otdel and "Old_" the result is "Old_NOtdel, Old_Otdel,
// Old_Boss, Old_KolStd".
QString joined(const HistoryTable& table, const QString& prefix, const QString& separator = QStringLiteral(", "))
{
    QStringList names;
    for (const HistoryColumn& column : table.columns)
        names << prefix + column.name;
    return names.join(separator);
}

QString historyTableSql(const HistoryTable& table, bool server)
{
    QString columns;
    // Each piece begins with its own comma, so the text fits straight after "Rec integer" and
    // before ", Note" in the statements below. All Old_ columns come first, then all New_ ones.
    for (const char* side : { "Old_", "New_" })
        for (const HistoryColumn& column : table.columns)
            columns += QStringLiteral(", %1%2 %3")
                           .arg(QLatin1String(side), column.name, server ? column.serverType : column.sqliteType);
    const QString name = table.historyName();
    QString sql = server
        ? QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (NHist bigserial PRIMARY KEY, At text NOT NULL DEFAULT "
                         "to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'), Who text, "
                         "Op text NOT NULL, Rec integer%2, Note text);\n")
              .arg(name, columns)
        : QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (NHist INTEGER PRIMARY KEY, At TEXT NOT NULL DEFAULT "
                         "(strftime('%Y-%m-%d %H:%M:%f', 'now')), Who TEXT, Op TEXT NOT NULL, Rec INTEGER%2, "
                         "Note TEXT);\n")
              .arg(name, columns);
    sql += QStringLiteral("CREATE INDEX IF NOT EXISTS %1_Rec ON %1 (Rec, NHist);\n").arg(name);
    // The deleted records are found among the deletes alone.
    sql += QStringLiteral("CREATE INDEX IF NOT EXISTS %1_Deleted ON %1 (NHist) WHERE Op = 'delete';\n").arg(name);
    // A department's history lists the deletes of its books: no book row
    // is left to find them by.
    if (table.table == QLatin1String("kng"))
        sql += QStringLiteral("CREATE INDEX IF NOT EXISTS %1_Otdel ON %1 (Old_NOtdel, NHist) WHERE Op = 'delete';\n")
                   .arg(name);
    return sql;
}

// The INSERT of one entry, as a trigger writes it: who, what, the record
// and the values of the side(s) given ("OLD", "NEW" or both).
QString entrySql(const HistoryTable& table, const QString& who, const QString& op, const QStringList& sides,
    const QString& schema = {})
{
    // An update has both sides and takes NEW, so a record whose key was changed is filed under its
    // new number; the old one remains in the Old_ key column.
    const QString recordSide = sides.contains(QLatin1String("NEW")) ? QStringLiteral("NEW") : QStringLiteral("OLD");
    QString names = QStringLiteral("Who, Op, Rec");
    QString values = QStringLiteral("%1, '%2', %3.%4").arg(who, op, recordSide, table.key);
    for (const QString& side : sides) {
        names += QStringLiteral(", ")
            + joined(table, side == QLatin1String("OLD") ? QStringLiteral("Old_") : QStringLiteral("New_"));
        // Same columns, same order as the names just added. A change to one of the two calls must
        // be made to the other, or values land in the wrong columns.
        values += QStringLiteral(", ") + joined(table, side + QLatin1Char('.'));
    }
    // For an insert into Otdel on SQLite this gives INSERT INTO Otdel_history (Who, Op, Rec,
    // New_NOtdel, ...) VALUES (..., 'insert', NEW.NOtdel, NEW.NOtdel, ...). The schema is empty
    // there; the server passes a mark that ends in a dot.
    return QStringLiteral("INSERT INTO %1%2 (%3) VALUES (%4);").arg(schema, table.historyName(), names, values);
}

// An update that leaves every column as it was is no change of the record.
QString changedCondition(const HistoryTable& table)
{
    // IS DISTINCT FROM counts two nulls as equal and a null against a value as a change, where <>
    // would yield null and lose the entry.
    return QStringLiteral("(%1) IS DISTINCT FROM (%2)")
        .arg(joined(table, QStringLiteral("OLD.")), joined(table, QStringLiteral("NEW.")));
}

QString sqliteTriggersSql(const HistoryTable& table)
{
    // With no row in the writer table the subquery yields null, and the entry is still written,
    // without a name.
    const QString who = QStringLiteral("(SELECT Who FROM %1 LIMIT 1)").arg(QLatin1String(kHistoryWriterTable));
    // A row that merely names the writer leaves Quiet null, which WHERE takes as false, so the
    // triggers go on writing; the 1 from historyQuietSql() stops them.
    const QString loud
        = QStringLiteral("NOT EXISTS (SELECT 1 FROM %1 WHERE Quiet)").arg(QLatin1String(kHistoryWriterTable));
    QStringList changed;
    // IS NOT is SQLite's comparison that copes with nulls, as IS DISTINCT FROM is on the server.
    for (const HistoryColumn& column : table.columns)
        changed << QStringLiteral("OLD.%1 IS NOT NEW.%1").arg(column.name);
    const QStringList names = table.triggerNames(false);
    struct Kind {
        QString event;
        QString op;
        QStringList sides;
        QString condition;
    };
    // The order must be that of triggerNames(false), since the loop below pairs the two by index.
    // The parentheses around the OR list matter: AND binds tighter, so without them the quiet
    // check would cover the last column alone.
    const Kind kinds[] = {
        { QStringLiteral("INSERT"), QStringLiteral("insert"), { QStringLiteral("NEW") }, loud },
        { QStringLiteral("UPDATE"), QStringLiteral("update"), { QStringLiteral("OLD"), QStringLiteral("NEW") },
            QStringLiteral("(%1) AND %2").arg(changed.join(QLatin1String(" OR ")), loud) },
        { QStringLiteral("DELETE"), QStringLiteral("delete"), { QStringLiteral("OLD") }, loud },
    };
    QString sql;
    // Dropping first lets a second run replace a trigger whose text has changed.
    for (int k = 0; k < 3; ++k)
        sql += QStringLiteral("DROP TRIGGER IF EXISTS %1;\nCREATE TRIGGER %1 AFTER %2 ON %3 WHEN %4 BEGIN %5 END;\n")
                   .arg(names[k], kinds[k].event, table.table, kinds[k].condition,
                       entrySql(table, who, kinds[k].op, kinds[k].sides));
    return sql;
}

// The writer is session_user because current_user inside a SECURITY DEFINER function is the
// function's owner. The guard relies on that same difference: entries written by the function
// arrive as the owner and pass.
QString serverTriggerSql(const HistoryTable& table)
{
    // SECURITY DEFINER: the entry is written with the owner's rights, which
    // the users lack. The history table is named with the schema it was made
    // in, written into the function as it is made: a search path set on the
    // function would cost every change a change of settings.
    const QString who = QStringLiteral("session_user");
    const QString function = table.table.toLower() + QStringLiteral("_keep");
    const QString trigger = table.triggerNames(true).constFirst();
    const QString schema = QStringLiteral("@schema@.");
    // The text is filled in twice: first by QString::arg, then by the server's format() when the
    // script runs, which puts in the current schema. The nested bodies need different dollar tags
    // ($made$, $f$, $b$), or an inner one would end the outer. RETURN NULL does no harm, as the
    // result of an AFTER row trigger is ignored.
    QString made = QStringLiteral(
        "DO $made$BEGIN EXECUTE format($f$CREATE OR REPLACE FUNCTION %1() RETURNS trigger LANGUAGE plpgsql "
        "SECURITY DEFINER AS $b$BEGIN IF TG_OP = 'INSERT' THEN %2 ELSIF TG_OP = 'UPDATE' THEN IF %3 THEN %4 END IF; "
        "ELSE %5 END IF; RETURN NULL; END$b$$f$, current_schema()); END$made$;\n"
        "DROP TRIGGER IF EXISTS %6 ON %7;\n"
        "CREATE TRIGGER %6 AFTER INSERT OR UPDATE OR DELETE ON %7 FOR EACH ROW EXECUTE FUNCTION %1();\n"
        "REVOKE ALL ON %8 FROM PUBLIC;\n"
        "DROP TRIGGER IF EXISTS %8_guard ON %8;\n"
        // Only the owner passes; the condition spares the owner's writes
        // (the triggers' entries) a call of the guard.
        "DO $made$BEGIN EXECUTE format('CREATE TRIGGER %8_guard BEFORE INSERT OR UPDATE OR DELETE OR TRUNCATE ON "
        "%8 FOR EACH STATEMENT WHEN (current_user <> @owner@) EXECUTE FUNCTION knigi_history_guard()', (SELECT "
        "pg_get_userbyid(relowner) FROM pg_class WHERE oid = '%8'::regclass)); END$made$;\n")
                       .arg(function, entrySql(table, who, QStringLiteral("insert"), { QStringLiteral("NEW") }, schema),
                           changedCondition(table),
                           entrySql(table, who, QStringLiteral("update"),
                               { QStringLiteral("OLD"), QStringLiteral("NEW") }, schema),
                           entrySql(table, who, QStringLiteral("delete"), { QStringLiteral("OLD") }, schema), trigger,
                           table.table, table.historyName());
    // format()'s own marks, put in once QString::arg is done with the text.
    return made.replace(QLatin1String("@schema@"), QLatin1String("%1$I"))
        .replace(QLatin1String("@owner@"), QLatin1String("%1$L"));
}

QString sqlLiteral(const QString& text)
{
    // Works on a copy, since replace() changes the string in place. The text it's becomes 'it''s'.
    return QLatin1Char('\'') + QString(text).replace(QLatin1Char('\''), QLatin1String("''")) + QLatin1Char('\'');
}

} // namespace

bool isServerDriver(const QString& driver)
{
    // Any other name, an empty one included, is treated as SQLite throughout these functions.
    return driver.compare(QLatin1String("postgresql"), Qt::CaseInsensitive) == 0;
}

QStringList HistoryTable::triggerNames(bool server) const
{
    // For Otdel the server gets otdel_history, and SQLite otdel_history_insert, _update and
    // _delete. historyQuietSql() and historyLoudSql() spell the server's name out again, so all
    // three must change together.
    const QString base = table.toLower() + QStringLiteral("_history");
    if (server)
        return { base };
    return { base + QStringLiteral("_insert"), base + QStringLiteral("_update"), base + QStringLiteral("_delete") };
}

const std::vector<HistoryTable>& historyTables()
{
    // Built once, on the first call. The columns and types mirror those in schemaSql(). A column
    // added here does not reach a history table that already exists, because CREATE TABLE IF NOT
    // EXISTS leaves it alone, while the remade triggers would name the column at once.
    static const std::vector<HistoryTable> tables {
        { QStringLiteral("Otdel"), QStringLiteral("NOtdel"),
            { { QStringLiteral("NOtdel"), QStringLiteral("INTEGER"), QStringLiteral("integer") },
                { QStringLiteral("Otdel"), QStringLiteral("VARCHAR(60)"), QStringLiteral("varchar(60)") },
                { QStringLiteral("Boss"), QStringLiteral("VARCHAR(60)"), QStringLiteral("varchar(60)") },
                { QStringLiteral("KolStd"), QStringLiteral("INTEGER"), QStringLiteral("integer") } } },
        { QStringLiteral("kng"), QStringLiteral("NKng"),
            { { QStringLiteral("NKng"), QStringLiteral("INTEGER"), QStringLiteral("integer") },
                { QStringLiteral("Kng"), QStringLiteral("VARCHAR(60)"), QStringLiteral("varchar(60)") },
                { QStringLiteral("NOtdel"), QStringLiteral("INTEGER"), QStringLiteral("integer") },
                { QStringLiteral("Cena"), QStringLiteral("INTEGER"), QStringLiteral("integer") } } },
    };
    return tables;
}

QString historySql(const QString& driver)
{
    const bool server = isServerDriver(driver);
    QString sql;
    if (server)
        // Only the owner (the triggers' function runs as the owner) writes
        // a history table, whatever rights the users were given on all
        // tables.
        sql += QStringLiteral(
            "CREATE OR REPLACE FUNCTION knigi_history_guard() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RAISE "
            "EXCEPTION 'permission denied for table %: its entries come from the triggers of its table', "
            "TG_TABLE_NAME USING ERRCODE = '42501'; END$$;\n");
    else
        sql += QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (Who TEXT, Quiet INTEGER);\n")
                   .arg(QLatin1String(kHistoryWriterTable));
    // The history table must come before its triggers: on a server REVOKE, the guard and the
    // regclass lookup all need it to exist, and the guard's function has to be there already too.
    for (const HistoryTable& table : historyTables())
        sql += historyTableSql(table, server) + (server ? serverTriggerSql(table) : sqliteTriggersSql(table));
    return sql;
}

QString historyCommandSql(const QString& driver, const QString& table, const QString& note, const QString& who)
{
    // Rec and the Old_ and New_ columns are left out and stay null, and At takes its default. One
    // arg() call fills all the marks, so a note that itself contains "%2" is kept as written.
    return QStringLiteral("INSERT INTO %1_history (Who, Op, Note) VALUES (%2, 'command', %3)")
        .arg(table, isServerDriver(driver) ? QStringLiteral("session_user") : sqlLiteral(who), sqlLiteral(note));
}

QString historyQuietSql(const QString& driver, const QString& table, const QString& who)
{
    if (isServerDriver(driver))
        return QStringLiteral("ALTER TABLE %1 DISABLE TRIGGER %2")
            .arg(table, table.toLower() + QStringLiteral("_history"));
    // The same row carries the name and the silence. Being an ordinary row, it vanishes if the
    // transaction is rolled back, and the triggers write again.
    return QStringLiteral("INSERT INTO %1 (Who, Quiet) VALUES (%2, 1)")
        .arg(QLatin1String(kHistoryWriterTable), sqlLiteral(who));
}

QString historyLoudSql(const QString& driver, const QString& table)
{
    if (isServerDriver(driver))
        return QStringLiteral("ALTER TABLE %1 ENABLE TRIGGER %2")
            .arg(table, table.toLower() + QStringLiteral("_history"));
    // Empties the whole table, so the writer's name goes with the silence: later changes in the
    // transaction have an empty Who unless the name is written again.
    return QStringLiteral("DELETE FROM %1").arg(QLatin1String(kHistoryWriterTable));
}

} // namespace knigi
