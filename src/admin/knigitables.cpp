/*
 * Describes the program's two tables and judges whether a database holds them in usable form. The
 * static table list supplies names, spellings and grid titles, and lookups in it ignore case.
 * Judging a file goes in stages: the raw header, then SQLite's own marks and integrity, then the
 * schema through an ordinary driver connection; a problem in one stage keeps the later ones from
 * running. Triggers and views that differ from the program's own are singled out before the last
 * stage, so that a view in the place of a table is not read.
 */
#include "knigitables.h"

#include "driver.h"
#include "exception.h"
#include "fieldtype.h"
#include "findindexes.h"
#include "schema.h"
#include "sqlitefile.h"

#include <QFile>
#include <QFileInfo>

#include <sqlite3.h>

namespace knigi {

// begin is the statement that opens the transaction; work must neither commit nor roll back by
// itself and reports failure by throwing Exception. A COMMIT that fails is rolled back as well.
void inTransaction(Connection& connection, const QString& begin, const std::function<void()>& work)
{
    connection.execute(begin);
    try {
        work();
        connection.execute(QStringLiteral("COMMIT"));
    } catch (const Exception&) {
        // A failing ROLLBACK is ignored, so that the caller gets the error that led to it.
        try {
            connection.execute(QStringLiteral("ROLLBACK"));
        } catch (const Exception&) {
        }
        throw;
    }
}

namespace {

constexpr int kDefaultBusyTimeoutMs = 5000;

// What a column of the program must be, as its fields are.
struct Requirement {
    QString column;
    FieldType kind; // Integer stands for the integer family, String for the character one
};

// Any name but kng gets the list of Otdel, which is the key alone; Otdel's other columns are not
// checked.
QList<Requirement> requirements(const QString& table)
{
    if (table == QLatin1String("kng"))
        return { { QStringLiteral("NKng"), FieldType::Integer }, { QStringLiteral("Kng"), FieldType::String },
            { QStringLiteral("NOtdel"), FieldType::Integer }, { QStringLiteral("Cena"), FieldType::Integer } };
    return { { QStringLiteral("NOtdel"), FieldType::Integer } };
}

} // namespace

// columns and titles run in parallel: position c in one belongs to position c in the other, and
// both title lookups rely on it. The title Номер отд stands in both tables, so a title is looked
// up within one table.
const QList<ProgramTable>& programTables()
{
    static const QList<ProgramTable> tables {
        { QStringLiteral("Otdel"), QStringLiteral("NOtdel"),
            { QStringLiteral("NOtdel"), QStringLiteral("Otdel"), QStringLiteral("Boss"), QStringLiteral("KolStd") },
            { QStringLiteral("Номер отд"), QStringLiteral("Отдел"), QStringLiteral("Начальник"),
                QStringLiteral("Колич. сотруд") } },
        { QStringLiteral("kng"), QStringLiteral("NKng"),
            { QStringLiteral("NKng"), QStringLiteral("Kng"), QStringLiteral("NOtdel"), QStringLiteral("Cena") },
            { QStringLiteral("Номер книги"), QStringLiteral("Книга"), QStringLiteral("Номер отд"),
                QStringLiteral("Цена") } },
    };
    return tables;
}

const ProgramTable* programTable(const QString& name)
{
    for (const ProgramTable& table : programTables())
        if (table.name.compare(name, Qt::CaseInsensitive) == 0)
            return &table;
    return nullptr;
}

// An unknown column comes back as it was given, not empty.
QString programSpelling(const ProgramTable& table, const QString& column)
{
    for (const QString& known : table.columns)
        if (known.compare(column, Qt::CaseInsensitive) == 0)
            return known;
    return column;
}

QString gridTitle(const ProgramTable& table, const QString& column)
{
    for (int c = 0; c < table.columns.size(); ++c)
        if (table.columns[c].compare(column, Qt::CaseInsensitive) == 0)
            return table.titles.value(c);
    return {};
}

// Blanks around text are ignored, so Цена with spaces on both sides still gives Cena in kng; an
// unknown title gives an empty string.
QString columnTitled(const ProgramTable& table, const QString& text)
{
    for (int c = 0; c < table.titles.size(); ++c)
        if (table.titles[c].compare(text.trimmed(), Qt::CaseInsensitive) == 0)
            return table.columns[c];
    return {};
}

Alias findAlias(const QString& name)
{
    AliasRegistry registry;
    const std::optional<Alias> alias = registry.find(name);
    if (!alias)
        throw Exception(QStringLiteral("There is no alias %1 in the registry %2").arg(name, registry.filePath()));
    Drivers::find(alias->driver, alias->name);
    return *alias;
}

bool isServerAlias(const Alias& alias)
{
    return Drivers::hasFeature(alias.driver, DriverFeature::Server);
}

// Zero is a valid wait and is kept; a missing, unreadable or negative value such as -1 gives 5000.
int busyTimeoutOf(const Alias& alias)
{
    bool ok = false;
    const int wait = alias.params.value(QLatin1String(kBusyTimeoutKey)).toInt(&ok);
    return ok && wait >= 0 ? wait : kDefaultBusyTimeoutMs;
}

QString databaseFileOf(const Alias& alias)
{
    if (alias.path.isEmpty())
        throw Exception(QStringLiteral("Alias %1 names no database file").arg(alias.name));
    const QFileInfo file(alias.path);
    if (file.isDir())
        throw Exception(QStringLiteral("%1 of alias %2 is a folder, not a database file").arg(alias.path, alias.name));
    if (!file.exists())
        throw Exception(QStringLiteral("The database file %1 of alias %2 does not exist").arg(alias.path, alias.name));
    return alias.path;
}

QString placeOf(const Alias& alias)
{
    return Drivers::placeOf(alias);
}

bool hasTable(Connection& connection, const QString& table)
{
    return connection
               .execute(Drivers::find(connection.driverName()).tableCountSql, { { QStringLiteral("name"), table } })
               .toLongLong()
        > 0;
}

// The name goes into the SQL as it stands, since a table name cannot be a parameter, so it must be
// a known one. The list is returned by value because the cursor lives only until the end of the
// statement.
QVector<ColumnInfo> tableColumns(Connection& connection, const QString& table)
{
    return connection.openQuery(QStringLiteral("select * from %1").arg(table), {})->columns();
}

// -1 means absent; of two names that differ only in case the first wins.
int columnIndex(const QVector<ColumnInfo>& columns, const QString& name)
{
    for (int i = 0; i < columns.size(); ++i)
        if (columns[i].name.compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

namespace {

// The triggers and views of the program's own tables, as SQLite keeps them:
// made from schemaSql() and the find index in a database in memory.
const QList<QPair<QString, QString>>& ownObjects()
{
    // Letting SQLite make the objects gives their text just as sqlite_schema stores it, so it can
    // be compared exactly. Done once; should the script fail, the list is empty and foreignObjects
    // takes each trigger and view as foreign.
    static const QList<QPair<QString, QString>> own = [] {
        QList<QPair<QString, QString>> found;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) == SQLITE_OK
            && sqlite3_exec(db, (schemaSql(QStringLiteral("sqlite")) + sqliteFindIndexSql()).toUtf8().constData(),
                   nullptr, nullptr, nullptr)
                == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(
                db, "SELECT name, sql FROM sqlite_schema WHERE type IN ('trigger', 'view')", -1, &statement, nullptr);
            while (statement && sqlite3_step(statement) == SQLITE_ROW)
                found.append({ QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))),
                    QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1))) });
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return found;
    }();
    return own;
}

} // namespace

QString ForeignObject::described() const
{
    if (type == QLatin1String("trigger"))
        return QStringLiteral("trigger \"%1\" on table %2").arg(name, table);
    return QStringLiteral("%1 \"%2\"").arg(type, name);
}

// Name and SQL text must both match the program's own, so a trigger with a known name but a
// changed body is listed too.
QList<ForeignObject> foreignObjects(SqliteFile& file)
{
    // Reading the schema runs none of them.
    QList<ForeignObject> foreign;
    SqliteQuery rows(file,
        QStringLiteral("SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema "
                       "WHERE type IN ('trigger', 'view') ORDER BY type, name"));
    const auto text = [&](int column) {
        return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(rows.handle(), column)));
    };
    while (rows.step()) {
        const QString name = text(1);
        const QString sql = text(3);
        if (ownObjects().contains({ name, sql }))
            continue;
        // One line of at most 160 characters is shown; the ellipsis marks a cut, whether within
        // the line or because more lines follow.
        constexpr int kShownChars = 160;
        QString first = sql.section(QLatin1Char('\n'), 0, 0).trimmed();
        if (first.size() > kShownChars)
            first = first.left(kShownChars) + QStringLiteral(" …");
        else if (sql.contains(QLatin1Char('\n')))
            first += QStringLiteral(" …");
        foreign.append({ text(0), name, text(2), first });
    }
    return foreign;
}

// Gives the program's spelling, not the object's: a view named KNG comes back as kng, since
// schemaProblems compares with the exact table name.
QStringList foreignViewsOfProgramTables(const QList<ForeignObject>& foreign)
{
    QStringList views;
    for (const ForeignObject& object : foreign)
        if (object.type == QLatin1String("view") && programTable(object.name))
            views << programTable(object.name)->name;
    return views;
}

// Tables named in unread are tested for being there but not opened, because selecting from a view
// runs the SQL in it. One bad table or column does not end the search: the rest are still
// examined.
QStringList schemaProblems(Connection& connection, const QStringList& unread)
{
    QStringList problems;
    for (const ProgramTable& table : programTables()) {
        if (!hasTable(connection, table.name)) {
            problems << QStringLiteral("there is no table %1").arg(table.name);
            continue;
        }
        if (unread.contains(table.name))
            continue;
        QVector<ColumnInfo> columns;
        try {
            columns = tableColumns(connection, table.name);
        } catch (const Exception& e) {
            problems << QStringLiteral("table %1 cannot be read: %2").arg(table.name, e.message());
            continue;
        }
        for (const Requirement& need : requirements(table.name)) {
            const int c = columnIndex(columns, need.column);
            if (c < 0) {
                problems << QStringLiteral("table %1: Field '%2' not found").arg(table.name, need.column);
                continue;
            }
            const FieldType actual = columns[c].type;
            const bool fits = need.kind == FieldType::Integer ? isIntegerFamily(actual) : isStringFamily(actual);
            if (!fits)
                problems << QStringLiteral("table %1: Type mismatch for field '%2', expecting: %3 actual: %4")
                                .arg(table.name, need.column, fieldTypeName(need.kind), fieldTypeName(actual));
        }
    }
    return problems;
}

// A file with another application_id is not judged here, as its version number need not follow
// this program's count. Version kSchemaVersion itself is accepted, kSchemaVersion + 1 is not.
QString newerTablesProblem(const QString& path, qint32 applicationId, int version)
{
    if (applicationId != kApplicationId || version <= kSchemaVersion)
        return {};
    return QStringLiteral("%1 holds tables of version %2, newer than this knigi-admin knows (%3)")
        .arg(path)
        .arg(version)
        .arg(kSchemaVersion);
}

QStringList knigiFileProblems(const QString& path, QTextStream& err)
{
    {
        // Closed again at the end of the block, before SQLite opens the file: on POSIX systems
        // closing any descriptor of a file drops the process's locks on it.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw Exception(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
        const QByteArray head = file.read(16);
        if (head.isEmpty())
            return { QStringLiteral("%1 is empty").arg(path) };
        // The 16 bytes are the 15 characters and the terminating zero of the literal; a shorter
        // file fails the comparison too.
        if (head != QByteArray("SQLite format 3", 16))
            return { QStringLiteral("%1 is not an SQLite database file").arg(path) };
    }
    QStringList problems;
    QStringList unread;
    {
        SqliteFile file(path, SqliteFile::Mode::Reading, kDefaultBusyTimeoutMs, err);
        const qint32 id = qint32(file.scalar(QStringLiteral("PRAGMA application_id")).toLongLong());
        // 0 is what SQLite reports when no id was set, so such a file goes on to the other checks.
        if (id != 0 && id != kApplicationId)
            return { QStringLiteral("%1 is not a database of Knigi: its application_id is 0x%2, not 0x%3")
                         .arg(path)
                         .arg(quint32(id), 8, 16, QLatin1Char('0'))
                         .arg(quint32(kApplicationId), 8, 16, QLatin1Char('0')) };
        const QString newer = newerTablesProblem(path, id, file.scalar(QStringLiteral("PRAGMA user_version")).toInt());
        // Does not return yet, so a newer file is also checked for damage and both can be
        // reported.
        if (!newer.isEmpty())
            problems << newer;
        const QStringList integrity = file.integrity(true);
        if (integrity != QStringList { QStringLiteral("ok") })
            for (const QString& line : integrity)
                problems << QStringLiteral("%1 is damaged: %2").arg(path, line);
        if (problems.isEmpty())
            unread = foreignViewsOfProgramTables(foreignObjects(file));
    }
    // Only a file with nothing against it so far is opened through the driver.
    if (!problems.isEmpty())
        return problems;
    std::unique_ptr<Connection> connection
        = Drivers::open({ QFileInfo(path).fileName(), QStringLiteral("sqlite"), path, {} });
    for (const QString& problem : schemaProblems(*connection, unread))
        problems << QStringLiteral("%1: %2").arg(path, problem);
    return problems;
}

} // namespace knigi
