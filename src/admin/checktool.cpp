/*
 * Gathers what is wrong with a Knigi database as lines of text that an administrator can read.
 * databaseProblems() first runs the checks that belong to the kind of database: checkFile() opens
 * the SQLite file by itself, checkServer() goes through a server session. If the file proves
 * readable, or the alias is a server's, a second connection from Drivers::open() serves the checks
 * common to both kinds. The list unread, which checkForeignObjects() fills, travels to
 * schemaProblems(), so that views standing in for the program's tables are not queried. Findings
 * join one shared list and notes go to err, so the count that checkDatabase() returns leaves the
 * notes out.
 */
#include "checktool.h"

#include "historytool.h"
#include "sortindextool.h"

#include "driver.h"
#include "exception.h"
#include "findindextool.h"
#include "interruption.h"
#include "knigitables.h"
#include "pgserver.h"
#include "progress.h"
#include "schema.h"
#include "sqlitefile.h"

#include <QFile>

#include <optional>

#include <sqlite3.h>

#include <algorithm>

namespace knigi {

namespace {

// The book columns the program's lists need an index on, with what the
// lists look up by them.
const std::pair<const char*, const char*> kIndexedBookColumns[] = { { "NOtdel", "department" }, { "Cena", "price" } };

// The comparison is case-sensitive, which fits because missingBookIndexes() hands back the
// spelling of this same array. A column outside the array gives an empty text.
QString missingIndexProblem(const QString& column)
{
    // A new entry in the array brings its message here and its test in missingBookIndexes() with
    // it.
    for (const auto& [name, what] : kIndexedBookColumns)
        if (column == QLatin1String(name))
            return QStringLiteral("table kng has no index on %1: the program reads the whole table where it looks "
                                  "books up by %2 (knigi-admin upgrade makes the index)")
                .arg(column, QLatin1String(what));
    return {};
}

// The cast to unsigned keeps a negative id at eight digits: -1 becomes 0xffffffff, not a minus
// sign with a number.
QString hex(qint32 value)
{
    return QStringLiteral("0x%1").arg(quint32(value), 8, 16, QLatin1Char('0'));
}

// Makes an SQL identifier of a name from the database, doubling the quotes inside: a"b becomes
// "a""b". Without the doubling such a name would end the identifier early.
QString quotedName(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

// The texts of the program's tables whose bytes are not UTF-8 (another
// program's encoding, a damaged byte): the program shows their undecodable
// bytes as replacement characters, and writes them back only as they are.
void checkTexts(SqliteFile& file, QStringList& problems)
{
    // Bounds the report when a whole table is in another encoding. Texts past the twentieth are
    // still counted for the closing line.
    constexpr int kShownPerTable = 20;
    // Bytes of one text that the report shows in hex; a longer text gets an ellipsis.
    constexpr qsizetype kShownBytes = 24;
    for (const ProgramTable& table : programTables()) {
        // A view is no store of texts, and another program's might never end.
        const QStringList columns = file.column(
            QStringLiteral("SELECT p.name FROM sqlite_schema s, pragma_table_info(s.name) p WHERE s.type = 'table' "
                           "AND s.name = '%1' COLLATE NOCASE")
                .arg(table.name));
        if (columns.isEmpty())
            continue; // the tables' own check says so
        // SQLite reads a double-quoted name that matches no column as a string literal, so the key
        // is selected by name only after the column list proves it is there; otherwise the rowid
        // identifies the row.
        const bool keyed = columns.contains(table.key, Qt::CaseInsensitive);
        const QString key = keyed ? table.key : QStringLiteral("rowid");
        QStringList names;
        for (const QString& column : columns)
            names << quotedName(column);
        // The key is selected first, so the table's column c stands at c + 1 in the result.
        SqliteQuery rows(file,
            QStringLiteral("SELECT %1, %2 FROM %3")
                .arg(keyed ? quotedName(table.key) : key, names.join(QLatin1String(", ")), quotedName(table.name)));
        int found = 0;
        while (rows.step()) {
            sqlite3_stmt* row = rows.handle();
            for (int c = 0; c < columns.size(); ++c) {
                // SQLite stores a type with each value, not with the column, so numbers, nulls and
                // blobs are passed over row by row. The type is asked before
                // sqlite3_column_text(), which may convert the value.
                if (sqlite3_column_type(row, c + 1) != SQLITE_TEXT)
                    continue;
                // The text is fetched before its byte count, the order in which SQLite gives a
                // count that matches the pointer. The length comes from SQLite, so a zero byte
                // inside does not cut the text short.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, c + 1));
                const QByteArrayView bytes(text, sqlite3_column_bytes(row, c + 1));
                // The count rises only for a text that is not valid, as the right side is not
                // evaluated otherwise. The twentieth is still listed; from the twenty-first on
                // they are counted and skipped.
                if (bytes.isValidUtf8() || ++found > kShownPerTable)
                    continue;
                // Hex is shown because the text itself cannot be decoded: the bytes CA and ED
                // appear as "CA ED".
                QString shown = QString::fromLatin1(
                    bytes.first(std::min(bytes.size(), kShownBytes)).toByteArray().toHex(' ').toUpper());
                if (bytes.size() > kShownBytes)
                    shown += QStringLiteral(" …");
                problems << QStringLiteral("text not UTF-8: table %1, %2 %3, column %4: bytes %5 (the program "
                                           "shows each undecodable byte sequence as \uFFFD)")
                                .arg(table.name, key,
                                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(row, 0))),
                                    columns[c], shown);
            }
        }
        // With 25 such texts, 20 have lines of their own and this one reports 5 more.
        if (found > kShownPerTable)
            problems << QStringLiteral("text not UTF-8: table %1: %2 more such texts")
                            .arg(table.name)
                            .arg(found - kShownPerTable);
    }
}

// The triggers and views that the program did not make, with the first line
// of their SQL; the views that stand for the program's tables go to unread.
void checkForeignObjects(SqliteFile& file, QStringList& problems, QStringList& unread)
{
    // The list is read once and serves both the report and the choice of unread views, so the two
    // agree.
    const QList<ForeignObject> foreign = foreignObjects(file);
    for (const ForeignObject& object : foreign)
        problems << QStringLiteral("%1 was not made by Knigi; it runs inside the program's statements and may "
                                   "change or hold them: %2")
                        .arg(object.described(), object.firstLine);
    // Replaces what the caller's list held. databaseProblems() passes it on to schemaProblems().
    unread = foreignViewsOfProgramTables(foreign);
    for (const QString& table : std::as_const(unread))
        problems << QStringLiteral("table %1 is such a view, so its rows and columns were not read").arg(table);
}

// SQLite's integrity check, with its progress. The check goes through
// every row of every table and looks each up in the table's indexes; its
// virtual machine's instructions come at an even pace, about 15 a row and
// 3.5 more for each index (measured at a million books), which gives the
// share done.
QStringList integrityWithProgress(SqliteFile& file, QTextStream& err)
{
    // Total rows of the counted tables; it is the scale of the progress display, and 0 means that
    // none is shown.
    qint64 rows = 0;
    double instructions = 0;
    try {
        // Virtual tables and their shadow tables are left out of the estimate. The inner query
        // counts the indexes by the table they belong to, including those SQLite makes for UNIQUE
        // constraints.
        SqliteQuery tables(file,
            QStringLiteral("SELECT t.name, (SELECT count(*) FROM sqlite_schema i WHERE i.type = 'index' "
                           "AND i.tbl_name = t.name) FROM sqlite_schema t WHERE t.type = 'table' AND t.name NOT IN "
                           "(SELECT name FROM pragma_table_list WHERE type IN ('virtual', 'shadow'))"));
        QList<std::pair<QString, int>> list;
        while (tables.step())
            list << std::pair { QString::fromUtf8(
                                    reinterpret_cast<const char*>(sqlite3_column_text(tables.handle(), 0))),
                sqlite3_column_int(tables.handle(), 1) };
        for (const auto& [name, indexes] : std::as_const(list)) {
            const qint64 count = file.scalar(QStringLiteral("SELECT count(*) FROM \"%1\"")
                                                 .arg(QString(name).replace(QLatin1Char('"'), QLatin1String("\"\""))))
                                     .toLongLong();
            rows += count;
            // A table of 1,000 rows with two indexes adds 1,000 * (15 + 7) = 22,000 instructions.
            instructions += double(count) * (15 + 3.5 * indexes);
        }
    } catch (const EDBEngineError&) {
        // What cannot be counted the check itself reports.
        rows = 0;
    }
    // Stays empty when there is nothing to measure, so an empty or uncountable database is checked
    // without a display.
    std::optional<Progress> progress;
    qint64 steps = 0;
    // A positive row count also means a positive instruction estimate, as each row adds at least
    // 15, so the division below has no zero divisor.
    if (rows > 0) {
        progress.emplace(err, QStringLiteral("check"), rows, QStringLiteral("rows"));
        // The callback refers to the local variables steps and progress, which must outlive its
        // use.
        file.setOnStep([&, rows, instructions]() {
            ++steps;
            // Scales the instructions run so far to rows: at half the estimate, half the rows are
            // shown. The estimate can fall short of the real work, so the value is capped at the
            // total.
            progress->update(
                qMin(rows, qint64(double(steps) * SqliteFile::kInstructionsPerStep / instructions * rows)));
        });
    }
    const QStringList result = file.integrity(false);
    // Takes the callback off before the variables it refers to go out of scope; the caller goes on
    // running statements on the same file.
    file.setOnStep({});
    if (progress) {
        // The check may need fewer instructions than estimated, so the display is brought to its
        // full count here.
        progress->update(rows);
        progress->finish();
    }
    return result;
}

// The file's own checks; false when what follows cannot be read.
bool checkFile(const QString& path, int busyTimeout, QStringList& problems, QStringList& unread, QTextStream& err)
{
    {
        // The header is read directly, before SQLite opens the file, so that a missing or
        // unreadable file is told apart from one of another format. The block closes this handle
        // first: on POSIX systems closing a file also drops the locks the process holds on it.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw Exception(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        const QByteArray head = file.read(16);
        // SQLite takes an empty file for a valid database without tables, so this case needs its
        // own message.
        if (head.isEmpty()) {
            problems << QStringLiteral("%1 is empty: it has no tables").arg(path);
            return false;
        }
        // The signature is 15 characters and a terminating zero byte; the explicit length 16 makes
        // that zero part of the comparison.
        if (head != QByteArray("SQLite format 3", 16)) {
            problems << QStringLiteral("%1 is not an SQLite database file, so no database of Knigi").arg(path);
            return false;
        }
    }
    SqliteFile file(path, SqliteFile::Mode::Reading, busyTimeout, err);
    // SQLite keeps application_id as a signed 32-bit number, so it is compared as qint32.
    const qint32 id = qint32(file.scalar(QStringLiteral("PRAGMA application_id")).toLongLong());
    // An id of 0 means that none was set and is let through; the table checks then decide. Another
    // program's id ends the check before its tables are read.
    if (id != 0 && id != kApplicationId) {
        problems << QStringLiteral("%1 is no database of Knigi: its application_id is %2, not %3")
                        .arg(path, hex(id), hex(kApplicationId));
        return false;
    }
    // A newer version is reported without ending the check, so the later findings still appear.
    const QString newer = newerTablesProblem(path, id, file.scalar(QStringLiteral("PRAGMA user_version")).toInt());
    if (!newer.isEmpty())
        problems << newer;
    const QStringList integrity = integrityWithProgress(file, err);
    // SQLite answers with the single row "ok" when it finds nothing. With other lines the contents
    // cannot be relied on, so false keeps the remaining checks, here and in databaseProblems(),
    // from reading them.
    if (integrity != QStringList { QStringLiteral("ok") }) {
        for (const QString& line : integrity)
            problems << QStringLiteral("integrity: %1").arg(line);
        return false;
    }
    checkForeignObjects(file, problems, unread);
    const QStringList foreign = file.column(
        QStringLiteral("SELECT format('foreign key: row %s of table %s refers to a row of %s that is not there', "
                       "coalesce(rowid, '?'), \"table\", parent) FROM pragma_foreign_key_check"));
    for (const QString& line : foreign)
        problems << line;
    checkTexts(file, problems);
    // True says that the tables can be read, not that nothing was found: problems may hold lines
    // already.
    return true;
}

// Checks keys, then triggers, then indexes and rows. The amcheck part comes last because it leaves
// the function where the extension or one of its functions is not there; a check placed after it
// would be skipped on such servers.
void checkServer(const Alias& alias, QStringList& problems, QTextStream& err)
{
    PgServer server(alias);
    for (const ProgramTable& table : programTables()) {
        // to_regclass() gives null for an unknown table where a cast to regclass would raise an
        // error. It folds an unquoted name to lower case, so Otdel finds the table otdel.
        if (server.scalar(QStringLiteral("SELECT to_regclass($1) IS NOT NULL"), { table.name.toUtf8() })
            != QLatin1String("t"))
            continue; // the tables' own check says so
        // Joins the key's columns into one text, such as "a, b", so a key of several columns
        // differs from the single name expected and is reported. No key gives an empty text
        // through coalesce.
        const QString key = server.scalar(
            QStringLiteral("SELECT coalesce(string_agg(a.attname, ', ' ORDER BY a.attnum), '') FROM pg_index i "
                           "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY (i.indkey) "
                           "WHERE i.indrelid = to_regclass($1) AND i.indisprimary"),
            { table.name.toUtf8() });
        if (key.isEmpty())
            problems << QStringLiteral("table %1 has no primary key; the program needs one on %2")
                            .arg(table.name, table.key);
        else if (key.compare(table.key, Qt::CaseInsensitive) != 0)
            problems << QStringLiteral("table %1 has its primary key on %2; the program needs it on %3")
                            .arg(table.name, key, table.key);
    }

    // Without its triggers the database works, but other desks' changes do
    // not show by themselves.
    for (const auto& [table, first] : { std::pair { "Otdel", kPgOtdelTrigger }, std::pair { "kng", kPgKngTrigger } }) {
        // A table that is not there gets no trigger lines besides the report that it is missing.
        if (server.scalar(QStringLiteral("SELECT to_regclass($1) IS NOT NULL"), { QByteArray(table) })
            != QLatin1String("t"))
            continue;
        // Triggers are looked up by name. Internal ones, such as those the server makes for
        // foreign keys, do not count.
        for (const QString& trigger : pgLiveRefreshTriggers(QLatin1String(first)))
            if (server.scalar(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass($1) "
                                             "AND tgname = $2 AND NOT tgisinternal"),
                    { QByteArray(table), trigger.toUtf8() })
                == QLatin1String("0"))
                problems << QStringLiteral("table %1 has no trigger %2: other desks' changes do not show by "
                                           "themselves (knigi-admin upgrade installs it)")
                                .arg(QLatin1String(table), trigger);
    }
    // An empty answer means that no outdated trigger was found; otherwise the text is put into the
    // message as it comes.
    const QString old = server.scalar(pgOldLiveRefreshSql());
    if (!old.isEmpty())
        problems << QStringLiteral("the triggers of live refresh on %1 are out of date: they name only the table, "
                                   "so every desk reads its whole list again at each change (knigi-admin upgrade "
                                   "replaces them)")
                        .arg(old);

    // The extension may live in a schema outside the search path, so its functions are called with
    // the schema's name found here.
    const QString amcheck = server.scalar(
        QStringLiteral("SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace "
                       "WHERE e.extname = 'amcheck'"));
    if (amcheck.isEmpty()) {
        err << "knigi-admin: note: the extension amcheck is not installed in the database, so its indexes and "
               "rows were not checked (CREATE EXTENSION amcheck installs it)\n";
        err.flush();
        return;
    }
    // The schema name goes into the SQL text, where a parameter cannot stand for an identifier, so
    // it is quoted with its inner quotes doubled.
    const QString schema
        = QLatin1Char('"') + QString(amcheck).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
    // bt_index_check() accepts B-tree indexes only, so other kinds are left out. The regclass text
    // comes back quoted and qualified as needed, ready for the cast back below.
    const ServerRows indexes = server.exec(
        QStringLiteral("SELECT c.oid::regclass::text FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                       "JOIN pg_am a ON a.oid = c.relam WHERE i.indrelid IN (to_regclass('otdel'), "
                       "to_regclass('kng')) AND a.amname = 'btree' ORDER BY 1"));
    // The two extra steps are for the rows of the tables after the indexes: with 3 indexes the
    // total is 5, the indexes take 0 to 2 and the tables go on from 3.
    Progress progress(err, QStringLiteral("check"), indexes.rows() + 2, QStringLiteral("steps"));
    for (int i = 0; i < indexes.rows(); ++i) {
        progress.update(i);
        const QByteArray index = indexes.value(i, 0);
        try {
            // The second argument also makes amcheck look for table rows that have no entry in the
            // index. Damage arrives as an error, which becomes a finding, and the loop goes on
            // with the next index.
            server.exec(QStringLiteral("SELECT %1.bt_index_check($1::regclass, true)").arg(schema), { index });
        } catch (const EDBEngineError& e) {
            // Taken out meanwhile: no finding about the indexes.
            if (e.engineCode() == QLatin1String("42883") || e.engineCode() == QLatin1String("3F000"))
                return;
            problems << QStringLiteral("index %1: %2").arg(QString::fromUtf8(index), e.message());
        }
    }
    // Some versions of amcheck have no verify_heapam(), so it is looked up first; without it the
    // index checks stand alone.
    const bool heap = server
                          .scalar(QStringLiteral("SELECT count(*) FROM pg_proc WHERE proname = 'verify_heapam' "
                                                 "AND pronamespace = to_regnamespace($1)"),
                              { amcheck.toUtf8() })
                          .toInt()
        > 0;
    if (!heap)
        return;
    int step = indexes.rows();
    for (const ProgramTable& table : programTables()) {
        progress.update(step++);
        if (server.scalar(QStringLiteral("SELECT to_regclass($1) IS NOT NULL"), { table.name.toUtf8() })
            != QLatin1String("t"))
            continue;
        // verify_heapam() returns one row for each damage instead of raising an error. format()
        // writes a null block or item as an empty text, so the message itself is kept.
        const ServerRows damage
            = server.exec(QStringLiteral("SELECT format('table %s: block %s, item %s: %s', $1, blkno, offnum, msg) "
                                         "FROM %1.verify_heapam(to_regclass($1))")
                              .arg(schema),
                { table.name.toUtf8() });
        for (int i = 0; i < damage.rows(); ++i)
            problems << damage.text(i, 0);
    }
}

} // namespace

// Returns the columns in the order and spelling of kIndexedBookColumns, which
// missingIndexProblem() and makeBookIndexes() take as they are.
QStringList missingBookIndexes(Connection& connection, bool server)
{
    QStringList missing;
    for (const auto& [name, what] : kIndexedBookColumns) {
        const QString column = QLatin1String(name);
        // Asks first whether the column exists, since an absent one would otherwise look like one
        // without an index. A server compares with the lower-case name it stores; SQLite compares
        // without case.
        const QString has = server
            ? QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass('kng') "
                             "AND attname = '%1' AND NOT attisdropped")
                  .arg(column.toLower())
            : QStringLiteral("SELECT count(*) FROM pragma_table_info('kng') WHERE name = '%1' COLLATE NOCASE")
                  .arg(column);
        if (connection.execute(has, {}).toLongLong() == 0)
            continue;
        // Only the leading column counts: an index on (Cena, NKng) serves a search by price, one
        // on (NKng, Cena) does not. Positions start at 0 in both catalogs. A partial index is left
        // out as it lacks some rows, and on a server the index must also be a B-tree.
        const QString indexed = server
            ? QStringLiteral("SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                             "JOIN pg_am m ON m.oid = c.relam "
                             "JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = i.indkey[0] "
                             "WHERE i.indrelid = to_regclass('kng') AND a.attname = '%1' AND i.indpred IS NULL "
                             "AND m.amname = 'btree'")
                  .arg(column.toLower())
            : QStringLiteral("SELECT count(*) FROM pragma_index_list('kng') AS l, pragma_index_info(l.name) AS i "
                             "WHERE l.partial = 0 AND i.seqno = 0 AND i.name = '%1' COLLATE NOCASE")
                  .arg(column);
        if (connection.execute(indexed, {}).toLongLong() == 0)
            missing << column;
    }
    return missing;
}

// Expects the names that missingBookIndexes() returns: they go into the SQL unquoted, which suits
// the program's fixed column names and lets a server fold them to lower case.
void makeBookIndexes(Connection& connection, bool server, const QStringList& columns)
{
    for (const QString& column : columns) {
        // Asked anew for each column, after the index before it has been made, so that index's
        // name is already taken into account.
        const QString name = freeIndexName(connection, server, QStringLiteral("kng_%1").arg(column));
        // On a server with the key after the column and the empty values
        // first, as new databases have it (an SQLite index holds the rowid
        // after its columns by itself).
        connection.execute(QStringLiteral("CREATE INDEX %1 ON kng (%2%3)")
                               .arg(name, column, server ? QStringLiteral(" NULLS FIRST, NKng") : QString()));
    }
}

// A file that fails its own checks is not opened a second time, so the caller gets the findings up
// to that point.
QStringList databaseProblems(const Alias& alias, QTextStream& err)
{
    QStringList problems;
    QStringList unread;
    bool readable = true;
    if (isServerAlias(alias))
        checkServer(alias, problems, err);
    else
        readable = checkFile(databaseFileOf(alias), busyTimeoutOf(alias), problems, unread, err);
    if (readable) {
        std::unique_ptr<Connection> connection = Drivers::open(alias);
        // Puts missing or unfit tables and columns at the head of the list, as later findings may
        // follow from them. For a server unread is empty.
        problems = schemaProblems(*connection, unread) + problems;
        for (const QString& column : missingBookIndexes(*connection, isServerAlias(alias)))
            problems << missingIndexProblem(column);
        problems << historyProblems(*connection, isServerAlias(alias));
        problems << missingSortIndexProblems(*connection, isServerAlias(alias));
        problems << missingFindIndexes(*connection, isServerAlias(alias));
        // Notes are written to err and kept out of the list, so they do not make a sound database
        // count as faulty.
        for (const QString& note : findIndexNotes(*connection, isServerAlias(alias)))
            err << "knigi-admin: note: " << note << "\n";
    }
    return problems;
}

int checkDatabase(const Alias& alias, QTextStream& out, QTextStream& err)
{
    InterruptGuard guard;
    const QStringList problems = databaseProblems(alias, err);
    for (const QString& problem : problems)
        out << problem << "\n";
    // The two middle parts both end in "are", which the common last line completes.
    if (problems.isEmpty())
        out << "Alias " << alias.name << " (" << placeOf(alias) << ") is sound: "
            << (isServerAlias(alias) ? "the tables Otdel and kng and their keys are"
                                     : "the file passes SQLite's checks, and the tables Otdel and kng are")
            << " as the program needs them\n";
    return int(problems.size());
}

} // namespace knigi
