#include "csvtransfer.h"

#include "csv.h"
#include "csvvalues.h"
#include "driver.h"
#include "exception.h"
#include "fieldtype.h"
#include "interruption.h"
#include "knigitables.h"
#include "pendingfile.h"
#include "pgserver.h"
#include "progress.h"
#include "sqlitefile.h"

#include <QFile>
#include <QFileInfo>
#include <QUtf8StringView>

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include <sqlite3.h>

#include <unistd.h>

namespace knigi {

namespace {

// Written out, or read in, a piece at a time.
constexpr qsizetype kChunkBytes = 256 * 1024;
// SQLite's page cache while rows are written: a bound, reached only by
// large tables (SQLite's default is 2 MB).
constexpr int kImportCacheKiB = 16 * 1024;
// Keys asked of the server at a time.
constexpr int kKeysPerQuery = 10000;

const QString kNothingChanged = QStringLiteral("nothing was changed");

QString quoted(const QString& name)
{
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QLatin1String("\"\"")) + QLatin1Char('"');
}

const ProgramTable& knownTable(const QString& name)
{
    const ProgramTable* table = programTable(name);
    if (!table)
        throw Exception(QStringLiteral("Unknown table '%1': use Otdel or kng").arg(name));
    return *table;
}

// The table's columns as the engine reports them; Exception when the
// database has no such table.
QVector<ColumnInfo> columnsOf(const Alias& alias, const ProgramTable& table)
{
    std::unique_ptr<Connection> connection = Drivers::open(alias);
    if (!hasTable(*connection, table.name))
        throw Exception(QStringLiteral("There is no table %1 in the database of alias %2 (%3)")
                            .arg(table.name, alias.name, placeOf(alias)));
    return tableColumns(*connection, table.name);
}

// ---------------------------------------------------------------- export

// Where the CSV goes: a file that takes its name at the end, or standard
// output; written a chunk at a time.
class CsvOutput {
public:
    CsvOutput(const QString& file, bool force)
    {
        if (file.isEmpty()) {
            if (!m_file.open(STDOUT_FILENO, QIODevice::WriteOnly, QFileDevice::DontCloseHandle))
                throw Exception(QStringLiteral("Cannot write to standard output"));
            return;
        }
        m_pending.emplace(file, force, PendingFile::Kind::Plain);
        m_file.setFileName(m_pending->path());
        if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw Exception(QStringLiteral("Cannot write %1: %2").arg(m_pending->target(), m_file.errorString()));
    }

    QByteArray& buffer() { return m_buffer; }
    // True when the rows go to a terminal, where a progress line would
    // come between them.
    bool toTerminal() const { return !m_pending && ::isatty(STDOUT_FILENO) == 1; }

    void writeIfFull()
    {
        if (m_buffer.size() >= kChunkBytes)
            write();
    }

    void finish()
    {
        write();
        if (!m_file.flush())
            fail();
        m_file.close();
        if (m_pending)
            m_pending->publish();
    }

    QString target() const { return m_pending ? m_pending->target() : QString(); }

private:
    void write()
    {
        if (!m_buffer.isEmpty() && m_file.write(m_buffer) != m_buffer.size())
            fail();
        m_buffer.clear();
    }

    [[noreturn]] void fail()
    {
        throw Exception(
            QStringLiteral("Cannot write %1: %2")
                .arg(m_pending ? m_pending->target() : QStringLiteral("to standard output"), m_file.errorString()));
    }

    std::optional<PendingFile> m_pending;
    QFile m_file;
    QByteArray m_buffer;
};

void appendHeader(QByteArray& out, const ProgramTable& table, const QVector<ColumnInfo>& columns)
{
    for (int c = 0; c < columns.size(); ++c)
        appendCsvText(out, programSpelling(table, columns[c].name).toUtf8(), c == 0);
    endCsvRecord(out);
}

QString columnList(const QVector<ColumnInfo>& columns)
{
    QStringList names;
    for (const ColumnInfo& column : columns)
        names << quoted(column.name);
    return names.join(QStringLiteral(", "));
}

qint64 exportFromFile(const Alias& alias, const ProgramTable& table, const QVector<ColumnInfo>& columns,
    CsvOutput& output, QTextStream& err)
{
    SqliteFile file(databaseFileOf(alias), SqliteFile::Mode::Reading, busyTimeoutOf(alias), err);
    file.setLeftAsItWas(QStringLiteral("nothing was written"));
    file.exec(QStringLiteral("BEGIN"));
    const qint64 total = file.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(quoted(table.name))).toLongLong();
    const int key = columnIndex(columns, table.key);
    SqliteQuery select(file,
        QStringLiteral("SELECT %1 FROM %2%3")
            .arg(columnList(columns), quoted(table.name),
                key >= 0 ? QStringLiteral(" ORDER BY %1").arg(quoted(columns[key].name)) : QString()));
    Progress progress(err, QStringLiteral("export"), total, QStringLiteral("rows"));
    if (output.toTerminal())
        progress.hide();
    QStringList where;
    for (const ColumnInfo& column : columns)
        where << QStringLiteral("Column %1 of table %2").arg(column.name, table.name);
    qint64 rows = 0;
    QByteArray& out = output.buffer();
    while (select.step()) {
        for (int c = 0; c < columns.size(); ++c)
            appendSqliteValue(out, select.handle(), c, c == 0, false, where[c]);
        endCsvRecord(out);
        output.writeIfFull();
        progress.update(++rows);
        throwIfInterrupted(QStringLiteral("nothing was written"));
    }
    file.exec(QStringLiteral("COMMIT"));
    return rows;
}

qint64 exportFromServer(const Alias& alias, const ProgramTable& table, const QVector<ColumnInfo>& columns,
    CsvOutput& output, QTextStream& err)
{
    PgServer server(alias);
    server.setLeftAsItWas(QStringLiteral("nothing was written"));
    server.exec(QStringLiteral("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));
    const qint64 total = server.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(table.name)).toLongLong();
    const int key = columnIndex(columns, table.key);
    Progress progress(err, QStringLiteral("export"), total, QStringLiteral("rows"));
    if (output.toTerminal())
        progress.hide();
    qint64 rows = 0;
    QByteArray& out = output.buffer();
    // The server's CSV, taken apart and written again with CR LF.
    CsvParser parser([&](const CsvRecord& record) {
        for (int c = 0; c < record.count; ++c) {
            if (record.isNull(c))
                appendCsvNull(out, c == 0);
            else
                appendCsvText(out, record.fields[size_t(c)].data(), qsizetype(record.fields[size_t(c)].size()), c == 0);
        }
        endCsvRecord(out);
        output.writeIfFull();
        progress.update(++rows);
    });
    server.copyOut(QStringLiteral("COPY (SELECT %1 FROM %2%3) TO STDOUT (FORMAT csv)")
                       .arg(columnList(columns), table.name,
                           key >= 0 ? QStringLiteral(" ORDER BY %1").arg(quoted(columns[key].name)) : QString()),
        [&](const char* data, int size) { parser.feed(data, size); });
    parser.finish();
    server.exec(QStringLiteral("COMMIT"));
    return rows;
}

// ---------------------------------------------------------------- import

// A column of the file: where it goes in the table and what it must hold.
struct FileColumn {
    QString header; // as the file names it
    QString name; // as the table does
    FieldType type = FieldType::Unknown;
    int size = 0;
    ValueKind kind = ValueKind::Text;
};

// A value of a file that cannot go into the table, or a line that breaks
// the file's form.
class BadValue : public Exception {
public:
    BadValue(qint64 line, QString message)
        : Exception(std::move(message))
        , m_line(line)
    {
    }
    qint64 line() const noexcept { return m_line; }

private:
    qint64 m_line;
};

// Checks the records of a file against a table: the header first, then
// every row. Throws Exception with the file's name, the line and the
// column of what is wrong.
class RowChecker {
public:
    RowChecker(QString fileName, const ProgramTable& table, const QVector<ColumnInfo>& columns)
        : m_fileName(std::move(fileName))
        , m_table(table)
        , m_columns(columns)
    {
    }

    bool hasHeader() const { return m_haveHeader; }
    const QVector<FileColumn>& fileColumns() const { return m_fileColumns; }
    // The file's column of the key, -1 when the file gives none.
    int keyColumn() const { return m_key; }

    // What is wrong, with the file's name, the line and the column.
    QString describe(qint64 line, int field, const QString& reason) const
    {
        if (field >= 0 && m_haveHeader)
            return QStringLiteral("%1: line %2, column %3: %4")
                .arg(m_fileName)
                .arg(line)
                .arg(field < m_fileColumns.size() ? m_fileColumns[field].header : QString::number(field + 1), reason);
        return QStringLiteral("%1: line %2: %3").arg(m_fileName).arg(line).arg(reason);
    }

    [[noreturn]] void fail(qint64 line, int field, const QString& reason) const
    {
        throw BadValue(line, describe(line, field, reason));
    }

    void header(const CsvRecord& record)
    {
        if (record.count == 1 && record.isNull(0))
            fail(record.line, -1, QStringLiteral("the line is empty; the first line must name the columns"));
        QStringList known;
        for (const ColumnInfo& column : m_columns)
            known << programSpelling(m_table, column.name);
        for (int f = 0; f < record.count; ++f) {
            const std::string& text = record.fields[size_t(f)];
            if (!QUtf8StringView(text.data(), qsizetype(text.size())).isValidUtf8())
                fail(record.line, -1, QStringLiteral("the header is not UTF-8 text"));
            const QString name = QString::fromUtf8(text.data(), qsizetype(text.size()));
            const int c = columnIndex(m_columns, name);
            if (c < 0)
                fail(record.line, -1,
                    QStringLiteral("unknown column '%1' in the header; table %2 has the columns %3")
                        .arg(name, m_table.name, known.join(QStringLiteral(", "))));
            for (const FileColumn& seen : std::as_const(m_fileColumns))
                if (seen.name == m_columns[c].name)
                    fail(record.line, -1, QStringLiteral("the header names column %1 twice").arg(name));
            FileColumn column;
            column.header = name;
            column.name = m_columns[c].name;
            column.type = m_columns[c].type;
            column.size = m_columns[c].type == FieldType::String ? m_columns[c].size : 0;
            column.kind = valueKindOf(m_columns[c].type);
            if (m_columns[c].name.compare(m_table.key, Qt::CaseInsensitive) == 0)
                m_key = f;
            m_fileColumns << column;
        }
        m_haveHeader = true;
    }

    // Checks a row; returns its key (when the file gives keys).
    // True for an empty line (where the header names more than one
    // column), which is held back: at the end of the file such lines do
    // not count, before a row they are wrong.
    bool holdBack(const CsvRecord& record)
    {
        if (m_fileColumns.size() > 1 && record.count == 1 && record.isNull(0)) {
            if (m_emptyLine == 0)
                m_emptyLine = record.line;
            return true;
        }
        if (m_emptyLine > 0)
            fail(m_emptyLine, -1, QStringLiteral("the line is empty"));
        return false;
    }

    qint64 row(const CsvRecord& record) const
    {
        if (record.count != m_fileColumns.size()) {
            if (record.count == 1 && record.isNull(0))
                fail(record.line, -1, QStringLiteral("the line is empty"));
            fail(record.line, -1,
                QStringLiteral("%1 %2 where the header names %3 columns")
                    .arg(record.count)
                    .arg(record.count == 1 ? QStringLiteral("field") : QStringLiteral("fields"))
                    .arg(m_fileColumns.size()));
        }
        qint64 key = 0;
        for (int f = 0; f < record.count; ++f) {
            const FileColumn& column = m_fileColumns[f];
            const std::string& text = record.fields[size_t(f)];
            if (record.isNull(f)) {
                if (f == m_key)
                    fail(record.line, f, QStringLiteral("the key is empty; every row needs its own"));
                continue;
            }
            switch (column.kind) {
            case ValueKind::Integer: {
                qint64 value = 0;
                if (!parseInteger(text, value))
                    fail(record.line, f, QStringLiteral("%1 is not an integer").arg(shownValue(text)));
                if (value < smallestInteger(column.type) || value > largestInteger(column.type))
                    fail(record.line, f,
                        QStringLiteral("%1 is out of the range of %2 (%3 to %4)")
                            .arg(shownValue(text), fieldTypeName(column.type))
                            .arg(smallestInteger(column.type))
                            .arg(largestInteger(column.type)));
                if (f == m_key)
                    key = value;
                break;
            }
            case ValueKind::Float: {
                double value = 0;
                if (!parseFloat(text, value))
                    fail(record.line, f, QStringLiteral("%1 is not a number").arg(shownValue(text)));
                break;
            }
            case ValueKind::Text:
                if (!QUtf8StringView(text.data(), qsizetype(text.size())).isValidUtf8())
                    fail(record.line, f, QStringLiteral("the text is not UTF-8"));
                if (column.size > 0 && utf8Length(text) > column.size)
                    fail(record.line, f,
                        QStringLiteral("%1 is %2 characters long; the column holds %3")
                            .arg(shownValue(text))
                            .arg(utf8Length(text))
                            .arg(column.size));
                break;
            }
        }
        return key;
    }

    // A CsvError of the file in the same words.
    [[noreturn]] void fail(const CsvError& e) const { fail(e.line(), e.field(), e.reason()); }
    QString describe(const CsvError& e) const { return describe(e.line(), e.field(), e.reason()); }

private:
    QString m_fileName;
    const ProgramTable& m_table;
    QVector<ColumnInfo> m_columns;
    QVector<FileColumn> m_fileColumns;
    bool m_haveHeader = false;
    int m_key = -1;
    qint64 m_emptyLine = 0; // the first of the empty lines held back
};

// Reads a file through a parser a chunk at a time, with the progress.
class FileReader {
public:
    FileReader(const QString& path, const QString& shown)
        : m_file(path)
        , m_shown(shown)
    {
        if (!m_file.open(QIODevice::ReadOnly))
            throw Exception(QStringLiteral("Cannot read %1: %2").arg(shown, m_file.errorString()));
    }

    qint64 size() const { return m_file.size(); }

    // Feeds the whole file to parser; update is called after each chunk.
    void readAll(CsvParser& parser, const std::function<void(qint64 done)>& update)
    {
        QByteArray chunk(kChunkBytes, Qt::Uninitialized);
        qint64 done = 0;
        for (;;) {
            const qint64 n = m_file.read(chunk.data(), chunk.size());
            if (n < 0)
                throw Exception(QStringLiteral("Cannot read %1: %2").arg(m_shown, m_file.errorString()));
            if (n == 0)
                break;
            parser.feed(chunk.constData(), n);
            done += n;
            update(done);
            throwIfInterrupted(kNothingChanged);
        }
        parser.finish();
    }

private:
    QFile m_file;
    QString m_shown;
};

// The first of the problems found, by line.
struct Finding {
    qint64 line = std::numeric_limits<qint64>::max();
    QString message;

    void offer(qint64 at, const QString& text)
    {
        if (at < line) {
            line = at;
            message = text;
        }
    }
    bool found() const { return !message.isEmpty(); }
};

// The keys of a file's rows, in the file's order, with their lines; and
// the same sorted, to find keys given twice and keys the table has.
class FileKeys {
public:
    void add(qint64 key, qint64 line)
    {
        m_keys.push_back(key);
        m_lines.push_back(quint32(qMin<qint64>(line, std::numeric_limits<quint32>::max())));
    }

    void sort()
    {
        m_order.resize(m_keys.size());
        std::iota(m_order.begin(), m_order.end(), 0u);
        std::stable_sort(m_order.begin(), m_order.end(), [&](quint32 a, quint32 b) { return m_keys[a] < m_keys[b]; });
    }

    // The first line whose key an earlier line has already.
    void findRepeats(Finding& finding, const RowChecker& checker) const
    {
        size_t group = 0; // where the keys equal to the current one start
        for (size_t i = 1; i < m_order.size(); ++i) {
            if (m_keys[m_order[i]] != m_keys[m_order[i - 1]]) {
                group = i;
                continue;
            }
            // Sorted stably, a group goes by lines: its second is the
            // earliest repeat, after its first.
            if (i != group + 1)
                continue;
            const quint32 row = m_order[i];
            finding.offer(m_lines[row],
                checker.describe(m_lines[row], checker.keyColumn(),
                    QStringLiteral("the key %1 is on line %2 already").arg(m_keys[row]).arg(m_lines[m_order[group]])));
        }
    }

    // The distinct keys in order, for asking the table.
    template <typename Visit> void forEachDistinct(Visit visit) const
    {
        for (size_t i = 0; i < m_order.size(); ++i)
            if (i == 0 || m_keys[m_order[i]] != m_keys[m_order[i - 1]])
                visit(m_keys[m_order[i]], m_lines[m_order[i]]);
    }

private:
    std::vector<qint64> m_keys;
    std::vector<quint32> m_lines;
    std::vector<quint32> m_order;
};

QString existingKeyMessage(const RowChecker& checker, qint64 key, qint64 line, const QString& table)
{
    return checker.describe(line, checker.keyColumn(),
        QStringLiteral("the key %1 is in table %2 already (--replace empties the table first)").arg(key).arg(table));
}

void findExistingInFile(SqliteFile& file, const ProgramTable& table, const QString& keyName, const FileKeys& keys,
    const RowChecker& checker, Finding& finding)
{
    SqliteQuery probe(file, QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?").arg(quoted(table.name), quoted(keyName)));
    keys.forEachDistinct([&](qint64 key, qint64 line) {
        if (line >= finding.line)
            return;
        sqlite3_bind_int64(probe.handle(), 1, key);
        if (probe.step())
            finding.offer(line, existingKeyMessage(checker, key, line, table.name));
        probe.reset();
        throwIfInterrupted(kNothingChanged);
    });
}

void findExistingOnServer(PgServer& server, const ProgramTable& table, const QString& keyName, const FileKeys& keys,
    const RowChecker& checker, Finding& finding)
{
    QByteArray batch;
    QMap<qint64, qint64> lines; // of the batch's keys
    const auto ask = [&]() {
        if (lines.isEmpty())
            return;
        const ServerRows found = server.exec(
            QStringLiteral("SELECT k FROM unnest($1::bigint[]) AS k WHERE EXISTS (SELECT 1 FROM %1 WHERE %2 = k)")
                .arg(table.name, quoted(keyName)),
            { "{" + batch + "}" });
        for (int i = 0; i < found.rows(); ++i) {
            const qint64 key = found.value(i, 0).toLongLong();
            finding.offer(lines.value(key), existingKeyMessage(checker, key, lines.value(key), table.name));
        }
        batch.clear();
        lines.clear();
    };
    keys.forEachDistinct([&](qint64 key, qint64 line) {
        if (!batch.isEmpty())
            batch += ',';
        batch += QByteArray::number(key);
        lines.insert(key, line);
        if (lines.size() >= kKeysPerQuery)
            ask();
    });
    ask();
}

struct ImportPlan {
    QString path;
    QString shown; // the file as the user named it
    const ProgramTable* table = nullptr;
    QVector<ColumnInfo> columns;
    bool replace = false;
};

// The first pass: every row checked up to the first bad one, the keys
// gathered, keys given twice found; what is wrong goes to finding. Nothing
// is written.
qint64 checkFile(const ImportPlan& plan, RowChecker& checker, FileKeys& keys, Finding& finding, QTextStream& err)
{
    FileReader reader(plan.path, plan.shown);
    Progress progress(err, QStringLiteral("checking %1").arg(plan.shown), reader.size(), QStringLiteral("bytes"));
    qint64 rows = 0;
    CsvParser parser([&](const CsvRecord& record) {
        if (!checker.hasHeader()) {
            checker.header(record);
            return;
        }
        if (checker.holdBack(record))
            return;
        const qint64 key = checker.row(record);
        if (checker.keyColumn() >= 0)
            keys.add(key, record.line);
        ++rows;
    });
    try {
        reader.readAll(parser, [&](qint64 done) { progress.update(done, rows); });
    } catch (const CsvError& e) {
        finding.offer(e.line(), checker.describe(e));
    } catch (const BadValue& e) {
        // The keys of the rows before it are asked about as well: the
        // first bad line is the one to tell.
        finding.offer(e.line(), e.message());
    }
    progress.finish();
    if (!checker.hasHeader() && !finding.found())
        throw Exception(QStringLiteral("%1 is empty: its first line must name the columns, as an export writes them")
                            .arg(plan.shown));
    keys.sort();
    keys.findRepeats(finding, checker);
    return rows;
}

// The second pass: the file read again and every row handed to write.
void readRows(const ImportPlan& plan, const QVector<ColumnInfo>& columns, qint64 expectedRows,
    const std::function<void(const CsvRecord&)>& write, QTextStream& err)
{
    RowChecker checker(plan.shown, *plan.table, columns);
    FileReader reader(plan.path, plan.shown);
    Progress progress(err, QStringLiteral("importing %1").arg(plan.shown), reader.size(), QStringLiteral("bytes"));
    qint64 rows = 0;
    CsvParser parser([&](const CsvRecord& record) {
        if (!checker.hasHeader()) {
            checker.header(record);
            return;
        }
        if (checker.holdBack(record))
            return;
        checker.row(record);
        write(record);
        ++rows;
    });
    try {
        reader.readAll(parser, [&](qint64 done) { progress.update(done, rows); });
    } catch (const CsvError& e) {
        checker.fail(e);
    }
    if (rows != expectedRows)
        throw Exception(QStringLiteral("%1 changed while it was imported; nothing was changed").arg(plan.shown));
}

QString importedText(qint64 rows, const ImportPlan& plan, const Alias& alias, qint64 emptied)
{
    QString text = QStringLiteral("Imported %1 %2 into table %3 of alias %4 (%5) from %6")
                       .arg(rows)
                       .arg(rows == 1 ? QStringLiteral("row") : QStringLiteral("rows"))
                       .arg(plan.table->name, alias.name, placeOf(alias), plan.shown);
    if (plan.replace)
        text += QStringLiteral("; the %1 rows it held before were taken out").arg(emptied);
    return text + QLatin1Char('\n');
}

void importIntoFile(const Alias& alias, const ImportPlan& plan, const RowChecker& checked, const FileKeys& keys,
    Finding& finding, qint64 rows, QTextStream& out, QTextStream& err)
{
    const ProgramTable& table = *plan.table;
    SqliteFile file(databaseFileOf(alias), SqliteFile::Mode::ReadWrite, busyTimeoutOf(alias), err);
    // The rows come in the order of the key, the indexes' entries in any:
    // a cache that holds their pages saves writing them again and again.
    file.exec(QStringLiteral("PRAGMA cache_size = -%1").arg(kImportCacheKiB));
    const int key = columnIndex(plan.columns, table.key);
    const QString keyName = key >= 0 ? plan.columns[key].name : table.key;
    if (!plan.replace && checked.keyColumn() >= 0) {
        // One read transaction for every probe.
        file.exec(QStringLiteral("BEGIN"));
        findExistingInFile(file, table, keyName, keys, checked, finding);
        file.exec(QStringLiteral("COMMIT"));
    }
    if (finding.found())
        throw Exception(finding.message + QStringLiteral("; nothing was changed"));

    file.exec(QStringLiteral("BEGIN IMMEDIATE"));
    try {
        qint64 emptied = 0;
        if (plan.replace) {
            emptied = file.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(quoted(table.name))).toLongLong();
            file.exec(QStringLiteral("DELETE FROM %1").arg(quoted(table.name)));
        } else if (checked.keyColumn() >= 0) {
            // Again under the write lock, for rows written since.
            findExistingInFile(file, table, keyName, keys, checked, finding);
            if (finding.found())
                throw Exception(finding.message + QStringLiteral("; nothing was changed"));
        }
        // Into an empty table the indexes are built once the rows are in,
        // in one go rather than kept up row by row; in the same
        // transaction, so nobody sees the table without them.
        QStringList indexes;
        if (file.scalar(QStringLiteral("SELECT NOT EXISTS (SELECT 1 FROM %1)").arg(quoted(table.name))).toInt()) {
            SqliteQuery list(file,
                QStringLiteral("SELECT name, sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL "
                               "AND tbl_name = '%1' COLLATE NOCASE")
                    .arg(table.name));
            QStringList names;
            while (list.step()) {
                names << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(list.handle(), 0)));
                indexes << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(list.handle(), 1)));
            }
            for (const QString& name : std::as_const(names))
                file.exec(QStringLiteral("DROP INDEX %1").arg(quoted(name)));
        }
        QStringList names;
        QStringList marks;
        QVector<ValueKind> kinds;
        for (const FileColumn& column : checked.fileColumns()) {
            names << quoted(column.name);
            marks << QStringLiteral("?");
            kinds << column.kind;
        }
        SqliteQuery insert(file,
            QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
                .arg(quoted(table.name), names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", "))));
        readRows(
            plan, plan.columns, rows,
            [&](const CsvRecord& record) {
                for (int f = 0; f < record.count; ++f)
                    bindCsvField(insert.handle(), f + 1, record, f, kinds[f]);
                insert.step();
                insert.reset();
                throwIfInterrupted(kNothingChanged);
            },
            err);
        for (const QString& index : std::as_const(indexes))
            file.exec(index);
        file.exec(QStringLiteral("COMMIT"));
        out << importedText(rows, plan, alias, emptied);
    } catch (...) {
        file.rollbackQuietly();
        throw;
    }
}

void importIntoServer(const Alias& alias, const ImportPlan& plan, const RowChecker& checked, const FileKeys& keys,
    Finding& finding, qint64 rows, QTextStream& out, QTextStream& err)
{
    const ProgramTable& table = *plan.table;
    PgServer server(alias);
    const int key = columnIndex(plan.columns, table.key);
    const QString keyName = key >= 0 ? plan.columns[key].name : table.key;
    if (!plan.replace && checked.keyColumn() >= 0)
        findExistingOnServer(server, table, keyName, keys, checked, finding);
    if (finding.found())
        throw Exception(finding.message + QStringLiteral("; nothing was changed"));

    server.exec(QStringLiteral("BEGIN"));
    qint64 emptied = 0;
    if (plan.replace) {
        emptied = server.scalar(QStringLiteral("SELECT count(*) FROM %1").arg(table.name)).toLongLong();
        server.exec(QStringLiteral("TRUNCATE %1").arg(table.name));
    } else if (checked.keyColumn() >= 0) {
        findExistingOnServer(server, table, keyName, keys, checked, finding);
        if (finding.found())
            throw Exception(finding.message + QStringLiteral("; nothing was changed"));
    }
    QStringList names;
    for (const FileColumn& column : checked.fileColumns())
        names << quoted(column.name);

    // The rows go as the server reads CSV: text always quoted, so that
    // none is taken for a null or for the end of the data.
    const QVector<FileColumn>& columns = checked.fileColumns();
    server.copyIn(
        QStringLiteral("COPY %1 (%2) FROM STDIN (FORMAT csv)").arg(table.name, names.join(QStringLiteral(", "))),
        [&](const PgServer::CopySink& sink) {
            QByteArray buffer;
            readRows(
                plan, plan.columns, rows,
                [&](const CsvRecord& record) {
                    for (int f = 0; f < record.count; ++f) {
                        const std::string& text = record.fields[size_t(f)];
                        if (record.isNull(f)) {
                            appendCsvNull(buffer, f == 0);
                        } else if (columns[f].kind == ValueKind::Integer) {
                            // As the server writes it: "+7" as 7.
                            qint64 value = 0;
                            parseInteger(text, value);
                            if (f > 0)
                                buffer += ',';
                            buffer += QByteArray::number(value);
                        } else {
                            appendCsvText(buffer, text.data(), qsizetype(text.size()), f == 0, true);
                        }
                    }
                    buffer += '\n';
                    if (buffer.size() >= kChunkBytes) {
                        sink(buffer);
                        buffer.clear();
                    }
                },
                err);
            sink(buffer);
        });
    if (checked.keyColumn() >= 0)
        // New records of the program get the numbers after the imported ones.
        server.exec(QStringLiteral("SELECT setval(s, coalesce((SELECT max(%1) FROM %2), 0) + 1, false) "
                                   "FROM pg_get_serial_sequence('%2', '%3') AS s WHERE s IS NOT NULL")
                        .arg(quoted(keyName), table.name, keyName));
    server.exec(QStringLiteral("COMMIT"));
    out << importedText(rows, plan, alias, emptied);
}

} // namespace

void exportTable(
    const Alias& alias, const QString& tableName, const QString& file, bool force, QTextStream& out, QTextStream& err)
{
    const ProgramTable& table = knownTable(tableName);
    InterruptGuard guard;
    const QVector<ColumnInfo> columns = columnsOf(alias, table);
    CsvOutput output(file, force);
    appendHeader(output.buffer(), table, columns);
    out.flush();
    const qint64 rows = isServerAlias(alias) ? exportFromServer(alias, table, columns, output, err)
                                             : exportFromFile(alias, table, columns, output, err);
    output.finish();
    if (!file.isEmpty())
        out << "Exported " << rows << (rows == 1 ? " row" : " rows") << " of table " << table.name << " of alias "
            << alias.name << " (" << placeOf(alias) << ") to " << output.target() << "\n";
}

void importTable(
    const Alias& alias, const QString& tableName, const QString& file, bool replace, QTextStream& out, QTextStream& err)
{
    const ProgramTable& table = knownTable(tableName);
    if (QFileInfo(file).isDir())
        throw Exception(QStringLiteral("%1 is a folder, not a CSV file").arg(file));
    if (!QFileInfo::exists(file))
        throw Exception(QStringLiteral("There is no file %1").arg(file));
    InterruptGuard guard;
    ImportPlan plan;
    plan.path = file;
    plan.shown = file;
    plan.table = &table;
    plan.columns = columnsOf(alias, table);
    plan.replace = replace;

    RowChecker checker(plan.shown, table, plan.columns);
    FileKeys keys;
    Finding finding;
    const qint64 rows = checkFile(plan, checker, keys, finding, err);
    if (isServerAlias(alias))
        importIntoServer(alias, plan, checker, keys, finding, rows, out, err);
    else
        importIntoFile(alias, plan, checker, keys, finding, rows, out, err);
}

} // namespace knigi
