#pragma once

#include "fieldtype.h"

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>

namespace knigi {

class Dataset;

enum class FieldKind { Data, Calculated };

// A field of a dataset: reads and writes one column of the dataset's active
// record. Persistent fields are created by their owner and attached with
// setDataSet(); they stay attached while the dataset opens and closes, and
// are bound to the result's columns at every open. A dataset without
// persistent fields makes its own fields at open and destroys them at close.
//
// A calculated field takes no column; its value is always empty and its text
// comes from the get-text handler.
class Field : public QObject {
    Q_OBJECT
public:
    // sender, text (in: empty, out: the text), displayText (false: edit text)
    using GetTextHandler = std::function<void(Field* sender, QString& text, bool displayText)>;

    Field(FieldType type, QObject* parent = nullptr);
    ~Field() override;

    const QString& fieldName() const { return m_fieldName; }
    void setFieldName(const QString& name) { m_fieldName = name; }
    FieldKind fieldKind() const { return m_kind; }
    // The data field whose order this field's values follow, by name: what a
    // list is sorted by when it is sorted by this field. A data field's own
    // name unless set; a calculated field is in no order unless set (empty).
    QString orderFieldName() const;
    void setOrderFieldName(const QString& name) { m_orderFieldName = name; }
    void setFieldKind(FieldKind kind) { m_kind = kind; }
    FieldType dataType() const { return m_type; }
    int size() const { return m_size; }
    void setSize(int size) { m_size = size; }

    // Characters a grid column shows of the field.
    virtual int displayWidth() const { return 10; }
    virtual Qt::Alignment alignment() const { return Qt::AlignLeft; }

    Dataset* dataSet() const;
    // Attaches the field to a dataset as a persistent field. The dataset must
    // be closed.
    void setDataSet(Dataset* dataSet);

    // Column of the result this field reads, set at every open; -1 for a
    // calculated field or while its dataset is closed.
    int fieldNo() const { return m_fieldNo; }

    bool isNull() const { return storedValue().isNull(); }
    // The value in the dataset's active record (see Dataset::RecordScope).
    QVariant value() const { return storedValue(); }
    // Writes into the record being edited; the dataset must be editing or
    // inserting and the field must be a data field, or EDatabaseError. Text
    // that holds a NUL character fails too, and the record stays as it was.
    void setValue(const QVariant& value);
    void clear() { setValue(QVariant()); }

    virtual qint32 asInteger() const;
    virtual QString asString() const;
    // Text typed by the user into the field: converted by the field's kind.
    virtual void setAsString(const QString& text);

    QString displayText() const { return text(true); }
    QString editText() const { return text(false); }
    // The display text as a cell of one line shows it: up to its first line
    // break (an ellipsis standing for the rest), at most maxChars characters.
    // A long value is shared, not copied, when it fits, and one held as bytes
    // is decoded only as far as it is shown.
    QString displayLine(qsizetype maxChars) const;
    // The same cut of any text.
    static QString firstLine(const QString& text, qsizetype maxChars);
    void setOnGetText(GetTextHandler handler) { m_onGetText = std::move(handler); }

    // Whether a control may write this field now: a data field of a dataset
    // that may write the record being edited or inserted, or that may start
    // an edit (an insert when empty) at the first change.
    bool canModify() const;

protected:
    // As value(), without a copy: the reference stays valid until the dataset
    // is used again.
    const QVariant& storedValue() const;
    // The field's own text when no get-text handler is set.
    virtual QString ownText(bool displayText) const;
    // displayLine() when no get-text handler is set; a field whose own text
    // is not its value as a string cuts its ownText().
    virtual QString ownLine(qsizetype maxChars) const;
    virtual QVariant normalized(const QVariant& value) const { return value; }

private:
    friend class Dataset;
    QString text(bool displayText) const;

    FieldType m_type;
    QString m_fieldName;
    QString m_orderFieldName;
    FieldKind m_kind = FieldKind::Data;
    int m_size = 0;
    int m_fieldNo = -1;
    QPointer<Dataset> m_dataSet;
    GetTextHandler m_onGetText;
};

} // namespace knigi
