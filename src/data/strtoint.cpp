/*
 * Picks a parser by the prefix left after leading spaces; each parser starts at the index it is
 * given and reports bad text as an empty optional, which only strToInt turns into an exception.
 */
#include "strtoint.h"

#include "exception.h"

namespace knigi {

namespace {

int hexDigit(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

std::optional<qint32> parseHex(const QString& text, qsizetype i)
{
    if (i >= text.size())
        return std::nullopt;
    quint64 value = 0;
    int significant = 0;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0)
            return std::nullopt;
        // Leading zeros are not counted: "$000000001" is 1, while a ninth significant digit fails
        // before the cast could drop bits.
        if (value != 0 || d != 0)
            ++significant;
        if (significant > 8)
            return std::nullopt;
        value = value * 16 + quint64(d);
    }
    return qint32(quint32(value));
}

std::optional<qint32> parseDecimal(const QString& text, qsizetype i)
{
    bool negative = false;
    if (i < text.size() && (text[i] == QLatin1Char('+') || text[i] == QLatin1Char('-'))) {
        negative = text[i] == QLatin1Char('-');
        ++i;
    }
    if (i >= text.size())
        return std::nullopt;
    // The negative side reaches one further: "-2147483648" passes, "2147483648" fails.
    const quint64 limit = negative ? 2147483648ULL : 2147483647ULL;
    quint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t u = text[i].unicode();
        if (u < '0' || u > '9')
            return std::nullopt;
        value = value * 10 + (u - '0');
        // Tested after each digit, so value stays far below the 64-bit limit however long the
        // text.
        if (value > limit)
            return std::nullopt;
    }
    // Negated in 64 bits because 2147483648 itself does not fit qint32.
    return negative ? qint32(-qint64(value)) : qint32(value);
}

} // namespace

std::optional<qint32> tryStrToInt(const QString& text)
{
    qsizetype i = 0;
    while (i < text.size() && text[i] == QLatin1Char(' '))
        ++i;
    const QStringView rest = QStringView(text).mid(i);
    if (rest.startsWith(QLatin1Char('$')) || rest.startsWith(QLatin1Char('x')) || rest.startsWith(QLatin1Char('X')))
        return parseHex(text, i + 1);
    if (rest.startsWith(QLatin1String("0x")) || rest.startsWith(QLatin1String("0X")))
        return parseHex(text, i + 2);
    // A sign before a prefix, as in "-$10", lands here and fails at the "$".
    return parseDecimal(text, i);
}

qint32 strToInt(const QString& text)
{
    if (const auto value = tryStrToInt(text))
        return *value;
    throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
}

} // namespace knigi
