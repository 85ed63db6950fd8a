/*
 * Drops value changes that would leave the bar looking as last painted.
 */
#include "placebar.h"

#include <QStyle>
#include <QStyleOptionSlider>

namespace knigi {

void PlaceBar::sliderChange(SliderChange change)
{
    // Range, step and orientation changes always pass through.
    if (change == SliderValueChange && look() == m_painted)
        return;
    QScrollBar::sliderChange(change);
}

void PlaceBar::paintEvent(QPaintEvent* event)
{
    // Recorded when painting, so skipped values never shift the basis of comparison.
    m_painted = look();
    QScrollBar::paintEvent(event);
}

PlaceBar::Look PlaceBar::look() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return { style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() == minimum(), value() == maximum() };
}

} // namespace knigi
