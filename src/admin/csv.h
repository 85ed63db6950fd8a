#pragma once

#include "exception.h"

#include <QByteArray>

#include <functional>
#include <string>
#include <vector>

namespace knigi {

// Comma-separated values as RFC 4180 has them: fields separated by commas,
// records by line ends; a field with a comma, a quote or a line break is
// quoted, a quote in it doubled. Knigi's files also tell an empty text from
// no value: an empty quoted field ("") is an empty text, an empty unquoted
// one is null.

// Appends a text field to a record, after the separator (a comma unless
// told otherwise) unless it is the first; quoted when it has to be, or
// always with alwaysQuote (a server's COPY then never takes the text for
// null or for its end-of-data mark).
void appendCsvText(
    QByteArray& out, const char* data, qsizetype size, bool first, bool alwaysQuote = false, char separator = ',');
inline void appendCsvText(
    QByteArray& out, const QByteArray& text, bool first, bool alwaysQuote = false, char separator = ',')
{
    appendCsvText(out, text.constData(), text.size(), first, alwaysQuote, separator);
}
// Appends an empty unquoted field: no value.
void appendCsvNull(QByteArray& out, bool first, char separator = ',');
// Ends a record as RFC 4180 does, with CR LF.
inline void endCsvRecord(QByteArray& out)
{
    out += "\r\n";
}

// One record as read: the bytes of each field as they stand after the
// quotes are taken off, and whether the field was quoted.
struct CsvRecord {
    std::vector<std::string> fields; // the first count are this record's (see CsvParser::setLimits)
    std::vector<char> quoted;
    int count = 0;
    qint64 line = 0; // the line the record starts on, counted from 1

    bool isNull(int field) const { return !quoted[size_t(field)] && fields[size_t(field)].empty(); }
};

// A record that breaks the rules of the format. field is the index of the
// field where it was found, -1 when no field is to blame.
class CsvError : public Exception {
public:
    CsvError(qint64 line, int field, QString reason);
    const char* className() const noexcept override { return "CsvError"; }
    qint64 line() const noexcept { return m_line; }
    int field() const noexcept { return m_field; }
    const QString& reason() const noexcept { return m_reason; }

private:
    qint64 m_line;
    int m_field;
    QString m_reason;
};

// Reads records from bytes fed in pieces of any size, handing each complete
// record to the handler as soon as its line end is read. Takes CR LF, LF
// and a lone CR as line ends, and skips a UTF-8 byte order mark at the
// start of the first piece. Throws CsvError for a quote inside an unquoted
// field, text after a closing quote, (from finish()) a quoted field never
// closed, and past the limits; what the handler throws goes through.
class CsvParser {
public:
    using Handler = std::function<void(const CsvRecord&)>;

    explicit CsvParser(Handler handler, char separator = ',');

    // Bounds on what one record may take, 0 for none: a field longer than
    // fieldBytes or a record longer than recordBytes is refused at once.
    // Of a record with more than keptFields fields only the first are
    // kept; the others are counted, so that the record's count tells how
    // many it had.
    void setLimits(qsizetype fieldBytes, qsizetype recordBytes);
    void setKeptFields(int keptFields) { m_keptFields = keptFields; }

    void feed(const char* data, qsizetype size);
    // The end of the input: hands over a last record without a line end.
    void finish();

    // Bytes fed so far.
    qint64 position() const { return m_position; }

private:
    enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted, AfterCR };

    void startRecordIfNeeded();
    std::string& currentField();
    void append(const char* data, size_t size);
    void endField(bool quoted);
    void endRecord();
    // Refuses a record that has grown past the limit, where p is.
    void checkRecordLength(const char* p) const;

    Handler m_handler;
    char m_separator;
    qsizetype m_fieldBytes = 0;
    qsizetype m_recordBytes = 0;
    int m_keptFields = 0;
    std::string m_dropped; // a field past the kept ones
    const char* m_pieceEnd = nullptr; // of the piece being fed
    qint64 m_recordStart = 0; // where the record began, as position() counts
    CsvRecord m_record;
    State m_state = State::FieldStart;
    bool m_inRecord = false;
    qint64 m_line = 1;
    qint64 m_position = 0;
};

} // namespace knigi
