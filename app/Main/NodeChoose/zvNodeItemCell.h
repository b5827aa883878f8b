#pragma once

// One row of the chooser's node list: the node's name with its accelerating
// marker and line tag, the delay to the node and the delay to the game, each
// coloured by quality. A delegate paints it; nodeRowLook says what it shows,
// so the look is checked without painting.

#include <QColor>
#include <QHash>
#include <QList>
#include <QString>
#include <QStyledItemDelegate>
#include <memory>
#include <optional>

#include "services/models/zvNodeInfoModel.h"

namespace trimbly {

struct NodeRowFlags {
    bool selectStatus = false;
    int specialType = 0;  // 0 plain, 1 line one, 2 line two of a multi-link zone
    bool isAccing = false;
};

struct NodeRowLook {
    QString nodeText;
    QColor nodeColor;
    QString nodeDelayText;
    QColor nodeDelayColor;
    QString gameDelayText;
    QColor gameDelayColor;
    QString gameDelayToolTip;
    bool accingMarker = false;
    bool lineTag = false;
    QString lineTagText;
    QColor lineTagBorder;
    QString lineTagToolTip;
    bool linkOneBg = false;
    bool sweepLayer = false;
    bool hoverFrame = false;
    QList<QColor> borderGradient;  // empty: a plain border of borderColor
    QColor borderColor;
    QColor background;
    bool backgroundGradient = false;
};

// The game-delay colour and text for a delay in ms.
QColor gameDelayColor(qint64 delayMs);
NodeRowLook nodeRowLook(const ZVNodeInfoModel& node, const NodeRowFlags& flags, bool hover);

// Item roles of the chooser's node list.
enum NodeListRole {
    NodeRole = Qt::UserRole + 1,  // ZVNodeInfoModel
    NodeFlagsRole,                // NodeRowFlags
};

class AnimationClock;
class DelegateFrames;

// One sweep of the running row's gradient: its two stops move together from
// the left edge to the right one while it fades in and out, over 3 s.
struct NodeRowSweep {
    double location;  // of both stops, 0 to 1
    double opacity;
};
NodeRowSweep nodeRowSweepAt(double seconds);

class ZVNodeItemCell : public QStyledItemDelegate {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 58;
    static constexpr double kSweepSeconds = 3.0;
    // The accelerating marker turns once every 2 s.
    static constexpr double kMarkerTurnSeconds = 2.0;
    // clock: the sweep's and the marker's.
    ZVNodeItemCell(AnimationClock& clock, QAbstractItemView* view);
    ~ZVNodeItemCell() override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

  private:
    // When each shown node's sweep began (a node shown again sweeps again).
    mutable QHash<QString, double> m_sweepBegan;
    AnimationClock& m_clock;
    std::unique_ptr<DelegateFrames> m_frames;
};

}  // namespace trimbly

Q_DECLARE_METATYPE(trimbly::NodeRowFlags)
Q_DECLARE_METATYPE(ZVNodeInfoModel)
