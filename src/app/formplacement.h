#pragma once

#include <QSize>
#include <QString>

class QWidget;

// How the program's windows take the place and look their descriptions give.
namespace knigi::formplacement {

// Scales the positions and sizes of a window's children and its own size by
// the display's text metrics against the 96 pixels per inch the windows were
// laid out for. Fonts given in points follow by themselves.
void scaleToDisplay(QWidget* form);

// Gives a top-level window the outer size (frame included, as far as the
// platform tells the frame) and centres it on the whole virtual desktop,
// never above or left of its origin.
void centreOnDesktop(QWidget* form, QSize outerSize);

// The font family the window descriptions name for their texts.
inline constexpr char kDescriptionFamily[] = "MS Sans Serif";

// Before a window is built from its description: a family the desktop does
// not have stands for the desktop's sans-serif font from then on, so that
// the widgets find that font at once (for the whole program run).
void substituteMissingFamily(const QString& family);

// Fonts the description names that the desktop does not have (and that
// nothing stands in for) fall back to the desktop's sans-serif font, at the
// same size and style.
void useInstalledFonts(QWidget* form);

// Labels grow to show their whole text, as labels that size themselves to
// their text do when the fallback font is wider than the designed one.
void fitLabels(QWidget* form);

} // namespace knigi::formplacement
