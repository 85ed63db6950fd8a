#pragma once

#include "field.h"

namespace knigi {

// A 32-bit signed integer field. Empty reads as 0 through asInteger().
//
// Not handled yet: a stored value outside the 32-bit range (another program
// may write one into an INTEGER column). asInteger() then keeps only its low
// 32 bits, while the field's text shows the whole number.
class IntegerField : public Field {
    Q_OBJECT
public:
    explicit IntegerField(QObject* parent = nullptr);

    int displayWidth() const override { return 10; }
    Qt::Alignment alignment() const override { return Qt::AlignRight; }

    qint32 asInteger() const override;
    void setAsInteger(qint32 value) { setValue(QVariant(qlonglong(value))); }
    // Empty text stores an empty value; other text must be an integer, or
    // EDatabaseError "'<text>' is not a valid integer value for field '<name>'".
    void setAsString(const QString& text) override;

protected:
    QString ownText(bool displayText) const override;
    QString ownLine(qsizetype maxChars) const override { return firstLine(ownText(true), maxChars); }
    QVariant normalized(const QVariant& value) const override;
};

} // namespace knigi
