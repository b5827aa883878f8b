// The thin gradient bar of the game page's start progress: a fill from the
// left edge to `value` of the width, drawn from `startColor` to `endColor`.
#pragma once

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QWidget>

class GameAccProgressLineView : public QWidget {
    Q_OBJECT
  public:
    // The gradient as it was last drawn.
    struct ProgressLayer {
        QRectF frame;
        QColor startColor;
        QColor endColor;
        QPointF startPoint;
        QPointF endPoint;
        double cornerRadius = 0;
    };

    explicit GameAccProgressLineView(const QRect& frame, QWidget* parent = nullptr);

    QColor endColor() const { return m_endColor; }
    QColor startColor() const { return m_startColor; }
    // New colours show at the next drawing.
    void setColors(const QColor& startColor, const QColor& endColor);

    double value() const { return m_value; }
    // Stores the fraction (0 to 1) and posts a redraw to the main thread; may be
    // called from any thread.
    void setValue(double fraction);

    // The track behind the fill and the corner radius of both.
    void setTrack(const QColor& background, double cornerRadius);

    const ProgressLayer& progressLayer() const { return m_progressLayer; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor m_endColor;
    QColor m_startColor;
    ProgressLayer m_progressLayer;
    double m_value = 0;
    QColor m_background = Qt::transparent;
    double m_cornerRadius = 0;
};
