// Walking a window with the keyboard as a person does: Tab from the first
// control until focus comes round again, noting where it stops and the name
// the accessibility bus gives that place (a game tile's buttons are places
// inside their list). And the controls a mouse can press in the window, so a
// test can check that every one of them is among the stops, with a name.
#pragma once

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

namespace trimblytest {

struct KeyStop {
    QWidget* widget = nullptr;
    QString name;  // what the bus names the focused place
    QString role;

    bool operator==(const KeyStop& other) const { return widget == other.widget && name == other.name; }
};

inline QString describe(const QWidget* widget) {
    QString out = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty()) {
        out += QLatin1Char('#') + widget->objectName();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
        button && !button->text().isEmpty()) {
        out += QStringLiteral(" \"%1\"").arg(button->text());
    }
    return out;
}

// The focused place as the bus sees it: the widget's interface, or the
// child it names as focused (a list's item, a tile's button).
inline KeyStop focusedPlace() {
    KeyStop stop;
    stop.widget = QApplication::focusWidget();
    if (stop.widget == nullptr) {
        return stop;
    }
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(stop.widget);
    for (int depth = 0; iface != nullptr && depth < 4; ++depth) {
        QAccessibleInterface* child = iface->focusChild();
        if (child == nullptr || child == iface) {
            break;
        }
        iface = child;
    }
    if (iface != nullptr) {
        stop.name = iface->text(QAccessible::Name);
        stop.role = QString::number(static_cast<int>(iface->role()));
    }
    return stop;
}

// Tab from the window's first focus until a stop comes round again (or
// `limit` presses); the stops in order.
inline QList<KeyStop> tabThrough(QWidget* window, int limit = 300) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QCoreApplication::processEvents();
    if (QApplication::focusWidget() == nullptr || QApplication::focusWidget()->window() != window) {
        window->setFocus(Qt::TabFocusReason);
        QTest::keyClick(window, Qt::Key_Tab);
    }
    QList<KeyStop> stops;
    for (int i = 0; i < limit; ++i) {
        const KeyStop here = focusedPlace();
        if (here.widget == nullptr || stops.contains(here)) {
            break;
        }
        stops.append(here);
        QTest::keyClick(here.widget, Qt::Key_Tab);
        QCoreApplication::processEvents();
    }
    return stops;
}

// The controls of the window a mouse presses: shown, enabled buttons, text
// fields and lists, and every widget that shows the hand pointer (the kit's
// clickable views), leaving out parts of a control and click-through layers.
inline QList<QWidget*> mouseControls(QWidget* window) {
    QList<QWidget*> out;
    const auto isControl = [](QWidget* w) {
        if (w->testAttribute(Qt::WA_TransparentForMouseEvents)) {
            return false;
        }
        return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) ||
               qobject_cast<QAbstractItemView*>(w) ||
               (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor);
    };
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !w->isEnabled() || w->window() != window || !isControl(w)) {
            continue;
        }
        // A control inside another (a list's viewport, a button's label) is
        // that control's part.
        bool part = false;
        for (QWidget* up = w->parentWidget(); up && up != window; up = up->parentWidget()) {
            if (isControl(up) && !qobject_cast<QAbstractScrollArea*>(up)) {
                part = true;
                break;
            }
            if (auto* area = qobject_cast<QAbstractItemView*>(up); area && w == area->viewport()) {
                part = true;
                break;
            }
        }
        if (!part) {
            out.append(w);
        }
    }
    return out;
}

// The controls of `window` Tab never stops on, and the stops without a name.
struct KeyboardReport {
    QStringList unreached;
    QStringList unnamed;
    QList<KeyStop> stops;
};

inline KeyboardReport keyboardReport(QWidget* window) {
    KeyboardReport report;
    report.stops = tabThrough(window);
    QSet<QWidget*> reached;
    for (const KeyStop& stop : report.stops) {
        reached.insert(stop.widget);
        if (stop.name.trimmed().isEmpty()) {
            report.unnamed.append(describe(stop.widget));
        }
    }
    for (QWidget* control : mouseControls(window)) {
        bool found = reached.contains(control);
        // A control reached through its focus proxy, or one whose focus
        // lands on a child (a field inside a search box).
        for (QWidget* r : reached) {
            found =
                found || control->isAncestorOf(r) || r->focusProxy() == control || control->focusProxy() == r;
        }
        if (!found) {
            report.unreached.append(describe(control));
        }
    }
    return report;
}

}  // namespace trimblytest
