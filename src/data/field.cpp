#include "field.h"

#include "dataset.h"
#include "exception.h"

namespace knigi {

Field::Field(FieldType type, QObject* parent)
    : QObject(parent)
    , m_type(type)
{
}

Field::~Field()
{
    if (m_dataSet)
        m_dataSet->detachField(this);
}

Dataset* Field::dataSet() const
{
    return m_dataSet;
}

void Field::setDataSet(Dataset* dataSet)
{
    if (m_dataSet == dataSet)
        return;
    if (m_dataSet)
        m_dataSet->detachField(this);
    m_dataSet = dataSet;
    if (m_dataSet)
        m_dataSet->attachField(this);
}

const QVariant& Field::storedValue() const
{
    static const QVariant none;
    if (!m_dataSet || m_kind == FieldKind::Calculated)
        return none;
    return m_dataSet->fieldValue(this);
}

void Field::setValue(const QVariant& value)
{
    if (!m_dataSet)
        throw EDatabaseError(QStringLiteral("Field '%1' has no dataset").arg(m_fieldName));
    m_dataSet->setFieldValue(this, normalized(value));
}

qint32 Field::asInteger() const
{
    return storedValue().toInt();
}

QString Field::asString() const
{
    // Text is stored as QString: share it without the general conversion.
    const QVariant& v = storedValue();
    if (v.metaType() == QMetaType::fromType<QString>())
        return *static_cast<const QString*>(v.constData());
    return v.toString();
}

void Field::setAsString(const QString& text)
{
    setValue(text.isEmpty() ? QVariant() : QVariant(text));
}

bool Field::canModify() const
{
    return m_kind == FieldKind::Data && m_dataSet && m_fieldNo >= 0 && m_dataSet->canModify();
}

QString Field::ownText(bool) const
{
    return asString();
}

QString Field::text(bool displayText) const
{
    if (m_onGetText) {
        QString result;
        m_onGetText(const_cast<Field*>(this), result, displayText);
        return result;
    }
    return ownText(displayText);
}

} // namespace knigi
