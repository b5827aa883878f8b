/*
 * Holds and paints the rows of two lists: a game's zones and a zone's history nodes. ZoneListModel
 * keeps the zones as a two-level tree in m_zones and flattens it into m_rows, pairs of indexes
 * that are built again when a fold state changes. The delegates keep no state: they read a whole
 * GameZoneInfo or ZVNodeInfoModel back through the model's roles while painting. For zones,
 * zoneRowLook first turns that data into drawing decisions, which the paint code then follows.
 */
#include "Main/NodeChoose/zvServerItemCell.h"

#include <QPainter>
#include <QPainterPath>

#include "Common/appFont.h"
#include "Common/appStyle.h"
#include "Common/hexColor.h"
#include "Main/NodeChoose/zvNodeItemCell.h"

namespace trimbly {

namespace {

// Two curves meet at the tip and at the bottom centre. They pass inside their control points, so
// in a 14 wide box the flame reaches only about 5 to either side of the middle.
void drawHotIcon(QPainter* p, const QRectF& r) {
    // A small flame.
    QPainterPath flame;
    flame.moveTo(r.center().x(), r.top() + 1);
    flame.cubicTo(r.right() + 1, r.top() + r.height() * 0.45, r.right() - 1, r.bottom(), r.center().x(),
                  r.bottom());
    flame.cubicTo(r.left() + 1, r.bottom(), r.left() - 1, r.top() + r.height() * 0.5, r.center().x(),
                  r.top() + 1);
    p->setPen(Qt::NoPen);
    p->setBrush(hexColor("#FF7A2F", 1));
    p->drawPath(flame);
}

void drawZoneIcon(QPainter* p, const QRectF& r, const QColor& colour) {
    p->setPen(QPen(colour, 1.3));
    p->setBrush(Qt::NoBrush);
    const QRectF globe = r.adjusted(3, 3, -3, -3);
    p->drawEllipse(globe);
    // The narrow inner ellipse makes the globe's meridians. Taking 28% off each side leaves 44% of
    // the width: about 6 of the 14 left in a 20 wide box.
    p->drawEllipse(globe.adjusted(globe.width() * 0.28, 0, -globe.width() * 0.28, 0));
    p->drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
}

// Draws around the centre of r, so the box's size has no effect. The arrow points right at 0
// degrees and down at 90, as the painter's y axis runs downwards. Without the save and restore the
// move and turn would also shift what the caller draws next.
void drawArrow(QPainter* p, const QRectF& r, int degrees, const QColor& colour) {
    p->save();
    p->translate(r.center());
    p->rotate(degrees);
    QPainterPath arrow;
    arrow.moveTo(-2.5, -4.5);
    arrow.lineTo(2.5, 0);
    arrow.lineTo(-2.5, 4.5);
    p->setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p->setBrush(Qt::NoBrush);
    p->drawPath(arrow);
    p->restore();
}

void drawSelectedBackground(QPainter* p, const QRectF& r) {
    // The gradient's ends are painter coordinates, not fractions of the shape, so they are taken
    // from r itself for the colours to span it.
    QLinearGradient fill(r.topLeft(), r.topRight());
    fill.setColorAt(0, hexColor("#4650F0", 0.35));
    fill.setColorAt(1, hexColor("#33E9DE", 0.12));
    p->setPen(Qt::NoPen);
    p->setBrush(fill);
    p->drawRoundedRect(r, 8, 8);
}

}  // namespace

// Uses its arguments alone. A second-level row (depth 1) gets neither arrow nor zone icon, since
// both need depth 0.
ZoneRowLook zoneRowLook(const GameZoneInfo& zone, int depth, bool selected, bool hover) {
    ZoneRowLook look;
    const bool nested = depth == 0 && !zone.second_zone.isEmpty();
    look.unfoldArrow = nested;
    look.zoneIcon = depth == 0 && !nested;
    look.arrowDegrees = nested && zone.unfold ? 90 : 0;
    look.hotIcon = zone.is_hot != 0;
    look.highlight = hover || selected;
    // A selected zone with second-level zones gets the border without the fill, which its chosen
    // second-level row shows instead. When the pointer is merely over such a zone, it takes the
    // other branch and is filled.
    if (depth == 0 && selected && nested) {
        look.borderWidth = 1;
    } else {
        look.selectedBackground = look.highlight;
    }
    look.textColor = selected ? QColor(Qt::white) : hexColor("#9D9D9E", 1);
    return look;
}

// The rows are rebuilt inside the reset, so a view never sees new zones with old rows. An index
// that fits no zone simply leaves every first-level row unselected.
void ZoneListModel::setZones(const QList<GameZoneInfo>& zones, int selectedServerIndex) {
    beginResetModel();
    m_zones = zones;
    m_selected = selectedServerIndex;
    rebuild();
    endResetModel();
}

// With zone 0 without children and zone 1 unfolded with two, the rows are (0,-1), (1,-1), (1,0),
// (1,1). It sends no model signals, so callers have to wrap it in a reset, insert or remove.
void ZoneListModel::rebuild() {
    m_rows.clear();
    for (int i = 0; i < m_zones.size(); ++i) {
        m_rows.append(Row{i, -1});
        if (m_zones[i].unfold) {
            for (int s = 0; s < m_zones[i].second_zone.size(); ++s) {
                m_rows.append(Row{i, s});
            }
        }
    }
}

// Searches, because a zone's row depends on which zones before it are unfolded. Gives -1 for an
// index that is no zone.
int ZoneListModel::rowOfZone(int first) const {
    for (int r = 0; r < m_rows.size(); ++r) {
        if (m_rows[r].first == first && m_rows[r].second < 0) {
            return r;
        }
    }
    return -1;
}

void ZoneListModel::setSelectedServerIndex(int index) {
    const int old = m_selected;
    m_selected = index;
    // Both the row that loses the mark and the one that gains it need a repaint. Second-level rows
    // don't, as their selected state doesn't depend on m_selected.
    for (int first : {old, index}) {
        const int row = rowOfZone(first);
        if (row >= 0) {
            emit dataChanged(this->index(row), this->index(row));
        }
    }
}

void ZoneListModel::setUnfold(int first, bool unfold) {
    if (first < 0 || first >= m_zones.size() || m_zones[first].unfold == unfold) {
        return;
    }
    // Unfolding changes only the rows after the zone's own, so this row number still holds for the
    // last signal below.
    const int row = rowOfZone(first);
    const int children = static_cast<int>(m_zones[first].second_zone.size());
    m_zones[first].unfold = unfold;
    // A zone without children still flips its flag but adds no rows; announcing 0 rows would give
    // a range that ends before it starts.
    if (children > 0) {
        if (unfold) {
            // For a zone in row 1 with two children this announces rows 2 to 3, the ones rebuild
            // then adds. The flag is already set at this point, because rebuild reads it.
            beginInsertRows({}, row + 1, row + children);
            rebuild();
            endInsertRows();
        } else {
            beginRemoveRows({}, row + 1, row + children);
            rebuild();
            endRemoveRows();
        }
    }
    emit dataChanged(index(row), index(row));
}

bool ZoneListModel::setSelectSecondIndex(int first, int second) {
    if (first < 0 || first >= m_zones.size() || m_zones[first].selectSecondIndex == second) {
        return false;
    }
    m_zones[first].selectSecondIndex = second;
    const int row = rowOfZone(first);
    // The old and the new choice both lie among the zone's children, so while it is unfolded the
    // range covers all of them. While it is folded only its own row exists.
    const int last = row + (m_zones[first].unfold ? static_cast<int>(m_zones[first].second_zone.size()) : 0);
    emit dataChanged(index(row), index(last));
    return true;
}

int ZoneListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant ZoneListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size()) {
        return {};
    }
    const Row row = m_rows[index.row()];
    const GameZoneInfo& zone =
        row.second < 0 ? m_zones[row.first] : m_zones[row.first].second_zone[row.second];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return zone.name;
        case ZoneRole:
            return QVariant::fromValue(zone);
        case ZoneDepthRole:
            return row.second < 0 ? 0 : 1;
        case ZoneSelectedRole:
            if (row.second < 0) {
                return row.first == m_selected;
            }
            // Marks the choice within the row's own zone and ignores m_selected.
            return m_zones[row.first].unfold && m_zones[row.first].selectSecondIndex == row.second;
        case ZoneFirstIndexRole:
            return row.first;
        case ZoneSecondIndexRole:
            return row.second;
        default:
            return {};
    }
}

// Before the view has given a width, 220 stands in for it.
QSize ZVServerItemCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width() > 0 ? option.rect.width() : 220, ZoneListModel::kBandHeight);
}

// Works out the row's state once, then hands second-level rows on and draws first-level rows here.
// Both ways out restore the painter state saved above.
void ZVServerItemCell::paint(QPainter* p, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const GameZoneInfo zone = index.data(ZoneRole).value<GameZoneInfo>();
    const bool selected = index.data(ZoneSelectedRole).toBool();
    // The keyboard's row looks like the pointer's, with the keyboard's ring.
    const bool keyed = trimbly::AppStyle::showsKeyboardFocus(option);
    const bool hover = option.state.testFlag(QStyle::State_MouseOver) || keyed;
    const QRectF band = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    if (index.data(ZoneDepthRole).toInt() == 1) {
        ZVSecondServerItemCell::paint(p, band.adjusted(20, 0, -20, 0), zone, selected, hover);
        if (keyed) {
            trimbly::AppStyle::paintFocusRing(*p, band.adjusted(20, 4, -20, -4), 8);
        }
        p->restore();
        return;
    }
    const ZoneRowLook look = zoneRowLook(zone, 0, selected, hover);
    // The box is 44 high with 4 free above and below in the 52 high band, so its middle is the 26
    // used for centreY.
    const QRectF box(band.left() + 20, band.top() + 4, band.width() - 40, 44);
    if (look.highlight) {
        if (look.selectedBackground) {
            drawSelectedBackground(p, box);
        }
        if (look.borderWidth > 0) {
            p->setPen(QPen(hexColor("#3D3D3D", 1), look.borderWidth));
            p->setBrush(Qt::NoBrush);
            p->drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        }
    }
    double x = band.left() + 32;
    const double centreY = band.top() + 26;
    if (look.unfoldArrow) {
        drawArrow(p, QRectF(x, centreY - 10, 20, 20), look.arrowDegrees, look.textColor);
        x += 24;
    } else if (look.zoneIcon) {
        drawZoneIcon(p, QRectF(x, centreY - 10, 20, 20), look.textColor);
        x += 24;
    }
    const QFont font = appFont(14, QFont::Normal);
    p->setFont(font);
    p->setPen(look.textColor);
    // What is left for the name. In a 260 wide band starting at 0, with an icon (x = 56) and a
    // flame, that is 260 - 32 - 56 - 18 = 154; the 18 is a gap of 4 and the 14 wide flame.
    const double room = band.right() - 32 - x - (look.hotIcon ? 18 : 0);
    const QString name = QFontMetricsF(font).elidedText(zone.name, Qt::ElideRight, std::max(0.0, room));
    const double width = QFontMetricsF(font).horizontalAdvance(name);
    p->drawText(QRectF(x, centreY - 11, width + 2, 22), Qt::AlignLeft | Qt::AlignVCenter, name);
    if (look.hotIcon) {
        drawHotIcon(p, QRectF(x + width + 4, centreY - 7, 14, 14));
    }
    if (keyed) {
        trimbly::AppStyle::paintFocusRing(*p, box, 8);
    }
    p->restore();
}

// Changes the painter's font, pen and brush without restoring them; ZVServerItemCell::paint does
// that. The rect arrives already inset by 20 on both sides, so the name starts 52 from the band's
// left edge.
void ZVSecondServerItemCell::paint(QPainter* p, const QRectF& rect, const GameZoneInfo& zone, bool selected,
                                   bool hover) {
    const ZoneRowLook look = zoneRowLook(zone, 1, selected, hover);
    if (look.selectedBackground) {
        drawSelectedBackground(p, rect.adjusted(0, 4, 0, -4));
    }
    const QFont font = appFont(12, QFont::Normal);
    p->setFont(font);
    p->setPen(look.textColor);
    const double x = rect.left() + 32;
    const double room = rect.right() - 12 - x - (look.hotIcon ? 18 : 0);
    const QString name = QFontMetricsF(font).elidedText(zone.name, Qt::ElideRight, std::max(0.0, room));
    const double width = QFontMetricsF(font).horizontalAdvance(name);
    p->drawText(QRectF(x, rect.center().y() - 10, width + 2, 20), Qt::AlignLeft | Qt::AlignVCenter, name);
    // The flame follows the end of the drawn, possibly shortened, name and not the row's right
    // edge.
    if (look.hotIcon) {
        drawHotIcon(p, QRectF(x + width + 4, rect.center().y() - 7, 14, 14));
    }
}

void HistoryListModel::setNodes(const QList<ZVNodeInfoModel>& nodes) {
    beginResetModel();
    m_nodes = nodes;
    endResetModel();
}

int HistoryListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_nodes.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_nodes.size()) {
        return {};
    }
    const ZVNodeInfoModel& node = m_nodes[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return node.host_name;
        case NodeRole:
            return QVariant::fromValue(node);
        default:
            return {};
    }
}

// Drops fractions of a second. The zone can change the day: 0 gives "01-01" in UTC but "12-31" in
// a zone west of it.
QString ZVHistroyNodeCell::timeText(double addTime, const QTimeZone& zone) {
    return QDateTime::fromSecsSinceEpoch(static_cast<qint64>(addTime), zone)
        .toString(QStringLiteral("MM-dd"));
}

QSize ZVHistroyNodeCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width() > 0 ? option.rect.width() : 204, kRowHeight);
}

void ZVHistroyNodeCell::paint(QPainter* p, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const {
    const ZVNodeInfoModel node = index.data(NodeRole).value<ZVNodeInfoModel>();
    const bool keyed = trimbly::AppStyle::showsKeyboardFocus(option);
    const bool hover = option.state.testFlag(QStyle::State_MouseOver) || keyed;
    const QRectF r = option.rect;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // History rows have no selected look: only the pointer or the keyboard's focus fills one.
    if (hover) {
        p->setPen(Qt::NoPen);
        p->setBrush(hexColor("#FFFFFF", 0.06));
        p->drawRoundedRect(r.adjusted(0, 2, 0, 0), 8, 8);
    }
    const QFont font = appFont(12, QFont::Normal);
    const QFontMetricsF metrics(font);
    p->setFont(font);
    p->setPen(hexColor("#9D9D9E", 1));
    const QString time = timeText(node.addTime);
    const double timeWidth = metrics.horizontalAdvance(time);
    p->drawText(QRectF(r.left() + 8, r.top(), timeWidth + 2, r.height()), Qt::AlignLeft | Qt::AlignVCenter,
                time);
    // The name starts 8 after the date's measured width, so it moves with the date and is
    // shortened to what is left before the right margin.
    const double nameLeft = r.left() + 8 + timeWidth + 8;
    const QString name =
        metrics.elidedText(node.host_name, Qt::ElideRight, std::max(0.0, r.right() - 8 - nameLeft));
    p->drawText(QRectF(nameLeft, r.top(), r.right() - 8 - nameLeft, r.height()),
                Qt::AlignLeft | Qt::AlignVCenter, name);
    if (keyed) {
        trimbly::AppStyle::paintFocusRing(*p, r.adjusted(0, 2, 0, 0), 8);
    }
    p->restore();
}

}  // namespace trimbly
