/*
 * Finds a picture for a name in three steps: the resource file, then a drawing made here for the
 * known status names, then a null pixmap. The requested size applies only to drawn icons; a
 * resource file keeps its own size. Every call draws or loads anew, as nothing is kept here.
 */
#include "Common/kitImage.h"

#include "Common/hexColor.h"

#include <QFile>
#include <QPainter>
#include <QPainterPath>

QPixmap kitImage(const QString& name, int size) {
    if (name.isEmpty()) {
        return {};
    }
    const QString path = QStringLiteral(":/Images/%1.png").arg(name);
    if (QFile::exists(path)) {
        return QPixmap(path);
    }
    const qreal ratio = 2.0;
    // At size 24 the pixmap has 48 by 48 pixels, while the ratio lets all drawing below use
    // coordinates from 0 to 24.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(1, 1, size - 2, size - 2);
    // Strokes scale with the icon but never get thinner than 1.5: size 24 gives 2.4, size 12 gives
    // 1.5.
    const qreal pen = std::max<qreal>(1.5, size / 10.0);
    if (name == QLatin1String("icon_status_loading")) {
        QConicalGradient sweep(box.center(), 90);
        sweep.setColorAt(0.0, hexColor("#DFECFD", 1.0));
        sweep.setColorAt(1.0, hexColor("#DFECFD", 0.0));
        p.setPen(QPen(QBrush(sweep), pen, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arc angles in sixteenths of a degree. The arc starts at the top and runs 300
        // degrees anticlockwise along the fading sweep, leaving a gap of 60.
        p.drawArc(box.adjusted(pen, pen, -pen, -pen), 90 * 16, 300 * 16);
    } else if (name == QLatin1String("icon_toast_success") || name == QLatin1String("icon_status_success")) {
        p.setPen(Qt::NoPen);
        p.setBrush(hexColor("#34D178", 1.0));
        p.drawEllipse(box);
        QPainterPath tick;
        tick.moveTo(box.left() + box.width() * 0.27, box.top() + box.height() * 0.52);
        tick.lineTo(box.left() + box.width() * 0.44, box.top() + box.height() * 0.68);
        tick.lineTo(box.left() + box.width() * 0.74, box.top() + box.height() * 0.36);
        p.setPen(QPen(Qt::white, pen, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(tick);
    } else if (name == QLatin1String("icon_toast_fail") || name == QLatin1String("icon_status_fail") ||
               name == QLatin1String("icon_commonAlert_tips")) {
        const bool tips = name == QLatin1String("icon_commonAlert_tips");
        p.setPen(Qt::NoPen);
        p.setBrush(tips ? hexColor("#F5A623", 1.0) : hexColor("#F0465A", 1.0));
        p.drawEllipse(box);
        p.setPen(QPen(Qt::white, pen, Qt::SolidLine, Qt::RoundCap));
        const qreal x = box.center().x();
        p.drawLine(QPointF(x, box.top() + box.height() * 0.25), QPointF(x, box.top() + box.height() * 0.58));
        // The round cap turns this single point into the dot of the exclamation mark.
        p.drawPoint(QPointF(x, box.top() + box.height() * 0.75));
    } else if (name == QLatin1String("icon_alert_close")) {
        p.setPen(QPen(hexColor("#FFFFFF", 0.6), pen, Qt::SolidLine, Qt::RoundCap));
        const QRectF x = box.adjusted(size * 0.25, size * 0.25, -size * 0.25, -size * 0.25);
        p.drawLine(x.topLeft(), x.bottomRight());
        p.drawLine(x.topRight(), x.bottomLeft());
    } else {
        return {};
    }
    return pixmap;
}
