#pragma once

#include <QHeaderView>

namespace knigi {

// A grid's title row and its indicator column: titles drawn with a fixed
// margin of two pixels (the grid's width rule allows no more), and the
// record indicator (DatasetModel::IndicatorRole) drawn as a glyph.
class GridHeader : public QHeaderView {
public:
    // Room left and right of a title, and of a cell's text in the width rule.
    static constexpr int kTitleMargin = 2;

    using QHeaderView::QHeaderView;

protected:
    void paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const override;

private:
    static void drawIndicator(QPainter* painter, const QRect& rect, int indicator);
};

} // namespace knigi
