// The app's one look: a dark palette and a small style sheet for what the kit
// does not paint itself (tool tips, menus, plain fields), built from named
// colour roles. Screens ask for a role, never for an RGB value; the kit widgets
// keep the colours they are given for their own parts.
#pragma once

#include <QColor>
#include <QString>

class QApplication;
class QPainter;
class QPalette;
class QRectF;
class QWidget;

namespace trimbly {

class AppStyle {
  public:
    enum class Role {
        background,   // the main window and the game page behind the content
        sidebar,      // the left column of the main window
        panel,        // dialogs, popovers and the chooser's panels
        panelRaised,  // a panel inside a panel (the log upload's switch box)
        control,      // neutral buttons and fields on a panel
        accent,       // the app's blue: highlight buttons, the loader's front ball
        accentHover,  // the accent under the pointer
        success,      // the green of a running acceleration and good delays
        warning,      // middling delays
        danger,       // failures and timeouts
        text,         // primary text
        textSoft,     // body text on dark panels (#DFECFD at 0.6 where faded)
        muted,        // secondary text and labels
        subtle,       // quiet captions such as the loader's message
        border,       // hairlines between panels
    };

    // The colour of a role, with the caller's alpha (0 to 1).
    static QColor color(Role role, double alpha = 1.0);
    // "#RRGGBB" of a role, for the few places that take a colour text.
    static QString hex(Role role);

    // The palette every widget starts from.
    static QPalette palette();
    // The application-wide style sheet; selectors only for widgets the kit
    // does not draw, so no kit widget's own look is overridden.
    static QString styleSheet();

    // Sets the style, palette and style sheet on the application. Called once,
    // before the first window is made.
    static void apply(QApplication& app);

    // The keyboard's mark: whether the widget has the focus and the keyboard
    // moved it there (after a click the ring stays away), and the ring itself,
    // two points in the light accent just inside `rect`.
    static bool showsKeyboardFocus(const QWidget* widget);
    static void paintFocusRing(QPainter& painter, const QRectF& rect, double radius);
};

// Short form for screens: appColor(AppStyle::Role::panel).
inline QColor appColor(AppStyle::Role role, double alpha = 1.0) {
    return AppStyle::color(role, alpha);
}

}  // namespace trimbly
