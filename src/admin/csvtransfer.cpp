#include "csvtransfer.h"

#include "history.h"
#include "historytool.h"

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
#include "textcodec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QTemporaryFile>
#include <QUtf8StringView>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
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
// What one field or one line of a file to import may take: well past the
// columns of 60 characters, far short of what would strain the memory.
constexpr qsizetype kMaxFieldBytes = 1024 * 1024;
constexpr qsizetype kMaxLineBytes = 4 * 1024 * 1024;
// How long a read from a pipe waits before it looks at the interruption
// flag again.
constexpr int kPollMs = 250;
// The separators a file's first line is tried with, in this order.
constexpr char kSeparators[] = { ',', ';', '\t' };
// Departments of a file named in a message at most.
constexpr int kShownDepartments = 5;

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
// output; written a chunk at a time, in the encoding asked for.
class CsvOutput {
public:
    CsvOutput(const QString& file, bool force, TextEncoding encoding, bool bom)
        : m_encoder(encoding)
    {
        m_encoded = m_encoder.start(bom);
        if (file.isEmpty()) {
            m_fd = STDOUT_FILENO;
            return;
        }
        m_pending.emplace(file, force, PendingFile::Kind::Plain);
        m_fd = ::open(QFile::encodeName(m_pending->path()).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (m_fd < 0)
            fail(errno);
    }

    ~CsvOutput()
    {
        if (m_pending && m_fd >= 0)
            ::close(m_fd);
    }
    CsvOutput(const CsvOutput&) = delete;
    CsvOutput& operator=(const CsvOutput&) = delete;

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
        if (m_pending) {
            const int fd = m_fd;
            m_fd = -1;
            if (::close(fd) != 0)
                fail(errno);
            m_pending->publish();
        }
    }

    QString target() const { return m_pending ? m_pending->target() : QString(); }

private:
    void write()
    {
        if (m_encoder.encoding() == TextEncoding::Utf8 && m_encoded.isEmpty()) {
            writeAll(m_buffer);
        } else {
            try {
                m_encoder.encode(m_buffer, m_encoded);
            } catch (const Exception& e) {
                throw Exception(QStringLiteral("Cannot write %1 in %2: %3 (--encoding utf-8 writes every character)%4")
                                    .arg(shownTarget(), textEncodingName(m_encoder.encoding()), e.message(),
                                        m_pending ? QStringLiteral("; nothing was written") : QString()));
            }
            writeAll(m_encoded);
            m_encoded.clear();
        }
        m_buffer.clear();
    }

    // All of bytes, or the reason why not: a short write (a full disk) is
    // followed by one that says why.
    void writeAll(const QByteArray& bytes)
    {
        const char* p = bytes.constData();
        qsizetype left = bytes.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, p, size_t(left));
            if (n < 0) {
                if (errno == EINTR)
                    continue; // the rows look at the interruption flag
                fail(errno);
            }
            p += n;
            left -= n;
        }
    }

    QString shownTarget() const { return m_pending ? m_pending->target() : QStringLiteral("to standard output"); }

    [[noreturn]] void fail(int error) const
    {
        throw Exception(
            QStringLiteral("Cannot write %1: %2").arg(shownTarget(), QString::fromLocal8Bit(std::strerror(error))));
    }

    std::optional<PendingFile> m_pending;
    int m_fd = -1;
    TextEncoder m_encoder;
    QByteArray m_buffer;
    QByteArray m_encoded;
};

// The header row: the columns' names, or with titles the grids' titles
// of the columns the grids show.
void appendHeader(
    QByteArray& out, const ProgramTable& table, const QVector<ColumnInfo>& columns, bool titles, char separator)
{
    for (int c = 0; c < columns.size(); ++c) {
        const QString title = titles ? gridTitle(table, columns[c].name) : QString();
        appendCsvText(out, (title.isEmpty() ? programSpelling(table, columns[c].name) : title).toUtf8(), c == 0, false,
            separator);
    }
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
    CsvOutput& output, char separator, QTextStream& err)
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
            appendSqliteValue(out, select.handle(), c, c == 0, false, where[c], separator);
        endCsvRecord(out);
        output.writeIfFull();
        progress.update(++rows);
        throwIfInterrupted(QStringLiteral("nothing was written"));
    }
    file.exec(QStringLiteral("COMMIT"));
    return rows;
}

qint64 exportFromServer(const Alias& alias, const ProgramTable& table, const QVector<ColumnInfo>& columns,
    CsvOutput& output, char separator, QTextStream& err)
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
                appendCsvNull(out, c == 0, separator);
            else
                appendCsvText(out, record.fields[size_t(c)].data(), qsizetype(record.fields[size_t(c)].size()), c == 0,
                    false, separator);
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

QString separatorName(char separator)
{
    switch (separator) {
    case ',':
        return QStringLiteral("a comma");
    case ';':
        return QStringLiteral("a semicolon");
    case '\t':
        return QStringLiteral("a tab");
    default:
        return QStringLiteral("'%1'").arg(QLatin1Char(separator));
    }
}

// Checks the records of a file against a table: the header first (or the
// table's columns in their order, for a file without one), then every
// row. Throws Exception with the file's name, the line and the column of
// what is wrong.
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
    // The file's column of a table's column, -1 when the file gives none.
    int fileColumnOf(const QString& name) const
    {
        for (int f = 0; f < m_fileColumns.size(); ++f)
            if (m_fileColumns[f].name.compare(name, Qt::CaseInsensitive) == 0)
                return f;
        return -1;
    }
    // The encoding the file is read in, for what a message says of text
    // that is not UTF-8.
    void setEncoding(TextEncoding encoding) { m_encoding = encoding; }
    // The fields of a record kept, at most: the header's, or one more than
    // the table has columns while the header is still to come.
    int keptFields() const { return m_haveHeader ? int(m_fileColumns.size()) : int(m_columns.size()) + 1; }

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

    // The separator of a file whose first line (without its line end) is
    // line: of a comma, a semicolon and a tab the first that splits it
    // into known column names (into the table's number of columns, for a
    // file without a header). When none does, the one that splits it
    // into the most fields, and what the header's check then finds says
    // which were tried; for a file without a header, that is refused here.
    char chooseSeparator(const QByteArray& line, bool header)
    {
        char best = ',';
        int bestFields = 0;
        QStringList tried;
        for (const char separator : kSeparators) {
            int fields = -1;
            bool fits = false;
            CsvParser parser(
                [&](const CsvRecord& record) {
                    if (fields >= 0)
                        return;
                    fields = record.count;
                    fits = header ? namesColumns(record) : record.count == m_columns.size();
                },
                separator);
            parser.setLimits(kMaxFieldBytes, kMaxLineBytes);
            parser.setKeptFields(int(m_columns.size()) + 1);
            try {
                parser.feed(line.constData(), line.size());
                parser.finish();
            } catch (const CsvError&) {
                fits = false;
                fields = -1;
            }
            if (fits)
                return separator;
            tried << (fields < 0 ? QStringLiteral("at %1 it is no CSV").arg(separatorName(separator))
                                 : QStringLiteral("at %1 into %2 %3")
                                       .arg(separatorName(separator))
                                       .arg(fields)
                                       .arg(fields == 1 ? QStringLiteral("field") : QStringLiteral("fields")));
            if (fields > bestFields) {
                best = separator;
                bestFields = fields;
            }
        }
        const QString list = tried.join(QStringLiteral(", "));
        if (!header)
            fail(1, -1,
                QStringLiteral("the line splits into the %1 columns of table %2 at no separator: %3 (--delimiter "
                               "names the separator)")
                    .arg(m_columns.size())
                    .arg(m_table.name, list));
        m_separatorNote = QStringLiteral(" (split %1; --delimiter names the separator)").arg(list);
        return best;
    }

    // For a file without a header: its fields are the table's columns, in
    // their order.
    void takeTableColumns()
    {
        for (int c = 0; c < m_columns.size(); ++c)
            addColumn(m_columns[c].name, c, c);
        m_haveHeader = true;
        m_fromTable = true;
    }

    void header(const CsvRecord& record)
    {
        if (record.count == 1 && record.isNull(0))
            fail(record.line, -1, QStringLiteral("the line is empty; the first line must name the columns"));
        if (record.count > m_columns.size())
            fail(record.line, -1,
                QStringLiteral("the header has %1 fields; table %2 has %3 columns (%4)%5")
                    .arg(record.count)
                    .arg(m_table.name)
                    .arg(m_columns.size())
                    .arg(knownColumns(), m_separatorNote));
        for (int f = 0; f < record.count; ++f) {
            const std::string& text = record.fields[size_t(f)];
            if (!QUtf8StringView(text.data(), qsizetype(text.size())).isValidUtf8())
                fail(record.line, -1, notUtf8(QStringLiteral("the header"), text));
            const QString name = QString::fromUtf8(text.data(), qsizetype(text.size()));
            const int c = columnOf(name);
            if (c < 0)
                fail(record.line, -1,
                    QStringLiteral("unknown column '%1' in the header; table %2 has the columns %3%4")
                        .arg(name, m_table.name, knownColumns(), m_separatorNote));
            for (const FileColumn& seen : std::as_const(m_fileColumns))
                if (seen.name == m_columns[c].name)
                    fail(record.line, -1, QStringLiteral("the header names column %1 twice").arg(name));
            addColumn(name, c, f);
        }
        m_haveHeader = true;
    }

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

    // Checks a row; returns its key (when the file gives keys).
    qint64 row(const CsvRecord& record) const
    {
        if (record.count != m_fileColumns.size()) {
            if (record.count == 1 && record.isNull(0))
                fail(record.line, -1, QStringLiteral("the line is empty"));
            fail(record.line, -1,
                QStringLiteral("%1 %2 where the %3 %4 columns")
                    .arg(record.count)
                    .arg(record.count == 1 ? QStringLiteral("field") : QStringLiteral("fields"))
                    .arg(m_fromTable ? QStringLiteral("table has") : QStringLiteral("header names"))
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
                    fail(record.line, f, notUtf8(QStringLiteral("the text"), text));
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
    // The table's column that a header's name names: by the column's name
    // or by its grid's title, ignoring case; -1 for none.
    int columnOf(const QString& name) const
    {
        const int c = columnIndex(m_columns, name);
        if (c >= 0)
            return c;
        const QString titled = columnTitled(m_table, name);
        return titled.isEmpty() ? -1 : columnIndex(m_columns, titled);
    }

    // True when every field of a header names another column of the table.
    bool namesColumns(const CsvRecord& record) const
    {
        if (record.count > m_columns.size() || (record.count == 1 && record.isNull(0)))
            return false;
        QSet<int> seen;
        for (int f = 0; f < record.count; ++f) {
            const std::string& text = record.fields[size_t(f)];
            const int c = columnOf(QString::fromUtf8(text.data(), qsizetype(text.size())));
            if (c < 0 || seen.contains(c))
                return false;
            seen.insert(c);
        }
        return true;
    }

    QString knownColumns() const
    {
        QStringList names;
        QStringList titles;
        for (const ColumnInfo& column : m_columns) {
            names << programSpelling(m_table, column.name);
            const QString title = gridTitle(m_table, column.name);
            if (!title.isEmpty())
                titles << title;
        }
        QString text = names.join(QStringLiteral(", "));
        if (!titles.isEmpty())
            text += QStringLiteral(" (or by the grid's titles %1)").arg(titles.join(QStringLiteral(", ")));
        return text;
    }

    void addColumn(const QString& header, int c, int f)
    {
        FileColumn column;
        column.header = header;
        column.name = m_columns[c].name;
        column.type = m_columns[c].type;
        column.size = m_columns[c].type == FieldType::String ? m_columns[c].size : 0;
        column.kind = valueKindOf(m_columns[c].type);
        if (m_columns[c].name.compare(m_table.key, Qt::CaseInsensitive) == 0)
            m_key = f;
        m_fileColumns << column;
    }

    // What to say of bytes that are no UTF-8: read in Windows-1251 they
    // may well be the text meant.
    QString notUtf8(const QString& what, const std::string& text) const
    {
        if (m_encoding == TextEncoding::Cp1251)
            return QStringLiteral("%1 holds the byte 0x98, which is no character of Windows-1251").arg(what);
        if (m_encoding == TextEncoding::Utf8)
            if (const std::optional<QString> read = readAsCp1251(text))
                return QStringLiteral("%1 is not UTF-8; read as Windows-1251 it is %2 (--encoding cp1251 reads the "
                                      "file so)")
                    .arg(what, shownValue(read->toStdString()));
        return QStringLiteral("%1 is not UTF-8").arg(what);
    }

    QString m_fileName;
    const ProgramTable& m_table;
    QVector<ColumnInfo> m_columns;
    QVector<FileColumn> m_fileColumns;
    bool m_haveHeader = false;
    bool m_fromTable = false; // the columns are the table's, in its order, for a file without a header
    int m_key = -1;
    qint64 m_emptyLine = 0; // the first of the empty lines held back
    TextEncoding m_encoding = TextEncoding::Utf8;
    QString m_separatorNote; // for a header split at a separator found by trying
};

// Reads a file's text a chunk at a time as UTF-8, with the progress. A
// pipe (a FIFO, standard input) is waited for in steps, so that Ctrl+C and
// SIGTERM end a wait for its writer; what it gives may go into a copy, to
// be read again.
class FileReader {
public:
    FileReader(const QString& path, const QString& shown, std::optional<TextEncoding> encoding, QFile* copy = nullptr)
        : m_shown(shown)
        , m_decoder(encoding)
        , m_copy(copy)
        , m_chunk(kChunkBytes, Qt::Uninitialized)
    {
        const QByteArray name = QFile::encodeName(path);
        // Without O_NONBLOCK the open of a FIFO waits for a writer, deaf
        // to the signals.
        for (;;) {
            m_fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (m_fd >= 0)
                break;
            if (errno != EINTR)
                fail(errno);
            throwIfInterrupted(kNothingChanged);
        }
        struct stat info { };
        if (::fstat(m_fd, &info) != 0)
            fail(errno);
        if (S_ISREG(info.st_mode)) {
            m_size = info.st_size;
            ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) & ~O_NONBLOCK);
        } else {
            m_pipe = true;
        }
    }

    ~FileReader() { ::close(m_fd); }
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // The file's size; 0 for a pipe.
    qint64 size() const { return m_size; }
    bool isPipe() const { return m_pipe; }
    qint64 done() const { return m_done; }
    // The encoding of the text, known once the first piece is read.
    TextEncoding encoding() const { return m_decoder.encoding(); }

    // The next piece of the text; false at the end.
    bool next(QByteArray& text)
    {
        text.clear();
        while (text.isEmpty()) {
            if (m_ended)
                return false;
            const qint64 n = readSome();
            if (n == 0) {
                m_ended = true;
                m_decoder.finish(text);
            } else {
                if (m_copy && m_copy->write(m_chunk.constData(), n) != n)
                    throw Exception(QStringLiteral("Cannot keep a copy of %1 in %2: %3; nothing was changed")
                                        .arg(m_shown, QDir::tempPath(), m_copy->errorString()));
                m_done += n;
                m_decoder.decode(m_chunk.constData(), n, text);
            }
            if (m_decoder.hasError())
                throw Exception(
                    QStringLiteral("%1 is not UTF-16 text, which its byte order mark says it is").arg(m_shown));
        }
        return true;
    }

private:
    qint64 readSome()
    {
        for (;;) {
            throwIfInterrupted(kNothingChanged);
            if (m_pipe) {
                pollfd input { m_fd, POLLIN, 0 };
                const int ready = ::poll(&input, 1, kPollMs);
                if (ready < 0 && errno != EINTR)
                    fail(errno);
                if (ready <= 0)
                    continue;
            }
            const ssize_t n = ::read(m_fd, m_chunk.data(), size_t(m_chunk.size()));
            if (n >= 0)
                return n;
            if (errno != EINTR && errno != EAGAIN)
                fail(errno);
        }
    }

    [[noreturn]] void fail(int error) const
    {
        throw Exception(
            QStringLiteral("Cannot read %1: %2").arg(m_shown, QString::fromLocal8Bit(std::strerror(error))));
    }

    QString m_shown;
    TextDecoder m_decoder;
    QFile* m_copy;
    QByteArray m_chunk;
    int m_fd = -1;
    qint64 m_size = 0;
    qint64 m_done = 0;
    bool m_pipe = false;
    bool m_ended = false;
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

    bool isEmpty() const { return m_order.empty(); }
    // The smallest and the greatest key, once sorted.
    qint64 smallest() const { return m_keys[m_order.front()]; }
    qint64 greatest() const { return m_keys[m_order.back()]; }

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
    // Most often the table holds no key in the file's range (an empty
    // table, rows added after the last): one question then answers all.
    if (keys.isEmpty()
        || file.scalar(QStringLiteral("SELECT EXISTS (SELECT 1 FROM %1 WHERE %2 BETWEEN %3 AND %4)")
                           .arg(quoted(table.name), quoted(keyName))
                           .arg(keys.smallest())
                           .arg(keys.greatest()))
                .toLongLong()
            == 0)
        return;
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
    if (keys.isEmpty()
        || server.scalar(QStringLiteral("SELECT EXISTS (SELECT 1 FROM %1 WHERE %2 BETWEEN %3 AND %4)")
                             .arg(table.name, quoted(keyName))
                             .arg(keys.smallest())
                             .arg(keys.greatest()))
            == QLatin1String("f"))
        return;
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
    char separator = 0; // 0 until the first line has told it
    std::optional<TextEncoding> encoding; // as given; none: UTF-8 unless a byte order mark says otherwise
    bool header = true;
    QHash<qint64, qint64> departments; // of the books of the file: how many name each department
};

QByteArray firstLineOf(const QByteArray& text)
{
    qsizetype end = 0;
    while (end < text.size() && text[end] != '\n' && text[end] != '\r')
        ++end;
    return text.left(qMin(end, kMaxLineBytes + 1));
}

// Hands every record of the file after the header (or every one, for a
// file without a header) to handle. The first pass chooses the separator,
// when none was given, from the file's first line.
void parseFile(ImportPlan& plan, RowChecker& checker, FileReader& reader, Progress& progress,
    const std::function<void(const CsvRecord&)>& handle, const qint64& rows)
{
    QByteArray text;
    bool more = reader.next(text);
    if (plan.separator == 0) {
        // The first line whole, or as much of it as a line may take.
        while (more && firstLineOf(text).size() == text.size() && text.size() <= kMaxLineBytes) {
            QByteArray piece;
            more = reader.next(piece);
            text += piece;
        }
        checker.setEncoding(reader.encoding());
        plan.separator = text.isEmpty() ? ',' : checker.chooseSeparator(firstLineOf(text), plan.header);
    }
    checker.setEncoding(reader.encoding());
    if (!plan.header)
        checker.takeTableColumns();
    CsvParser* self = nullptr;
    CsvParser parser(
        [&](const CsvRecord& record) {
            if (!checker.hasHeader()) {
                checker.header(record);
                self->setKeptFields(checker.keptFields());
                return;
            }
            if (checker.holdBack(record))
                return;
            handle(record);
        },
        plan.separator);
    self = &parser;
    parser.setLimits(kMaxFieldBytes, kMaxLineBytes);
    parser.setKeptFields(checker.keptFields());
    for (;;) {
        if (!text.isEmpty())
            parser.feed(text.constData(), text.size());
        progress.update(reader.done(), rows);
        if (!more)
            break;
        more = reader.next(text);
    }
    parser.finish();
}

// The first pass: every row checked up to the first bad one, the keys
// gathered, keys given twice found; what is wrong goes to finding. Nothing
// is written. The text read from a pipe goes into copy, to be read again.
qint64 checkFile(ImportPlan& plan, RowChecker& checker, FileKeys& keys, Finding& finding, QFile* copy, QTextStream& err)
{
    FileReader reader(plan.path, plan.shown, plan.encoding, copy);
    Progress progress(err, QStringLiteral("checking %1").arg(plan.shown), reader.size(), QStringLiteral("bytes"));
    qint64 rows = 0;
    int department = -2; // the file's column of the books' departments, once the header is read
    try {
        parseFile(
            plan, checker, reader, progress,
            [&](const CsvRecord& record) {
                const qint64 key = checker.row(record);
                if (checker.keyColumn() >= 0)
                    keys.add(key, record.line);
                if (department == -2)
                    department = plan.table->name == QLatin1String("kng")
                        ? checker.fileColumnOf(QStringLiteral("NOtdel"))
                        : -1;
                if (department >= 0 && !record.isNull(department)) {
                    qint64 value = 0;
                    if (parseInteger(record.fields[size_t(department)], value))
                        ++plan.departments[value];
                }
                ++rows;
            },
            rows);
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
// Then the changes are written: a last line says so where the progress
// shows.
void readRows(ImportPlan& plan, const QVector<ColumnInfo>& columns, qint64 expectedRows,
    const std::function<void(const CsvRecord&)>& write, QTextStream& err)
{
    RowChecker checker(plan.shown, *plan.table, columns);
    FileReader reader(plan.path, plan.shown, plan.encoding);
    Progress progress(err, QStringLiteral("importing %1").arg(plan.shown), reader.size(), QStringLiteral("bytes"));
    qint64 rows = 0;
    try {
        parseFile(
            plan, checker, reader, progress,
            [&](const CsvRecord& record) {
                checker.row(record);
                write(record);
                ++rows;
            },
            rows);
    } catch (const CsvError& e) {
        checker.fail(e);
    }
    if (rows != expectedRows)
        throw Exception(QStringLiteral("%1 changed while it was imported; nothing was changed").arg(plan.shown));
    progress.finish(QStringLiteral("Writing the changes..."));
}

// What the import says of books whose department table Otdel does not
// have, given the departments of the file that it does not have; empty
// when there are none.
QString missingDepartmentsText(const ImportPlan& plan, QList<qint64> missing)
{
    if (missing.isEmpty())
        return {};
    std::sort(missing.begin(), missing.end());
    qint64 books = 0;
    QStringList shown;
    for (const qint64 department : std::as_const(missing)) {
        books += plan.departments.value(department);
        if (shown.size() < kShownDepartments)
            shown << QString::number(department);
    }
    if (missing.size() > kShownDepartments)
        shown << QStringLiteral("... (%1 departments)").arg(missing.size());
    return QStringLiteral("Note: %1 of the imported books %2 that table Otdel does not have: %3\n")
        .arg(books)
        .arg(books == 1 ? QStringLiteral("names a department") : QStringLiteral("name departments"),
            shown.join(QStringLiteral(", ")));
}

QList<qint64> missingDepartmentsInFile(SqliteFile& file, const ImportPlan& plan)
{
    QList<qint64> missing;
    if (plan.departments.isEmpty()
        || file.scalar(QStringLiteral("SELECT count(*) FROM pragma_table_info('Otdel') WHERE name = 'NOtdel' "
                                      "COLLATE NOCASE"))
                .toLongLong()
            == 0)
        return missing;
    SqliteQuery probe(file, QStringLiteral("SELECT 1 FROM \"Otdel\" WHERE \"NOtdel\" = ?"));
    for (auto it = plan.departments.cbegin(); it != plan.departments.cend(); ++it) {
        sqlite3_bind_int64(probe.handle(), 1, it.key());
        if (!probe.step())
            missing << it.key();
        probe.reset();
        throwIfInterrupted(kNothingChanged);
    }
    return missing;
}

QList<qint64> missingDepartmentsOnServer(PgServer& server, const ImportPlan& plan)
{
    QList<qint64> missing;
    if (plan.departments.isEmpty()
        || server.scalar(QStringLiteral("SELECT count(*) FROM pg_attribute WHERE attrelid = to_regclass('otdel') "
                                        "AND attname = 'notdel' AND NOT attisdropped"))
            == QLatin1String("0"))
        return missing;
    QByteArray batch;
    int inBatch = 0;
    const auto ask = [&]() {
        if (inBatch == 0)
            return;
        const ServerRows found = server.exec(
            QStringLiteral("SELECT k FROM unnest($1::bigint[]) AS k WHERE NOT EXISTS (SELECT 1 FROM otdel WHERE "
                           "notdel = k)"),
            { "{" + batch + "}" });
        for (int i = 0; i < found.rows(); ++i)
            missing << found.value(i, 0).toLongLong();
        batch.clear();
        inBatch = 0;
    };
    for (auto it = plan.departments.cbegin(); it != plan.departments.cend(); ++it) {
        if (!batch.isEmpty())
            batch += ',';
        batch += QByteArray::number(it.key());
        if (++inBatch >= kKeysPerQuery)
            ask();
    }
    ask();
    return missing;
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

// The words of a replacing import's entry in the table's history.
QString replacedNote(qint64 rows, const ImportPlan& plan, qint64 emptied)
{
    return QStringLiteral("import --replace: %1 rows from %2 in place of %3").arg(rows).arg(plan.shown).arg(emptied);
}

void importIntoFile(const Alias& alias, ImportPlan& plan, const RowChecker& checked, const FileKeys& keys,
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
        // A table replaced is one entry of its history, not one a row.
        const bool keepsHistory = plan.replace
            && file.scalar(QStringLiteral("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                                          "('%1', '%2_history') COLLATE NOCASE")
                               .arg(QLatin1String(kHistoryWriterTable), table.name))
                    .toInt()
                == 2;
        if (keepsHistory)
            file.exec(historyQuietSql(QStringLiteral("sqlite"), table.name, historyWriter()));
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
        const QString departments = missingDepartmentsText(plan, missingDepartmentsInFile(file, plan));
        if (keepsHistory) {
            file.exec(historyLoudSql(QStringLiteral("sqlite"), table.name));
            file.exec(historyCommandSql(
                QStringLiteral("sqlite"), table.name, replacedNote(rows, plan, emptied), historyWriter()));
        }
        // Until the commit starts, a signal still leaves the table as it was.
        throwIfInterrupted(kNothingChanged);
        file.commit();
        out << importedText(rows, plan, alias, emptied) << departments;
    } catch (...) {
        file.rollbackQuietly();
        throw;
    }
}

void importIntoServer(const Alias& alias, ImportPlan& plan, const RowChecker& checked, const FileKeys& keys,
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
    // A table replaced is one entry of its history, not one a row: its
    // trigger rests until the rows are in (which only the owner may have).
    const bool keepsHistory = plan.replace
        && server
                .scalar(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgrelid = to_regclass($1) AND tgname = "
                                       "$2 AND NOT tgisinternal"),
                    { table.name.toUtf8(), (table.name.toLower() + QStringLiteral("_history")).toUtf8() })
                .toInt()
            > 0;
    if (keepsHistory)
        server.exec(historyQuietSql(QStringLiteral("postgresql"), table.name, {}));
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
    const QString departments = missingDepartmentsText(plan, missingDepartmentsOnServer(server, plan));
    if (keepsHistory) {
        server.exec(historyLoudSql(QStringLiteral("postgresql"), table.name));
        server.exec(historyCommandSql(QStringLiteral("postgresql"), table.name, replacedNote(rows, plan, emptied), {}));
    }
    server.commit();
    out << importedText(rows, plan, alias, emptied) << departments;
}

} // namespace

void exportTable(const Alias& alias, const QString& tableName, const QString& file, const ExportOptions& options,
    QTextStream& out, QTextStream& err)
{
    // A table's history goes out as the tables do.
    const ProgramTable* history = historyProgramTable(tableName);
    const ProgramTable& table = history ? *history : knownTable(tableName);
    InterruptGuard guard;
    const QVector<ColumnInfo> columns = columnsOf(alias, table);
    CsvOutput output(file, options.force, options.encoding, options.bom);
    appendHeader(output.buffer(), table, columns, options.titles, options.separator);
    out.flush();
    const qint64 rows = isServerAlias(alias) ? exportFromServer(alias, table, columns, output, options.separator, err)
                                             : exportFromFile(alias, table, columns, output, options.separator, err);
    output.finish();
    if (!file.isEmpty())
        out << "Exported " << rows << (rows == 1 ? " row" : " rows") << " of table " << table.name << " of alias "
            << alias.name << " (" << placeOf(alias) << ") to " << output.target() << "\n";
}

void importTable(const Alias& alias, const QString& tableName, const QString& file, const ImportOptions& options,
    QTextStream& out, QTextStream& err)
{
    const ProgramTable& table = knownTable(tableName);
    const QFileInfo info(file);
    if (info.isDir())
        throw Exception(QStringLiteral("%1 is a folder, not a CSV file").arg(file));
    if (!info.exists())
        throw Exception(QStringLiteral("There is no file %1").arg(file));
    InterruptGuard guard;
    ImportPlan plan;
    plan.path = file;
    plan.shown = file;
    plan.table = &table;
    plan.columns = columnsOf(alias, table);
    plan.replace = options.replace;
    plan.separator = options.separator;
    plan.encoding = options.encoding;
    plan.header = options.header;

    // What a pipe gives can be read but once: the first pass keeps a copy
    // for the second.
    std::optional<QTemporaryFile> copy;
    if (!info.isFile()) {
        copy.emplace(QDir::tempPath() + QStringLiteral("/knigi-admin-import-XXXXXX.csv"));
        if (!copy->open())
            throw Exception(
                QStringLiteral("Cannot keep a copy of %1 in %2: %3").arg(file, QDir::tempPath(), copy->errorString()));
    }
    RowChecker checker(plan.shown, table, plan.columns);
    FileKeys keys;
    Finding finding;
    const qint64 rows = checkFile(plan, checker, keys, finding, copy ? &*copy : nullptr, err);
    if (copy) {
        if (!copy->flush())
            throw Exception(QStringLiteral("Cannot keep a copy of %1 in %2: %3; nothing was changed")
                                .arg(file, QDir::tempPath(), copy->errorString()));
        plan.path = copy->fileName();
    }
    if (isServerAlias(alias))
        importIntoServer(alias, plan, checker, keys, finding, rows, out, err);
    else
        importIntoFile(alias, plan, checker, keys, finding, rows, out, err);
}

} // namespace knigi
