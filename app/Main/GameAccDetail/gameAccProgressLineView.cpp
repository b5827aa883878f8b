/*
 * Holds a fraction, two colours and a track, and turns them into a clipped gradient bar when
 * painted. The setters only store values; paintEvent derives the layer from them and then draws
 * from that layer, so progressLayer() lags behind a setter until the next paint.
 */
#include "Main/GameAccDetail/gameAccProgressLineView.h"

#include "Common/appStyle.h"
#include "Common/hexColor.h"
#include "Main/GameAccDetail/gameAccStyle.h"

#include <QLinearGradient>
#include <QMetaObject>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

GameAccProgressLineView::GameAccProgressLineView(const QRect& frame, QWidget* parent)
    : QWidget(parent),
      m_endColor(hexColor("#868DFF", 1)),
      m_startColor(trimbly::appColor(trimbly::AppStyle::Role::accent)) {
    setGeometry(frame);
    setAttribute(Qt::WA_TranslucentBackground);
}

void GameAccProgressLineView::setColors(const QColor& startColor, const QColor& endColor) {
    m_startColor = startColor;
    m_endColor = endColor;
}

void GameAccProgressLineView::setValue(double fraction) {
    // Queued even when called on the widget's own thread, so value() keeps the old fraction until
    // the event loop runs. With `this` as context, Qt drops the call if the widget is destroyed
    // first.
    QMetaObject::invokeMethod(
        this,
        [this, fraction] {
            m_value = fraction;
            update();
        },
        Qt::QueuedConnection);
}

void GameAccProgressLineView::setTrack(const QColor& background, double cornerRadius) {
    m_background = background;
    m_cornerRadius = cornerRadius;
    update();
}

void GameAccProgressLineView::paintEvent(QPaintEvent*) {
    m_progressLayer.frame = QRectF(0, 0, width() * m_value, height());
    m_progressLayer.startColor = m_startColor;
    m_progressLayer.endColor = m_endColor;
    m_progressLayer.startPoint = QPointF(0, 0.5);
    m_progressLayer.endPoint = QPointF(1, 0.5);
    m_progressLayer.cornerRadius = 3;

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), m_cornerRadius, m_cornerRadius);
    // The clip holds the fill within the track's rounded corners, whatever its own radius.
    p.setClipPath(clip);
    p.fillRect(rect(), m_background);

    // A fraction above 1 stays in the layer's frame but is cut to the widget here; at 0 only the
    // track is drawn.
    const QRectF fill = m_progressLayer.frame.intersected(QRectF(rect()));
    if (fill.width() <= 0) {
        return;
    }
    // The points are fractions of the fill, not of the track, so even a short fill runs through
    // the whole gradient and ends in the end colour.
    QLinearGradient gradient(fill.left() + fill.width() * m_progressLayer.startPoint.x(), fill.center().y(),
                             fill.left() + fill.width() * m_progressLayer.endPoint.x(), fill.center().y());
    gradient.setColorAt(0, m_progressLayer.startColor);
    gradient.setColorAt(1, m_progressLayer.endColor);
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRoundedRect(fill, m_progressLayer.cornerRadius, m_progressLayer.cornerRadius);
}
