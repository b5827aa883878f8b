/*
 * Paints a node row and answers its tooltips. nodeRowLook turns the node, its flags and the hover
 * state into texts, colours and switches; paint draws these from back to front, and helpEvent uses
 * the same look and RowGeometry, so tips match what is drawn. Motion isn't stored as frames: each
 * paint works out the sweep and the marker's angle from the clock, and calls m_frames->want for
 * the row while one of them is moving.
 */
#include "Main/NodeChoose/zvNodeItemCell.h"

#include <QAbstractItemView>
#include <QHelpEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "Common/animationClock.h"
#include "Common/appFont.h"
#include "Common/appImage.h"
#include "Common/delegateFrames.h"
#include "Common/hexColor.h"
#include "services/localisation/dqBundle.h"

namespace trimbly {

namespace {

const char kTimeoutRed[] = "#FF5B5B";
const char kGreen[] = "#36D179";
const char kGrey[] = "#9D9D9E";

// Where the row's parts sit, from its rectangle.
struct RowGeometry {
    // The three boxes nest: border lies 1 px outside bg, and hover 4 px outside border. The delay
    // columns hang from the right edge and the name takes the rest. For a row 560 wide at x 0, the
    // name runs from 32 to 285 and the 120 px delay texts are centred on 347 and 467, so they
    // start at 287 and 407.
    QRectF hover, border, bg;
    double nodeDelayCentre = 0, gameDelayCentre = 0;
    double nameLeft = 0, nameRight = 0;
    explicit RowGeometry(const QRectF& r) {
        hover = r.adjusted(20, 3, -20, -3);
        border = r.adjusted(24, 7, -24, -7);
        bg = r.adjusted(25, 8, -25, -8);
        nodeDelayCentre = r.right() - 213;
        gameDelayCentre = r.right() - 93;
        nameLeft = r.left() + 32;
        nameRight = r.right() - 275;
    }
};

}  // namespace

// Values below 1 count as a timeout and are red like slow ones: 0 is red, 200 green, 201 to 259
// orange, 260 and above red.
QColor gameDelayColor(qint64 delayMs) {
    if (delayMs < 1) {
        return hexColor(kTimeoutRed, 1);
    }
    if (delayMs <= 200) {
        return hexColor(kGreen, 1);
    }
    if (delayMs < 260) {
        return hexColor("#FF9F15", 1);
    }
    return hexColor(kTimeoutRed, 1);
}

NodeRowLook nodeRowLook(const ZVNodeInfoModel& node, const NodeRowFlags& flags, bool hover) {
    NodeRowLook look;
    look.nodeText = node.host_name;
    const std::optional<qint64> d = node.nodeDelay;
    const std::optional<qint64> g = node.gameDelay;
    // A missing delay and one below 1 look the same here: both are a timeout.
    if (!d || *d < 1) {
        look.nodeDelayText = DQBundle::text("kw_node_delay_timeout");
        look.nodeDelayColor = hexColor(kTimeoutRed, 1);
    } else {
        look.nodeDelayText = QString::number(*d) + "ms";
        look.nodeDelayColor = hexColor(kGrey, 1);
    }
    // A missing game delay takes its meaning from the node delay. With the node at 35 ms the row
    // shows "35ms" and the smart-line text with its tip; with the node timed out both columns show
    // a timeout. A game delay that is present is shown whatever the node delay is.
    if (!g) {
        if (!d || *d < 1) {
            look.gameDelayText = DQBundle::text("kw_node_delay_timeout");
            look.gameDelayColor = hexColor(kTimeoutRed, 1);
        } else {
            look.gameDelayText = DQBundle::text("kw_node_delay_smart_line");
            look.gameDelayToolTip = DQBundle::text("kw_node_delay_smart_line_tool_tip");
            look.gameDelayColor = hexColor(kGreen, 1);
        }
    } else if (*g < 1) {
        look.gameDelayText = DQBundle::text("kw_node_delay_timeout");
        look.gameDelayColor = hexColor(kTimeoutRed, 1);
    } else {
        look.gameDelayText = QString::number(*g) + "ms";
        look.gameDelayColor = gameDelayColor(*g);
    }
    // Line two gets neither the marker nor, by running alone, the hover frame below; it still gets
    // the sweep.
    look.accingMarker = flags.isAccing && flags.specialType != 2;
    look.lineTag = flags.specialType != 0;
    if (flags.specialType == 1) {
        look.lineTagText = DQBundle::text("kw_multi_link_node_one");
        look.lineTagBorder = hexColor("#00C4C2", 1);
        look.lineTagToolTip = DQBundle::text("kw_node_link_one_tool_tip");
    } else if (flags.specialType == 2) {
        look.lineTagText = DQBundle::text("kw_multi_link_node_two");
        look.lineTagBorder = hexColor("#65BEDA", 1);
        look.lineTagToolTip = DQBundle::text("kw_node_link_two_tool_tip");
    }
    look.linkOneBg = flags.specialType == 1;
    // A running node has one of two backgrounds: the sweep on line one or two, the still gradient
    // on a plain node.
    look.sweepLayer = flags.isAccing && flags.specialType != 0;
    look.hoverFrame = hover || flags.selectStatus || (flags.isAccing && flags.specialType != 2);
    // A filled list takes precedence over borderColor in paint, so a selected row keeps the
    // gradient border even while running.
    if (flags.selectStatus) {
        look.borderGradient = {hexColor("#97A0F8", 1), hexColor("#9CF0DC", 1)};
    }
    look.borderColor = hexColor(flags.isAccing ? "#33E9DE" : "#3B4049", 1);
    look.background = hexColor(flags.specialType == 2 ? "#25264A" : "#1F1F1F", 1);
    look.backgroundGradient = flags.isAccing && flags.specialType == 0;
    look.nodeColor = (hover || flags.selectStatus || flags.isAccing) ? QColor(Qt::white) : hexColor(kGrey, 1);
    return look;
}

NodeRowSweep nodeRowSweepAt(double seconds) {
    // The clamp holds the end state after the sweep. At 0.75 s t is 0.25 and the opacity 0.5; at
    // 1.5 s they are 0.5 and 1; from 3 s on 1 and 0.
    const double t = std::clamp(seconds / ZVNodeItemCell::kSweepSeconds, 0.0, 1.0);
    // Opacity through 0, 1, 0 in two equal linear steps.
    return {t, t < 0.5 ? 2 * t : 2 * (1 - t)};
}

// The clock is kept by reference and must outlive the delegate.
ZVNodeItemCell::ZVNodeItemCell(AnimationClock& clock, QAbstractItemView* view)
    : QStyledItemDelegate(view),
      m_clock(clock),
      m_frames(std::make_unique<DelegateFrames>(clock, view, 1.0 / 30)) {}

// Defined here because the header only forward-declares DelegateFrames, and unique_ptr needs the
// complete type to delete it.
ZVNodeItemCell::~ZVNodeItemCell() = default;

QSize ZVNodeItemCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width() > 0 ? option.rect.width() : 560, kRowHeight);
}

void ZVNodeItemCell::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const ZVNodeInfoModel node = index.data(NodeRole).value<ZVNodeInfoModel>();
    const NodeRowFlags flags = index.data(NodeFlagsRole).value<NodeRowFlags>();
    const bool hover = option.state.testFlag(QStyle::State_MouseOver);
    const NodeRowLook look = nodeRowLook(node, flags, hover);
    const RowGeometry at(option.rect);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (look.hoverFrame) {
        p->setPen(Qt::NoPen);
        p->setBrush(hexColor("#FFFFFF", 0.05));
        p->drawRoundedRect(at.hover, 8, 8);
        if (!look.borderGradient.isEmpty()) {
            QLinearGradient border(at.border.topLeft(), at.border.topRight());
            border.setColorAt(0, look.borderGradient[0]);
            border.setColorAt(1, look.borderGradient[1]);
            p->setBrush(border);
        } else {
            p->setBrush(look.borderColor);
        }
        // The border is a filled box, not a stroke: the background drawn next covers all but a 1
        // px rim, so the order matters.
        p->drawRoundedRect(at.border, 8, 8);
    }
    p->setPen(Qt::NoPen);
    p->setBrush(look.background);
    p->drawRoundedRect(at.bg, 8, 8);
    if (look.backgroundGradient) {
        // Drawn from right to left.
        QLinearGradient running(at.bg.topRight(), at.bg.topLeft());
        running.setColorAt(0, hexColor("#245348", 0.72));
        running.setColorAt(1, hexColor("#243553", 0.72));
        p->setBrush(running);
        p->drawRoundedRect(at.bg, 8, 8);
    }
    const double now = m_clock.now();
    if (look.sweepLayer) {
        // The sweep plays once when the node is shown; then the layer rests
        // with its stops at 0 and 0.5.
        const QString key = node.host_name + QLatin1Char('/') + QString::number(node.id);
        // The first paint records the start and later ones reuse it. The key is the node, not the
        // row, so a node that moves in the list doesn't start over.
        if (!m_sweepBegan.contains(key)) {
            m_sweepBegan.insert(key, now);
        }
        const double began = m_sweepBegan.value(key);
        const double elapsed = now - began;
        QLinearGradient sweep(at.bg.left(), 0, at.bg.right(), 0);
        if (elapsed < kSweepSeconds) {
            const NodeRowSweep step = nodeRowSweepAt(elapsed);
            sweep.setColorAt(0, hexColor("#33E9DE", 0.1 * step.opacity));
            // Two stops 0.002 apart make a sharp edge between tint and clear. At 0.75 s the tint,
            // at alpha 0.05, reaches to 0.249 and is gone from 0.251. The max and min keep the
            // stops within 0 to 1, as QGradient rejects others.
            sweep.setColorAt(std::max(0.0, step.location - 0.001), hexColor("#33E9DE", 0.1 * step.opacity));
            sweep.setColorAt(std::min(1.0, step.location + 0.001), hexColor("#33E9DE", 0));
            sweep.setColorAt(1, hexColor("#33E9DE", 0));
            // Asked for only during the sweep; the resting gradient needs no further frames.
            m_frames->want(index);
        } else {
            sweep.setColorAt(0, hexColor("#33E9DE", 0.1));
            sweep.setColorAt(0.5, hexColor("#33E9DE", 0));
        }
        p->setBrush(sweep);
        p->drawRoundedRect(at.bg, 8, 8);
    }
    if (look.linkOneBg) {
        // The line-one background: a soft band along the row's top left.
        QLinearGradient band(at.hover.topLeft(), at.hover.bottomRight());
        band.setColorAt(0, hexColor("#00C4C2", 0.18));
        band.setColorAt(0.6, hexColor("#00C4C2", 0));
        p->setBrush(band);
        p->drawRoundedRect(at.hover, 8, 8);
    }

    // The name, then the marker and the tag after it, in one row.
    const QFont nameFont = appFont(12, QFont::Normal);
    const QFont tagFont = appFont(10, QFont::Normal);
    const double centreY = option.rect.center().y() + 0.5;
    double x = at.nameLeft;
    double room = at.nameRight - at.nameLeft;
    const double tagWidth = look.lineTag ? QFontMetricsF(tagFont).horizontalAdvance(look.lineTagText) + 8 : 0;
    // The marker and the tag are reserved first, each with a 5 px gap, and the name is elided to
    // what is left. In a row 560 wide the room is 253; a marker and a 40 px tag take 19 + 45 = 64,
    // leaving 189 for the name. In a narrow row max stops this going negative.
    const double extras = (look.accingMarker ? 14 + 5 : 0) + (look.lineTag ? tagWidth + 5 : 0);
    p->setFont(nameFont);
    const QFontMetricsF nameMetrics(nameFont);
    const QString name = nameMetrics.elidedText(look.nodeText, Qt::ElideRight, std::max(0.0, room - extras));
    p->setPen(look.nodeColor);
    const double nameWidth = nameMetrics.horizontalAdvance(name);
    p->drawText(QRectF(x, centreY - 10, nameWidth + 2, 20), Qt::AlignLeft | Qt::AlignVCenter, name);
    x += nameWidth + 5;
    if (look.accingMarker) {
        // The turning ring and the dot it turns about.
        const QRectF marker(x, centreY - 7, 14, 14);
        // The angle comes from the clock alone, so all markers turn in step. At 5.5 s the
        // remainder is 1.5 of 2 s, which gives 270 degrees; the minus sign below makes it turn
        // anticlockwise.
        const double turn = std::fmod(now, kMarkerTurnSeconds) / kMarkerTurnSeconds * 360.0;
        p->save();
        // Moving the origin to the marker's centre makes the ring turn about its own middle. The
        // restore after it keeps the dot and the rest of the row unrotated.
        p->translate(marker.center());
        p->rotate(-turn);
        p->drawPixmap(QPointF(-7, -7), appImage(QStringLiteral("zv_node_choose_accing_rotate")));
        p->restore();
        p->drawPixmap(marker.topLeft(), appImage(QStringLiteral("zv_node_choose_accing_center")));
        m_frames->want(index);
        x += 14 + 5;
    }
    if (look.lineTag) {
        const QRectF tag(x, centreY - 8, tagWidth, 16);
        p->setPen(QPen(look.lineTagBorder, 1));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(tag.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p->setFont(tagFont);
        p->setPen(hexColor("#00C4C2", 1));
        p->drawText(tag.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, look.lineTagText);
    }
    // The tag may have left its smaller font set.
    p->setFont(nameFont);
    p->setPen(look.nodeDelayColor);
    p->drawText(QRectF(at.nodeDelayCentre - 60, centreY - 10, 120, 20), Qt::AlignCenter, look.nodeDelayText);
    p->setPen(look.gameDelayColor);
    p->drawText(QRectF(at.gameDelayCentre - 60, centreY - 10, 120, 20), Qt::AlignCenter, look.gameDelayText);
    p->restore();
}

bool ZVNodeItemCell::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                               const QModelIndex& index) {
    if (!event || !index.isValid()) {
        return false;
    }
    const ZVNodeInfoModel node = index.data(NodeRole).value<ZVNodeInfoModel>();
    // Passing hover as true changes only colours and the frame, not the texts and tips read here.
    const NodeRowLook look = nodeRowLook(node, index.data(NodeFlagsRole).value<NodeRowFlags>(), true);
    const RowGeometry at(option.rect);
    QString tip;
    const double x = event->pos().x();
    // In a row 560 wide at x 0, the game delay's tip answers between 407 and 527. Left of 285 the
    // full name is shown, or the tag's tip beyond 112 if there is a tag. Elsewhere the tip stays
    // empty.
    if (std::abs(x - at.gameDelayCentre) < 60) {
        tip = look.gameDelayToolTip;
    } else if (x < at.nameRight) {
        tip = look.lineTag && x > at.nameLeft + 80 ? look.lineTagToolTip : look.nodeText;
    }
    if (tip.isEmpty()) {
        // An empty tip also hides one still open from another spot, and the event counts as
        // handled.
        QToolTip::hideText();
        return true;
    }
    QToolTip::showText(event->globalPos(), tip, view);
    return true;
}

}  // namespace trimbly
