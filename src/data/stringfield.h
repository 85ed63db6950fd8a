#pragma once

#include "field.h"

namespace knigi {

// A character field of a fixed size (20 unless set). Text written through
// the field is cut to the size; longer stored text is read as stored.
class StringField : public Field {
    Q_OBJECT
public:
    static constexpr int kDefaultSize = 20;

    explicit StringField(QObject* parent = nullptr);

    int displayWidth() const override { return size(); }
    Qt::Alignment alignment() const override { return Qt::AlignLeft; }

protected:
    QVariant normalized(const QVariant& value) const override;
};

} // namespace knigi
