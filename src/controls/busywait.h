#pragma once

#include <QString>

namespace knigi {

// The wait of a post while another program writes to the database, as the
// engine's busy wait (see BusyWait in connection.h): the windows go on
// painting from the rows they hold, keys and clicks are not taken, and after
// a moment a small box says what is being waited for, with a Cancel button
// that ends the wait (the post then fails and the record stays in editing).
// Each call waits a few milliseconds; false once the user cancelled. A call
// with waitedMs < 0 ends the wait and takes the box away.
bool waitWhileBusy(const QString& database, qint64 waitedMs);

} // namespace knigi
