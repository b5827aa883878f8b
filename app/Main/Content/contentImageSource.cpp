#include "Main/Content/contentImageSource.h"

#include <QPainter>
#include <QPainterPath>

#include "Common/appImage.h"

namespace trimbly {

QUrl contentPictureUrl(const QString& text) {
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        return {};
    }
    return url;
}

namespace {

QPixmap canvas(int width, int height) {
    return drawingCanvas(width, height);
}

// The banner arrows: a chevron in a round 20-point button.
QPixmap arrow(bool left, bool hover) {
    QPixmap pixmap = canvas(20, 20);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, hover ? 170 : 110));
    p.drawEllipse(QRectF(0, 0, 20, 20));
    p.setPen(QPen(QColor(255, 255, 255, hover ? 255 : 200), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath chevron;
    const qreal tip = left ? 8 : 12;
    const qreal back = left ? 11.5 : 8.5;
    chevron.moveTo(back, 6);
    chevron.lineTo(tip, 10);
    chevron.lineTo(back, 14);
    p.drawPath(chevron);
    return pixmap;
}

// The news row's icon when the item names no picture: a small news sheet.
QPixmap newsIcon() {
    QPixmap pixmap = canvas(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(52, 209, 120));
    p.drawRoundedRect(QRectF(1.5, 2, 13, 12), 2.5, 2.5);
    p.setBrush(QColor(255, 255, 255, 230));
    p.drawRect(QRectF(4, 5, 8, 1.4));
    p.drawRect(QRectF(4, 7.6, 8, 1.4));
    p.drawRect(QRectF(4, 10.2, 5, 1.4));
    return pixmap;
}

}  // namespace

QPixmap contentImage(const QString& name) {
    const QPixmap resource = appImage(name);
    if (!resource.isNull()) {
        return resource;
    }
    if (name == QLatin1String("banner_left_normal"))
        return arrow(true, false);
    if (name == QLatin1String("banner_left_hover"))
        return arrow(true, true);
    if (name == QLatin1String("banner_right_normal"))
        return arrow(false, false);
    if (name == QLatin1String("banner_right_hover"))
        return arrow(false, true);
    if (name == QLatin1String("acc_new_icon_img"))
        return newsIcon();
    return {};
}

}  // namespace trimbly
