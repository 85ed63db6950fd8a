#include "undecodedtext.h"

namespace knigi {

QVariant UndecodedText::variant(QByteArray bytes)
{
    // Registered before the first such value exists, once.
    [[maybe_unused]] static const bool converts
        = QMetaType::registerConverter<UndecodedText, QString>(&UndecodedText::text);
    return QVariant::fromValue(UndecodedText { std::move(bytes) });
}

} // namespace knigi
