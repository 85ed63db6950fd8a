#include "historytool.h"

#include "history.h"
#include "knigitables.h"
#include "schema.h"

namespace knigi {

namespace {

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
    connection.execute(historySql(driver));
    if (!server)
        connection.execute(QStringLiteral("PRAGMA user_version = %1").arg(kSchemaVersion));
    return QStringLiteral("Made the history of the changes (%1)").arg(missing.join(QStringLiteral(", ")));
}

} // namespace knigi
