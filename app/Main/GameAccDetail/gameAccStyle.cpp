#include "Main/GameAccDetail/gameAccStyle.h"

#include "Common/appStyle.h"
#include "Common/hexColor.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>

QColor GameAccStyle::green(double alpha) {
    return trimbly::appColor(trimbly::AppStyle::Role::success, alpha);
}

QFont GameAccStyle::systemFont(int pixels, bool bold) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

QFont GameAccStyle::namedFont(const QString& family, int pixels) {
    if (QFontDatabase::hasFamily(family)) {
        QFont font(family);
        font.setPixelSize(pixels);
        return font;
    }
    return systemFont(pixels, true);
}

void GameAccStyle::makeTextField(QLabel* label, const QFont& font, const QColor& color) {
    label->setFont(font);
    label->setFrameShape(QFrame::NoFrame);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setAttribute(Qt::WA_TranslucentBackground);
    label->setAutoFillBackground(false);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    label->setPalette(palette);
}

namespace {

void paintPlay(QPainter& p, const QRectF& r) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(r);
    QPainterPath triangle;
    const double s = r.width();
    triangle.moveTo(r.left() + s * 0.40, r.top() + s * 0.28);
    triangle.lineTo(r.left() + s * 0.74, r.top() + s * 0.50);
    triangle.lineTo(r.left() + s * 0.40, r.top() + s * 0.72);
    triangle.closeSubpath();
    p.setBrush(trimbly::appColor(trimbly::AppStyle::Role::accent));
    p.drawPath(triangle);
}

void paintStop(QPainter& p, const QRectF& r) {
    p.setPen(QPen(Qt::white, r.width() * 0.09));
    p.setBrush(Qt::NoBrush);
    const double inset = r.width() * 0.06;
    p.drawEllipse(r.adjusted(inset, inset, -inset, -inset));
    const double side = r.width() * 0.34;
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side), 1.5, 1.5);
}

void paintBolt(QPainter& p, const QRectF& r) {
    p.setPen(Qt::NoPen);
    p.setBrush(GameAccStyle::green());
    p.drawEllipse(r);
    const double s = r.width();
    QPainterPath bolt;
    bolt.moveTo(r.left() + s * 0.56, r.top() + s * 0.18);
    bolt.lineTo(r.left() + s * 0.30, r.top() + s * 0.56);
    bolt.lineTo(r.left() + s * 0.48, r.top() + s * 0.56);
    bolt.lineTo(r.left() + s * 0.42, r.top() + s * 0.84);
    bolt.lineTo(r.left() + s * 0.70, r.top() + s * 0.44);
    bolt.lineTo(r.left() + s * 0.52, r.top() + s * 0.44);
    bolt.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bolt);
}

}  // namespace

QPixmap GameAccStyle::image(const QString& name, QSize size) {
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(0, 0, size.width(), size.height());
    if (name == QLatin1String("play_game_icon")) {
        paintPlay(p, r);
    } else if (name == QLatin1String("stop_acc_icon")) {
        paintStop(p, r);
    } else if (name == QLatin1String("zv_acc_animation_center_icon")) {
        paintBolt(p, r);
    }
    return pixmap;
}

void GameAccStyle::setAlpha(QWidget* widget, double alpha) {
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(widget->graphicsEffect());
    if (alpha >= 1.0) {
        if (effect) {
            widget->setGraphicsEffect(nullptr);
        }
        return;
    }
    if (!effect) {
        effect = new QGraphicsOpacityEffect(widget);
        widget->setGraphicsEffect(effect);
    }
    effect->setOpacity(alpha);
}

double GameAccStyle::alpha(const QWidget* widget) {
    const auto* effect = qobject_cast<const QGraphicsOpacityEffect*>(widget->graphicsEffect());
    return effect ? effect->opacity() : 1.0;
}
