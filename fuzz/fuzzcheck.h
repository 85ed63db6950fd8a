#pragma once

// What the harnesses share: turning an input into text and stopping with a
// readable account when a check fails. A failed check aborts, so libFuzzer
// keeps the input as a crash.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace knigi::fuzz {

// The text for a message: printable ASCII as it is, everything else as \uXXXX.
inline QString escaped(const QString& text)
{
    QString out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= 0x20 && u < 0x7f && u != '\\')
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(uint(u), 4, 16, QLatin1Char('0'));
    }
    return out;
}

inline QString escaped(const QStringList& list)
{
    QStringList parts;
    for (const QString& s : list)
        parts << QLatin1Char('"') + escaped(s) + QLatin1Char('"');
    return QLatin1Char('[') + parts.join(QLatin1String(", ")) + QLatin1Char(']');
}

[[noreturn]] inline void fail(const char* check, const QString& input, const QString& detail)
{
    std::fprintf(stderr, "\n*** check failed: %s\n*** input: \"%s\"\n*** %s\n", check,
        escaped(input).toUtf8().constData(), detail.toUtf8().constData());
    std::fflush(stderr);
    std::abort();
}

// The bytes as UTF-8 (bad sequences become U+FFFD).
inline QString utf8Text(const uint8_t* data, size_t size)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

// The bytes as Latin-1, one character per byte.
inline QString latin1Text(const uint8_t* data, size_t size)
{
    return QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
}

// The bytes as UTF-16 code units, little-endian, unpaired surrogates and
// all; an odd last byte is left out.
inline QString utf16Text(const uint8_t* data, size_t size)
{
    QString text;
    text.reserve(qsizetype(size / 2));
    for (size_t i = 0; i + 1 < size; i += 2)
        text += QChar(char16_t(data[i] | (data[i + 1] << 8)));
    return text;
}

} // namespace knigi::fuzz

#define KNIGI_FUZZ_CHECK(condition, input, detail)                                                                     \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            knigi::fuzz::fail(#condition, (input), (detail));                                                          \
    } while (false)
