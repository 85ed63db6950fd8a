#pragma once

namespace knigi {

// Names the running program to the desktop as Knigi: the icon of its windows
// (the installed icon theme's, else the one built into the program) and the
// desktop entry that its windows belong to. Call once the QApplication is
// made and before the first window is shown; the icon follows at the event
// loop's first turn.
void setDesktopIdentity();

} // namespace knigi
