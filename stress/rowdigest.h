#pragma once

// The digest of a stored row that the crash child reports and the crash test
// recomputes from the file: the row's values in column order, each written
// with its kind (empty, integer, text), so that an empty value, an empty text
// and the text "0" all differ.

#include <QByteArray>
#include <QCryptographicHash>
#include <QString>
#include <QVariant>
#include <QVariantList>

inline QString rowDigest(const QVariantList& values)
{
    QString text;
    for (const QVariant& value : values) {
        if (!value.isValid() || value.isNull()) {
            text += QLatin1String("n;");
            continue;
        }
        switch (value.metaType().id()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            text += QLatin1Char('i') + QString::number(value.toLongLong()) + QLatin1Char(';');
            break;
        case QMetaType::QString: {
            const QString s = value.toString();
            text += QLatin1Char('s') + QString::number(s.size()) + QLatin1Char(':') + s + QLatin1Char(';');
            break;
        }
        default:
            // Nothing the two tables hold: never equal to what was written.
            text += QLatin1Char('?') + QLatin1String(value.typeName()) + QLatin1Char(';');
            break;
        }
    }
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex().left(16));
}
