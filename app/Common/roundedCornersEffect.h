// Clips a widget and its children to a rounded rectangle with smooth,
// antialiased corners (a widget mask can only cut whole pixels, which leaves
// stair steps on a curve).
#pragma once

#include <QGraphicsEffect>

class RoundedCornersEffect : public QGraphicsEffect {
    Q_OBJECT
  public:
    explicit RoundedCornersEffect(qreal radius, QObject* parent = nullptr);
    qreal radius() const { return m_radius; }

  protected:
    void draw(QPainter* painter) override;

  private:
    qreal m_radius;
};
