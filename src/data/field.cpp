#include "field.h"

#include "dataset.h"
#include "exception.h"
#include "undecodedtext.h"

#include <algorithm>

namespace knigi {

QString Field::orderFieldName() const
{
    if (!m_orderFieldName.isEmpty() || m_kind != FieldKind::Data)
        return m_orderFieldName;
    return m_fieldName;
}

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
    const QVariant stored = normalized(value);
    // A server's text cannot hold a NUL and would end it there: refused on
    // every database alike, before the record changes.
    if (stored.metaType() == QMetaType::fromType<QString>()
        && static_cast<const QString*>(stored.constData())->contains(QChar(0)))
        throw EDatabaseError(
            QStringLiteral("Field '%1' cannot store text that holds a NUL character").arg(m_fieldName));
    m_dataSet->setFieldValue(this, stored);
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
    if (m_kind != FieldKind::Data || !m_dataSet || m_fieldNo < 0)
        return false;
    // A write outside editing starts an edit, and an edit of an empty
    // dataset inserts: each needs its own right.
    switch (m_dataSet->state()) {
    case DataSetState::Insert:
        return m_dataSet->canInsert();
    case DataSetState::Edit:
        return m_dataSet->canEdit();
    default:
        return m_dataSet->isEmpty() ? m_dataSet->canInsert() : m_dataSet->canEdit();
    }
}

QString Field::ownText(bool) const
{
    return asString();
}

QString Field::firstLine(const QString& text, qsizetype maxChars)
{
    const auto isBreak = [](QChar c) {
        return c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
    };
    const qsizetype end = std::min(text.size(), std::max<qsizetype>(maxChars, 1));
    for (qsizetype i = 0; i < end; ++i) {
        if (!isBreak(text[i]))
            continue;
        QString line = text.first(i);
        if (std::any_of(text.cbegin() + i, text.cend(), [&](QChar c) { return !isBreak(c); }))
            line += QChar(0x2026); // more lines follow
        return line;
    }
    if (end == text.size())
        return text;
    // Not half of a surrogate pair at the end.
    return text.first(text[end - 1].isHighSurrogate() ? end - 1 : end);
}

QString Field::displayLine(qsizetype maxChars) const
{
    return m_onGetText ? firstLine(text(true), maxChars) : ownLine(maxChars);
}

QString Field::ownLine(qsizetype maxChars) const
{
    const QVariant& v = storedValue();
    const bool undecoded = v.metaType() == QMetaType::fromType<UndecodedText>();
    if (undecoded || v.metaType() == QMetaType::fromType<QByteArray>()) {
        // A UTF-8 character takes at most 4 bytes; a character cut at the
        // end of these bytes lies past maxChars.
        const QByteArray& bytes = undecoded ? static_cast<const UndecodedText*>(v.constData())->bytes
                                            : *static_cast<const QByteArray*>(v.constData());
        const qsizetype shown = std::max<qsizetype>(maxChars, 1) * 4 + 4;
        if (bytes.size() > shown)
            return firstLine(QString::fromUtf8(bytes.first(shown)), maxChars);
    }
    return firstLine(ownText(true), maxChars);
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
