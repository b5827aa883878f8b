/*
 * Resolves an image name to a pixmap, taking a PNG from the application's resources first and
 * otherwise running a QPainter drawing found in a table. The table is built on first use and pairs
 * each name with a natural size and a paint function working in that size's coordinates. draw()
 * prepares a transparent canvas at twice the logical size, scales the painter and calls that
 * function. A name found in neither place gives a null pixmap and is logged once. Since all of
 * this makes QPixmaps, it belongs on the GUI thread with the application object already created.
 */
#include "Common/appImage.h"

#include <QConicalGradient>
#include <QFile>
#include <QHash>
#include <QLinearGradient>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSet>

#include <functional>

namespace trimbly {

namespace {

Q_LOGGING_CATEGORY(lcImage, "trimbly.image")

constexpr qreal kScale = 2;

// Every drawing paints in its natural size's coordinates; the table scales
// the painter for other sizes, so one drawing serves every size it is shown at.
struct Drawing {
    // Both sides must be above zero, because draw() divides by them. They must also match the box
    // the paint function uses, or the picture comes out cropped or too small.
    QSizeF size;
    // Gets a new painter on each draw, with no brush set and antialiasing on. It may leave the
    // pen, brush, clip and transform changed, since nothing is painted after it.
    std::function<void(QPainter&)> paint;
};

const QColor kAccent(70, 80, 240);
const QColor kAccentSoft(107, 115, 243);
const QColor kGreen(52, 209, 120);
const QColor kRed(240, 70, 90);
const QColor kAmber(245, 166, 35);
const QColor kBorderFrom(0x97, 0xA0, 0xF8);
const QColor kBorderTo(0x9C, 0xF0, 0xDC);

// The alpha runs from 0, invisible, to 255, opaque. Many normal and hover pairs below differ only
// in this value.
QColor white(int alpha) {
    return QColor(255, 255, 255, alpha);
}

// Round caps reach half the pen's width past each end, so separate lines that share a point look
// joined. They also need room: a line of width 1.8 extends 0.9 beyond its coordinates.
QPen line(const QColor& colour, qreal width = 1.8) {
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// ---- badges: the 64-point icons of the alerts ----

// A faint halo around a disc.
void badge(QPainter& p, const QColor& colour) {
    // Leaves the painter with no pen and the disc's colour as brush, and the callers build on that
    // state. The disc spans 8 to 56, which leaves a ring of 8 for the halo.
    p.setPen(Qt::NoPen);
    QColor halo = colour;
    halo.setAlpha(60);
    p.setBrush(halo);
    p.drawEllipse(QRectF(0, 0, 64, 64));
    p.setBrush(colour);
    p.drawEllipse(QRectF(8, 8, 48, 48));
}

void exclamation(QPainter& p, const QColor& colour) {
    badge(p, colour);
    // Only the brush changes, as badge() has already switched the pen off. The bar ends at y 38
    // and the dot begins at 41, both centred on x 32.
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(29, 18, 6, 20), 3, 3);
    p.drawEllipse(QRectF(29, 41, 6, 6));
}

// A failure: a cross on red.
void failBadge(QPainter& p) {
    badge(p, kRed);
    p.setPen(line(Qt::white, 4.5));
    // Both strokes run between 24 and 40, so they cross at 32, the centre of the disc.
    p.drawLine(QPointF(24, 24), QPointF(40, 40));
    p.drawLine(QPointF(40, 24), QPointF(24, 40));
}

// Another game is being set up: an hourglass on amber.
void busyBadge(QPainter& p) {
    badge(p, kAmber);
    p.setPen(line(Qt::white, 3));
    // Drops the amber brush left by badge(), because drawPath fills open outlines as well as
    // stroking them.
    p.setBrush(Qt::NoBrush);
    QPainterPath glass;
    glass.moveTo(23, 19);
    glass.lineTo(41, 19);
    glass.moveTo(23, 45);
    glass.lineTo(41, 45);
    // Each side of the glass is two curves meeting at the neck, (32, 32). The right side mirrors
    // the left about x 32, so 25 on one side answers to 39 on the other.
    glass.moveTo(25, 19);
    glass.cubicTo(25, 29, 32, 29, 32, 32);
    glass.cubicTo(32, 35, 25, 35, 25, 45);
    glass.moveTo(39, 19);
    glass.cubicTo(39, 29, 32, 29, 32, 32);
    glass.cubicTo(32, 35, 39, 35, 39, 45);
    p.drawPath(glass);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    QPainterPath sand;
    sand.moveTo(27, 44);
    sand.lineTo(37, 44);
    sand.lineTo(32, 38);
    sand.closeSubpath();
    p.drawPath(sand);
}

void successBadge(QPainter& p) {
    badge(p, kGreen);
    p.setPen(line(Qt::white, 4));
    QPainterPath tick;
    tick.moveTo(21, 33);
    tick.lineTo(29, 41);
    tick.lineTo(44, 25);
    // The brush is still the disc's green, so the area drawPath fills inside the bend of the tick
    // does not show against the disc. A brush of another colour would turn the tick into a wedge.
    p.drawPath(tick);
}

// ---- small status icons (24 points): toasts, the HUD, the alert's title ----

void statusSuccess(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawEllipse(QRectF(1, 1, 22, 22));
    p.setPen(line(Qt::white, 2.4));
    QPainterPath tick;
    tick.moveTo(6.9, 12.4);
    tick.lineTo(10.7, 16);
    tick.lineTo(17.3, 8.9);
    p.drawPath(tick);
}

void statusFail(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    p.drawEllipse(QRectF(1, 1, 22, 22));
    p.setPen(line(Qt::white, 2.4));
    p.drawLine(QPointF(12, 6.5), QPointF(12, 13.6));
    // A point drawn with a round-capped pen is a disc as wide as the pen, here 2.4, which makes
    // the dot of the exclamation mark.
    p.drawPoint(QPointF(12, 17.5));
}

void statusLoading(QPainter& p) {
    // A conical gradient runs counter-clockwise from its start angle, as drawArc does, so both
    // begin at 90 degrees, the top. The opaque end therefore sits at the start of the arc.
    QConicalGradient sweep(QPointF(12, 12), 90);
    sweep.setColorAt(0.0, QColor(0xDF, 0xEC, 0xFD, 255));
    sweep.setColorAt(1.0, QColor(0xDF, 0xEC, 0xFD, 0));
    p.setPen(QPen(QBrush(sweep), 2.4, Qt::SolidLine, Qt::RoundCap));
    // Arc angles are in sixteenths of a degree. The span of 300 degrees covers 0.83 of the
    // gradient, so the tail ends at an alpha of about 42 and a gap of 60 degrees remains.
    p.drawArc(QRectF(3.4, 3.4, 17.2, 17.2), 90 * 16, 300 * 16);
}

// The inset is measured from every edge of a square box. With side 16 and inset 3.5 the strokes
// run from 3.5 to 12.5, and a pen of 1.6 adds 0.8 at each end.
void cross(QPainter& p, const QColor& colour, qreal side, qreal inset, qreal width) {
    p.setPen(line(colour, width));
    p.drawLine(QPointF(inset, inset), QPointF(side - inset, side - inset));
    p.drawLine(QPointF(side - inset, inset), QPointF(inset, side - inset));
}

// ---- the account popover's log upload ----

void switchImage(QPainter& p, bool on) {
    p.setPen(Qt::NoPen);
    p.setBrush(on ? kGreen : white(33));
    p.drawRoundedRect(QRectF(0, 0, 40, 22), 11, 11);
    p.setBrush(on ? QColor(Qt::white) : QColor(13, 13, 13));
    // The knob keeps a margin of 3 in both states: it spans 3 to 19 when off and 21 to 37 when on,
    // in a track 40 wide.
    p.drawEllipse(QRectF(on ? 21 : 3, 3, 16, 16));
}

void checkMark(QPainter& p) {
    p.setPen(line(Qt::white, 1.6));
    QPainterPath tick;
    tick.moveTo(1.5, 5.2);
    tick.lineTo(4, 7.6);
    tick.lineTo(8.5, 2.6);
    p.drawPath(tick);
}

// ---- the main window ----

void homeIcon(QPainter& p, const QColor& colour) {
    // No brush is set, so only the strokes show. Calling this after something that leaves a brush
    // would fill the roof and walls.
    p.setPen(line(colour));
    QPainterPath path;
    path.moveTo(4, 11);
    path.lineTo(12, 4);
    path.lineTo(20, 11);
    path.moveTo(6, 9.5);
    path.lineTo(6, 20);
    path.lineTo(18, 20);
    path.lineTo(18, 9.5);
    p.drawPath(path);
    p.drawRoundedRect(QRectF(10, 14, 4, 6), 1, 1);
}

void computerIcon(QPainter& p, const QColor& colour) {
    p.setPen(line(colour));
    p.drawRoundedRect(QRectF(3, 4.5, 18, 12), 2, 2);
    p.drawLine(QPointF(12, 16.5), QPointF(12, 20));
    p.drawLine(QPointF(8, 20), QPointF(16, 20));
}

void chatIcon(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 1.5));
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(3, 4, 14, 10), 3, 3);
    p.drawPath(bubble);
    // The tail hangs from the bubble's lower edge at y 14, the bottom of the rectangle above.
    // Moving or resizing the bubble means moving these points too.
    p.drawLine(QPointF(7, 14), QPointF(6, 17));
    p.drawLine(QPointF(6, 17), QPointF(10, 14));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    for (qreal x : {7.0, 10.0, 13.0}) {
        // This overload takes a centre and two radii, unlike the rectangle form used elsewhere.
        // The middle dot at 10 is the centre of the bubble, which spans 3 to 17.
        p.drawEllipse(QPointF(x, 9), 1, 1);
    }
}

void settingIcon(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 1.5));
    // Puts the origin at the centre of the 20-point box, so each tooth can be the same line drawn
    // under a different rotation.
    p.translate(10, 10);
    for (int i = 0; i < 8; ++i) {
        p.drawLine(QPointF(0, -5.5), QPointF(0, -7.5));
        // Eight steps of 45 degrees make a full turn. The teeth start at radius 5.5, exactly on
        // the outer circle drawn after them.
        p.rotate(45);
    }
    p.drawEllipse(QPointF(0, 0), 5.5, 5.5);
    p.drawEllipse(QPointF(0, 0), 2.2, 2.2);
}

void tabSelectBack(QPainter& p) {
    p.setPen(Qt::NoPen);
    // Gradient points are in the drawing's own coordinates, so the 80 here has to follow the
    // height of the box.
    QLinearGradient gradient(0, 0, 0, 80);
    gradient.setColorAt(0, QColor(107, 115, 243, 46));
    gradient.setColorAt(1, QColor(107, 115, 243, 20));
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, 88, 80), 12, 12);
}

void avatarPlaceholder(QPainter& p) {
    QPainterPath clip;
    clip.addEllipse(QRectF(0, 0, 44, 44));
    // The clip is needed for the shoulders: their ellipse reaches down to y 50, past the 44-point
    // circle, and would otherwise stick out below it.
    p.setClipPath(clip);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(58, 60, 66));
    p.drawEllipse(QRectF(0, 0, 44, 44));
    p.setBrush(QColor(150, 153, 160));
    p.drawEllipse(QRectF(15, 9, 14, 14));
    p.drawEllipse(QRectF(8, 26, 28, 24));
}

void settingTabSelect(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(white(15));
    p.drawRoundedRect(QRectF(0, 0, 170, 48), 10, 10);
    p.setBrush(kAccentSoft);
    // The marker runs from 14 to 34, which centres it in the height of 48. Its radius is half its
    // width, giving fully round ends.
    p.drawRoundedRect(QRectF(0, 14, 3, 20), 1.5, 1.5);
}

void tick(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 2));
    QPainterPath path;
    path.moveTo(6, 12.5);
    path.lineTo(10.5, 17);
    path.lineTo(18.5, 8);
    p.drawPath(path);
}

// A chevron in a 12-point box pointing down (or up).
void chevron(QPainter& p, const QColor& colour, bool up, qreal width = 1.5) {
    p.setPen(line(colour, width));
    // The y axis points down, so the larger value is the lower one. Pointing down puts the tip at
    // 7.5 and the ends at 4.5, and pointing up swaps them.
    const qreal tip = up ? 4.5 : 7.5;
    const qreal back = up ? 7.5 : 4.5;
    p.drawLine(QPointF(3, back), QPointF(6, tip));
    p.drawLine(QPointF(6, tip), QPointF(9, back));
}

void appMark(QPainter& p) {
    p.setPen(Qt::NoPen);
    QLinearGradient gradient(0, 0, 64, 64);
    gradient.setColorAt(0, QColor(117, 127, 245));
    gradient.setColorAt(1, kAccent);
    p.setBrush(gradient);
    p.drawRoundedRect(QRectF(0, 0, 64, 64), 16, 16);
    p.setPen(line(Qt::white, 5));
    QPainterPath arrow;
    arrow.moveTo(18, 44);
    arrow.lineTo(32, 20);
    arrow.lineTo(46, 44);
    // The gradient brush is still set and fills the inside of the arrow too. It uses the same
    // coordinates as the square behind, so the fill matches and only the white strokes stand out.
    p.drawPath(arrow);
}

// ---- back buttons and arrows ----

// A left chevron in a 16-point box.
void backChevron(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 1.8));
    p.drawLine(QPointF(10, 3.5), QPointF(5.5, 8));
    p.drawLine(QPointF(5.5, 8), QPointF(10, 12.5));
}

// The search page's back button: an arrow in a 32-point square.
void backArrow(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 1.8));
    p.drawLine(QPointF(10, 16), QPointF(22, 16));
    p.drawLine(QPointF(10, 16), QPointF(15, 11));
    p.drawLine(QPointF(10, 16), QPointF(15, 21));
}

// The carousels' arrows: a chevron in a round 20-point button.
void roundArrow(QPainter& p, bool left, bool hover) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, hover ? 170 : 110));
    p.drawEllipse(QRectF(0, 0, 20, 20));
    p.setPen(line(white(hover ? 255 : 200), 1.6));
    QPainterPath path;
    // The two directions mirror each other about the centre, x 10: the tips 8 and 12 add up to 20,
    // and so do the backs 11.5 and 8.5.
    const qreal tip = left ? 8 : 12;
    const qreal back = left ? 11.5 : 8.5;
    path.moveTo(back, 6);
    path.lineTo(tip, 10);
    path.lineTo(back, 14);
    p.drawPath(path);
}

// The home carousel's arrows: a tab of 16 x 48 on the leading (or trailing)
// edge, rounded on its inner side, with a chevron.
void edgeArrow(QPainter& p, bool left, bool hover) {
    QPainterPath tab;
    if (left) {
        tab.moveTo(0, 0);
        tab.lineTo(8, 0);
        // arcTo measures angles counter-clockwise from three o'clock, so a negative sweep goes
        // clockwise. This one runs from (8, 0) round to (16, 8), and the next lineTo continues
        // from there.
        tab.arcTo(QRectF(0, 0, 16, 16), 90, -90);
        tab.lineTo(16, 40);
        tab.arcTo(QRectF(0, 32, 16, 16), 0, -90);
        tab.lineTo(0, 48);
    } else {
        tab.moveTo(16, 0);
        tab.lineTo(8, 0);
        // The mirrored tab starts at the same top point but sweeps the other way, from (8, 0) to
        // (0, 8).
        tab.arcTo(QRectF(0, 0, 16, 16), 90, 90);
        tab.lineTo(0, 40);
        tab.arcTo(QRectF(0, 32, 16, 16), 180, 90);
        tab.lineTo(16, 48);
    }
    tab.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, hover ? 170 : 110));
    p.drawPath(tab);
    p.setPen(line(white(hover ? 255 : 210), 1.8));
    const qreal tip = left ? 6 : 10;
    const qreal back = left ? 10 : 6;
    // The chevron is centred on y 24, half the tab's height. Separate lines are used, so the tab's
    // brush does not fill it as it would a path.
    p.drawLine(QPointF(back, 19), QPointF(tip, 24));
    p.drawLine(QPointF(tip, 24), QPointF(back, 29));
}

void newsIcon(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(kGreen);
    p.drawRoundedRect(QRectF(1.5, 2, 13, 12), 2.5, 2.5);
    p.setBrush(white(230));
    p.drawRect(QRectF(4, 5, 8, 1.4));
    p.drawRect(QRectF(4, 7.6, 8, 1.4));
    // The last row is 5 wide instead of 8, so it reads as the short final line of a paragraph.
    p.drawRect(QRectF(4, 10.2, 5, 1.4));
}

// ---- search ----

void magnifier(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 1.6));
    p.drawEllipse(QRectF(2.5, 2.5, 10.5, 10.5));
    // The circle has its centre at 7.75 and a radius of 5.25, so its lower right point lies near
    // 11.5 on both axes. The handle starts just outside it, and changing the circle means moving
    // the handle.
    p.drawLine(QPointF(11.6, 11.6), QPointF(15.6, 15.6));
}

// ---- the game page ----

void playIcon(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(0, 0, 24, 24));
    QPainterPath triangle;
    // The triangle's centre of mass lies near x 12.3, close to the disc's centre at 12, although
    // its bounding box sits further right. Centring the box instead would make it look pushed to
    // the left.
    triangle.moveTo(9.6, 6.7);
    triangle.lineTo(17.8, 12);
    triangle.lineTo(9.6, 17.3);
    triangle.closeSubpath();
    p.setBrush(kAccent);
    p.drawPath(triangle);
}

void stopIcon(QPainter& p) {
    p.setPen(QPen(Qt::white, 2.2));
    p.setBrush(Qt::NoBrush);
    // The pen is 2.2 wide and straddles the outline, so the ring reaches from 0.3 to 23.7 and just
    // fits the 24-point box.
    p.drawEllipse(QRectF(1.4, 1.4, 21.2, 21.2));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(7.9, 7.9, 8.2, 8.2), 1.5, 1.5);
}

// The my-games tile's accelerate button: a lightning bolt on green.
void boltIcon(QPainter& p) {
    p.setPen(Qt::NoPen);
    QLinearGradient fill(0, 0, 0, 50);
    fill.setColorAt(0, QColor(0x4B, 0xE0, 0x8C));
    fill.setColorAt(1, kGreen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(0, 0, 50, 50));
    QPainterPath bolt;
    bolt.moveTo(28, 9);
    // The points go round the outline in order and the two notches, at (24, 28) and (26, 22), give
    // the bolt its step. Reordering them would make the edges cross.
    bolt.lineTo(15, 28);
    bolt.lineTo(24, 28);
    bolt.lineTo(21, 42);
    bolt.lineTo(35, 22);
    bolt.lineTo(26, 22);
    bolt.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(bolt);
}

// The game page's backdrop without a picture: the app's blue fading into the
// page's black.
void gameBackground(QPainter& p) {
    QLinearGradient fill(0, 0, 480, 300);
    fill.setColorAt(0, QColor(0x2A, 0x2D, 0x5C));
    fill.setColorAt(0.55, QColor(0x1C, 0x1E, 0x33));
    fill.setColorAt(1, QColor(0x14, 0x14, 0x14));
    p.fillRect(QRectF(0, 0, 480, 300), fill);
    QRadialGradient glow(QPointF(380, 40), 220);
    glow.setColorAt(0, QColor(0x33, 0xE9, 0xDE, 40));
    glow.setColorAt(1, QColor(0x33, 0xE9, 0xDE, 0));
    // Past its radius of 220 a radial gradient keeps its last colour, which is fully transparent
    // here. Filling the whole box therefore tints only the upper right and leaves the rest as it
    // was.
    p.fillRect(QRectF(0, 0, 480, 300), glow);
}

// The veil over the game page's picture: clear at the top, the page's black
// at the bottom.
void gameCover(QPainter& p) {
    QLinearGradient fill(0, 0, 0, 300);
    fill.setColorAt(0, QColor(20, 20, 20, 40));
    fill.setColorAt(0.6, QColor(20, 20, 20, 150));
    // The colour stays the same and only the alpha grows, to fully opaque at the bottom edge. 20,
    // 20, 20 is also the last stop of gameBackground, written there as 0x14, so the two should
    // change together.
    fill.setColorAt(1, QColor(20, 20, 20, 255));
    p.fillRect(QRectF(0, 0, 480, 300), fill);
}

void bottomCover(QPainter& p) {
    // The gradient ends at 162, the height given in the table, so the last row is solid and meets
    // the page without a visible edge.
    QLinearGradient fill(0, 0, 0, 162);
    fill.setColorAt(0, QColor(20, 20, 20, 0));
    fill.setColorAt(1, QColor(20, 20, 20, 255));
    p.fillRect(QRectF(0, 0, 480, 162), fill);
}

// The zone button of the game page: a globe.
void globe(QPainter& p, const QColor& colour, qreal side = 16) {
    // Everything is designed for a box of 16 and multiplied by s, the pen included. A side of 32
    // gives s = 2 and a circle from 4 to 28.
    const qreal s = side / 16;
    p.setPen(line(colour, 1.3 * s));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2 * s, 2 * s, 12 * s, 12 * s));
    p.drawEllipse(QRectF(5.2 * s, 2 * s, 5.6 * s, 12 * s));
    p.drawLine(QPointF(2 * s, 8 * s), QPointF(14 * s, 8 * s));
}

// ---- the store ----

void storeBottom(QPainter& p) {
    // The centre lies 40 below the 120-point box, so only the upper part of the glow is seen. It
    // is strongest in the middle of the bottom edge and has faded out before the top corners.
    QRadialGradient glow(QPointF(400, 160), 420);
    glow.setColorAt(0, QColor(0x46, 0x50, 0xF0, 46));
    glow.setColorAt(0.6, QColor(0x46, 0x50, 0xF0, 12));
    glow.setColorAt(1, QColor(0x46, 0x50, 0xF0, 0));
    p.fillRect(QRectF(0, 0, 800, 120), glow);
}

// ---- the zone and node chooser ----

void selectedZoneBack(QPainter& p) {
    QLinearGradient fill(0, 0, 220, 0);
    fill.setColorAt(0, QColor(0x46, 0x50, 0xF0, 150));
    fill.setColorAt(1, QColor(0x33, 0xE9, 0xDE, 60));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, 220, 44), 8, 8);
}

void linkOneBack(QPainter& p) {
    QLinearGradient fill(0, 0, 470, 0);
    fill.setColorAt(0, QColor(0x00, 0xC4, 0xC2, 46));
    // Most of the fade happens early: the alpha falls from 46 to 10 by about x 211, then thins to
    // nothing at the right edge.
    fill.setColorAt(0.45, QColor(0x00, 0xC4, 0xC2, 10));
    fill.setColorAt(1, QColor(0x00, 0xC4, 0xC2, 0));
    p.fillRect(QRectF(0, 0, 470, 52), fill);
}

void flame(QPainter& p) {
    QPainterPath path;
    path.moveTo(7, 1.2);
    path.cubicTo(8.2, 4, 11.8, 5.4, 11.8, 9);
    path.cubicTo(11.8, 11.6, 9.7, 13.2, 7, 13.2);
    path.cubicTo(4.3, 13.2, 2.2, 11.6, 2.2, 9);
    path.cubicTo(2.2, 6.8, 3.6, 5.8, 4.4, 4.4);
    path.cubicTo(4.8, 5.8, 5.4, 6.4, 6, 6.6);
    // The last curve returns to the starting point (7, 1.2), so the outline is closed without
    // closeSubpath. Both of these points have to move together.
    path.cubicTo(6.4, 4.8, 6.2, 3, 7, 1.2);
    QLinearGradient fill(0, 1, 0, 13);
    fill.setColorAt(0, QColor(0xFF, 0x9F, 0x15));
    fill.setColorAt(1, QColor(0xFF, 0x5B, 0x5B));
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawPath(path);
}

// The accelerating node's marker: a ring with a bright head that turns, and
// the dot it turns about.
void accingRotate(QPainter& p) {
    QConicalGradient sweep(QPointF(7, 7), 90);
    sweep.setColorAt(0.0, QColor(0x33, 0xE9, 0xDE, 255));
    sweep.setColorAt(0.8, QColor(0x33, 0xE9, 0xDE, 0));
    // The gradient comes back to full brightness where it meets its start. The round cap reaches
    // slightly behind the top of the ring, and with a transparent last stop that part of the head
    // would be cut off.
    sweep.setColorAt(1.0, QColor(0x33, 0xE9, 0xDE, 255));
    p.setPen(QPen(QBrush(sweep), 1.6, Qt::SolidLine, Qt::RoundCap));
    // The arc covers 320 degrees and leaves a gap of 40 just before the head, which makes the
    // turning visible.
    p.drawArc(QRectF(1.3, 1.3, 11.4, 11.4), 90 * 16, 320 * 16);
}

void accingCenter(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x33, 0xE9, 0xDE));
    // The dot is an image of its own so that the ring can be turned while it stays still. Both are
    // centred on (7, 7) in a 14-point box, and the ring would wobble around the dot if that
    // differed.
    p.drawEllipse(QPointF(7, 7), 2.5, 2.5);
}

// A circular arrow: refresh the node list.
void reloadIcon(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 1.5));
    p.setBrush(Qt::NoBrush);
    // Starts at 60 degrees and runs counter-clockwise to 350, leaving the gap at the upper right.
    p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 290 * 16);
    QPainterPath head;
    // The arrowhead sits where the arc begins, at about (10.8, 3.2). A new start angle or radius
    // needs new points here.
    head.moveTo(10.9, 1.6);
    head.lineTo(11.2, 4.6);
    head.lineTo(8.2, 5);
    p.drawPath(head);
}

// ---- the my-games tile's round buttons (drawn at 0.7 of the button) ----

void heart(QPainter& p, const QColor& colour, bool filled) {
    // The outline starts at the lower tip and mirrors itself about x 14, so every x on the right
    // is 28 minus its partner on the left, such as 24 for 4.
    QPainterPath path;
    path.moveTo(14, 23);
    path.cubicTo(6, 17.5, 4, 14, 4, 10.5);
    path.cubicTo(4, 7.4, 6.4, 5.2, 9.2, 5.2);
    path.cubicTo(11.2, 5.2, 12.8, 6.3, 14, 8);
    path.cubicTo(15.2, 6.3, 16.8, 5.2, 18.8, 5.2);
    path.cubicTo(21.6, 5.2, 24, 7.4, 24, 10.5);
    path.cubicTo(24, 14, 22, 17.5, 14, 23);
    path.closeSubpath();
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
    } else {
        // The outline is stroked on the same path, so the hollow heart is 1 larger on each side
        // than the filled one.
        p.setPen(line(colour, 2));
        p.setBrush(Qt::NoBrush);
    }
    p.drawPath(path);
}

// A location pin: choose zone and node.
void zonePin(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 2));
    // Clears the brush for both the pin and the hole inside it, which are meant to show as
    // outlines only.
    p.setBrush(Qt::NoBrush);
    QPainterPath pin;
    pin.moveTo(14, 24);
    pin.cubicTo(9, 18.5, 6.5, 14.8, 6.5, 11.5);
    pin.cubicTo(6.5, 7.3, 9.9, 4, 14, 4);
    pin.cubicTo(18.1, 4, 21.5, 7.3, 21.5, 11.5);
    pin.cubicTo(21.5, 14.8, 19, 18.5, 14, 24);
    pin.closeSubpath();
    p.drawPath(pin);
    p.drawEllipse(QPointF(14, 11.5), 2.8, 2.8);
}

void bin(QPainter& p, const QColor& colour) {
    p.setPen(line(colour, 2));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(6, 8), QPointF(22, 8));
    p.drawLine(QPointF(11.5, 8), QPointF(12.3, 5));
    p.drawLine(QPointF(12.3, 5), QPointF(15.7, 5));
    p.drawLine(QPointF(15.7, 5), QPointF(16.5, 8));
    QPainterPath can;
    // The can is left open at the top because the lid line at y 8 already closes it.
    can.moveTo(8, 8);
    can.lineTo(9.2, 23);
    can.lineTo(18.8, 23);
    can.lineTo(20, 8);
    p.drawPath(can);
    p.drawLine(QPointF(12.3, 12), QPointF(12.6, 19));
    p.drawLine(QPointF(15.7, 12), QPointF(15.4, 19));
}

// The liked mark in the tile's corner: a heart on the app's blue, rounded on
// its outer corner.
void likedTag(QPainter& p) {
    QPainterPath tag;
    tag.moveTo(0, 0);
    tag.lineTo(30, 0);
    tag.lineTo(30, 16);
    // Rounds the one corner that faces into the tile, from (30, 16) clockwise to (22, 24). The
    // other three corners stay square.
    tag.arcTo(QRectF(14, 8, 16, 16), 0, -90);
    tag.lineTo(0, 24);
    tag.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawPath(tag);
    // The scale is applied to the heart's coordinates first and the shift after it, so the shift
    // counts in the tag's units. The heart's 28-point box becomes 14 and covers 8 to 22, and its
    // axis at 14 lands on 15, the middle of the tag. Swapping the two calls would halve the shift.
    p.translate(8, 5);
    p.scale(0.5, 0.5);
    heart(p, Qt::white, true);
}

// ---- the table ----

const QHash<QString, Drawing>& drawings() {
    // A function-local static, so the table is filled once, by the first caller, and is read-only
    // afterwards. The references and iterators taken from it stay valid for the rest of the run.
    static const QHash<QString, Drawing> table = [] {
        QHash<QString, Drawing> t;
        const auto add = [&t](const char* name, QSizeF size, std::function<void(QPainter&)> paint) {
            // insert replaces an existing entry, so a name added twice silently keeps the later
            // drawing. Names must be plain Latin-1 text for the lookup to match.
            t.insert(QString::fromLatin1(name), Drawing{size, std::move(paint)});
        };
        // Alerts and dialogs.
        add("icon_commonAlert_tips", {64, 64}, [](QPainter& p) { exclamation(p, kAccent); });
        add("icon_alert_fail", {64, 64}, failBadge);
        add("icon_load_error_icon", {64, 64}, busyBadge);
        add("icon_logUpload_success", {64, 64}, successBadge);
        // Names that share a paint function differ only in what the lambda passes, so a change to
        // cross() shows in every close button below.
        add("icon_common_close_normal", {16, 16}, [](QPainter& p) { cross(p, white(115), 16, 3.5, 1.6); });
        add("icon_common_close_hover", {16, 16}, [](QPainter& p) { cross(p, Qt::white, 16, 3.5, 1.6); });
        add("btn_common_close_1", {16, 16}, [](QPainter& p) { cross(p, Qt::white, 16, 3.5, 1.6); });
        add("btn_common_close_2", {16, 16}, [](QPainter& p) { cross(p, white(140), 16, 3.5, 1.6); });
        add("icon_alert_close", {24, 24}, [](QPainter& p) { cross(p, white(153), 24, 7, 2.4); });
        add("image_logUpload_windos_open_normal", {40, 22}, [](QPainter& p) { switchImage(p, false); });
        add("image_logUpload_windos_open_selected", {40, 22}, [](QPainter& p) { switchImage(p, true); });
        add("image_userCenter_uploadLog_openLeftImage", {10, 10}, checkMark);
        // Toasts, the HUD, the alert's title.
        add("icon_status_loading", {24, 24}, statusLoading);
        add("icon_status_success", {24, 24}, statusSuccess);
        // The toast and status names point at the same drawing, so they cannot drift apart.
        add("icon_toast_success", {24, 24}, statusSuccess);
        add("icon_status_fail", {24, 24}, statusFail);
        add("icon_toast_fail", {24, 24}, statusFail);
        // The main window, the account popover, settings.
        add("icon_main_item_home_selected", {24, 24}, [](QPainter& p) { homeIcon(p, kAccentSoft); });
        add("icon_main_item_home_normal", {24, 24}, [](QPainter& p) { homeIcon(p, white(140)); });
        add("icon_main_item_computer_selected", {24, 24}, [](QPainter& p) { computerIcon(p, kAccentSoft); });
        add("icon_main_item_computer_normal", {24, 24}, [](QPainter& p) { computerIcon(p, white(140)); });
        add("icon_main_top_chat_normal", {20, 20}, [](QPainter& p) { chatIcon(p, white(150)); });
        add("icon_main_top_chat_hover", {20, 20}, [](QPainter& p) { chatIcon(p, Qt::white); });
        add("icon_main_top_setting_normal", {20, 20}, [](QPainter& p) { settingIcon(p, white(150)); });
        add("icon_main_top_setting_hover", {20, 20}, [](QPainter& p) { settingIcon(p, Qt::white); });
        add("image_main_tabbar_selectBack", {88, 80}, tabSelectBack);
        add("image_avator_default", {44, 44}, avatarPlaceholder);
        add("image_setting_tab_select", {170, 48}, settingTabSelect);
        add("image_setting_language_list_select", {24, 24},
            [](QPainter& p) { tick(p, QColor(185, 192, 250)); });
        add("icon_setting_language_arrow", {12, 12}, [](QPainter& p) { chevron(p, white(160), false); });
        add("image_app_mark", {64, 64}, appMark);
        // Search and the store.
        add("image_searchView_icon_normal", {18, 18},
            [](QPainter& p) { magnifier(p, QColor(0x83, 0x88, 0x91)); });
        add("image_searchView_icon_hover", {18, 18}, [](QPainter& p) { magnifier(p, Qt::white); });
        add("image_searchResultView_back_normal", {32, 32}, [](QPainter& p) { backArrow(p, white(178)); });
        add("image_searchResultView_back_hover", {32, 32}, [](QPainter& p) { backArrow(p, Qt::white); });
        add("icon_gameStore_segment_platformArrow_down", {12, 12},
            [](QPainter& p) { chevron(p, white(200), false); });
        add("icon_gameStore_segment_platformArrow_up", {12, 12},
            [](QPainter& p) { chevron(p, white(200), true); });
        add("image_gameStore_bottom", {800, 120}, storeBottom);
        // The my-games tile.
        add("zv_acc_animation_center_icon", {50, 50}, boltIcon);
        add("zv_func_item_like_normal", {28, 28}, [](QPainter& p) { heart(p, white(220), false); });
        // Hovering changes the shape as well as the colour: the outline turns into a filled heart,
        // the form the selected state uses.
        add("zv_func_item_like_hover", {28, 28}, [](QPainter& p) { heart(p, Qt::white, true); });
        add("zv_func_item_like_selected", {28, 28},
            [](QPainter& p) { heart(p, QColor(0xFF, 0x5B, 0x7A), true); });
        add("zv_func_item_like_selected_hover", {28, 28},
            [](QPainter& p) { heart(p, QColor(0xFF, 0x86, 0x9E), true); });
        add("zv_func_item_zone_normal", {28, 28}, [](QPainter& p) { zonePin(p, white(220)); });
        add("zv_func_item_zone_hover", {28, 28}, [](QPainter& p) { zonePin(p, Qt::white); });
        add("zv_func_item_delete_normal", {28, 28}, [](QPainter& p) { bin(p, white(220)); });
        add("zv_func_item_delete_hover", {28, 28}, [](QPainter& p) { bin(p, Qt::white); });
        add("zv_mine_game_liked_tag", {30, 24}, likedTag);
        // The game page.
        add("play_game_icon", {24, 24}, playIcon);
        add("stop_acc_icon", {24, 24}, stopIcon);
        add("game_bg_default", {480, 300}, gameBackground);
        add("game_bg_cover", {480, 300}, gameCover);
        add("acc_detail_bottom_cover", {480, 162}, bottomCover);
        add("btn_common_back_normal", {16, 16}, [](QPainter& p) { backChevron(p, white(178)); });
        add("btn_common_back_hover", {16, 16}, [](QPainter& p) { backChevron(p, Qt::white); });
        add("icon_zone_normal", {16, 16}, [](QPainter& p) { globe(p, white(153)); });
        add("icon_zone_hover", {16, 16}, [](QPainter& p) { globe(p, Qt::white); });
        // Banners, notices and news.
        add("banner_left_normal", {20, 20}, [](QPainter& p) { roundArrow(p, true, false); });
        add("banner_left_hover", {20, 20}, [](QPainter& p) { roundArrow(p, true, true); });
        add("banner_right_normal", {20, 20}, [](QPainter& p) { roundArrow(p, false, false); });
        add("banner_right_hover", {20, 20}, [](QPainter& p) { roundArrow(p, false, true); });
        add("icon_banner_left", {16, 48}, [](QPainter& p) { edgeArrow(p, true, false); });
        add("icon_banner_left_hover", {16, 48}, [](QPainter& p) { edgeArrow(p, true, true); });
        add("icon_banner_right", {16, 48}, [](QPainter& p) { edgeArrow(p, false, false); });
        add("icon_banner_right_hover", {16, 48}, [](QPainter& p) { edgeArrow(p, false, true); });
        add("acc_new_icon_img", {16, 16}, newsIcon);
        // The zone and node chooser.
        add("jx_server_and_node_choose_close", {16, 16},
            [](QPainter& p) { cross(p, white(140), 16, 3.5, 1.6); });
        add("jx_server_and_node_choose_close_hover", {16, 16},
            [](QPainter& p) { cross(p, Qt::white, 16, 3.5, 1.6); });
        add("jx_server_node_selected_bg", {220, 44}, selectedZoneBack);
        add("jx_server_node_link_one_bg", {470, 52}, linkOneBack);
        add("jx_server_node_server_icon", {16, 16}, [](QPainter& p) { globe(p, white(200)); });
        add("zv_choose_server_unfold_icon", {14, 14}, [](QPainter& p) {
            // The chevron is drawn for a 12-point box; shifting it by 1 on both axes centres it in
            // this 14-point one.
            p.translate(1, 1);
            chevron(p, white(160), false);
        });
        add("zv_hot_server_icon", {14, 14}, flame);
        add("zv_node_choose_accing_rotate", {14, 14}, accingRotate);
        add("zv_node_choose_accing_center", {14, 14}, accingCenter);
        // The thinner pen of 1.3 replaces the default of 1.5 for this pair, so both entries have
        // to carry the same width for the arrow to look the same when it flips.
        add("zv_node_history_down", {12, 12}, [](QPainter& p) { chevron(p, white(140), false, 1.3); });
        add("zv_node_history_up", {12, 12}, [](QPainter& p) { chevron(p, white(140), true, 1.3); });
        add("zv_node_list_reload", {16, 16}, [](QPainter& p) { reloadIcon(p, white(140)); });
        add("zv_node_list_reload_hover", {16, 16}, [](QPainter& p) { reloadIcon(p, Qt::white); });
        return t;
    }();
    return table;
}

// Renders one table entry at the wanted logical size. A 16 x 16 drawing asked for at 32 x 32 gets
// a canvas of 64 x 64 pixels and a painter scale of 2, so it is drawn anew as vectors and stays
// sharp.
QPixmap draw(const Drawing& drawing, const QSizeF& size) {
    QPixmap pixmap = drawingCanvas(size.width(), size.height());
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The two axes scale independently, so a size with other proportions stretches the drawing
    // instead of adding margins.
    p.scale(size.width() / drawing.size.width(), size.height() / drawing.size.height());
    drawing.paint(p);
    return pixmap;
}

void warnUnknown(const QString& name) {
    // No name is no image asked for (a toast without its icon).
    if (name.isEmpty()) {
        return;
    }
    static QSet<QString> told;
    // The set remembers the names already reported, so a widget that asks for a missing image on
    // every repaint logs it once.
    if (!told.contains(name)) {
        told.insert(name);
        qCWarning(lcImage) << "no image named" << name;
    }
}

}  // namespace

// Gives the image at its natural size. The resource is checked first, so adding a PNG with the
// same name replaces a drawing without touching the table.
QPixmap appImage(const QString& name) {
    const QString resource = QStringLiteral(":/images/%1.png").arg(name);
    if (QFile::exists(resource)) {
        return QPixmap(resource);
    }
    const auto it = drawings().find(name);
    if (it == drawings().end()) {
        warnUnknown(name);
        // Callers get a null pixmap, which they can detect with isNull().
        return {};
    }
    return draw(it.value(), it->size);
}

QPixmap appImage(const QString& name, const QSize& size) {
    const QString resource = QStringLiteral(":/images/%1.png").arg(name);
    if (QFile::exists(resource)) {
        // Scales to device pixels and then marks the density: a size of 20 x 10 becomes 40 x 20
        // pixels that still lay out as 20 x 10. The proportions of the file are not kept.
        QPixmap pixmap =
            QPixmap(resource).scaled(size * kScale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        pixmap.setDevicePixelRatio(kScale);
        return pixmap;
    }
    const auto it = drawings().find(name);
    // An empty size also ends here, before a canvas without pixels is made. The warning is kept
    // for unknown names, so a known drawing asked for at no size gives a null pixmap quietly.
    if (it == drawings().end() || size.isEmpty()) {
        if (it == drawings().end()) {
            warnUnknown(name);
        }
        return {};
    }
    return draw(it.value(), QSizeF(size));
}

// Looks in the same two places as appImage but loads and paints nothing, so it is a cheap test
// before asking for an image.
bool hasAppImage(const QString& name) {
    return QFile::exists(QStringLiteral(":/images/%1.png").arg(name)) || drawings().contains(name);
}

QStringList appImageNames() {
    // Lists the drawings only; a picture that exists just as a resource file is not included. The
    // keys are sorted because QHash returns them in no fixed order.
    QStringList names = drawings().keys();
    names.sort();
    return names;
}

// Makes the blank surface for a drawing, with the size in logical units. Sides are rounded to
// whole pixels after doubling, so a width of 12.3 gives 24.6 and then 25.
QPixmap drawingCanvas(qreal width, qreal height) {
    QPixmap pixmap(qRound(width * kScale), qRound(height * kScale));
    // Must be set before a painter is opened on the pixmap, so that painting uses logical
    // coordinates and fills the whole canvas instead of its upper left quarter.
    pixmap.setDevicePixelRatio(kScale);
    // A new pixmap's pixels are uninitialised, so without this the areas a drawing leaves
    // untouched would show garbage.
    pixmap.fill(Qt::transparent);
    return pixmap;
}

}  // namespace trimbly
