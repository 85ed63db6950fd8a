#pragma once

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <optional>
#include <string>

namespace knigi {

// The encodings of the files that import reads and export writes, beside
// UTF-8: UTF-16 (what a spreadsheet writes as "Unicode text") and
// Windows-1251 (what older spreadsheets and many Russian programs write).
enum class TextEncoding { Utf8, Utf16, Cp1251 };

// The encoding an option names: utf-8, utf-16 or cp1251 (also spelled
// utf8, utf16, windows-1251), ignoring case; none for another name.
std::optional<TextEncoding> textEncodingNamed(const QString& name);
// As a message names it: "UTF-8", "UTF-16", "Windows-1251".
QString textEncodingName(TextEncoding encoding);

// Turns a file's bytes into UTF-8, fed in pieces of any size. A byte order
// mark at the start decides: UTF-8 (taken off), UTF-16 little- or
// big-endian. Without one the text is in the given encoding (UTF-8 when
// none was given; UTF-16 little-endian for Utf16). A byte that is no
// character of Windows-1251 (0x98) goes through as it is, so that the text
// reads as no UTF-8.
class TextDecoder {
public:
    explicit TextDecoder(std::optional<TextEncoding> given);

    // Appends what bytes make to out; a few bytes at the start may wait
    // for the next piece, until the byte order mark is known.
    void decode(const char* data, qsizetype size, QByteArray& out);
    // The end of the input.
    void finish(QByteArray& out);
    // The encoding the text is read in, known after the first bytes.
    TextEncoding encoding() const { return m_encoding; }
    // True when UTF-16 text held what is no UTF-16 (a lone surrogate, an
    // odd byte at the end).
    bool hasError() const { return m_utf16.hasError(); }

private:
    void start(bool atEnd, QByteArray& out);
    void convert(const char* data, qsizetype size, QByteArray& out);

    std::optional<TextEncoding> m_given;
    TextEncoding m_encoding = TextEncoding::Utf8;
    bool m_started = false;
    QByteArray m_head; // the first bytes, before the byte order mark is known
    QStringDecoder m_utf16;
};

// Turns UTF-8 into the bytes of a file. Throws Exception for a character
// that Windows-1251 does not have.
class TextEncoder {
public:
    explicit TextEncoder(TextEncoding encoding);

    // What starts the file: UTF-16's byte order mark always, UTF-8's when
    // asked for.
    QByteArray start(bool utf8Bom) const;
    // Appends the encoded text of utf8 (whole characters) to out.
    void encode(const QByteArray& utf8, QByteArray& out) const;
    TextEncoding encoding() const { return m_encoding; }

private:
    TextEncoding m_encoding;
};

// Text that is no UTF-8 as it reads in Windows-1251, when it looks like
// text written so (mostly Cyrillic letters where the bytes are not ASCII);
// none otherwise.
std::optional<QString> readAsCp1251(const std::string& bytes);

} // namespace knigi
