/*
 * Fits a window laid out in fixed pixels to the desktop it runs on: its fonts, its scale, the size
 * of its labels and its first position. The functions share no state but Qt's own font
 * substitution table, which substituteMissingFamily() fills and useInstalledFonts() consults.
 * TForm2 shows the order of calls: substitution before setupUi(), then fonts, then scaling, then
 * labels, because a label's wanted size depends on its final font.
 */
#include "formplacement.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <cmath>

namespace knigi::formplacement {

namespace {

constexpr double kDesignDpi = 96.0;

int scaled(int value, double factor)
{
    return int(std::lround(value * factor));
}

} // namespace

void scaleToDisplay(QWidget* form)
{
    // At 120 dpi the factor is 1.25, so a child at x 10 with width 75 moves to 13 and widens to
    // 94.
    const double factor = form->logicalDpiY() / kDesignDpi;
    if (std::abs(factor - 1.0) < 0.01)
        return;
    // Only widgets placed by coordinates move; those in layouts follow.
    for (QWidget* child : form->findChildren<QWidget*>()) {
        if (child->parentWidget() && child->parentWidget()->layout())
            continue;
        // A child that is a window has screen coordinates, not coordinates inside this form.
        if (child->isWindow())
            continue;
        const QRect r = child->geometry();
        child->setGeometry(
            scaled(r.x(), factor), scaled(r.y(), factor), scaled(r.width(), factor), scaled(r.height(), factor));
    }
    form->resize(scaled(form->width(), factor), scaled(form->height(), factor));
}

void centreOnDesktop(QWidget* form, QSize outerSize)
{
    QScreen* screen = form->screen() ? form->screen() : QGuiApplication::primaryScreen();
    const QRect desktop = screen ? screen->virtualGeometry() : QRect(0, 0, outerSize.width(), outerSize.height());
    QMargins frame;
    if (QWindow* window = form->windowHandle())
        frame = window->frameMargins();
    // resize() takes the size without the frame, so the margins come off first; without a window
    // handle they are zero.
    form->resize(outerSize.width() - frame.left() - frame.right(), outerSize.height() - frame.top() - frame.bottom());
    const int left = std::max(0, (desktop.width() - outerSize.width()) / 2);
    const int top = std::max(0, (desktop.height() - outerSize.height()) / 2);
    form->move(desktop.x() + left, desktop.y() + top);
}

void substituteMissingFamily(const QString& family)
{
    // A substitute already set is kept, so a repeated call adds nothing.
    if (!QFont::substitutes(family).isEmpty() || QFontDatabase::families().contains(family, Qt::CaseInsensitive))
        return;
    QFont::insertSubstitution(family, QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
}

void useInstalledFonts(QWidget* form)
{
    const QStringList installed = QFontDatabase::families();
    const QString fallback = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    QList<QWidget*> widgets = form->findChildren<QWidget*>();
    widgets.prepend(form);
    for (QWidget* widget : widgets) {
        // Widgets without a font of their own inherit one, and setting it here would cut that
        // link.
        if (!widget->testAttribute(Qt::WA_SetFont))
            continue;
        QFont font = widget->font();
        if (installed.contains(font.family(), Qt::CaseInsensitive) || !QFont::substitutes(font.family()).isEmpty())
            continue;
        font.setFamilies({ font.family(), fallback });
        font.setStyleHint(QFont::SansSerif);
        widget->setFont(font);
    }
}

void fitLabels(QWidget* form)
{
    for (QLabel* label : form->findChildren<QLabel*>()) {
        const QSize wanted = label->sizeHint();
        if (wanted.width() > label->width() || wanted.height() > label->height())
            label->resize(std::max(wanted.width(), label->width()), std::max(wanted.height(), label->height()));
    }
}

} // namespace knigi::formplacement
