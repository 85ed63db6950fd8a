#pragma once

#include "exception.h"

namespace knigi {

// The kind of error an SQLite result code (extended or primary) stands for:
// the one map of the SQLite driver and of the tools that go to SQLite files
// directly (knigi-admin's backups and checks).
ErrorKind sqliteErrorKind(int rc);

} // namespace knigi
