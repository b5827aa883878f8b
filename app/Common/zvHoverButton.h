// A button whose hover looks are all optional: on entering and leaving it sets
// each of image, background, title, title colour and border only when that
// look is set. It ignores the pointer while disabled or translucent (alpha
// below 1), unless disableHover is set.
#pragma once

#include "Common/layerButton.h"

#include <functional>
#include <optional>

namespace trimbly {

class ZVHoverButton : public LayerButton {
    Q_OBJECT
  public:
    explicit ZVHoverButton(QWidget* parent = nullptr);

    std::optional<QColor> normalBackColor;
    std::optional<QColor> hoverBackColor;
    std::optional<QPixmap> normalImage;
    std::optional<QPixmap> hoverImage;
    std::optional<AttributedString> normalTitle;
    std::optional<AttributedString> hoverTitle;
    std::optional<QColor> normalTitleColor;
    std::optional<QColor> hoverTitleColor;
    std::optional<QColor> normalBoardColor;
    std::optional<QColor> hoverBoardColor;
    bool disableHover = false;
    std::function<void(bool)> hoverStateCallback;

    static constexpr int kTrackingOptions = 0x01 | 0x10 | 0x20;

    // The view's alpha value (1 opaque); drawn at that opacity.
    qreal alphaValue() const { return m_alpha; }
    void setAlphaValue(qreal alpha);

    void mouseEntered();
    void mouseExited();

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

  private:
    bool acts() const { return disableHover || (isEnabled() && m_alpha >= 1); }
    void apply(const std::optional<QPixmap>& image, const std::optional<QColor>& background,
               const std::optional<AttributedString>& title, const std::optional<QColor>& titleColour,
               const std::optional<QColor>& border);
    qreal m_alpha = 1;
};

}  // namespace trimbly
