/*
 * Draws and runs a row of ten record buttons for the dataset behind the current data source. A
 * click goes to run(), which performs one dataset action inside guarded() and then lets
 * updateButtons() read the dataset's state again. The same update hangs on the data source's
 * signals, so changes made elsewhere reach the buttons too. A button's enum value is also its
 * index in m_buttons and its place from the left, so enum order, array order and layout must stay
 * together. The icons are painted in code and need no image files.
 */
#include "dbnavigator.h"

#include "application.h"
#include "dataset.h"
#include "datasource.h"
#include "field.h"

#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QToolButton>

#include <cmath>

namespace knigi {

namespace {

using Button = DbNavigator::Button;

// The preferred size of one button: sizeHint() multiplies the width by the ten buttons, which
// gives 240 x 25.
constexpr int kButtonWidth = 24;
constexpr int kButtonHeight = 25;
constexpr int kGlyph = 16; // the glyphs are drawn on a 16 x 16 grid

const char* tooltipOf(Button which)
{
    switch (which) {
    case Button::First:
        return "First record";
    case Button::Prior:
        return "Prior record";
    case Button::Next:
        return "Next record";
    case Button::Last:
        return "Last record";
    case Button::Insert:
        return "Insert record";
    case Button::Delete:
        return "Delete record";
    case Button::Edit:
        return "Edit record";
    case Button::Post:
        return "Post edit";
    case Button::Cancel:
        return "Cancel edit";
    case Button::Refresh:
        return "Refresh data";
    }
    return "";
}

// The outline of an arrow head 9 units high, centred on y = 8. It points left when tipX is less
// than baseX, otherwise right: Prior uses tip 5 and base 10.5, and Next mirrors that about x = 8
// with 11 and 5.5.
QPainterPath triangle(qreal tipX, qreal baseX)
{
    QPainterPath path;
    path.moveTo(baseX, 3.5);
    path.lineTo(tipX, 8);
    path.lineTo(baseX, 12.5);
    path.closeSubpath();
    return path;
}

// Works in grid units with y growing downwards, so one drawing serves both pixmap scales. The pen
// set first is for the line glyphs; Post and Cancel replace it, which does not spread to other
// glyphs because iconOf() opens a new painter for each one.
void drawGlyph(QPainter& p, Button which)
{
    const QColor ink(Qt::black);
    p.setPen(QPen(ink, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (which) {
    case Button::First:
        // The bar ends at x = 5.8 and the tip starts at 6.5, a gap of 0.7 units. Last keeps the
        // same gap between its tip at 9.5 and its bar at 10.2.
        p.fillRect(QRectF(4, 3.5, 1.8, 9), ink);
        p.fillPath(triangle(6.5, 11.5), ink);
        break;
    case Button::Prior:
        p.fillPath(triangle(5, 10.5), ink);
        break;
    case Button::Next:
        p.fillPath(triangle(11, 5.5), ink);
        break;
    case Button::Last:
        p.fillPath(triangle(9.5, 4.5), ink);
        p.fillRect(QRectF(10.2, 3.5, 1.8, 9), ink);
        break;
    case Button::Insert:
        p.drawLine(QPointF(8, 3.5), QPointF(8, 12.5));
        p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8));
        break;
    case Button::Delete:
        p.drawLine(QPointF(3.5, 8), QPointF(12.5, 8));
        break;
    case Button::Edit: {
        QPainterPath up;
        up.moveTo(3.5, 11.5);
        up.lineTo(8, 4.5);
        up.lineTo(12.5, 11.5);
        up.closeSubpath();
        p.fillPath(up, ink);
        break;
    }
    case Button::Post: {
        QPainterPath tick;
        tick.moveTo(3.5, 8.5);
        tick.lineTo(6.8, 11.8);
        tick.lineTo(12.5, 4.5);
        p.setPen(QPen(QColor(0, 110, 0), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
        break;
    }
    case Button::Cancel:
        p.setPen(QPen(QColor(170, 0, 0), 2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(4.5, 4.5), QPointF(11.5, 11.5));
        p.drawLine(QPointF(4.5, 11.5), QPointF(11.5, 4.5));
        break;
    case Button::Refresh: {
        const QRectF ring(3.5, 3.5, 9, 9);
        // Qt counts arc angles in sixteenths of a degree, counter-clockwise from three o'clock.
        // Starting at 60 degrees and running for 300, the arc ends at three o'clock and leaves a
        // 60 degree gap.
        p.drawArc(ring, 60 * 16, 300 * 16);
        // The arrow head sits where the arc starts, pointing along it.
        const qreal a = 60 * M_PI / 180;
        // The sine is subtracted because y grows downwards: centre 8, radius 4.5 and 60 degrees
        // give about (10.25, 4.1).
        const QPointF end(8 + 4.5 * std::cos(a), 8 - 4.5 * std::sin(a));
        QPainterPath head;
        head.moveTo(end + QPointF(-3, -1.2));
        head.lineTo(end + QPointF(0.8, -1.2));
        head.lineTo(end + QPointF(0.2, 2.6));
        head.closeSubpath();
        p.fillPath(head, ink);
        break;
    }
    }
}

QIcon iconOf(Button which)
{
    QIcon icon;
    // Two pixmaps, 16 x 16 and 32 x 32 pixels, let the icon stay sharp on screens with double
    // pixel density.
    for (const qreal scale : { 1.0, 2.0 }) {
        QPixmap pixmap(int(kGlyph * scale), int(kGlyph * scale));
        // Must be set before the painter opens: with ratio 2 the painter maps the 16 unit grid
        // onto 32 pixels, so drawGlyph() needs no scaling of its own.
        pixmap.setDevicePixelRatio(scale);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        drawGlyph(painter, which);
        painter.end();
        // The disabled look is derived from this by the style.
        icon.addPixmap(pixmap);
    }
    return icon;
}

} // namespace

// The buttons are created before anything is laid out or updated, since layoutButtons() and
// updateButtons() dereference the entries of m_buttons. There is no data source yet, so the final
// update leaves all buttons disabled.
DbNavigator::DbNavigator(QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::NoFocus);
    for (int i = 0; i < kButtonCount; ++i) {
        const auto which = Button(i);
        auto* b = new QToolButton(this);
        const QString tip = QString::fromLatin1(tooltipOf(which));
        b->setToolTip(tip);
        b->setAccessibleName(tip);
        b->setIcon(iconOf(which));
        b->setIconSize(QSize(kGlyph, kGlyph));
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRaise(false);
        // Each repeat emits clicked again, so a held button calls run() once per step. At the end
        // of the rows updateButtons() disables the button, which also ends the repeating.
        if (which == Button::Prior || which == Button::Next) {
            b->setAutoRepeat(true);
            b->setAutoRepeatDelay(400);
            b->setAutoRepeatInterval(100);
        }
        connect(b, &QAbstractButton::clicked, this, [this, which] { run(which); });
        m_buttons[size_t(i)] = b;
    }
    resize(sizeHint());
    // A widget that is not shown yet gets its resize event only later, so the buttons are placed
    // here directly.
    layoutButtons();
    updateButtons();
}

DbNavigator::~DbNavigator()
{
    for (const QMetaObject::Connection& c : std::as_const(m_connections))
        disconnect(c);
}

void DbNavigator::setDataSource(DataSource* source)
{
    if (source == m_source)
        return;
    // If the old source has been deleted, its connections went with it, and disconnecting them
    // again does nothing.
    for (const QMetaObject::Connection& c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_source = source;
    if (source) {
        // The signals come after the data links have run, so the dataset is
        // settled when the states are read.
        const auto update = [this] { updateButtons(); };
        // A QPointer is already null when destroyed() is emitted, so the update for a dying source
        // finds no dataset and disables the buttons.
        m_connections << connect(source, &DataSource::activeChanged, this, update)
                      << connect(source, &DataSource::dataSetChanged, this, update)
                      << connect(source, &DataSource::dataSetScrolled, this, update)
                      << connect(source, &DataSource::recordChanged, this, update)
                      << connect(source, &DataSource::stateChanged, this, update)
                      << connect(source, &QObject::destroyed, this, update);
    }
    updateButtons();
}

QSize DbNavigator::sizeHint() const
{
    return QSize(kButtonWidth * kButtonCount, kButtonHeight);
}

void DbNavigator::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutButtons();
}

// For example, a width of 247 gives ten buttons of 24 pixels and leaves 7 pixels empty.
void DbNavigator::layoutButtons()
{
    // Equal widths; pixels that do not divide evenly stay empty on the right.
    const int w = width() / kButtonCount;
    for (int i = 0; i < kButtonCount; ++i)
        m_buttons[size_t(i)]->setGeometry(i * w, 0, w, height());
}

// A missing source, a missing dataset and a closed dataset all make open false. The later
// conditions test open before they touch ds, so that order has to be kept.
void DbNavigator::updateButtons()
{
    Dataset* ds = m_source ? m_source->dataSet() : nullptr;
    const bool open = ds && ds->active();
    const bool modifiable = open && ds->canModify();
    // A new record counts as editing too, so Post and Cancel are enabled for it just as for a
    // changed one.
    const bool isEditing = open && (ds->state() == DataSetState::Edit || ds->state() == DataSetState::Insert);
    const bool atStart = !open || ds->bof();
    bool atEnd = !open;
    if (open) {
        // Telling the end may count the result; if that fails, the buttons
        // stay usable so that a click reports the error.
        try {
            atEnd = ds->eof();
        } catch (...) {
            atEnd = false;
        }
    }
    const auto set = [this](Button which, bool enabled) { button(which)->setEnabled(enabled); };
    set(Button::First, open && !atStart);
    set(Button::Prior, open && !atStart);
    set(Button::Next, open && !atEnd);
    set(Button::Last, open && !atEnd);
    // Each write as the database grants it: a role may insert without the
    // right to change or delete.
    set(Button::Insert, open && ds->canInsert());
    set(Button::Delete, open && ds->canDelete() && !ds->isEmpty());
    set(Button::Edit, open && ds->canEdit() && !isEditing);
    set(Button::Post, modifiable && isEditing);
    set(Button::Cancel, modifiable && isEditing);
    set(Button::Refresh, modifiable);
}

void DbNavigator::run(Button which)
{
    Dataset* ds = m_source ? m_source->dataSet() : nullptr;
    // A held button repeats from its timer even while an error box is up.
    if (!ds || m_running)
        return;
    // Stays set until guarded() returns, so it covers the delete question as well as the action.
    // Clicks that arrive meanwhile are dropped, not queued.
    m_running = true;
    const bool ok = guarded([&] {
        switch (which) {
        case Button::First:
            ds->first();
            break;
        case Button::Prior:
            ds->prior();
            break;
        case Button::Next:
            ds->next();
            break;
        case Button::Last:
            ds->last();
            break;
        case Button::Insert:
            ds->insert();
            break;
        case Button::Delete:
            if (confirmDelete())
                ds->remove();
            break;
        case Button::Edit:
            ds->edit();
            break;
        case Button::Post:
            ds->post();
            break;
        case Button::Cancel:
            ds->cancel();
            break;
        case Button::Refresh:
            ds->refresh();
            break;
        }
    });
    m_running = false;
    // Releasing the button stops its repeat timer; otherwise a held Next that fails would be tried
    // again every 100 ms, with an error each time.
    if (!ok)
        button(which)->setDown(false);
    // Needed after a failure as well, since the dataset's state may differ from what the buttons
    // last showed.
    updateButtons();
}

} // namespace knigi
