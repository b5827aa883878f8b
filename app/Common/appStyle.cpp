/*
 * Turns named colour roles into the colours, palette and style sheet the application runs with.
 * One table maps each role to its hex text, and both the QColor and the text form read it, so the
 * palette and the style sheet agree. apply() installs the results on the application. The two
 * focus helpers stand apart from that: one answers whether a ring is due, the other draws it.
 */
#include "Common/appStyle.h"

#include "Common/hexColor.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

namespace trimbly {

namespace {

// The switch has no default, so a compiler that checks enum switches can point out a role added
// without a colour. The returned texts are literals and stay valid for the whole run.
const char* roleHex(AppStyle::Role role) {
    using R = AppStyle::Role;
    switch (role) {
        case R::background:
            return "#141414";
        case R::sidebar:
            return "#101010";
        case R::panel:
            return "#1F1F1F";
        case R::panelRaised:
            return "#292929";
        case R::control:
            return "#242731";
        case R::accent:
            return "#4650F0";
        case R::accentHover:
            return "#757FF5";
        case R::success:
            return "#34D178";
        case R::warning:
            return "#FF9F15";
        case R::danger:
            return "#FF5B5B";
        case R::text:
            return "#FFFFFF";
        case R::textSoft:
            return "#DFECFD";
        case R::muted:
            return "#9D9D9E";
        case R::subtle:
            return "#838891";
        case R::border:
            return "#2D2D2D";
    }
    // Reached only by a value outside the enum, such as one made by a cast.
    return "#000000";
}

}  // namespace

QColor AppStyle::color(Role role, double alpha) {
    return hexColor(QString::fromLatin1(roleHex(role)), alpha);
}

QString AppStyle::hex(Role role) {
    return QString::fromLatin1(roleHex(role));
}

QPalette AppStyle::palette() {
    using R = Role;
    QPalette p;
    // The All group covers Active, Inactive and Disabled alike, so a window keeps its colours when
    // it loses focus.
    const auto all = [&p](QPalette::ColorRole which, const QColor& c) {
        p.setColor(QPalette::All, which, c);
    };
    all(QPalette::Window, color(R::background));
    all(QPalette::WindowText, color(R::text));
    // Fields and lists sit on panels: a step lighter, so their edges show.
    all(QPalette::Base, color(R::panelRaised));
    all(QPalette::AlternateBase, color(R::panel));
    all(QPalette::Text, color(R::text));
    all(QPalette::PlaceholderText, color(R::muted));
    all(QPalette::Button, color(R::control));
    all(QPalette::ButtonText, color(R::text));
    all(QPalette::BrightText, color(R::danger));
    all(QPalette::Highlight, color(R::accent));
    all(QPalette::HighlightedText, color(R::text));
    all(QPalette::Link, color(R::success));
    all(QPalette::LinkVisited, color(R::success));
    all(QPalette::ToolTipBase, color(R::panel));
    all(QPalette::ToolTipText, color(R::text));
    all(QPalette::Light, color(R::panelRaised));
    all(QPalette::Midlight, color(R::control));
    all(QPalette::Mid, color(R::border));
    all(QPalette::Dark, color(R::sidebar));
    all(QPalette::Shadow, QColor(Qt::black));
    // Must follow the calls above: they also write the Disabled group and would overwrite these
    // three entries.
    for (QPalette::ColorRole which : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, which, color(R::muted, 0.6));
    }
    return p;
}

QString AppStyle::styleSheet() {
    using R = Role;
    // The four texts replace %1 to %4 in argument order. %1 to %3 serve both tool tips and menus,
    // so a swapped argument changes both.
    return QStringLiteral(
               "QToolTip { background-color: %1; color: %2; border: 1px solid %3; padding: 4px 6px; }\n"
               "QMenu { background-color: %1; color: %2; border: 1px solid %3; }\n"
               "QMenu::item:selected { background-color: %4; }\n")
        .arg(hex(R::panel), hex(R::text), hex(R::border), hex(R::accent));
}

void AppStyle::apply(QApplication& app) {
    // Fusion follows the palette on every desktop; a platform style (GTK,
    // Breeze) would paint its own light controls over it.
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        // The application takes ownership of the style. If create() returns null, the current
        // style stays and only the colours below change.
        QApplication::setStyle(fusion);
    }
    QApplication::setPalette(palette());
    app.setStyleSheet(styleSheet());
}

// The null test comes first because the rest dereferences the widget. Qt keeps the keyboard mark
// on the top-level window, hence window().
bool AppStyle::showsKeyboardFocus(const QWidget* widget) {
    return widget != nullptr && widget->hasFocus() &&
           widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void AppStyle::paintFocusRing(QPainter& painter, const QRectF& rect, double radius) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(Role::accentHover), 2));
    painter.setBrush(Qt::NoBrush);
    // A pen 2 wide reaches 1 to each side of its path, so the path is inset by 1 to keep the ring
    // inside the rectangle. With a 100 × 30 rectangle and radius 8, the path is 98 × 28 with
    // radius 7. The radius never drops below 1.
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), std::max(radius - 1, 1.0),
                            std::max(radius - 1, 1.0));
    painter.restore();
}

}  // namespace trimbly
