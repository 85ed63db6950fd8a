#pragma once

#include "fieldtype.h"

namespace knigi {

// The kind implied by an SQL declared type such as "INTEGER", "VARCHAR(40)"
// or "REAL", following SQLite's affinity rules where they apply. An empty
// declaration (an expression column) yields Unknown.
FieldType fieldTypeFromDeclared(const QString& declared, int* size = nullptr);

} // namespace knigi
