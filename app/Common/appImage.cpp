#include "Common/appImage.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <functional>

namespace trimbly {

namespace {

constexpr qreal kScale = 2;

QPixmap canvas(int width, int height) {
    return drawingCanvas(width, height);
}

// The round badge of the 64-point alert icons: a faint halo around a disc.
void paintBadge(QPainter& p, const QColor& colour) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QColor halo = colour;
    halo.setAlpha(60);
    p.setBrush(halo);
    p.drawEllipse(QRectF(0, 0, 64, 64));
    p.setBrush(colour);
    p.drawEllipse(QRectF(8, 8, 48, 48));
}

// A round badge with an exclamation mark: the alert's tips icon.
QPixmap tipsIcon() {
    QPixmap pixmap = canvas(64, 64);
    QPainter p(&pixmap);
    paintBadge(p, QColor(70, 80, 240));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(29, 18, 6, 20), 3, 3);
    p.drawEllipse(QRectF(29, 41, 6, 6));
    return pixmap;
}

QPixmap closeIcon(const QColor& colour) {
    QPixmap pixmap = canvas(16, 16);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
    p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
    return pixmap;
}

// The dialog's recording state: a pill switch, green and right when on.
QPixmap switchImage(bool on) {
    QPixmap pixmap = canvas(40, 22);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(52, 209, 120) : QColor(255, 255, 255, 33));
    p.drawRoundedRect(QRectF(0, 0, 40, 22), 11, 11);
    p.setBrush(on ? QColor(255, 255, 255) : QColor(13, 13, 13));
    p.drawEllipse(QRectF(on ? 21 : 3, 3, 16, 16));
    return pixmap;
}

QPixmap checkMark() {
    QPixmap pixmap = canvas(10, 10);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(1.5, 5.2);
    tick.lineTo(4, 7.6);
    tick.lineTo(8.5, 2.6);
    p.drawPath(tick);
    return pixmap;
}

QPixmap successIcon() {
    QPixmap pixmap = canvas(64, 64);
    QPainter p(&pixmap);
    paintBadge(p, QColor(52, 209, 120));
    p.setPen(QPen(Qt::white, 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    QPainterPath tick;
    tick.moveTo(21, 33);
    tick.lineTo(29, 41);
    tick.lineTo(44, 25);
    p.drawPath(tick);
    return pixmap;
}

const QHash<QString, std::function<QPixmap()>>& drawn() {
    static const QHash<QString, std::function<QPixmap()>> images = {
        {QStringLiteral("icon_commonAlert_tips"), tipsIcon},
        {QStringLiteral("icon_common_close_normal"), [] { return closeIcon(QColor(255, 255, 255, 115)); }},
        {QStringLiteral("icon_common_close_hover"), [] { return closeIcon(Qt::white); }},
        {QStringLiteral("btn_common_close_1"), [] { return closeIcon(QColor(255, 255, 255, 180)); }},
        {QStringLiteral("image_logUpload_windos_open_normal"), [] { return switchImage(false); }},
        {QStringLiteral("image_logUpload_windos_open_selected"), [] { return switchImage(true); }},
        {QStringLiteral("image_userCenter_uploadLog_openLeftImage"), checkMark},
        {QStringLiteral("icon_logUpload_success"), successIcon},
    };
    return images;
}

}  // namespace

QPixmap appImage(const QString& name) {
    const QString resource = QStringLiteral(":/images/%1.png").arg(name);
    if (QFile::exists(resource)) {
        return QPixmap(resource);
    }
    const auto it = drawn().find(name);
    return it == drawn().end() ? QPixmap() : it.value()();
}

QPixmap drawingCanvas(qreal width, qreal height) {
    QPixmap pixmap(static_cast<int>(width * kScale), static_cast<int>(height * kScale));
    pixmap.setDevicePixelRatio(kScale);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace trimbly
