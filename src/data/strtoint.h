#pragma once

#include <QString>

#include <optional>

namespace knigi {

// Text to a 32-bit signed integer: optional leading spaces (the space
// character only), then either an optional "+" or "-" with decimal digits in
// the 32-bit range, or, without a sign, a hexadecimal number after "$", "x",
// "X", "0x" or "0X" with at most eight significant digits, whose 32-bit
// pattern is the value ("$FFFFFFFF" is -1). Nothing may follow.
std::optional<qint32> tryStrToInt(const QString& text);

// As tryStrToInt; an invalid text throws EConvertError
// "'<text>' is not a valid integer value".
qint32 strToInt(const QString& text);

} // namespace knigi
