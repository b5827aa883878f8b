/*
 * Switches a button between its normal and hover looks as the pointer enters and leaves. The Qt
 * events go to the base class first, then to mouseEntered() or mouseExited(), which apply the look
 * and lastly tell the owner through hoverStateCallback.
 */
#include "Common/dqHoverButton.h"

#include <QEnterEvent>

namespace trimbly {

DQHoverButton::DQHoverButton(QWidget* parent) : LayerButton(parent) {
    setAttribute(Qt::WA_Hover);
}

void DQHoverButton::mouseEntered() {
    if (!acts()) {
        return;
    }
    m_hovered = true;
    // With only one of the two images set, the background changes instead.
    if (normalImage && hoverImage) {
        setImage(*hoverImage);
    } else {
        setLayerBackgroundColor(hoverBackColor);
    }
    if (hoverTitle) {
        setAttributedTitle(*hoverTitle);
    }
    if (hoverTitleColor) {
        setTitleColor(*hoverTitleColor);
    }
    if (hoverBoardColor) {
        setBorder(1, *hoverBoardColor);
    }
    // Called last, so whatever the callback sets on the button stays on top of the hover look.
    if (hoverStateCallback) {
        hoverStateCallback(true);
    }
}

void DQHoverButton::mouseExited() {
    if (!acts()) {
        return;
    }
    m_hovered = false;
    if (normalImage && hoverImage) {
        setImage(*normalImage);
    } else {
        setLayerBackgroundColor(normalBackColor);
    }
    if (normalTitle) {
        setAttributedTitle(*normalTitle);
    }
    if (normalTitleColor) {
        setTitleColor(*normalTitleColor);
    }
    setBorder(1, normalBoardColor);
    if (hoverStateCallback) {
        hoverStateCallback(false);
    }
}

void DQHoverButton::enterEvent(QEnterEvent* event) {
    LayerButton::enterEvent(event);
    mouseEntered();
}

void DQHoverButton::leaveEvent(QEvent* event) {
    LayerButton::leaveEvent(event);
    mouseExited();
}

}  // namespace trimbly
