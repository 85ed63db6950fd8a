/*
 * Writes and reads CSV text in which a null and an empty text stay distinct: a null is nothing
 * between separators, an empty text is a pair of quotes. The two append functions build a record
 * field by field. CsvParser is a state machine fed in pieces of arbitrary size; its state, the
 * open record and the line number persist between calls of feed(), so a field may be split
 * anywhere. Each complete record goes to the handler, and finish() must follow the last piece to
 * deliver a record that has no line end. Broken input or an exceeded limit raises CsvError.
 */
#include "csv.h"

#include <cstring>

namespace knigi {

namespace {

bool needsQuotes(const char* data, qsizetype size, char separator)
{
    if (size == 0)
        return true; // an empty text, not a null
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == separator || c == '"' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

// Whole megabytes, rounded down: a limit below one megabyte shows as 0 MB.
QString megabytes(qsizetype bytes)
{
    return QStringLiteral("%1 MB").arg(bytes / (1024 * 1024));
}

const char kBom[] = "\xEF\xBB\xBF";

} // namespace

// Does not write the line end, which is left to the caller. Quotes inside are doubled: a"b becomes
// "a""b".
void appendCsvText(QByteArray& out, const char* data, qsizetype size, bool first, bool alwaysQuote, char separator)
{
    if (!first)
        out += separator;
    if (!alwaysQuote && !needsQuotes(data, size, separator)) {
        out.append(data, size);
        return;
    }
    out += '"';
    const char* end = data + size;
    const char* run = data;
    // Copies in runs: each run ends with the quote just found, a second quote follows, and the
    // next run starts after it.
    for (const char* p = data; p != end; ++p) {
        if (*p == '"') {
            out.append(run, p - run + 1);
            out += '"';
            run = p + 1;
        }
    }
    out.append(run, end - run);
    out += '"';
}

// A record of a, null and an empty text reads a,,"" with a comma as separator.
void appendCsvNull(QByteArray& out, bool first, char separator)
{
    if (!first)
        out += separator;
}

// The base class is initialised first and formats its message from reason, so moving reason into
// the member afterwards is in order. A field of -1 stands for the whole record.
CsvError::CsvError(qint64 line, int field, QString reason)
    : Exception(QStringLiteral("line %1: %2").arg(line).arg(reason))
    , m_line(line)
    , m_field(field)
    , m_reason(std::move(reason))
{
}

CsvParser::CsvParser(Handler handler, char separator)
    : m_handler(std::move(handler))
    , m_separator(separator)
{
}

// A limit of 0 or less switches that check off.
void CsvParser::setLimits(qsizetype fieldBytes, qsizetype recordBytes)
{
    m_fieldBytes = fieldBytes;
    m_recordBytes = recordBytes;
}

// Keeps the line on which the record begins, so an error in a quoted field over several lines
// names the record's first line. The field strings are reused: only those below count belong to
// the present record.
void CsvParser::startRecordIfNeeded()
{
    if (m_inRecord)
        return;
    m_inRecord = true;
    m_record.count = 0;
    m_record.line = m_line;
    currentField().clear();
}

// Fields from m_keptFields on share one scratch string: with 2 kept, the third is parsed and
// counted but not stored. Growing the vectors may move them, so a reference from here holds only
// until the next call.
std::string& CsvParser::currentField()
{
    const size_t index = size_t(m_record.count);
    if (m_keptFields > 0 && index >= size_t(m_keptFields))
        return m_dropped;
    if (m_record.fields.size() <= index) {
        m_record.fields.resize(index + 1);
        m_record.quoted.resize(index + 1);
    }
    return m_record.fields[index];
}

// The limit also covers fields that are not kept, so their scratch string cannot grow without
// bound.
void CsvParser::append(const char* data, size_t size)
{
    std::string& field = currentField();
    field.append(data, size);
    if (m_fieldBytes > 0 && qsizetype(field.size()) > m_fieldBytes)
        throw CsvError(m_record.line, m_record.count,
            QStringLiteral("the field is longer than %1, far more than a column holds").arg(megabytes(m_fieldBytes)));
}

void CsvParser::checkRecordLength(const char* p) const
{
    // m_position already includes the whole present piece, so the unread rest is subtracted: with
    // 1,000 bytes fed, 200 unread and a record begun at 300, its length is 500.
    if (m_recordBytes > 0 && m_position - (m_pieceEnd - p) - m_recordStart > m_recordBytes)
        throw CsvError(m_record.line, -1,
            QStringLiteral("the line is longer than %1, far more than a row of the table takes")
                .arg(megabytes(m_recordBytes)));
}

// The slot for the flag exists because currentField() ran when the field began. The call after the
// increment prepares the next field, so the vectors may be one longer than count.
void CsvParser::endField(bool quoted)
{
    if (m_keptFields <= 0 || m_record.count < m_keptFields)
        m_record.quoted[size_t(m_record.count)] = quoted ? 1 : 0;
    ++m_record.count;
    currentField().clear();
}

// The record is closed before the handler runs; the next one overwrites the same m_record.
void CsvParser::endRecord()
{
    m_inRecord = false;
    m_handler(m_record);
}

void CsvParser::feed(const char* data, qsizetype size)
{
    const char* p = data;
    const char* const end = data + size;
    // A byte order mark, as some editors write, is no part of the text;
    // the first piece holds it whole.
    if (m_position == 0 && size >= 3 && std::memcmp(data, kBom, 3) == 0)
        p += 3;
    // Counted before the loop, so within it the offset of p is m_position - (end - p). A skipped
    // byte order mark is included.
    m_position += size;
    m_pieceEnd = end;
    const char separator = m_separator;

    while (p != end) {
        switch (m_state) {
        case State::FieldStart: {
            if (!m_inRecord)
                m_recordStart = m_position - (end - p);
            startRecordIfNeeded();
            const char c = *p++;
            if (c == '"') {
                m_state = State::Quoted;
            } else if (c == separator) {
                endField(false);
                checkRecordLength(p);
            } else if (c == '\r') {
                endField(false);
                endRecord();
                m_state = State::AfterCR;
            } else if (c == '\n') {
                // A blank line thus gives a record with one empty, unquoted field.
                endField(false);
                endRecord();
                ++m_line;
            } else {
                currentField().push_back(c);
                m_state = State::Unquoted;
            }
            break;
        }
        case State::Unquoted: {
            const char* run = p;
            while (p != end && *p != separator && *p != '\r' && *p != '\n' && *p != '"')
                ++p;
            append(run, size_t(p - run));
            checkRecordLength(p);
            if (p == end)
                break;
            const char c = *p++;
            if (c == '"')
                throw CsvError(m_record.line, m_record.count,
                    QStringLiteral("a quote inside a field that does not start with one"));
            endField(false);
            if (c == separator) {
                m_state = State::FieldStart;
            } else {
                endRecord();
                if (c == '\r') {
                    m_state = State::AfterCR;
                } else {
                    ++m_line;
                    m_state = State::FieldStart;
                }
            }
            break;
        }
        case State::Quoted: {
            const char* run = p;
            while (p != end && *p != '"') {
                // Line breaks inside quotes are text but still count, so later records keep their
                // right line numbers.
                if (*p == '\n')
                    ++m_line;
                ++p;
            }
            append(run, size_t(p - run));
            checkRecordLength(p);
            if (p == end)
                break;
            ++p;
            m_state = State::QuoteInQuoted;
            break;
        }
        // A quote inside a quoted field is either its end or the first of a doubled pair. The next
        // byte decides, and it may come with the next piece.
        case State::QuoteInQuoted: {
            const char c = *p++;
            if (c == '"') {
                currentField().push_back('"');
                m_state = State::Quoted;
            } else if (c == separator) {
                endField(true);
                m_state = State::FieldStart;
            } else if (c == '\r' || c == '\n') {
                endField(true);
                endRecord();
                if (c == '\r') {
                    m_state = State::AfterCR;
                } else {
                    ++m_line;
                    m_state = State::FieldStart;
                }
            } else {
                throw CsvError(m_record.line, m_record.count, QStringLiteral("text after the closing quote"));
            }
            break;
        }
        // CR alone and CR LF count as one line end. The LF may open the next piece, hence a state
        // of its own; another byte is left for FieldStart.
        case State::AfterCR:
            ++m_line;
            m_state = State::FieldStart;
            if (*p == '\n')
                ++p;
            break;
        }
    }
}

// A quote still pending at the end of the input was the closing one, so the field is complete.
void CsvParser::finish()
{
    switch (m_state) {
    case State::Quoted:
        throw CsvError(m_record.line, m_record.count, QStringLiteral("the quoted field is not closed"));
    case State::AfterCR:
        ++m_line;
        m_state = State::FieldStart;
        return;
    case State::QuoteInQuoted:
        endField(true);
        endRecord();
        break;
    case State::Unquoted:
        endField(false);
        endRecord();
        break;
    // The input "a," without a line end has a record open here and gives two fields; after a line
    // end no record is open and nothing is added.
    case State::FieldStart:
        // After a comma the record has its last, empty field still to come.
        if (m_inRecord) {
            endField(false);
            endRecord();
        }
        break;
    }
    m_state = State::FieldStart;
}

} // namespace knigi
