/*
 * Turns raw pointer, keyboard and accessibility events into two outputs: the hover callback and
 * the clicked signal. Connecting to clicked marks the view pressable, which opens it to Tab, the
 * press keys and the accessibility factory. Mouse clicks emit the signal directly, while keys and
 * assistive tools go through the virtual press(), so a subclass that overrides press() changes
 * only those two.
 */
#include "Common/zvCustomHoverView.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>

#include "Common/appStyle.h"

#include <algorithm>

namespace {

// A pressable hover view on the bus: a button named as it reads.
class PressableAccessible : public QAccessibleWidget {
  public:
    explicit PressableAccessible(ZVCustomHoverView* view) : QAccessibleWidget(view, QAccessible::Button) {
        addControllingSignal(QStringLiteral("clicked()"));
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            return static_cast<ZVCustomHoverView*>(widget())->pressableName();
        }
        return QAccessibleWidget::text(t);
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        // Assistive tools can call this at any time, so a disabled view has to be ruled out here.
        if (name == pressAction() && widget()->isEnabled()) {
            static_cast<ZVCustomHoverView*>(widget())->press();
        }
    }
};

QAccessibleInterface* pressableFactory(const QString& className, QObject* object) {
    Q_UNUSED(className);
    auto* view = qobject_cast<ZVCustomHoverView*>(object);
    // Null for other objects lets Qt go on to its other factories.
    return view && view->isPressable() ? new PressableAccessible(view) : nullptr;
}

}  // namespace

ZVCustomHoverView::ZVCustomHoverView(QWidget* parent) : trimbly::LayerView(parent) {
    // The static makes the first view install the factory and later ones skip it.
    static const bool factory = [] {
        QAccessible::installFactory(pressableFactory);
        return true;
    }();
    (void)factory;
    setAttribute(Qt::WA_Hover);
    // Rounded corners leave what is beneath showing.
    setAttribute(Qt::WA_TranslucentBackground);
}

void ZVCustomHoverView::enterEvent(QEnterEvent* event) {
    LayerView::enterEvent(event);
    if (!window()->isActiveWindow()) {
        return;
    }
    // Set before the callback runs, so an owner that reads hover there sees the new state.
    hover = true;
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void ZVCustomHoverView::leaveEvent(QEvent* event) {
    LayerView::leaveEvent(event);
    // The entry was skipped because the window was inactive, so the owner hears no leave without
    // an enter.
    if (!hover) {
        return;
    }
    hover = false;
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}

void ZVCustomHoverView::mousePressEvent(QMouseEvent* event) {
    LayerView::mousePressEvent(event);
    m_pressed = event->button() == Qt::LeftButton;
    // QWidget's own handler ignores the event, which would send it on to the parent; accepting has
    // to come after that call.
    event->accept();
}

void ZVCustomHoverView::mouseReleaseEvent(QMouseEvent* event) {
    LayerView::mouseReleaseEvent(event);
    // Both ends must be the left button and the release inside: in a view 100 wide, letting go at
    // x = 120 is no click.
    const bool click =
        m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    event->accept();
    if (click) {
        emit clicked();
    }
}

void ZVCustomHoverView::connectNotify(const QMetaMethod& signal) {
    LayerView::connectNotify(signal);
    if (signal == QMetaMethod::fromSignal(&ZVCustomHoverView::clicked)) {
        // It stays pressable until setPressable(false) is called; disconnecting does not change
        // it.
        setPressable(true);
    }
}

void ZVCustomHoverView::setPressable(bool pressable) {
    m_pressable = pressable;
    // Tab reaches it; a click does not leave the keyboard's ring on it.
    setFocusPolicy(pressable ? Qt::TabFocus : Qt::NoFocus);
}

void ZVCustomHoverView::press() {
    emit clicked();
}

QString ZVCustomHoverView::pressableName() const {
    if (!accessibleName().isEmpty()) {
        return accessibleName();
    }
    QStringList texts;
    for (const QLabel* label : findChildren<QLabel*>()) {
        // Tested relative to this view, so labels count even while the window is hidden. Labels
        // "Open" and "File" give "Open File".
        if (label->isVisibleTo(this) && !label->text().isEmpty()) {
            texts.append(label->text());
        }
    }
    return texts.join(QLatin1Char(' '));
}

void ZVCustomHoverView::keyPressEvent(QKeyEvent* event) {
    // Auto-repeat is left out so that a held key presses once.
    if (m_pressable && !event->isAutoRepeat() &&
        (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        event->accept();
        press();
        return;
    }
    LayerView::keyPressEvent(event);
}

void ZVCustomHoverView::paintEvent(QPaintEvent* event) {
    LayerView::paintEvent(event);
    if (m_pressable && trimbly::AppStyle::showsKeyboardFocus(this)) {
        // The keyboard's ring, inside the view's own rounded edge.
        QPainter painter(this);
        trimbly::AppStyle::paintFocusRing(painter, QRectF(rect()), std::max<qreal>(cornerRadius(), 3));
    }
}
