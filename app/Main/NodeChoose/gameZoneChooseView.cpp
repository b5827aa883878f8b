/*
 * Shows the zones of a game in a panel at the right edge and reports a newly picked one. showPanel
 * copies datasource and selectedZone into the model, so later changes to those fields reach the
 * rows only at the next setZones. The delegate reads each row through the model's roles and takes
 * its colours from the two colour functions. A click on a row goes through pick, which starts the
 * slide-out before it reports. m_showing decides where resizeEvent puts the content.
 */
#include "Main/NodeChoose/gameZoneChooseView.h"

#include <QFrame>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>

#include "Common/appFont.h"
#include "Common/removeFromSuperview.h"
#include "Main/NodeChoose/zvServerItemCell.h"

namespace trimbly {

// With an id of 0 on either side, both must be 0 and the names equal: ids 5 and 0 differ even
// under one name, while two zones with id 5 match whatever their names.
bool sameZone(const GameZoneInfo& a, const GameZoneInfo& b) {
    if (a.acct_id == 0 || b.acct_id == 0) {
        return a.acct_id == b.acct_id && a.name == b.name;
    }
    return a.acct_id == b.acct_id;
}

QColor gameZoneRowBackground(bool selected, bool hover) {
    if (selected) {
        return QColor(52, 209, 120, hover ? 128 : 51);
    }
    return QColor(255, 255, 255, hover ? 51 : 26);
}

QColor gameZoneRowText(bool selected) {
    return selected ? QColor(54, 209, 121) : QColor(Qt::white);
}

// The reset makes indexes taken earlier stale, so a caller must read what it needs from an index
// first.
void GameZoneListModel::setZones(const QList<GameZoneInfo>& zones,
                                 const std::optional<GameZoneInfo>& selected) {
    beginResetModel();
    m_zones = zones;
    m_selected = selected;
    endResetModel();
}

int GameZoneListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_zones.size());
}

QVariant GameZoneListModel::data(const QModelIndex& index, int role) const {
    // The row check covers an index kept from a longer list.
    if (!index.isValid() || index.row() >= m_zones.size()) {
        return {};
    }
    const GameZoneInfo& zone = m_zones[index.row()];
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return zone.name;
        case ZoneRole:
            return QVariant::fromValue(zone);
        case ZoneSelectedRole:
            return m_selected && sameZone(zone, *m_selected);
        default:
            return {};
    }
}

QSize GameZoneListCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    return QSize(option.rect.width() > 0 ? option.rect.width() : 260, kRowHeight);
}

void GameZoneListCell::paint(QPainter* p, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    const bool selected = index.data(GameZoneListModel::ZoneSelectedRole).toBool();
    const bool hover = option.state.testFlag(QStyle::State_MouseOver);
    const QRectF r = option.rect;
    // In a 54 px row the box starts 4 px down and is 46 high, leaving 8 px between neighbouring
    // boxes.
    const QRectF bg(r.left() + 16, r.center().y() - 23, r.width() - 32, 46);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(gameZoneRowBackground(selected, hover));
    p->drawRoundedRect(bg, 8, 8);
    const QFont font = appFont(14, QFont::Normal);
    p->setFont(font);
    p->setPen(gameZoneRowText(selected));
    const QRectF label = bg.adjusted(5, 0, -5, 0);
    p->drawText(label, Qt::AlignCenter,
                QFontMetricsF(font).elidedText(index.data().toString(), Qt::ElideRight, label.width()));
    p->restore();
}

GameZoneChooseView::GameZoneChooseView(QWidget* parent) : QWidget(parent) {
    // Without this attribute a QWidget subclass doesn't paint its style sheet background. The
    // selector writes the namespace's :: as two dashes.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("trimbly--GameZoneChooseView { background: rgba(0,0,0,0.35); }"));
    m_contentBackView = new QFrame(this);
    m_contentBackView->setObjectName("contentBackView");
    m_contentBackView->setStyleSheet(
        QStringLiteral("#contentBackView { background: #1A1A1A; border-left: 1px solid #2E2E2E; }"));
    m_closeBtn = new QPushButton(QStringLiteral("✕"), m_contentBackView);
    m_closeBtn->setCursor(Qt::PointingHandCursor);
    m_closeBtn->setStyleSheet(
        QStringLiteral("QPushButton { color: rgba(255,255,255,0.55); background: transparent; "
                       "border: none; font-size: 15px; } QPushButton:hover { color: white; }"));
    connect(m_closeBtn, &QPushButton::clicked, this, &GameZoneChooseView::hidePanel);
    m_sepline = new QFrame(m_contentBackView);
    m_sepline->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.08);"));
    m_tableView = new QListView(m_contentBackView);
    m_tableView->setFrameShape(QFrame::NoFrame);
    m_tableView->setMouseTracking(true);
    // The delegate's hover colour depends on State_MouseOver, which the view keeps up to date from
    // the viewport's hover events.
    m_tableView->viewport()->setAttribute(Qt::WA_Hover);
    m_tableView->setFocusPolicy(Qt::NoFocus);
    m_tableView->setStyleSheet(QStringLiteral("QListView { background: transparent; outline: none; }"));
    m_model = new GameZoneListModel(this);
    m_tableView->setModel(m_model);
    // A view doesn't own its delegate, so the list is made its parent to delete it.
    m_tableView->setItemDelegate(new GameZoneListCell(m_tableView));
    connect(m_tableView, &QListView::clicked, this, &GameZoneChooseView::pick);
}

void GameZoneChooseView::resizeEvent(QResizeEvent*) {
    const int width = 292;
    if (!m_showing || m_contentBackView->x() != this->width() - width) {
        // In a view 1060 wide, x is 768 while showing and 1060, just past the right edge, once
        // hiding.
        m_contentBackView->setGeometry(this->width() - (m_showing ? width : 0), 0, width, height());
    }
    m_closeBtn->setGeometry(width - 44, 10, 34, 34);
    m_sepline->setGeometry(16, 54, width - 32, 1);
    m_tableView->setGeometry(0, 62, width, height() - 62);
}

void GameZoneChooseView::showPanel() {
    m_model->setZones(datasource, selectedZone);
    // Set before the geometry calls and show(), since a resizeEvent they cause would otherwise
    // place the content past the right edge.
    m_showing = true;
    if (parentWidget()) {
        setGeometry(parentWidget()->rect());
    }
    m_contentBackView->setGeometry(width() - 292, 0, 292, height());
    show();
    raise();
}

void GameZoneChooseView::hidePanel() {
    // Cleared first, so that a resize during the slide doesn't bring the content back.
    m_showing = false;
    auto* slide = new QPropertyAnimation(m_contentBackView, "pos", this);
    slide->setDuration(300);
    slide->setEndValue(QPoint(width(), 0));
    QPointer<GameZoneChooseView> self(this);
    connect(slide, &QPropertyAnimation::finished, this, [self] {
        if (self) {
            removeFromSuperview(self);
        }
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void GameZoneChooseView::mousePressEvent(QMouseEvent* event) {
    // Presses that the content's children and frame ignore also travel up to here, so the position
    // decides whether the press was outside.
    if (!m_contentBackView->geometry().contains(event->position().toPoint())) {
        hidePanel();
    }
    QWidget::mousePressEvent(event);
}

void GameZoneChooseView::pick(const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    // Copied out before setZones below resets the model and makes the index stale.
    const GameZoneInfo zone = index.data(ZoneRole).value<GameZoneInfo>();
    // Picking the current zone again closes the panel too, but without a report. For a new zone
    // the callback runs at once, while the slide is still going.
    hidePanel();
    if (selectedZone && sameZone(zone, *selectedZone)) {
        return;
    }
    selectedZone = zone;
    m_model->setZones(datasource, selectedZone);
    if (choosedCallback) {
        choosedCallback(zone);
    }
}

}  // namespace trimbly
