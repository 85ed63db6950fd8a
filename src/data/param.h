#pragma once

#include "fieldtype.h"

#include <QString>
#include <QStringList>
#include <QVariant>

namespace knigi {

// A parameter of a query text. A parameter that was set keeps its value
// until the text changes; one that was not is filled from the master at
// every open.
class Param {
public:
    explicit Param(QString name)
        : m_name(std::move(name))
    {
    }

    const QString& name() const { return m_name; }
    FieldType dataType() const { return m_type; }
    const QVariant& value() const { return m_value; }
    bool isBound() const { return m_bound; }

    void setAsInteger(qint32 value)
    {
        m_type = FieldType::Integer;
        m_value = QVariant(qlonglong(value));
        m_bound = true;
    }

    // The parameter names of a text in order of appearance, each once: a ":"
    // outside quotes followed by a name that ends at a space, a line break,
    // ")", "," or ";" or the end of the text. "::" is no parameter.
    static QStringList parse(const QString& sql);

private:
    QString m_name;
    FieldType m_type = FieldType::Unknown;
    QVariant m_value;
    bool m_bound = false;
};

} // namespace knigi
