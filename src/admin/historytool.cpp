/*
 * Checks, creates, lists and purges the change history that the program's tables keep in companion
 * tables. The list of missing pieces drives both the check's report and the upgrade, so the two
 * agree on what is incomplete. The history command opens its own connection and demands every
 * history table before it prints or deletes anything, while the checks and the upgrade work on the
 * caller's connection. A cutoff date is expected as UTC text and narrows listing and purging with
 * the same condition.
 */
#include "historytool.h"

#include "driver.h"
#include "exception.h"
#include "history.h"
#include "interruption.h"
#include "knigitables.h"
#include "progress.h"
#include "schema.h"

#include <QDateTime>

#include <pwd.h>
#include <unistd.h>

namespace knigi {

namespace {

// A null b leaves :b out, for the queries that name only :a; the statement must return a count.
bool found(Connection& connection, const QString& sql, const QString& a, const QString& b = {})
{
    ParamValues params { { QStringLiteral("a"), a } };
    if (!b.isNull())
        params.append({ QStringLiteral("b"), b });
    return connection.execute(sql, params).toLongLong() > 0;
}

} // namespace

QStringList missingHistory(Connection& connection, bool server)
{
    const QString tableSql = server ? QStringLiteral("SELECT count(*) FROM pg_class WHERE oid = to_regclass(:a)")
                                    : QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                                     "AND name = :a COLLATE NOCASE");
    // PostgreSQL folds unquoted names to lower case, hence lower(:a); the tgisinternal rows are
    // triggers the server makes itself, for constraints for instance.
    const QString triggerSql = server
        ? QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass(:b) AND tgname = lower(:a) "
                         "AND NOT tgisinternal")
        : QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger' AND name = :a COLLATE NOCASE "
                         "AND tbl_name = :b COLLATE NOCASE");
    QStringList missing;
    if (!server && !found(connection, tableSql, QLatin1String(kHistoryWriterTable)))
        missing << QStringLiteral("table %1").arg(QLatin1String(kHistoryWriterTable));
    for (const HistoryTable& table : historyTables()) {
        if (!hasTable(connection, table.table))
            continue;
        const QString history = table.historyName();
        // A missing history table stands for its triggers too, so they get no lines of their own.
        if (!found(connection, tableSql, history)) {
            missing << QStringLiteral("table %1").arg(history);
            continue;
        }
        for (const QString& trigger : table.triggerNames(server))
            if (!found(connection, triggerSql, trigger, table.table))
                missing << QStringLiteral("trigger %1 on table %2").arg(trigger, table.table);
        if (server && !found(connection, triggerSql, history + QStringLiteral("_guard"), history))
            missing << QStringLiteral("trigger %1_guard on table %1").arg(history);
    }
    return missing;
}

QStringList historyProblems(Connection& connection, bool server)
{
    QStringList problems;
    for (const QString& piece : missingHistory(connection, server))
        problems << QStringLiteral("the history of the changes is not kept in full: there is no %1 "
                                   "(knigi-admin upgrade makes it)")
                        .arg(piece);
    return problems;
}

QString upgradeHistory(Connection& connection, bool server)
{
    const QStringList missing = missingHistory(connection, server);
    if (missing.isEmpty())
        return {};
    const QString driver = server ? QStringLiteral("postgresql") : QStringLiteral("sqlite");
    // The script is run whole whatever is missing; the list only decides whether to run it and
    // words the answer.
    connection.execute(historySql(driver));
    if (!server)
        connection.execute(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    return QStringLiteral("Made the history of the changes (%1)").arg(missing.join(QStringLiteral(", ")));
}

// The formats are tried in turn and each must match the whole text. A bare date means local
// midnight: three hours ahead of UTC it becomes 21:00:00.000 of the day before.
QString historyTime(const QString& date)
{
    for (const char* format : { "yyyy-MM-dd", "yyyy-MM-dd HH:mm", "yyyy-MM-dd HH:mm:ss", "yyyy-MM-ddTHH:mm:ss" }) {
        const QDateTime time = QDateTime::fromString(date, QLatin1String(format));
        if (time.isValid())
            return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    }
    return {};
}

namespace {

// A null becomes a dash, so it stays apart from an empty text in the output.
QString shown(const QVariant& value)
{
    return value.isNull() ? QStringLiteral("-") : value.toString();
}

} // namespace

const ProgramTable* historyProgramTable(const QString& name)
{
    // Built once and kept for the life of the process, so the pointers handed out stay valid. The
    // Old_ columns come first, then the New_ ones: a table with four recorded columns gives 5 + 4
    // + 4 + 1 = 14. The titles stay empty.
    static const QList<ProgramTable> tables = [] {
        QList<ProgramTable> made;
        for (const HistoryTable& table : historyTables()) {
            QStringList columns { QStringLiteral("NHist"), QStringLiteral("At"), QStringLiteral("Who"),
                QStringLiteral("Op"), QStringLiteral("Rec") };
            for (const char* side : { "Old_", "New_" })
                for (const HistoryColumn& column : table.columns)
                    columns << QLatin1String(side) + column.name;
            columns << QStringLiteral("Note");
            made.append({ table.historyName(), QStringLiteral("NHist"), columns, {} });
        }
        return made;
    }();
    for (const ProgramTable& table : tables)
        if (table.name.compare(name, Qt::CaseInsensitive) == 0)
            return &table;
    return nullptr;
}

// The effective user counts, not the one who started the process; if the user database has no
// entry for it, USER is taken, which may be empty.
QString historyWriter()
{
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? QString::fromLocal8Bit(pw->pw_name) : qEnvironmentVariable("USER");
}

void historyCommand(const Alias& alias, const QString& before, bool purge, QTextStream& out, QTextStream& err)
{
    // Set before the database is opened, so that a later signal is only noted and the loops below
    // can stop in good order.
    InterruptGuard guard;
    const bool server = isServerAlias(alias);
    std::unique_ptr<Connection> connection = Drivers::open(alias);
    for (const HistoryTable& table : historyTables())
        if (!hasTable(*connection, table.historyName()))
            throw Exception(QStringLiteral("The database of alias %1 (%2) keeps no history of table %3: "
                                           "knigi-admin upgrade makes it")
                                .arg(alias.name, placeOf(alias), table.table));
    // Strictly earlier: an entry at exactly the given time is neither listed nor removed. Without
    // a date there is no condition and no parameter, so the whole history is meant.
    const QString condition = before.isEmpty() ? QString() : QStringLiteral(" WHERE At < :before");
    const ParamValues params = before.isEmpty() ? ParamValues {} : ParamValues { { QStringLiteral("before"), before } };
    if (!purge) {
        for (const HistoryTable& table : historyTables()) {
            std::unique_ptr<Cursor> rows = connection->openQuery(
                QStringLiteral("SELECT * FROM %1%2 ORDER BY NHist").arg(table.historyName(), condition), params);
            const QVector<ColumnInfo>& columns = rows->columns();
            const auto at = [&](const Row& row, const QString& name) { return row.value(columnIndex(columns, name)); };
            for (int i = 0; i < rows->rowCount(); ++i) {
                throwIfInterrupted(QStringLiteral("nothing was changed"));
                const Row& row = rows->row(i);
                const QString op = at(row, QStringLiteral("Op")).toString();
                QStringList changed;
                for (const HistoryColumn& column : table.columns) {
                    const QVariant was = at(row, QStringLiteral("Old_") + column.name);
                    const QVariant is = at(row, QStringLiteral("New_") + column.name);
                    // An insert or delete shows every recorded column, an update only those that
                    // differ. Null and empty text both convert to an empty string, so nullness is
                    // compared separately; 120 raised to 150 shows as 120 -> 150.
                    if (op == QLatin1String("insert") || op == QLatin1String("delete") || was.isNull() != is.isNull()
                        || was.toString() != is.toString())
                        changed << QStringLiteral("%1: %2 -> %3").arg(column.name, shown(was), shown(is));
                }
                if (!at(row, QStringLiteral("Note")).isNull())
                    changed << at(row, QStringLiteral("Note")).toString();
                out << table.table << '\t' << at(row, QStringLiteral("NHist")).toString() << '\t'
                    << at(row, QStringLiteral("At")).toString() << '\t' << shown(at(row, QStringLiteral("Who"))) << '\t'
                    << op << '\t' << shown(at(row, QStringLiteral("Rec"))) << '\t' << changed.join(QStringLiteral("; "))
                    << '\n';
            }
        }
        return;
    }

    // One transaction: the entries are gone, or all of them are there.
    connection->execute(server ? QStringLiteral("BEGIN") : QStringLiteral("BEGIN IMMEDIATE"));
    qint64 removed = 0;
    try {
        // The count only feeds the progress. On SQLite BEGIN IMMEDIATE already holds the write
        // lock, so no other connection can add entries between it and the deletes.
        qint64 total = 0;
        for (const HistoryTable& table : historyTables())
            total += connection
                         ->execute(
                             QStringLiteral("SELECT count(*) FROM %1%2").arg(table.historyName(), condition), params)
                         .toLongLong();
        Progress progress(err, QStringLiteral("purge"), total, QStringLiteral("entries"));
        constexpr int kBatch = 10000;
        for (const HistoryTable& table : historyTables()) {
            const QString name = table.historyName();
            const QString batch = QStringLiteral("DELETE FROM %1 WHERE NHist IN (SELECT NHist FROM %1%2 ORDER BY NHist "
                                                 "LIMIT %3)")
                                      .arg(name, condition)
                                      .arg(kBatch);
            // Ends at the first batch that is not full: 25000 entries go as 10000, 10000 and 5000,
            // while 20000 take a third, empty batch. Between batches a signal is noticed and the
            // progress moves.
            for (;;) {
                throwIfInterrupted(QStringLiteral("nothing was changed"));
                const qint64 earlier = removed;
                if (server) {
                    // RETURNING yields one row for each deleted entry, and the outer SELECT turns
                    // them into the number.
                    removed
                        += connection
                               ->execute(
                                   QStringLiteral("WITH gone AS (%1 RETURNING 1) SELECT count(*) FROM gone").arg(batch),
                                   params)
                               .toLongLong();
                } else {
                    connection->execute(batch, params);
                    // changes() reports the latest DELETE on this connection, so no other write
                    // may come between the two.
                    removed += connection->execute(QStringLiteral("SELECT changes()"), {}).toLongLong();
                }
                progress.update(removed);
                if (removed - earlier < kBatch)
                    break;
            }
        }
        progress.finish();
        // The last moment at which the message is true; a signal after COMMIT is no longer acted
        // on.
        throwIfInterrupted(QStringLiteral("nothing was changed"));
        connection->execute(QStringLiteral("COMMIT"));
    } catch (...) {
        // Also reached by Interrupted. An error of ROLLBACK itself is swallowed, so that the first
        // cause reaches the caller.
        try {
            connection->execute(QStringLiteral("ROLLBACK"));
        } catch (const Exception&) {
        }
        throw;
    }
    out << "Removed " << removed << (removed == 1 ? " entry" : " entries") << " of the history"
        << (before.isEmpty() ? QString() : QStringLiteral(" from before %1 UTC").arg(before)) << " of alias "
        << alias.name << " (" << placeOf(alias) << ")\n";
}

} // namespace knigi
