#include "Common/dqFocusAwareTextField.h"

#include <QFocusEvent>
#include <QPainter>
#include <QProxyStyle>

namespace trimbly {

namespace {

// Hides the style's own caret; the field draws its coloured one.
class NoCaretStyle : public QProxyStyle {
  public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const override {
        if (metric == PM_TextCursorWidth) {
            return 0;
        }
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

bool withTheWindow(Qt::FocusReason reason) {
    // Focus that leaves with the window's deactivation (or a popup) comes back
    // with it: the field stays the window's first responder meanwhile.
    return reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason;
}

}  // namespace

DQFocusAwareTextField::DQFocusAwareTextField(QWidget* parent) : QLineEdit(parent) {
    auto* style = new NoCaretStyle;
    style->setParent(this);
    setStyle(style);
    connect(this, &QLineEdit::textEdited, this, [this] { textDidChange(); });
    connect(this, &QLineEdit::returnPressed, this, [this] { onUnfocus(); });
}

void DQFocusAwareTextField::focusInEvent(QFocusEvent* event) {
    if (!m_firstResponder) {
        m_firstResponder = true;
        onFocus();
    }
    m_insertionPointColor = caretColor();
    QLineEdit::focusInEvent(event);
}

void DQFocusAwareTextField::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (m_firstResponder && !withTheWindow(event->reason())) {
        m_firstResponder = false;
        onUnfocus();
    }
}

void DQFocusAwareTextField::paintEvent(QPaintEvent* event) {
    QLineEdit::paintEvent(event);
    if (!hasFocus() || isReadOnly()) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(caretRect(), m_insertionPointColor);
}

QRect DQFocusAwareTextField::caretRect() const {
    const QRect caret = cursorRect();
    return QRect(caret.center().x(), caret.top(), 2, caret.height());
}

}  // namespace trimbly
