/*
 * Paints a fixed set of named images with QPainter and passes other names on to appImage. A table
 * maps each name to a function that paints a fresh pixmap, and mainImage() looks the name up and
 * runs that function. Selected and idle, or normal and hover, versions share one function and
 * differ in the colour passed to it. Coordinates are in the canvas's own units, with y growing
 * downwards.
 */
#include "Main/mainImages.h"

#include <QHash>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <functional>

#include "Common/appImage.h"

namespace trimbly {

namespace {

const QColor kAccent(107, 115, 243);
const QColor kIdle(255, 255, 255, 140);

QPixmap canvas(qreal width, qreal height) {
    return drawingCanvas(width, height);
}

// Round caps and joins let strokes that are drawn separately meet without gaps or sharp corners.
QPen line(const QColor& colour, qreal width = 1.8) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A house: the my-games tab.
QPixmap homeIcon(const QColor& colour) {
    QPixmap pixmap = canvas(24, 24);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(line(colour));
    QPainterPath path;
    path.moveTo(4, 11);
    path.lineTo(12, 4);
    path.lineTo(20, 11);
    // A second moveTo starts a new stroke, so the roof is not joined to the walls. At x = 6 the
    // roof line is at 11 - 2 * 7 / 8 = 9.25, so walls starting at 9.5 touch it within the pen's
    // width.
    path.moveTo(6, 9.5);
    path.lineTo(6, 20);
    path.lineTo(18, 20);
    path.lineTo(18, 9.5);
    p.drawPath(path);
    // The door stands on the floor line: 14 + 6 = 20, and it is centred on x = 12 like the roof's
    // peak.
    p.drawRoundedRect(QRectF(10, 14, 4, 6), 1, 1);
    return pixmap;
}

// A monitor: the game-store tab.
QPixmap computerIcon(const QColor& colour) {
    QPixmap pixmap = canvas(24, 24);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(line(colour));
    p.drawRoundedRect(QRectF(3, 4.5, 18, 12), 2, 2);
    // The stand starts at the screen's lower edge, 4.5 + 12 = 16.5, and ends on the foot at 20.
    p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
    p.drawLine(QPointF(8, 20), QPointF(16, 20));
    return pixmap;
}

// A speech bubble: customer service.
QPixmap chatIcon(const QColor& colour) {
    QPixmap pixmap = canvas(20, 20);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(line(colour, 1.5));
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(3, 4, 14, 10), 3, 3);
    p.drawPath(bubble);
    // The tail starts and ends on the bubble's lower edge, 4 + 10 = 14, with its tip at (6, 17).
    p.drawLine(QPointF(7, 14), QPointF(6, 17));
    p.drawLine(QPointF(6, 17), QPointF(10, 14));
    // The dots are filled without an outline; the 1.5 pen would make them wider than their radius
    // of 1. They sit around the bubble's middle, (10, 9).
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    for (qreal x : {7.0, 10.0, 13.0}) {
        p.drawEllipse(QPointF(x, 9), 1, 1);
    }
    return pixmap;
}

// A gear: the settings button.
QPixmap settingIcon(const QColor& colour) {
    QPixmap pixmap = canvas(20, 20);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(line(colour, 1.5));
    // The origin moves to the middle of the 20 x 20 canvas, so that each rotate turns about the
    // gear's centre.
    p.translate(10, 10);
    // Eight teeth at 45 degrees make a full turn of 360, which leaves the painter facing as it
    // began. Each tooth runs from radius 5.5, where it meets the ring drawn below, out to 7.5.
    for (int i = 0; i < 8; ++i) {
        p.drawLine(QPointF(0, -5.5), QPointF(0, -7.5));
        p.rotate(45);
    }
    p.drawEllipse(QPointF(0, 0), 5.5, 5.5);
    p.drawEllipse(QPointF(0, 0), 2.2, 2.2);
    return pixmap;
}

// The selected tab's background: a soft rounded panel.
QPixmap tabSelectBack() {
    QPixmap pixmap = canvas(88, 80);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The gradient runs over the panel's full height of 80, from alpha 46 at the top to 20 at the
    // bottom. A change of height has to be made here too.
    QLinearGradient gradient(0, 0, 0, 80);
    gradient.setColorAt(0, QColor(107, 115, 243, 46));
    gradient.setColorAt(1, QColor(107, 115, 243, 20));
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, 88, 80), 12, 12);
    return pixmap;
}

QPixmap avatarPlaceholder() {
    QPixmap pixmap = canvas(44, 44);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(58, 60, 66));
    p.drawEllipse(QRectF(0, 0, 44, 44));
    p.setBrush(QColor(150, 153, 160));
    // The head spans x from 15 to 29 and the body from 8 to 36, so both are centred on 22, the
    // middle of the 44 wide canvas.
    p.drawEllipse(QRectF(15, 9, 14, 14));
    QPainterPath body;
    body.addEllipse(QRectF(8, 26, 28, 24));
    p.setClipRegion(QRegion(0, 0, 88, 88, QRegion::Ellipse));
    p.drawPath(body);
    return pixmap;
}

QPixmap settingTabSelect() {
    QPixmap pixmap = canvas(170, 48);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 15));
    p.drawRoundedRect(QRectF(0, 0, 170, 48), 10, 10);
    p.setBrush(kAccent);
    // The accent bar lies on the left edge and is centred in height: 14 above, 20 of bar and 14
    // below make 48.
    p.drawRoundedRect(QRectF(0, 14, 3, 20), 1.5, 1.5);
    return pixmap;
}

QPixmap languageCheck() {
    QPixmap pixmap = canvas(24, 24);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(line(QColor(185, 192, 250), 2));
    QPainterPath tick;
    tick.moveTo(6, 12.5);
    tick.lineTo(10.5, 17);
    tick.lineTo(18.5, 8);
    p.drawPath(tick);
    return pixmap;
}

// The down arrow of the language button.
QPixmap chevronDown() {
    QPixmap pixmap = canvas(12, 12);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(line(QColor(255, 255, 255, 160), 1.5));
    // Both strokes meet at (6, 7.5), below their outer ends at 4.5, so the arrow points down.
    p.drawLine(QPointF(3, 4.5), QPointF(6, 7.5));
    p.drawLine(QPointF(6, 7.5), QPointF(9, 4.5));
    return pixmap;
}

// The app's mark: a stylised drake's head in the accent colour.
QPixmap appMark() {
    QPixmap pixmap = canvas(64, 64);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    QLinearGradient gradient(0, 0, 64, 64);
    gradient.setColorAt(0, QColor(117, 127, 245));
    gradient.setColorAt(1, QColor(70, 80, 240));
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, 64, 64), 16, 16);
    p.setPen(line(Qt::white, 5));
    QPainterPath arrow;
    // The stroke rises from y = 44 to a peak at y = 20 and falls back to 44. It is centred on x =
    // 32 and left open at the bottom.
    arrow.moveTo(18, 44);
    arrow.lineTo(32, 20);
    arrow.lineTo(46, 44);
    p.drawPath(arrow);
    return pixmap;
}

// The table is built on the first call and kept. It holds functions and not pixmaps, so building
// it paints nothing and an image costs nothing until it is asked for.
const QHash<QString, std::function<QPixmap()>>& drawn() {
    static const QHash<QString, std::function<QPixmap()>> images = {
        {QStringLiteral("icon_main_item_home_selected"), [] { return homeIcon(kAccent); }},
        {QStringLiteral("icon_main_item_home_normal"), [] { return homeIcon(kIdle); }},
        {QStringLiteral("icon_main_item_computer_selected"), [] { return computerIcon(kAccent); }},
        {QStringLiteral("icon_main_item_computer_normal"), [] { return computerIcon(kIdle); }},
        {QStringLiteral("icon_main_top_chat_normal"), [] { return chatIcon(QColor(255, 255, 255, 150)); }},
        {QStringLiteral("icon_main_top_chat_hover"), [] { return chatIcon(Qt::white); }},
        {QStringLiteral("icon_main_top_setting_normal"),
         [] { return settingIcon(QColor(255, 255, 255, 150)); }},
        {QStringLiteral("icon_main_top_setting_hover"), [] { return settingIcon(Qt::white); }},
        {QStringLiteral("image_main_tabbar_selectBack"), tabSelectBack},
        {QStringLiteral("image_avator_default"), avatarPlaceholder},
        {QStringLiteral("image_setting_tab_select"), settingTabSelect},
        {QStringLiteral("image_setting_language_list_select"), languageCheck},
        {QStringLiteral("icon_setting_language_arrow"), chevronDown},
        {QStringLiteral("image_app_mark"), appMark},
    };
    return images;
}

}  // namespace

// The name must match exactly, including case, and the table goes before appImage. For example,
// "icon_main_item_home_normal" runs homeIcon with the idle colour. The last pair of brackets calls
// the stored function, so a drawn image is painted anew on each call; a caller that needs it often
// should keep the result.
QPixmap mainImage(const QString& name) {
    const auto it = drawn().find(name);
    return it == drawn().end() ? appImage(name) : it.value()();
}

}  // namespace trimbly
