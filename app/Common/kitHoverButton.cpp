/*
 * Paints a push button from its public colour and image fields according to one hover flag. Enter
 * and leave events, or a direct call, go through setHovered, which repaints and reports the
 * change; paintEvent then asks the current...Color methods what to draw. Writing a colour field
 * does not repaint by itself.
 */
#include "Common/kitHoverButton.h"

#include <QPainter>
#include <QPainterPath>

KitHoverButton::KitHoverButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

QColor KitHoverButton::currentBackColor() const {
    // The flag can still be set when the button is disabled under the pointer, so the enabled
    // state is tested again here.
    return m_hover && isEnabled() ? hoverBackColor : normalBackColor;
}

QColor KitHoverButton::currentTitleColor() const {
    if (m_hover && isEnabled() && hoverTitleColor) {
        return *hoverTitleColor;
    }
    return normalTitleColor;
}

std::optional<QColor> KitHoverButton::currentBorderColor() const {
    if (m_hover && isEnabled() && hoverBoardColor) {
        return hoverBoardColor;
    }
    return normalBoardColor;
}

void KitHoverButton::setHovered(bool hover) {
    // Repeated calls with the same state stop here, so the callback hears of changes only.
    if (m_hover == hover) {
        return;
    }
    m_hover = hover;
    update();
    if (hoverStateCallback) {
        hoverStateCallback(hover);
    }
}

QSize KitHoverButton::sizeHint() const {
    const QSize text = fontMetrics().size(Qt::TextSingleLine, this->text());
    // A text of 60 by 12 gives 84 by 24, as 12 + 10 falls below the minimum height.
    return QSize(text.width() + 24, std::max(text.height() + 10, 24));
}

void KitHoverButton::enterEvent(QEnterEvent*) {
    if (isEnabled()) {
        setHovered(true);
    }
}

void KitHoverButton::leaveEvent(QEvent*) {
    setHovered(false);
}

void KitHoverButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setOpacity(std::clamp(alphaValue, 0.0, 1.0) * (isEnabled() ? 1.0 : 0.4));
    const std::optional<QColor> border = currentBorderColor();
    // A 1 px pen is centred on its path, so half a pixel of inset keeps the whole border inside
    // the widget.
    const double inset = border ? 0.5 : 0.0;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath shape;
    shape.addRoundedRect(box, cornerRadius, cornerRadius);
    painter.fillPath(shape, currentBackColor());
    if (border) {
        painter.setPen(QPen(*border, 1.0));
        painter.drawPath(shape);
    }
    const QPixmap& image =
        m_hover && !hoverImage.isNull() && !normalImage.isNull() ? hoverImage : normalImage;
    if (!image.isNull()) {
        const QSizeF size = image.deviceIndependentSize();
        painter.drawPixmap(
            QRectF(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size), image,
            QRectF(image.rect()));
    }
    if (!text().isEmpty()) {
        painter.setPen(currentTitleColor());
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
}
