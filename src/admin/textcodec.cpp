/*
 * Converts text between the encodings of files and UTF-8, the form the rest works with.
 * TextDecoder holds back the first bytes until start() has settled the encoding, then passes
 * everything through convert(); finish() must follow the last piece, or a very short input never
 * comes out. TextEncoder keeps no text between calls, and its start() gives the bytes that belong
 * before the first encode(). Two tables built from kCp1251 at first use serve Windows-1251, one
 * for each direction. readAsCp1251() judges a string by its bytes and runs it through the decoder.
 */
#include "textcodec.h"

#include "exception.h"

#include <QStringEncoder>

#include <array>

namespace knigi {

namespace {

// The characters of Windows-1251's bytes 0x80 to 0xFF; 0 for 0x98, which
// has none.
constexpr char16_t kCp1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, //
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, //
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, //
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, //
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, //
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, //
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, //
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, //
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, //
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, //
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, //
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, //
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, //
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, //
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, //
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F, //
};

// Each character's UTF-8, for the bytes 0x80 to 0xFF.
struct Utf8Of {
    // Indexed by the byte less 0x80. Characters of the Basic Multilingual Plane take at most three
    // bytes in UTF-8, so four are enough; sizes says how many of them count.
    std::array<std::array<char, 4>, 128> bytes {};
    std::array<int, 128> sizes {};

    Utf8Of()
    {
        for (int b = 0; b < 128; ++b) {
            const char16_t c = kCp1251[b];
            if (c == 0) {
                // For b = 0x18 this gives back the byte 0x98 itself. Alone after whole characters
                // it is a continuation byte without a start, which no UTF-8 reader accepts as a
                // character.
                bytes[b][0] = char(0x80 + b);
                sizes[b] = 1;
                continue;
            }
            // Byte 0xC0 has b = 0x40 and the character U+0410, stored as D0 90 with size 2; byte
            // 0x88 is U+20AC, stored as E2 82 AC with size 3.
            const QByteArray utf8 = QString(QChar(c)).toUtf8();
            for (int i = 0; i < utf8.size(); ++i)
                bytes[b][i] = utf8[i];
            sizes[b] = int(utf8.size());
        }
    }
};

const Utf8Of& utf8Of()
{
    static const Utf8Of table;
    return table;
}

// Windows-1251's byte of each character of the Basic Multilingual Plane, 0
// for none.
const std::array<unsigned char, 65536>& cp1251Of()
{
    // The 64 KB are allocated on the heap, so they never sit on the stack, and stay until the
    // program ends. Zero can stand for none because each byte entered is 0x80 or more. ASCII is
    // not entered either, so a caller has to deal with characters below 0x80 before looking here.
    static const auto table = [] {
        auto bytes = std::make_unique<std::array<unsigned char, 65536>>();
        bytes->fill(0);
        for (int b = 0; b < 128; ++b)
            if (kCp1251[b] != 0)
                (*bytes)[kCp1251[b]] = static_cast<unsigned char>(0x80 + b);
        return bytes;
    }();
    return *table;
}

// 0xC0 to 0xFF are the 64 letters from U+0410 to U+044F; 0xA8 and 0xB8 are U+0401 and U+0451,
// which lie apart from them. Cyrillic letters of other alphabets, such as 0xB3 (U+0456), do not
// count.
bool isCyrillicLetter(unsigned char b)
{
    return b >= 0xC0 || b == 0xA8 || b == 0xB8;
}

} // namespace

std::optional<TextEncoding> textEncodingNamed(const QString& name)
{
    const QString n = name.toLower();
    if (n == QLatin1String("utf-8") || n == QLatin1String("utf8"))
        return TextEncoding::Utf8;
    if (n == QLatin1String("utf-16") || n == QLatin1String("utf16"))
        return TextEncoding::Utf16;
    if (n == QLatin1String("cp1251") || n == QLatin1String("windows-1251"))
        return TextEncoding::Cp1251;
    return std::nullopt;
}

QString textEncodingName(TextEncoding encoding)
{
    switch (encoding) {
    case TextEncoding::Utf8:
        return QStringLiteral("UTF-8");
    case TextEncoding::Utf16:
        return QStringLiteral("UTF-16");
    case TextEncoding::Cp1251:
        return QStringLiteral("Windows-1251");
    }
    return {};
}

TextDecoder::TextDecoder(std::optional<TextEncoding> given)
    : m_given(given)
{
}

// Settles the encoding from the bytes in m_head and converts what follows the mark. It may return
// undecided, with m_started still false and m_head kept, and is then called again with more bytes.
// With atEnd it always decides.
void TextDecoder::start(bool atEnd, QByteArray& out)
{
    const QByteArray& h = m_head;
    qsizetype skip = 0;
    if (h.startsWith("\xEF\xBB\xBF")) {
        m_encoding = TextEncoding::Utf8;
        skip = 3;
    } else if (h.startsWith("\xFF\xFE")) {
        m_encoding = TextEncoding::Utf16;
        // The mark is cut off here, so the byte order has to be given to the decoder by name.
        m_utf16 = QStringDecoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::Default);
        skip = 2;
    } else if (h.startsWith("\xFE\xFF")) {
        m_encoding = TextEncoding::Utf16;
        m_utf16 = QStringDecoder(QStringDecoder::Utf16BE, QStringDecoder::Flag::Default);
        skip = 2;
    } else if (!atEnd && h.size() < 3 && QByteArray("\xEF\xBB\xBF").startsWith(h)) {
        // EF BB waits here for a third byte. If the input ends there, finish() passes atEnd and
        // the two bytes are converted as text.
        return; // the start of a UTF-8 mark, perhaps: more bytes tell
    } else {
        // Also the way of an empty input, which takes the given encoding.
        m_encoding = m_given.value_or(TextEncoding::Utf8);
        if (m_encoding == TextEncoding::Utf16)
            m_utf16 = QStringDecoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::Default);
    }
    m_started = true;
    // A copy, taken before m_head is cleared, since h is only another name for m_head.
    const QByteArray rest = h.mid(skip);
    m_head.clear();
    convert(rest.constData(), rest.size(), out);
}

void TextDecoder::decode(const char* data, qsizetype size, QByteArray& out)
{
    if (!m_started) {
        m_head.append(data, size);
        // Two bytes are enough to tell a UTF-16 mark. Fed EF, then BB, then BF 41, the head grows
        // to 1, 2 and 4 bytes: the first call only stores, the second leaves start() undecided,
        // the third drops the mark and converts 41.
        if (m_head.size() >= 2)
            start(false, out);
        return;
    }
    convert(data, size, out);
}

void TextDecoder::finish(QByteArray& out)
{
    // An input of one byte, or one that ends inside a possible UTF-8 mark, is still wholly in
    // m_head and is converted here. This comes before the test of m_encoding, which start() sets.
    if (!m_started)
        start(true, out);
    if (m_encoding == TextEncoding::Utf16)
        out += QString(m_utf16(QByteArrayView())).toUtf8();
}

void TextDecoder::convert(const char* data, qsizetype size, QByteArray& out)
{
    switch (m_encoding) {
    case TextEncoding::Utf8:
        // The bytes are not checked; whether they are valid UTF-8 is for the reader of out to
        // find.
        out.append(data, size);
        return;
    case TextEncoding::Utf16:
        // The decoder keeps its state between calls, so a piece of odd size may end in the middle
        // of a two-byte unit.
        out += QString(m_utf16(QByteArrayView(data, size))).toUtf8();
        return;
    case TextEncoding::Cp1251: {
        const Utf8Of& table = utf8Of();
        const qsizetype start = out.size();
        // Room for the longest case, three bytes for one, cut to what was written after the loop.
        // The bytes 41 C0 reserve 6 and use 3. The pointer is taken after the resize, which may
        // move the data.
        out.resize(start + size * 3);
        char* to = out.data() + start;
        for (qsizetype i = 0; i < size; ++i) {
            const auto b = static_cast<unsigned char>(data[i]);
            if (b < 0x80) {
                *to++ = char(b);
                continue;
            }
            const int n = table.sizes[b - 0x80];
            for (int k = 0; k < n; ++k)
                *to++ = table.bytes[b - 0x80][k];
        }
        out.resize(to - out.constData());
        return;
    }
    }
}

TextEncoder::TextEncoder(TextEncoding encoding)
    : m_encoding(encoding)
{
}

// The mark's order, low byte first, is the one encode() writes on every platform. Windows-1251 has
// no mark, so nothing starts such a file.
QByteArray TextEncoder::start(bool utf8Bom) const
{
    if (m_encoding == TextEncoding::Utf16)
        return QByteArray("\xFF\xFE", 2);
    if (m_encoding == TextEncoding::Utf8 && utf8Bom)
        return QByteArray("\xEF\xBB\xBF");
    return {};
}

void TextEncoder::encode(const QByteArray& utf8, QByteArray& out) const
{
    switch (m_encoding) {
    case TextEncoding::Utf8:
        out += utf8;
        return;
    case TextEncoding::Utf16: {
        const QString text = QString::fromUtf8(utf8);
        const qsizetype start = out.size();
        // Two bytes for each UTF-16 unit, low byte first: U+0410 becomes 10 04. A character beyond
        // the Basic Multilingual Plane is two units and so takes four bytes.
        out.resize(start + text.size() * 2);
        char* to = out.data() + start;
        for (const QChar c : text) {
            *to++ = char(c.unicode() & 0xFF);
            *to++ = char(c.unicode() >> 8);
        }
        return;
    }
    case TextEncoding::Cp1251: {
        const auto& table = cp1251Of();
        const qsizetype start = out.size();
        // Enough for any text, as a character takes at least one byte in UTF-8 and exactly one in
        // Windows-1251.
        out.resize(start + utf8.size());
        char* to = out.data() + start;
        const QString text = QString::fromUtf8(utf8);
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text[i].unicode();
            if (c < 0x80) {
                *to++ = char(c);
                continue;
            }
            // Half of a surrogate pair is no character of its own, so it counts as having no byte.
            const unsigned char b = text[i].isSurrogate() ? 0 : table[c];
            if (b == 0) {
                // Joins a pair into its code point, so that the message shows the whole character
                // and not its first half.
                const uint code = text[i].isHighSurrogate() && i + 1 < text.size()
                    ? QChar::surrogateToUcs4(text[i], text[i + 1])
                    : c;
                // The code is padded to four digits, as in U+00e9. After the throw out still has
                // its enlarged size and an unfinished end, so the caller must not use it.
                throw Exception(QStringLiteral("the character '%1' (U+%2) has no byte in Windows-1251")
                                    .arg(QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1))
                                    .arg(code, 4, 16, QLatin1Char('0')));
            }
            *to++ = char(b);
        }
        out.resize(to - out.constData());
        return;
    }
    }
}

// Counts the bytes from 0x80 up and the Russian letters among them, and accepts the text when the
// letters are at least half. It does not test for UTF-8 itself; that is the caller's part.
std::optional<QString> readAsCp1251(const std::string& bytes)
{
    int high = 0;
    int letters = 0;
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80)
            continue;
        if (b == 0x98)
            return std::nullopt;
        ++high;
        letters += isCyrillicLetter(b) ? 1 : 0;
    }
    // One letter among two such bytes passes (2 < 2 is false), one among three does not (2 < 3).
    // Pure ASCII gives none, as it shows nothing about the encoding.
    if (high == 0 || letters * 2 < high)
        return std::nullopt;
    QByteArray utf8;
    TextDecoder decoder(TextEncoding::Cp1251);
    decoder.decode(bytes.data(), qsizetype(bytes.size()), utf8);
    // Needed for a string of one byte: decode() only stores C0, and finish() turns it into D0 90.
    decoder.finish(utf8);
    return QString::fromUtf8(utf8);
}

} // namespace knigi
