// Text to integer against a second reading of its rules, written out plainly
// here: both must agree on every text whether it is a number and which.

#include "fuzzcheck.h"

#include "exception.h"
#include "strtoint.h"

#include <bit>
#include <optional>
#include <string>

namespace {

bool isDecimalDigit(char16_t c)
{
    return c >= u'0' && c <= u'9';
}

int hexValue(char16_t c)
{
    if (isDecimalDigit(c))
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return 10 + (c - u'a');
    if (c >= u'A' && c <= u'F')
        return 10 + (c - u'A');
    return -1;
}

std::u16string withoutLeadingZeros(const std::u16string& digits)
{
    const size_t first = digits.find_first_not_of(u'0');
    return first == std::u16string::npos ? std::u16string() : digits.substr(first);
}

// The rules, one after the other: leading spaces go; a text starting with
// one of the hexadecimal marks is hexadecimal, any other is a decimal
// number with an optional sign.
std::optional<qint32> expectedValue(const QString& input)
{
    const std::u16string text(reinterpret_cast<const char16_t*>(input.utf16()), size_t(input.size()));
    const size_t start = text.find_first_not_of(u' ');
    if (start == std::u16string::npos)
        return std::nullopt;
    const std::u16string rest = text.substr(start);

    for (const std::u16string mark : { u"0x", u"0X", u"$", u"x", u"X" }) {
        if (rest.compare(0, mark.size(), mark) != 0)
            continue;
        const std::u16string digits = rest.substr(mark.size());
        if (digits.empty())
            return std::nullopt;
        for (const char16_t c : digits)
            if (hexValue(c) < 0)
                return std::nullopt;
        const std::u16string significant = withoutLeadingZeros(digits);
        if (significant.size() > 8)
            return std::nullopt;
        quint32 pattern = 0;
        for (const char16_t c : significant)
            pattern = pattern * 16 + quint32(hexValue(c));
        return std::bit_cast<qint32>(pattern);
    }

    bool negative = false;
    std::u16string digits = rest;
    if (digits.front() == u'+' || digits.front() == u'-') {
        negative = digits.front() == u'-';
        digits.erase(0, 1);
    }
    if (digits.empty())
        return std::nullopt;
    for (const char16_t c : digits)
        if (!isDecimalDigit(c))
            return std::nullopt;
    const std::u16string significant = withoutLeadingZeros(digits);
    if (significant.size() > 10) // 2147483648 has ten digits
        return std::nullopt;
    qint64 magnitude = 0;
    for (const char16_t c : significant)
        magnitude = magnitude * 10 + (c - u'0');
    const qint64 value = negative ? -magnitude : magnitude;
    if (value < -2147483648LL || value > 2147483647LL)
        return std::nullopt;
    return qint32(value);
}

QString reading(const std::optional<qint32>& value)
{
    return value ? QString::number(*value) : QStringLiteral("invalid");
}

void check(const QString& text)
{
    const std::optional<qint32> expected = expectedValue(text);
    const std::optional<qint32> tried = knigi::tryStrToInt(text);
    KNIGI_FUZZ_CHECK(tried == expected, text,
        QStringLiteral("tryStrToInt gives %1, the rules give %2").arg(reading(tried), reading(expected)));

    std::optional<qint32> converted;
    QString message;
    try {
        converted = knigi::strToInt(text);
    } catch (const knigi::EConvertError& e) {
        message = e.message();
    }
    KNIGI_FUZZ_CHECK(converted == expected, text,
        QStringLiteral("strToInt gives %1, the rules give %2").arg(reading(converted), reading(expected)));
    if (!converted) {
        const QString wanted = QLatin1Char('\'') + text + QLatin1String("' is not a valid integer value");
        KNIGI_FUZZ_CHECK(
            message == wanted, text, QStringLiteral("the error reads \"%1\"").arg(knigi::fuzz::escaped(message)));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The same bytes read three ways, so that the characters beyond ASCII
    // that look like digits, signs or spaces come up as well.
    check(knigi::fuzz::latin1Text(data, size));
    check(knigi::fuzz::utf8Text(data, size));
    check(knigi::fuzz::utf16Text(data, size));
    return 0;
}
