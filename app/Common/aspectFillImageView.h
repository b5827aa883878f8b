// An image view that scales its image to cover its bounds (or, with isFit, to
// fit inside them), centred, or anchored at the bottom edge with isBottom.
// Parts outside the bounds are clipped.
#pragma once

#include <QPixmap>
#include <QRectF>
#include <QWidget>

namespace trimbly {

class AspectFillImageView : public QWidget {
    Q_OBJECT
  public:
    explicit AspectFillImageView(QWidget* parent = nullptr);

    bool isBottom = false;
    bool isFit = false;

    QPixmap image() const { return m_image; }
    void setImage(const QPixmap& image);

    // Where an image of that size is drawn in bounds of that size, with y
    // measured from the bottom edge upwards.
    static QRectF drawRect(const QSizeF& image, const QSizeF& bounds, bool fit, bool bottom);
    // The same rectangle in the widget's own (top-down) coordinates.
    QRectF imageRect() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QPixmap m_image;
};

}  // namespace trimbly
