// A flat button that paints its own rounded background and border and changes
// background, title and border colour while the pointer is over it (when
// enabled). `alphaValue` fades the whole button.
#pragma once

#include <QColor>
#include <QPushButton>

#include <functional>
#include <optional>

class KitHoverButton : public QPushButton {
    Q_OBJECT
  public:
    explicit KitHoverButton(const QString& title = {}, QWidget* parent = nullptr);

    QColor normalBackColor = Qt::transparent;
    QColor hoverBackColor = Qt::transparent;
    QColor normalTitleColor = Qt::white;
    std::optional<QColor> hoverTitleColor;
    std::optional<QColor> normalBoardColor;  // no border when none
    std::optional<QColor> hoverBoardColor;
    double cornerRadius = 0;
    double alphaValue = 1.0;
    QPixmap normalImage;
    QPixmap hoverImage;
    std::function<void(bool)> hoverStateCallback;

    bool isHovered() const { return m_hover; }
    // The colours painted now.
    QColor currentBackColor() const;
    QColor currentTitleColor() const;
    std::optional<QColor> currentBorderColor() const;
    // Shows the hover look as if the pointer were over the button (pictures).
    void setHovered(bool hover);

    QSize sizeHint() const override;

  protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    bool m_hover = false;
};
