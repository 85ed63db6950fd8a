#pragma once

#include <QString>

namespace knigi {

// Makes a folder and every missing folder above it, each one private to the
// user (0700); folders that exist already are left as they are. False when
// one cannot be made.
bool makePrivateFolder(const QString& path);

} // namespace knigi
