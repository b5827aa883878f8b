/*
 * Swaps a button's looks as the pointer comes and goes. The enter and leave events go to
 * LayerButton first, then to mouseEntered or mouseExited, which ask acts() and hand the hover or
 * the normal set to apply(). A look that is unset is skipped there, so the button keeps what it
 * had.
 */
#include "Common/zvHoverButton.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>

namespace trimbly {

ZVHoverButton::ZVHoverButton(QWidget* parent) : LayerButton(parent) {
    setAttribute(Qt::WA_Hover);
}

void ZVHoverButton::setAlphaValue(qreal alpha) {
    m_alpha = alpha;
    if (alpha >= 1) {
        // Qt deletes the installed effect here, so a later alpha below 1 has to make a new one.
        setGraphicsEffect(nullptr);
        return;
    }
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

void ZVHoverButton::apply(const std::optional<QPixmap>& image, const std::optional<QColor>& background,
                          const std::optional<AttributedString>& title,
                          const std::optional<QColor>& titleColour, const std::optional<QColor>& border) {
    if (image) {
        setImage(*image);
    }
    if (background) {
        setLayerBackgroundColor(*background);
    }
    if (title) {
        setAttributedTitle(*title);
    }
    if (titleColour) {
        setTitleColor(*titleColour);
    }
    if (border) {
        setBorder(1, *border);
    }
}

void ZVHoverButton::mouseEntered() {
    // At alpha 0.5 with disableHover false, neither the looks nor hoverStateCallback are touched.
    if (!acts()) {
        return;
    }
    apply(hoverImage, hoverBackColor, hoverTitle, hoverTitleColor, hoverBoardColor);
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void ZVHoverButton::mouseExited() {
    if (!acts()) {
        return;
    }
    apply(normalImage, normalBackColor, normalTitle, normalTitleColor, normalBoardColor);
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}

void ZVHoverButton::enterEvent(QEnterEvent* event) {
    LayerButton::enterEvent(event);
    mouseEntered();
}

void ZVHoverButton::leaveEvent(QEvent* event) {
    LayerButton::leaveEvent(event);
    mouseExited();
}

}  // namespace trimbly
