#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariant>

namespace knigi {

// A text value whose bytes are not UTF-8, as another program or a damaged
// byte left it in a database. It shows decoded, each undecodable sequence as
// the replacement character U+FFFD, and is bound into a statement as the
// bytes it was read as: the check that a stored row is still as it was read
// compares those, byte for byte. A QVariant holding one converts to its
// text, so a field reads it as any other text.
struct UndecodedText {
    QByteArray bytes;

    QString text() const { return QString::fromUtf8(bytes); }
    friend bool operator==(const UndecodedText&, const UndecodedText&) = default;

    // The bytes as such a value.
    static QVariant variant(QByteArray bytes);
};

} // namespace knigi

Q_DECLARE_METATYPE(knigi::UndecodedText)
