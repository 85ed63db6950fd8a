/*
 * Keeps integers as qlonglong variants: the setters pass through Field::setValue(), which calls
 * normalized() before the dataset gets the value, and the readers convert back.
 */
#include "integerfield.h"

#include "exception.h"
#include "strtoint.h"

namespace knigi {

IntegerField::IntegerField(QObject* parent)
    : Field(FieldType::Integer, parent)
{
}

qint32 IntegerField::asInteger() const
{
    // An empty value converts to 0. Integers are stored as qlonglong: read
    // those directly, without the general conversion.
    const QVariant& v = storedValue();
    if (v.metaType() == QMetaType::fromType<qlonglong>())
        return qint32(*static_cast<const qlonglong*>(v.constData()));
    return qint32(v.toLongLong());
}

void IntegerField::setAsString(const QString& text)
{
    if (text.isEmpty())
        return setValue(QVariant());
    const auto number = tryStrToInt(text);
    // Thrown before anything is written, so the record keeps its old value.
    if (!number)
        throw EDatabaseError(QStringLiteral("'%1' is not a valid integer value for field '%2'").arg(text, fieldName()));
    setAsInteger(*number);
}

QString IntegerField::ownText(bool) const
{
    const QVariant& v = storedValue();
    // Without the null test an empty value would show as 0.
    return v.isNull() ? QString() : QString::number(v.toLongLong());
}

QVariant IntegerField::normalized(const QVariant& value) const
{
    // Null stays null here, since toLongLong() would turn an empty value into a stored 0.
    if (value.isNull())
        return value;
    return QVariant(value.toLongLong());
}

} // namespace knigi
