// A button drawn like a layer-backed button: a background colour with a corner
// radius, a border, an image and an attributed title, all set by its owner.
// The hover buttons switch these looks as the pointer enters and leaves.
#pragma once

#include "Common/attrComponent.h"
#include "Common/layerLook.h"

#include <QColor>
#include <QPixmap>
#include <QPushButton>

namespace trimbly {

class LayerButton : public QPushButton {
    Q_OBJECT
  public:
    explicit LayerButton(QWidget* parent = nullptr);

    // The layer's look.
    QColor layerBackgroundColor() const { return m_layer.background; }
    void setLayerBackgroundColor(const QColor& colour);
    qreal cornerRadius() const { return m_layer.radius; }
    void setCornerRadius(qreal radius);
    qreal borderWidth() const { return m_layer.borderWidth; }
    QColor borderColor() const { return m_layer.borderColor; }
    void setBorder(qreal width, const QColor& colour);

    QPixmap image() const { return m_image; }
    void setImage(const QPixmap& image);

    // The title: a plain title takes the button's font and white; an
    // attributed one is drawn with its first run's font and colour.
    AttributedString attributedTitle() const { return m_title; }
    void setAttributedTitle(const AttributedString& title);
    void setTitle(const QString& title);
    QString title() const { return m_title.string(); }
    // Re-colours the whole title (its foreground colour attribute).
    void setTitleColor(const QColor& colour);
    // The colour the title is drawn in now.
    QColor titleColor() const;
    QFont titleFont() const;
    // Where the title sits (centred unless set).
    void setTitleAlignment(Qt::Alignment alignment);
    // Room kept free at the title's leading and trailing ends (0 by default).
    void setTitleMargin(int margin);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    LayerLook m_layer;
    QPixmap m_image;
    AttributedString m_title;
    Qt::Alignment m_titleAlignment = Qt::AlignCenter;
    int m_titleMargin = 0;
};

}  // namespace trimbly
