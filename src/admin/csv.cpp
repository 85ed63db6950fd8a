#include "csv.h"

#include <cstring>

namespace knigi {

namespace {

bool needsQuotes(const char* data, qsizetype size)
{
    if (size == 0)
        return true; // an empty text, not a null
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == ',' || c == '"' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

const char kBom[] = "\xEF\xBB\xBF";

} // namespace

void appendCsvText(QByteArray& out, const char* data, qsizetype size, bool first, bool alwaysQuote)
{
    if (!first)
        out += ',';
    if (!alwaysQuote && !needsQuotes(data, size)) {
        out.append(data, size);
        return;
    }
    out += '"';
    const char* end = data + size;
    const char* run = data;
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

void appendCsvNull(QByteArray& out, bool first)
{
    if (!first)
        out += ',';
}

CsvError::CsvError(qint64 line, int field, QString reason)
    : Exception(QStringLiteral("line %1: %2").arg(line).arg(reason))
    , m_line(line)
    , m_field(field)
    , m_reason(std::move(reason))
{
}

CsvParser::CsvParser(Handler handler)
    : m_handler(std::move(handler))
{
}

void CsvParser::startRecordIfNeeded()
{
    if (m_inRecord)
        return;
    m_inRecord = true;
    m_record.count = 0;
    m_record.line = m_line;
    currentField().clear();
}

std::string& CsvParser::currentField()
{
    const size_t index = size_t(m_record.count);
    if (m_record.fields.size() <= index) {
        m_record.fields.resize(index + 1);
        m_record.quoted.resize(index + 1);
    }
    return m_record.fields[index];
}

void CsvParser::endField(bool quoted)
{
    m_record.quoted[size_t(m_record.count)] = quoted ? 1 : 0;
    ++m_record.count;
    currentField().clear();
}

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
    m_position += size;

    while (p != end) {
        switch (m_state) {
        case State::FieldStart: {
            startRecordIfNeeded();
            const char c = *p++;
            if (c == '"') {
                m_state = State::Quoted;
            } else if (c == ',') {
                endField(false);
            } else if (c == '\r') {
                endField(false);
                endRecord();
                m_state = State::AfterCR;
            } else if (c == '\n') {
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
            while (p != end && *p != ',' && *p != '\r' && *p != '\n' && *p != '"')
                ++p;
            currentField().append(run, size_t(p - run));
            if (p == end)
                break;
            const char c = *p++;
            if (c == '"')
                throw CsvError(m_record.line, m_record.count,
                    QStringLiteral("a quote inside a field that does not start with one"));
            endField(false);
            if (c == ',') {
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
                if (*p == '\n')
                    ++m_line;
                ++p;
            }
            currentField().append(run, size_t(p - run));
            if (p == end)
                break;
            ++p;
            m_state = State::QuoteInQuoted;
            break;
        }
        case State::QuoteInQuoted: {
            const char c = *p++;
            if (c == '"') {
                currentField().push_back('"');
                m_state = State::Quoted;
            } else if (c == ',') {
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
        case State::AfterCR:
            ++m_line;
            m_state = State::FieldStart;
            if (*p == '\n')
                ++p;
            break;
        }
    }
}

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
