#include "backuptool.h"

#include "history.h"
#include "historytool.h"

#include "csv.h"
#include "csvvalues.h"
#include "driver.h"
#include "exception.h"
#include "findindexes.h"
#include "interruption.h"
#include "knigitables.h"
#include "pendingfile.h"
#include "pgserver.h"
#include "progress.h"
#include "schema.h"
#include "sortindexes.h"
#include "sqlitefile.h"

#include <QFile>
#include <QFileInfo>

#include <optional>

#include <sqlite3.h>

namespace knigi {

namespace {

// A step of the backup API: 2 MB of pages of 4 KB, a moment's work.
constexpr int kPagesPerStep = 512;
// SQLite's page cache while a new file is filled (its default is 2 MB).
constexpr int kWriteCacheKiB = 16 * 1024;
// Rows handed to the server at a time.
constexpr int kRowsPerBatch = 5000;

const QString kNoBackup = QStringLiteral("no backup was written");
const QString kNothingChanged = QStringLiteral("nothing was changed");

struct Counts {
    qint64 departments = -1;
    qint64 books = -1;
};

QString countsText(const Counts& counts)
{
    if (counts.departments < 0 || counts.books < 0)
        return {};
    return QStringLiteral("%1 departments and %2 books").arg(counts.departments).arg(counts.books);
}

// The rows of the program's tables, -1 for a table that is not there.
Counts countRows(SqliteFile& file)
{
    Counts counts;
    const auto count = [&](const QString& table) -> qint64 {
        if (file.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '%1' "
                                       "COLLATE NOCASE")
                            .arg(table))
                .toLongLong()
            == 0)
            return -1;
        return file.scalar(QStringLiteral("SELECT count(*) FROM \"%1\"").arg(table)).toLongLong();
    };
    counts.departments = count(QStringLiteral("Otdel"));
    counts.books = count(QStringLiteral("kng"));
    return counts;
}

// The history's tables of a file (and the writer table beside them), and
// the entries they hold.
struct HistoryCount {
    qint64 tables = 0;
    qint64 entries = 0;
};

HistoryCount countHistory(SqliteFile& file)
{
    HistoryCount count;
    for (const HistoryTable& table : historyTables()) {
        if (file.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '%1' "
                                       "COLLATE NOCASE")
                            .arg(table.historyName()))
                .toLongLong()
            == 0)
            continue;
        ++count.tables;
        count.entries += file.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(table.historyName())).toLongLong();
    }
    count.tables += file.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = "
                                               "'%1' COLLATE NOCASE")
                                    .arg(QLatin1String(kHistoryWriterTable)))
                        .toLongLong();
    return count;
}

bool sameFile(const QString& a, const QString& b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    return first.exists() && second.exists() && first.canonicalFilePath() == second.canonicalFilePath();
}

QString quoted(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

QString joinQuoted(const QStringList& names)
{
    QStringList list;
    for (const QString& name : names)
        list << quoted(name);
    return list.join(QStringLiteral(", "));
}

// The columns of a history table, as export names them, and their kinds.
QVector<ValueKind> historyKinds(const HistoryTable& table)
{
    QVector<ValueKind> kinds { ValueKind::Integer, ValueKind::Text, ValueKind::Text, ValueKind::Text,
        ValueKind::Integer };
    for (int side = 0; side < 2; ++side)
        for (const HistoryColumn& column : table.columns)
            kinds << (column.sqliteType == QLatin1String("INTEGER") ? ValueKind::Integer : ValueKind::Text);
    kinds << ValueKind::Text;
    return kinds;
}

bool serverHasTable(PgServer& server, const QString& name)
{
    return server.scalar(QStringLiteral("SELECT to_regclass($1) IS NOT NULL"), { name.toUtf8() }) == QLatin1String("t");
}

bool fileHasTable(SqliteFile& file, const QString& name)
{
    return file.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '%1' "
                                      "COLLATE NOCASE")
                           .arg(name))
               .toLongLong()
        > 0;
}

// The server's history entries into the backup, as they are.
void copyHistoryOut(PgServer& server, SqliteFile& to)
{
    for (const HistoryTable& table : historyTables()) {
        const ProgramTable& columns = *historyProgramTable(table.historyName());
        if (!serverHasTable(server, table.historyName()))
            continue;
        const QVector<ValueKind> kinds = historyKinds(table);
        QStringList marks;
        for (int i = 0; i < columns.columns.size(); ++i)
            marks << QStringLiteral("?");
        SqliteQuery insert(to,
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                .arg(table.historyName(), joinQuoted(columns.columns), marks.join(QStringLiteral(", "))));
        CsvParser parser([&](const CsvRecord& record) {
            for (int c = 0; c < kinds.size() && c < record.count; ++c)
                bindCsvField(insert.handle(), c + 1, record, c, kinds[c]);
            insert.step();
            insert.reset();
        });
        // Unquoted on the server, which folds them to its own lower case.
        server.copyOut(QStringLiteral("COPY (SELECT %1 FROM %2 ORDER BY NHist) TO STDOUT (FORMAT csv)")
                           .arg(columns.columns.join(QStringLiteral(", ")), table.historyName()),
            [&](const char* data, int size) { parser.feed(data, size); });
        parser.finish();
    }
}

// The rows of select into the server through a COPY ... FROM STDIN, in
// batches; after each batch sent, sent(its rows).
void copyRowsIn(PgServer& server, const QString& copy, SqliteQuery& select, int columns, const QString& where,
    const std::function<void(qint64)>& sent)
{
    server.copyIn(copy, [&](const PgServer::CopySink& sink) {
        QByteArray buffer;
        qint64 batch = 0;
        while (select.step()) {
            for (int c = 0; c < columns; ++c)
                appendSqliteValue(buffer, select.handle(), c, c == 0, true, where);
            buffer += '\n';
            if (++batch == kRowsPerBatch) {
                sink(buffer);
                buffer.clear();
                sent(batch);
                batch = 0;
            }
        }
        sink(buffer);
        sent(batch);
    });
}

// The backup's history entries in place of the server's, where both keep
// one; a backup without them leaves the server's entries as they are.
void copyHistoryIn(SqliteFile& from, PgServer& server, const QString& file)
{
    for (const HistoryTable& table : historyTables()) {
        const QString name = table.historyName();
        if (!serverHasTable(server, name) || !fileHasTable(from, name))
            continue;
        const ProgramTable& columns = *historyProgramTable(name);
        server.exec(QStringLiteral("TRUNCATE %1").arg(name));
        SqliteQuery select(
            from, QStringLiteral("SELECT %1 FROM %2 ORDER BY NHist").arg(joinQuoted(columns.columns), name));
        const QString where = QStringLiteral("table %1 of %2").arg(name, file);
        copyRowsIn(server,
            QStringLiteral("COPY %1 (%2) FROM STDIN (FORMAT csv)")
                .arg(name, columns.columns.join(QStringLiteral(", "))),
            select, int(columns.columns.size()), where, [](qint64) {});
        server.exec(QStringLiteral("SELECT setval(pg_get_serial_sequence('%1', 'nhist'), "
                                   "coalesce((SELECT max(NHist) FROM %1), 0) + 1, false)")
                        .arg(name));
    }
}

// The words of a restore's entry in each table's history.
QString restoredNote(const QString& file, const Counts& counts)
{
    return QStringLiteral("restore from %1: %2").arg(QFileInfo(file).absoluteFilePath(), countsText(counts));
}

// The reason that stands for a list of them in a one-line message.
QString firstOf(const QStringList& problems)
{
    if (problems.size() == 1)
        return problems.first();
    return QStringLiteral("%1 (and %2 more; 'knigi-admin check' lists a database's problems)")
        .arg(problems.first())
        .arg(problems.size() - 1);
}

void refuseDamagedFile(const QString& file, QTextStream& err)
{
    const QStringList problems = knigiFileProblems(file, err);
    if (!problems.isEmpty())
        throw Exception(
            QStringLiteral("%1 is no backup of Knigi: %2; nothing was changed").arg(file, firstOf(problems)));
}

// The triggers and views of the backup that the program did not make: their
// work would run inside the program's statements, and may never end. Refused
// unless allowed; when allowed, what the report says of them.
QString refuseForeignObjects(const QString& file, int busyTimeout, bool allowed, QTextStream& err)
{
    QList<ForeignObject> foreign;
    {
        SqliteFile from(file, SqliteFile::Mode::Reading, busyTimeout, err);
        foreign = foreignObjects(from);
    }
    if (foreign.isEmpty())
        return {};
    QStringList named;
    for (const ForeignObject& object : std::as_const(foreign))
        named << QStringLiteral("%1 (%2)").arg(object.described(), object.firstLine);
    if (!allowed)
        throw Exception(QStringLiteral("%1 has triggers or views that Knigi did not make, which would run inside the "
                                       "program's statements: %2; nothing was changed (--allow-triggers restores it "
                                       "with them)")
                            .arg(file, firstOf(named)));
    QStringList names;
    for (const ForeignObject& object : std::as_const(foreign))
        names << object.described();
    return QStringLiteral("; with --allow-triggers, the backup's triggers and views that Knigi did not make: %1")
        .arg(names.join(QLatin1String(", ")));
}

// Copies every page of source, which holds its read transaction already,
// into dest with the backup API, in steps, showing the progress. The pages
// go into dest under one write transaction, held from the first step to
// the last: given up, it leaves dest as it was. The last step commits it:
// once that has returned, a signal no longer stops the copy, which is done.
qint64 copyPages(
    SqliteFile& source, SqliteFile& dest, const QString& label, const QString& leftAsItWas, QTextStream& err)
{
    const qint64 pageSize = source.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
    sqlite3_backup* backup = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
    if (!backup)
        dest.fail(sqlite3_errcode(dest.handle()));
    std::optional<Progress> progress;
    int rc = SQLITE_OK;
    qint64 total = 0;
    while (rc == SQLITE_OK && !interruptRequested()) {
        rc = sqlite3_backup_step(backup, kPagesPerStep);
        total = sqlite3_backup_pagecount(backup);
        if (!progress)
            progress.emplace(err, label, total, QStringLiteral("pages"), pageSize);
        progress->update(total - sqlite3_backup_remaining(backup));
    }
    const int finished = sqlite3_backup_finish(backup);
    if (progress)
        progress->finish();
    if (rc != SQLITE_OK && rc != SQLITE_DONE)
        dest.fail(rc);
    if (finished != SQLITE_OK)
        dest.fail(finished);
    if (rc != SQLITE_DONE)
        throwIfInterrupted(leftAsItWas);
    return total;
}

// A copy made row by row holds the rows read: as many in each table.
void checkRowCopy(SqliteFile& copy, const QString& name, const Counts& read)
{
    const Counts written = countRows(copy);
    if (written.departments != read.departments || written.books != read.books)
        throw Exception(QStringLiteral("The copy %1 holds %2, not the %3 read; nothing was written")
                            .arg(name, countsText(written), countsText(read)));
}

// The backup API writes the pages as they are: a copy that has them all and
// whose schema reads is whole. (A check of every page would take longer
// than the copy itself; 'knigi-admin check' makes it of a database.)
void checkPageCopy(SqliteFile& copy, const QString& name, qint64 pages)
{
    const qint64 copied = copy.scalar(QStringLiteral("PRAGMA page_count")).toLongLong();
    if (copied != pages)
        throw Exception(QStringLiteral("The copy %1 has %2 pages of the %3 copied; nothing was written")
                            .arg(name)
                            .arg(copied)
                            .arg(pages));
    copy.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
}

// A backup is written under a temporary name, which it takes only once the
// file is on disk (PendingFile::publish): its own commits need not wait for
// the disk on the way.
void writeUnsynced(SqliteFile& copy)
{
    copy.exec(QStringLiteral("PRAGMA synchronous = OFF"));
}

// A backup is one file that opens anywhere, read-only media included,
// which a database with a write-ahead log does not without its -shm file.
void keepNoLog(SqliteFile& copy)
{
    copy.exec(QStringLiteral("PRAGMA journal_mode = DELETE"));
}

void backupFile(const Alias& alias, const QString& file, bool force, QTextStream& out, QTextStream& err)
{
    const QString source = databaseFileOf(alias);
    if (sameFile(source, file))
        throw Exception(QStringLiteral("%1 is the database of alias %2 itself; name another file for the backup")
                            .arg(file, alias.name));
    PendingFile pending(file, force, PendingFile::Kind::Database);
    const int busyTimeout = busyTimeoutOf(alias);

    SqliteFile from(source, SqliteFile::Mode::Reading, busyTimeout, err);
    from.setLeftAsItWas(kNoBackup);
    // One read transaction for every step: the copy is the database as of
    // its start, and the program's commits meanwhile do not make it start
    // over (as they would between transactions of their own).
    from.exec(QStringLiteral("BEGIN"));
    from.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
    if (from.scalar(QStringLiteral("PRAGMA journal_mode")).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive)
        != 0) {
        err << "knigi-admin: note: " << source
            << " keeps a rollback journal, not a write-ahead log: the program's posts wait until the backup "
               "is done\n";
        err.flush();
    }
    const Counts counts = countRows(from);

    qint64 pages = 0;
    qint64 pageSize = 0;
    {
        SqliteFile to(pending.path(), SqliteFile::Mode::ReadWrite, busyTimeout, err);
        to.setShownName(pending.target());
        to.setLeftAsItWas(kNoBackup);
        writeUnsynced(to);
        pages = copyPages(from, to, QStringLiteral("backup"), kNoBackup, err);
        from.exec(QStringLiteral("COMMIT"));
        checkPageCopy(to, pending.target(), pages);
        keepNoLog(to);
        pageSize = to.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
    }
    // The copy is whole but has no name yet: a signal still leaves no backup.
    throwIfInterrupted(kNoBackup);
    pending.publish();
    const QString content = countsText(counts);
    out << "Backed up alias " << alias.name << " (" << source << ") to " << pending.target() << ": " << pages
        << " pages of " << pageSize << " bytes" << (content.isEmpty() ? QString() : QStringLiteral(", ") + content)
        << "\n";
}

// The engine's view of the server's tables, refused when the program
// could not work with them.
struct ServerTables {
    QVector<ColumnInfo> columns[2]; // of Otdel and kng, as programTables()
};

ServerTables serverTables(const Alias& alias, const QString& leftAsItWas)
{
    std::unique_ptr<Connection> connection = Drivers::open(alias);
    const QStringList problems = schemaProblems(*connection);
    if (!problems.isEmpty())
        throw Exception(QStringLiteral("The tables of alias %1 are not as the program needs them: %2; %3")
                            .arg(alias.name, firstOf(problems), leftAsItWas));
    ServerTables tables;
    for (int t = 0; t < 2; ++t)
        tables.columns[t] = tableColumns(*connection, programTables()[t].name);
    return tables;
}

// The program's columns of a table that both sides have, by the names of
// either side.
struct SharedColumns {
    QStringList ours; // as the program spells them
    QStringList server; // as the server does
    QVector<ValueKind> kinds;
};

SharedColumns sharedColumns(const ProgramTable& table, const QVector<ColumnInfo>& server,
    const QVector<ColumnInfo>& other = {}, bool otherMatters = false)
{
    SharedColumns shared;
    for (const QString& column : table.columns) {
        const int s = columnIndex(server, column);
        if (s < 0 || (otherMatters && columnIndex(other, column) < 0))
            continue;
        shared.ours << column;
        shared.server << server[s].name;
        shared.kinds << valueKindOf(server[s].type);
    }
    return shared;
}

void backupServer(const Alias& alias, const QString& file, bool force, QTextStream& out, QTextStream& err)
{
    const ServerTables tables = serverTables(alias, kNoBackup);
    PendingFile pending(file, force, PendingFile::Kind::Database);
    PgServer server(alias);
    server.setLeftAsItWas(kNoBackup);

    Counts counts;
    {
        SqliteFile to(pending.path(), SqliteFile::Mode::ReadWrite, busyTimeoutOf(alias), err);
        to.setShownName(pending.target());
        to.setLeftAsItWas(kNoBackup);
        to.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kWriteCacheKiB));
        writeUnsynced(to);
        to.exec(QStringLiteral("BEGIN"));
        // The indexes once the rows are in: built in one go rather than
        // kept up row by row; and the triggers of the history, which would
        // take the copy for changes.
        QStringList indexes;
        for (const QString& statement : (schemaSql(QStringLiteral("sqlite")) + sortIndexesSql(QStringLiteral("sqlite")))
                                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (statement.startsWith(QLatin1String("CREATE INDEX"), Qt::CaseInsensitive)
                || statement.startsWith(QLatin1String("CREATE TRIGGER"), Qt::CaseInsensitive))
                indexes << statement;
            else
                to.exec(statement);

        server.exec(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
        counts.departments = server.scalar(QStringLiteral("SELECT count(*) FROM otdel")).toLongLong();
        counts.books = server.scalar(QStringLiteral("SELECT count(*) FROM kng")).toLongLong();
        Progress progress(err, QStringLiteral("backup"), counts.departments + counts.books, QStringLiteral("rows"));
        qint64 rows = 0;
        for (int t = 0; t < 2; ++t) {
            const ProgramTable& table = programTables()[t];
            const SharedColumns columns = sharedColumns(table, tables.columns[t]);
            const int key = columnIndex(tables.columns[t], table.key);
            QStringList placeholders;
            for (int i = 0; i < columns.ours.size(); ++i)
                placeholders << QStringLiteral("?");
            SqliteQuery insert(to,
                QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                    .arg(table.name, joinQuoted(columns.ours), placeholders.join(QStringLiteral(", "))));
            CsvParser parser([&](const CsvRecord& record) {
                for (int c = 0; c < columns.kinds.size() && c < record.count; ++c)
                    bindCsvField(insert.handle(), c + 1, record, c, columns.kinds[c]);
                insert.step();
                insert.reset();
                progress.update(++rows);
            });
            server.copyOut(QStringLiteral("COPY (SELECT %1 FROM %2 ORDER BY %3) TO STDOUT (FORMAT csv)")
                               .arg(joinQuoted(columns.server), table.name, quoted(tables.columns[t][key].name)),
                [&](const char* data, int size) { parser.feed(data, size); });
            parser.finish();
        }
        progress.finish();
        copyHistoryOut(server, to);
        server.exec(QStringLiteral("COMMIT"));
        for (const QString& statement : std::as_const(indexes))
            to.exec(statement);
        // The find index from the titles copied, as init makes it.
        for (const QString& statement : sqliteFindIndexSql().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            to.exec(statement);
        to.exec(QStringLiteral("COMMIT"));
        checkRowCopy(to, pending.target(), counts);
        keepNoLog(to);
    }
    pending.publish();
    out << "Backed up alias " << alias.name << " (" << placeOf(alias) << ") to " << pending.target() << ": "
        << countsText(counts) << ", a database of Knigi for the sqlite driver\n";
}

void restoreFile(
    const Alias& alias, const QString& file, bool force, const QString& allowed, QTextStream& out, QTextStream& err)
{
    refuseDamagedFile(file, err);
    if (alias.path.isEmpty())
        throw Exception(QStringLiteral("Alias %1 names no database file").arg(alias.name));
    const QString target = alias.path;
    if (QFileInfo(target).isDir())
        throw Exception(QStringLiteral("%1 of alias %2 is a folder, not a database file").arg(target, alias.name));
    if (sameFile(target, file))
        throw Exception(
            QStringLiteral("%1 is the database of alias %2 itself; nothing was changed").arg(file, alias.name));
    const int busyTimeout = busyTimeoutOf(alias);

    SqliteFile from(file, SqliteFile::Mode::Reading, busyTimeout, err);
    from.exec(QStringLiteral("BEGIN"));
    from.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema"));
    const Counts counts = countRows(from);

    bool replaced = false;
    if (QFileInfo::exists(target)) {
        // Into the database in place, under its own write lock: a program
        // that has it open reads the old pages or the new ones, never a
        // file renamed away beneath it with its log.
        SqliteFile to(target, SqliteFile::Mode::ReadWrite, busyTimeout, err);
        if (!force) {
            // Empty tables of the program may go without asking; rows or
            // other tables may not.
            const Counts old = countRows(to);
            const HistoryCount history = countHistory(to);
            // The find index of the titles is part of kng.
            const qint64 tables = to.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                                           "AND name NOT LIKE '%1%'")
                                                .arg(QLatin1String(kSqliteFindTable)))
                                      .toLongLong()
                - history.tables;
            QString held;
            if (qMax<qint64>(old.departments, 0) + qMax<qint64>(old.books, 0) > 0)
                held = QStringLiteral("%1 departments and %2 books")
                           .arg(qMax<qint64>(old.departments, 0))
                           .arg(qMax<qint64>(old.books, 0));
            else if (tables > (old.departments >= 0) + (old.books >= 0))
                held = QStringLiteral("tables other than Otdel and kng");
            else if (history.entries > 0)
                held = QStringLiteral("%1 entries of the history of its changes").arg(history.entries);
            if (!held.isEmpty())
                throw Exception(
                    QStringLiteral("The database %1 of alias %2 holds %3; nothing was changed (--force replaces it)")
                        .arg(target, alias.name, held));
        }
        const QString mode = to.scalar(QStringLiteral("PRAGMA journal_mode")).toString();
        const qint64 ourPageSize = to.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
        const qint64 theirPageSize = from.scalar(QStringLiteral("PRAGMA page_size")).toLongLong();
        if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0 && ourPageSize != theirPageSize)
            throw Exception(QStringLiteral("%1 has pages of %2 bytes and the database %3 of alias %4, which keeps a "
                                           "write-ahead log, of %5: the backup cannot go into it in place; nothing "
                                           "was changed")
                                .arg(file)
                                .arg(theirPageSize)
                                .arg(target, alias.name)
                                .arg(ourPageSize));
        copyPages(from, to, QStringLiteral("restore"), kNothingChanged, err);
        replaced = true;
    } else {
        PendingFile pending(target, false, PendingFile::Kind::Database);
        {
            SqliteFile to(pending.path(), SqliteFile::Mode::ReadWrite, busyTimeout, err);
            to.setShownName(target);
            copyPages(from, to, QStringLiteral("restore"), kNothingChanged, err);
            // As 'knigi-admin init' makes the program's databases; closing
            // takes the log back into the file.
            to.exec(QStringLiteral("PRAGMA journal_mode = WAL"));
        }
        throwIfInterrupted(kNothingChanged);
        pending.publish();
    }
    from.commit();
    {
        // The restore is one entry of each table's history, in the file as
        // it is now.
        SqliteFile restored(target, SqliteFile::Mode::ReadWrite, busyTimeout, err);
        if (fileHasTable(restored, QLatin1String(kHistoryWriterTable))) {
            restored.exec(QStringLiteral("BEGIN IMMEDIATE"));
            for (const HistoryTable& table : historyTables())
                if (fileHasTable(restored, table.historyName()))
                    restored.exec(historyCommandSql(
                        QStringLiteral("sqlite"), table.table, restoredNote(file, counts), historyWriter()));
            restored.commit();
        }
    }
    out << "Restored alias " << alias.name << " (" << target << (replaced ? ")" : ", made anew)") << " from "
        << QFileInfo(file).absoluteFilePath()
        << (countsText(counts).isEmpty() ? QString() : QStringLiteral(": ") + countsText(counts)) << allowed << "\n";
}

void restoreServer(
    const Alias& alias, const QString& file, bool force, const QString& allowed, QTextStream& out, QTextStream& err)
{
    refuseDamagedFile(file, err);
    const ServerTables tables = serverTables(alias, kNothingChanged);
    SqliteFile from(file, SqliteFile::Mode::Reading, busyTimeoutOf(alias), err);
    // The columns by name, as the schema gives them: a view (another
    // program's, which might never end) is not run for them.
    QVector<ColumnInfo> fileColumns[2];
    for (int t = 0; t < 2; ++t)
        for (const QString& name :
            from.column(QStringLiteral("SELECT name FROM pragma_table_info('%1')").arg(programTables()[t].name))) {
            ColumnInfo column;
            column.name = name;
            fileColumns[t] << column;
        }
    from.exec(QStringLiteral("BEGIN"));
    const Counts counts = countRows(from);

    PgServer server(alias);
    server.exec(QStringLiteral("BEGIN"));
    if (!force) {
        Counts old;
        old.departments = server.scalar(QStringLiteral("SELECT count(*) FROM otdel")).toLongLong();
        old.books = server.scalar(QStringLiteral("SELECT count(*) FROM kng")).toLongLong();
        if (old.departments + old.books > 0)
            throw Exception(
                QStringLiteral("The tables of alias %1 hold %2; nothing was changed (--force replaces them)")
                    .arg(alias.name, countsText(old)));
    }
    // The rows are put back as one entry of each table's history, not one
    // a row.
    QStringList quiet;
    for (const HistoryTable& table : historyTables())
        if (server
                .scalar(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass($1) AND tgname = "
                                       "$2 AND NOT tgisinternal"),
                    { table.table.toUtf8(), table.triggerNames(true).constFirst().toUtf8() })
                .toInt()
            > 0)
            quiet << table.table;
    for (const QString& table : std::as_const(quiet))
        server.exec(historyQuietSql(QStringLiteral("postgresql"), table, {}));
    server.exec(QStringLiteral("TRUNCATE kng, otdel"));
    Progress progress(err, QStringLiteral("restore"), counts.departments + counts.books, QStringLiteral("rows"));
    qint64 rows = 0;
    for (int t = 0; t < 2; ++t) {
        const ProgramTable& table = programTables()[t];
        const SharedColumns columns = sharedColumns(table, tables.columns[t], fileColumns[t], true);
        SqliteQuery select(
            from, QStringLiteral("SELECT %1 FROM %2 ORDER BY %3").arg(joinQuoted(columns.ours), table.name, table.key));
        const QString where = QStringLiteral("table %1 of %2").arg(table.name, file);
        copyRowsIn(server,
            QStringLiteral("COPY %1 (%2) FROM STDIN (FORMAT csv)").arg(table.name, joinQuoted(columns.server)), select,
            int(columns.ours.size()), where, [&](qint64 batch) { progress.update(rows += batch); });
        // New records of the program get the numbers after the restored ones.
        server.exec(QStringLiteral("SELECT setval(s, coalesce((SELECT max(%1) FROM %2), 0) + 1, false) "
                                   "FROM pg_get_serial_sequence('%2', '%3') AS s WHERE s IS NOT NULL")
                        .arg(quoted(tables.columns[t][columnIndex(tables.columns[t], table.key)].name), table.name,
                            tables.columns[t][columnIndex(tables.columns[t], table.key)].name));
    }
    progress.finish();
    copyHistoryIn(from, server, file);
    for (const QString& table : std::as_const(quiet)) {
        server.exec(historyLoudSql(QStringLiteral("postgresql"), table));
        server.exec(historyCommandSql(QStringLiteral("postgresql"), table, restoredNote(file, counts), {}));
    }
    server.commit();
    from.commit();
    out << "Restored alias " << alias.name << " (" << placeOf(alias) << ") from " << QFileInfo(file).absoluteFilePath()
        << ": " << countsText(counts)
        << (allowed.isEmpty() ? QString() : allowed + QStringLiteral(" (only the rows went to the server)")) << "\n";
}

} // namespace

void backupDatabase(const Alias& alias, const QString& file, bool force, QTextStream& out, QTextStream& err)
{
    InterruptGuard guard;
    if (isServerAlias(alias))
        backupServer(alias, file, force, out, err);
    else
        backupFile(alias, file, force, out, err);
}

void restoreDatabase(
    const Alias& alias, const QString& file, bool force, bool allowTriggers, QTextStream& out, QTextStream& err)
{
    if (!QFileInfo::exists(file))
        throw Exception(QStringLiteral("There is no file %1").arg(file));
    InterruptGuard guard;
    QString allowed;
    // A file that is no SQLite database at all is refused below.
    QFile head(file);
    if (head.open(QIODevice::ReadOnly) && head.read(16) == QByteArray("SQLite format 3", 16))
        allowed = refuseForeignObjects(file, busyTimeoutOf(alias), allowTriggers, err);
    head.close();
    if (isServerAlias(alias))
        restoreServer(alias, file, force, allowed, out, err);
    else
        restoreFile(alias, file, force, allowed, out, err);
}

} // namespace knigi
