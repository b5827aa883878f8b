// A button with a hover look. On entering it shows the hover image (when both
// images are set) or else the hover background, the hover title and title
// colour and a hover border; on leaving the normal ones, and always a 1-point
// border in the normal border colour. It reacts only while enabled, unless
// disableHover is set. It never applies its normal look by itself: its owner
// sets the first background and title.
#pragma once

#include "Common/layerButton.h"

#include <functional>
#include <optional>

namespace trimbly {

class DQHoverButton : public LayerButton {
    Q_OBJECT
  public:
    explicit DQHoverButton(QWidget* parent = nullptr);

    QColor normalBackColor = QColor(15, 186, 129, qRound(0.87 * 255));
    QColor hoverBackColor = QColor(15, 186, 129, qRound(0.6 * 255));
    std::optional<QPixmap> normalImage;
    std::optional<QPixmap> hoverImage;
    std::optional<AttributedString> normalTitle;
    std::optional<AttributedString> hoverTitle;
    std::optional<QColor> normalTitleColor;
    std::optional<QColor> hoverTitleColor;
    QColor normalBoardColor = Qt::transparent;
    std::optional<QColor> hoverBoardColor;
    bool disableHover = false;
    std::function<void(bool)> hoverStateCallback;

    // The pointer tracking options: entered-and-exited, active when first
    // responder, active in the key window.
    static constexpr int kTrackingOptions = 0x01 | 0x10 | 0x20;

    void mouseEntered();
    void mouseExited();
    bool isHovered() const { return m_hovered; }

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool acts() const { return disableHover || isEnabled(); }
    bool m_hovered = false;
};

}  // namespace trimbly
