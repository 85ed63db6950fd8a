/*
 * Cuts non-null values to the field's current size in UTF-16 units; a null passes through
 * unchanged.
 */
#include "stringfield.h"

namespace knigi {

StringField::StringField(QObject* parent)
    : Field(FieldType::String, parent)
{
    setSize(kDefaultSize);
}

QVariant StringField::normalized(const QVariant& value) const
{
    if (value.isNull())
        return value;
    return QVariant(value.toString().left(size()));
}

} // namespace knigi
