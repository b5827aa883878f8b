/*
 * Stores a look, an image and a title, and paints them itself instead of letting the style draw
 * the button. Each setter of a drawn property asks for a repaint, and paintEvent() layers the
 * parts: background and border, image, title, focus ring. The title's setters all end in
 * setAttributedTitle(), and sizeHint() measures with the same font that paints.
 */
#include "Common/layerButton.h"

#include "Common/appStyle.h"

#include <QPainter>

#include <algorithm>

namespace trimbly {

LayerButton::LayerButton(QWidget* parent) : QPushButton(parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
}

void LayerButton::setLayerBackgroundColor(const QColor& colour) {
    m_layer.background = colour;
    update();
}

void LayerButton::setCornerRadius(qreal radius) {
    m_layer.radius = radius;
    update();
}

void LayerButton::setBorder(qreal width, const QColor& colour) {
    m_layer.borderWidth = width;
    m_layer.borderColor = colour;
    update();
}

void LayerButton::setImage(const QPixmap& image) {
    m_image = image;
    update();
}

void LayerButton::setAttributedTitle(const AttributedString& title) {
    m_title = title;
    // Qt names the button to assistive tools by its own text, so that is kept equal to the drawn
    // title.
    QPushButton::setText(title.string());
    update();
}

void LayerButton::setTitle(const QString& title) {
    // The new title carries no attributes, so a colour given earlier by setTitleColor() is
    // dropped; set the colour after the title.
    setAttributedTitle(AttributedString(title, {}));
}

void LayerButton::setTitleColor(const QColor& colour) {
    AttributedString recoloured = m_title;
    recoloured.setAttribute(AttributeKey::foregroundColor, colour);
    setAttributedTitle(recoloured);
}

QColor LayerButton::titleColor() const {
    const QVariant colour = m_title.attributesAt(0).value(AttributeKey::foregroundColor);
    // Without the attribute the QVariant is invalid and does not convert, which leads to white.
    return colour.canConvert<QColor>() ? colour.value<QColor>() : QColor(Qt::white);
}

QFont LayerButton::titleFont() const {
    const QVariant font = m_title.attributesAt(0).value(AttributeKey::font);
    return font.canConvert<QFont>() ? font.value<QFont>() : this->font();
}

void LayerButton::setTitleAlignment(Qt::Alignment alignment) {
    m_titleAlignment = alignment;
    update();
}

void LayerButton::setTitleMargin(int margin) {
    m_titleMargin = margin;
    update();
}

QSize LayerButton::sizeHint() const {
    const QFontMetrics metrics(titleFont());
    const int width = m_title.isEmpty() ? 0 : metrics.horizontalAdvance(m_title.string());
    const QSize image = m_image.isNull() ? QSize() : m_image.deviceIndependentSize().toSize();
    // Image and title overlap, so the larger counts, not the sum. A title 60 wide and 16 high
    // without an image gives 80 by 28; the null image's size of -1 never wins.
    return QSize(qMax(width, image.width()) + 20, qMax(metrics.height(), image.height()) + 12);
}

void LayerButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    m_layer.paint(painter, QRectF(rect()));
    if (!isEnabled()) {
        // Set after the layer is painted: a disabled button fades its image and title, while
        // background and border keep full strength.
        painter.setOpacity(0.5);
    }
    if (!m_image.isNull()) {
        const QSizeF size = m_image.deviceIndependentSize();
        // Drawn at its own size: an image 20 wide in a button 100 wide starts at x = 40.
        const QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        painter.drawPixmap(target, m_image, QRectF(m_image.rect()));
    }
    if (!m_title.isEmpty()) {
        painter.setFont(titleFont());
        painter.setPen(titleColor());
        painter.drawText(rect().adjusted(m_titleMargin, 0, -m_titleMargin, 0),
                         static_cast<int>(m_titleAlignment), m_title.string());
    }
    if (AppStyle::showsKeyboardFocus(this)) {
        // Undoes the disabled fade, so the ring is drawn at full strength.
        painter.setOpacity(1.0);
        AppStyle::paintFocusRing(painter, QRectF(rect()), std::max<double>(m_layer.radius, 4));
    }
}

}  // namespace trimbly
