/*
 * Draws a header section in two layers: the style paints it without text or icon, then the column
 * title or the record's indicator glyph goes on top. Orientation decides which: a horizontal
 * header draws titles, a vertical one asks the model for the row's indicator and passes it to the
 * glyph drawing. Both use the pen colour set in between.
 */
#include "gridheader.h"

#include "datasetmodel.h"

#include <QPainter>
#include <QPainterPath>

namespace knigi {

void GridHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const
{
    if (!rect.isValid())
        return;
    QStyleOptionHeader opt;
    initStyleOption(&opt);
    initStyleOptionForIndex(&opt, logicalIndex);
    opt.rect = rect;
    // Kept aside before the option is emptied, so the style draws no title of its own under the
    // one drawn below.
    const QString text = opt.text;
    opt.text.clear();
    opt.icon = QIcon();
    painter->save();
    style()->drawControl(QStyle::CE_Header, &opt, painter, this);
    // A title wider than its section is cut at the edge, not elided.
    painter->setClipRect(rect);
    painter->setPen(opt.palette.color(QPalette::ButtonText));
    if (orientation() == Qt::Horizontal) {
        painter->drawText(rect.adjusted(kTitleMargin, 0, -kTitleMargin, 0),
            Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    } else {
        const int indicator = model()
            ? model()->headerData(logicalIndex, Qt::Vertical, DatasetModel::IndicatorRole).toInt()
            : DatasetModel::NoIndicator;
        drawIndicator(painter, rect, indicator);
    }
    painter->restore();
}

void GridHeader::drawIndicator(QPainter* painter, const QRect& rect, int indicator)
{
    // Converted first because QRect::center() rounds to whole pixels: a section 11 wide at x 0 has
    // its centre at 5.5, not 5.
    const QPointF c = QRectF(rect).center();
    // The hint and pen set here last until the caller's restore().
    painter->setRenderHint(QPainter::Antialiasing);
    QPen pen(painter->pen().color(), 1.2);
    painter->setPen(pen);
    switch (indicator) {
    case DatasetModel::BrowseIndicator: {
        QPainterPath arrow;
        arrow.moveTo(c.x() - 2.5, c.y() - 4.5);
        arrow.lineTo(c.x() + 2.5, c.y());
        arrow.lineTo(c.x() - 2.5, c.y() + 4.5);
        arrow.closeSubpath();
        painter->fillPath(arrow, pen.color());
        break;
    }
    case DatasetModel::EditIndicator:
        painter->drawLine(QPointF(c.x(), c.y() - 4.5), QPointF(c.x(), c.y() + 4.5));
        painter->drawLine(QPointF(c.x() - 2.5, c.y() - 4.5), QPointF(c.x() + 2.5, c.y() - 4.5));
        painter->drawLine(QPointF(c.x() - 2.5, c.y() + 4.5), QPointF(c.x() + 2.5, c.y() + 4.5));
        break;
    case DatasetModel::InsertIndicator:
        painter->drawLine(QPointF(c.x(), c.y() - 4), QPointF(c.x(), c.y() + 4));
        painter->drawLine(QPointF(c.x() - 3.5, c.y() - 2), QPointF(c.x() + 3.5, c.y() + 2));
        painter->drawLine(QPointF(c.x() - 3.5, c.y() + 2), QPointF(c.x() + 3.5, c.y() - 2));
        break;
    default:
        break;
    }
}

} // namespace knigi
