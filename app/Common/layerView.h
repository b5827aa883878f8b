// A plain view drawn like a backing layer: a background colour, a corner
// radius that clips the background, a border and an opacity. The dialogs use it
// for their panels and the recording switch for its parts.
#pragma once

#include "Common/layerLook.h"

#include <QColor>
#include <QPixmap>
#include <QWidget>

namespace trimbly {

class LayerView : public QWidget {
    Q_OBJECT
  public:
    explicit LayerView(QWidget* parent = nullptr);

    QColor backgroundColor() const { return m_layer.background; }
    void setBackgroundColor(const QColor& colour);
    qreal cornerRadius() const { return m_layer.radius; }
    void setCornerRadius(qreal radius);
    qreal borderWidth() const { return m_layer.borderWidth; }
    QColor borderColor() const { return m_layer.borderColor; }
    void setBorder(qreal width, const QColor& colour);
    qreal opacity() const { return m_opacity; }
    void setOpacity(qreal opacity);
    // An image drawn over the background, scaled into the view.
    void setImage(const QPixmap& image);
    QPixmap image() const { return m_image; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    LayerLook m_layer;
    qreal m_opacity = 1;
    QPixmap m_image;
};

// White with alpha percent / 100, the dialogs' "white n %".
QColor whiteAlpha(int percent);

}  // namespace trimbly
