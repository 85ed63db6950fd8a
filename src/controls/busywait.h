#pragma once

#include "stepwait.h"

namespace knigi {

// How the window's thread waits for a database (see StepWait): the windows
// go on painting from the rows they hold, timers and the window manager are
// served, keys and clicks are not taken, and after a moment a small box says
// what is being waited for, with a Cancel button that ends the wait (the
// step then fails: a post leaves the record in editing). Each turn runs the
// engine's loop for a few milliseconds at most; false once the user
// cancelled. The end of a wait takes the box away and repaints what a paint
// could not show meanwhile.
bool waitWhileBusy(const WaitTurn& turn);

} // namespace knigi
