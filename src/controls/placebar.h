#pragma once

#include <QScrollBar>

namespace knigi {

// A grid's vertical scroll bar, which stands for the whole list, where a page
// moves the slider by a pixel only every so many rows: a new value repaints
// the bar only when it looks different, that is when the slider stands
// elsewhere or the value reaches or leaves an end.
class PlaceBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct Look {
        QRect slider;
        bool atStart = false;
        bool atEnd = false;
        bool operator==(const Look&) const = default;
    };

    Look look() const;

    Look m_painted;
};

} // namespace knigi
