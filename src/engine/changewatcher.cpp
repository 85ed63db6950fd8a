#include "changewatcher.h"

#include "stepwait.h"

namespace knigi {

void ChangeWatcher::report(const QString& table)
{
    if (!StepWait::isActive()) {
        emit changed(table);
        return;
    }
    StepWait::afterWaits(this, [this, table] { emit changed(table); });
}

} // namespace knigi
