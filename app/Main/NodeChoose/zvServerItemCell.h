#pragma once

// The chooser's zone and history rows. The zone list is flat: a first-level
// zone's row, then (while it is unfolded) one row per second-level zone, each
// band 52 high, so the list scrolls as one.

#include <QAbstractListModel>
#include <QColor>
#include <QDateTime>
#include <QList>
#include <QStyledItemDelegate>
#include <QTimeZone>

#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

namespace trimbly {

enum ZoneListRole {
    ZoneRole = Qt::UserRole + 1,  // GameZoneInfo
    ZoneDepthRole,                // 0 first-level, 1 second-level
    ZoneSelectedRole,
    ZoneFirstIndexRole,
    ZoneSecondIndexRole,  // -1 on a first-level row
};

// What a zone row shows.
struct ZoneRowLook {
    bool zoneIcon = false;     // the zone icon, for zones without second-level zones
    bool unfoldArrow = false;  // the fold arrow, for zones with them
    int arrowDegrees = 0;      // 90 when unfolded
    bool hotIcon = false;
    bool highlight = false;           // the highlight box (hover or selected)
    int borderWidth = 0;              // 1: a selected zone with second-level zones
    bool selectedBackground = false;  // the selected background image
    QColor textColor;
};
ZoneRowLook zoneRowLook(const GameZoneInfo& zone, int depth, bool selected, bool hover);

class ZoneListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    static constexpr int kBandHeight = 52;
    explicit ZoneListModel(QObject* parent = nullptr) : QAbstractListModel(parent) {}

    void setZones(const QList<GameZoneInfo>& zones, int selectedServerIndex);
    const QList<GameZoneInfo>& zones() const { return m_zones; }
    int selectedServerIndex() const { return m_selected; }
    void setSelectedServerIndex(int index);
    void setUnfold(int first, bool unfold);
    // False when index was the zone's choice already.
    bool setSelectSecondIndex(int first, int second);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    // The row of a first-level zone.
    int rowOfZone(int first) const;

  private:
    struct Row {
        int first = 0;
        int second = -1;
    };
    void rebuild();
    QList<GameZoneInfo> m_zones;
    QList<Row> m_rows;
    int m_selected = 0;
};

class ZVServerItemCell : public QStyledItemDelegate {
    Q_OBJECT
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// A second-level zone's row (drawn by ZVServerItemCell for its rows).
class ZVSecondServerItemCell {
  public:
    static void paint(QPainter* painter, const QRectF& rect, const GameZoneInfo& zone, bool selected,
                      bool hover);
};

// The history list: the nodes confirmed in the zone, newest first.
class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    using QAbstractListModel::QAbstractListModel;
    void setNodes(const QList<ZVNodeInfoModel>& nodes);
    const QList<ZVNodeInfoModel>& nodes() const { return m_nodes; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    QList<ZVNodeInfoModel> m_nodes;
};

class ZVHistroyNodeCell : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 36;
    using QStyledItemDelegate::QStyledItemDelegate;
    // addTime (seconds since 1970) as "MM-dd" in the zone.
    static QString timeText(double addTime, const QTimeZone& zone = QTimeZone::systemTimeZone());
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

}  // namespace trimbly

Q_DECLARE_METATYPE(GameZoneInfo)
