/*
 * Runs the window in which a gamer picks a zone and a node for a game. A zone click changes
 * ZoneListModel and starts a request on the NodeChooseSession, whose signals bring the node list
 * back to onNodesChanged. Selection is kept as row numbers plus the clicked node's id, and
 * refreshNodeFlags turns that, with what is being accelerated, into marks on the rows. Confirming
 * from the button or the history goes through confirmSelection, which may ask first, then records
 * the choice, calls seletedCallBack and closes the window. The static chooseZoneAndNode at the end
 * leaves it to ZoneNodeResolver whether the window opens.
 */
#include "Main/NodeChoose/zvServerNodeChooseWindowController.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>

#include "Common/appFont.h"
#include "Common/hexColor.h"
#include "Common/jxCommonAlertWindowController.h"
#include "Common/kwToastView.h"
#include "Common/zvLoadingMsgView.h"
#include "services/localisation/dqBundle.h"
#include "services/store/dataBaseManager.h"

namespace trimbly {

namespace {

constexpr int kWidth = 860;
constexpr int kCornerRadius = 24;
constexpr int kHeight = 580;
constexpr int kHeaderHeight = 56;
// 68 from the window's top. With the 64 high button bar at the bottom, the two columns get 580 -
// 68 - 64 = 448.
constexpr int kColumnTop = kHeaderHeight + 12;
constexpr int kBarHeight = 64;
constexpr int kServerWidth = 260;

QString css(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Takes the key of a text in the bundle, not the text itself.
QLabel* makeLabel(QWidget* parent, const QString& key, int size, const QString& colour) {
    auto* label = new QLabel(DQBundle::text(key), parent);
    label->setFont(appFont(size, QFont::Normal));
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(colour));
    return label;
}

// Shared set-up of the zone, node and history lists. The caller adds the model and delegate.
QListView* makeList(QWidget* parent) {
    auto* list = new QListView(parent);
    list->setFrameShape(QFrame::NoFrame);
    list->setMouseTracking(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The keyboard reaches the list (Tab), moves through its rows (arrows)
    // and picks one (Return, Enter or Space), as a click does.
    list->setFocusPolicy(Qt::StrongFocus);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // Lets the view use one row's size for all, so a delegate with rows of different heights would
    // be laid out wrongly.
    list->setUniformItemSizes(true);
    // Gives the viewport hover events, which the row highlight and the pointer tracking in
    // eventFilter use.
    list->viewport()->setAttribute(Qt::WA_Hover);
    // The style's own selected and hover backgrounds are made clear, because the delegates paint
    // these states themselves.
    list->setStyleSheet(QStringLiteral(
        "QListView { background: transparent; outline: none; }"
        "QListView::item:selected, QListView::item:hover { background: transparent; }"
        "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,0.18); border-radius: 3px; min-height: "
        "24px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    return list;
}

}  // namespace

// The flags may be shorter than the nodes, even empty: data() gives default flags for a row
// without an entry.
void NodeListModel::setNodes(const QList<ZVNodeInfoModel>& nodes, const QList<NodeRowFlags>& flags) {
    beginResetModel();
    m_nodes = nodes;
    m_flags = flags;
    endResetModel();
}

// Changes the marks without a reset, so the view keeps its scroll position and current row. With
// no nodes the last row would be -1, hence the check.
void NodeListModel::setFlags(const QList<NodeRowFlags>& flags) {
    m_flags = flags;
    if (!m_nodes.isEmpty()) {
        emit dataChanged(index(0), index(static_cast<int>(m_nodes.size()) - 1));
    }
}

int NodeListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_nodes.size());
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_nodes.size()) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
            return m_nodes[index.row()].host_name;
        case NodeRole:
            return QVariant::fromValue(m_nodes[index.row()]);
        case NodeFlagsRole:
            return QVariant::fromValue(m_flags.value(index.row()));
        default:
            return {};
    }
}

// The callbacks hold the acceleration controller by reference, so it has to outlive the returned
// struct and its copies. Callbacks not set here, such as reportClick and askChangeNode, keep their
// defaults, and the window tests for them before calling.
ChooserServices ChooserServices::forApp(const UiKit& kit, AccelerationController& acceleration,
                                        AccelerationState* state) {
    ChooserServices services;
    services.kit = kit;
    services.session = NodeChooseSession::appSeams();
    services.acceleration = state;
    services.cachedZone = DataBaseManager::cachedZone;
    services.cachedNode = DataBaseManager::cachedNode;
    services.historyNodes = DataBaseManager::historyNodes;
    services.recordChoice = [&acceleration](const NodeChoice& choice) { acceleration.recordChoice(choice); };
    services.selectedSecondNode = [&acceleration] { return acceleration.selectedSecondNode(); };
    services.accingMultiLinkNode = [&acceleration] { return acceleration.accingMultiLinkNode(); };
    return services;
}

// m_session is made from m_services, and members are initialised in the order the class declares
// them, so m_services has to stay declared first. The views must exist before the signals are
// connected, and the signals before windowDidLoad.
ZVServerNodeChooseWindowController::ZVServerNodeChooseWindowController(const ZVGameInfo& game,
                                                                       ChooserServices services,
                                                                       QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint),
      m_game(game),
      m_services(std::move(services)),
      m_session(std::make_unique<NodeChooseSession>(m_services.session)) {
    // buildViews and setLoading both dereference the clock, so a kit has to bring one.
    Q_ASSERT(m_services.kit.clock);
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedSize(kWidth, kHeight);
    setObjectName(QStringLiteral("nodeChooserWindow"));
    setAccessibleName(QStringLiteral("Zone and node chooser"));
    buildViews();
    connect(m_session.get(), &NodeChooseSession::nodesChanged, this,
            &ZVServerNodeChooseWindowController::onNodesChanged);
    connect(m_session.get(), &NodeChooseSession::nodesFailed, this, [this](const QString& toast) {
        if (m_services.kit.toasts) {
            m_services.kit.toasts->show(toast, {}, Qt::white, m_nodeGroupView, 2.0);
        }
    });
    // The paths are only kept here; confirmSelection puts them in the choice if the zone is a
    // multilink one.
    connect(m_session.get(), &NodeChooseSession::multiLinkPaths, this,
            [this](const JXZoneNodePathInfo& main, const QList<JXZoneNodePathInfo>& others) {
                m_mainZonePathInfo = main;
                m_multiZoneInfos = others;
            });
    if (m_services.acceleration) {
        connect(m_services.acceleration, &AccelerationState::statusChanged, this,
                &ZVServerNodeChooseWindowController::updateAccelerating);
    }
    // Comes last because it can request nodes at once, and the answer needs the connections made
    // above.
    windowDidLoad();
}

ZVServerNodeChooseWindowController::~ZVServerNodeChooseWindowController() = default;

// Creates and wires the widgets but places nothing: resizeEvent does that, once the window has its
// size.
void ZVServerNodeChooseWindowController::buildViews() {
    m_bgView = new QFrame(this);
    m_bgView->setObjectName("bgView");
    m_bgView->setStyleSheet(QStringLiteral("#bgView { background: #141414; border: 1px solid #3B3B3B; "
                                           "border-radius: %1px; }")
                                .arg(kCornerRadius));
    m_headerView = new QFrame(m_bgView);
    m_headerView->setObjectName("headerview");
    m_headerView->setStyleSheet(QStringLiteral("#headerview { background: #1A1A1A; border-radius: 9px; }"));
    m_titleLabel = new QLabel(m_game.name, m_headerView);
    m_titleLabel->setFont(appFont(16, QFont::DemiBold));
    m_titleLabel->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_closeBtn = new QPushButton(QStringLiteral("✕"), m_headerView);
    m_closeBtn->setObjectName(QStringLiteral("nodeChooserCloseButton"));
    m_closeBtn->setAccessibleName(QStringLiteral("Close"));
    m_closeBtn->setCursor(Qt::PointingHandCursor);
    m_closeBtn->setStyleSheet(
        QStringLiteral("QPushButton { color: rgba(255,255,255,0.55); background: transparent; "
                       "border: none; font-size: 16px; } QPushButton:hover { color: white; }"));
    connect(m_closeBtn, &QPushButton::clicked, this, &QDialog::reject);

    m_serverGroupView = new QFrame(m_bgView);
    m_serverGroupView->setObjectName("serverGroupView");
    m_serverGroupView->setStyleSheet(
        QStringLiteral("#serverGroupView { background: #181818; border-radius: 12px; }"));
    m_serverTipLabel = makeLabel(m_serverGroupView, "kw_server_node_choose_server_title", 13, "#9D9D9E");
    m_serverTable = makeList(m_serverGroupView);
    m_serverTable->setObjectName(QStringLiteral("nodeChooserZoneList"));
    m_serverTable->setAccessibleName(QStringLiteral("Zones"));
    m_serverTable->setUniformItemSizes(true);
    m_zones = new ZoneListModel(this);
    m_serverTable->setModel(m_zones);
    m_serverTable->setItemDelegate(new ZVServerItemCell(m_serverTable));
    connect(m_serverTable, &QListView::clicked, this, &ZVServerNodeChooseWindowController::zoneClicked);
    m_serverTable->installEventFilter(this);

    m_nodeGroupView = new QFrame(m_bgView);
    m_nodeGroupView->setObjectName("nodeGroupView");
    m_nodeGroupView->setStyleSheet(
        QStringLiteral("#nodeGroupView { background: #1F1F1F; border-radius: 12px; }"));
    m_nodeTipLabel = makeLabel(m_nodeGroupView, "kw_server_node_choose_node_title", 13, "#9D9D9E");
    m_nodeDelayTipLabel = makeLabel(m_nodeGroupView, "kw_server_node_choose_node_delay_title", 13, "#9D9D9E");
    m_gameDelayTipLabel = makeLabel(m_nodeGroupView, "kw_server_node_choose_game_delay_title", 13, "#9D9D9E");
    m_nodeDelayTipLabel->setAlignment(Qt::AlignCenter);
    m_gameDelayTipLabel->setAlignment(Qt::AlignCenter);
    m_nodeTable = makeList(m_nodeGroupView);
    m_nodeTable->setObjectName(QStringLiteral("nodeChooserNodeList"));
    m_nodeTable->setAccessibleName(QStringLiteral("Nodes"));
    m_nodeModel = new NodeListModel(this);
    m_nodeTable->setModel(m_nodeModel);
    m_nodeTable->setItemDelegate(new ZVNodeItemCell(*m_services.kit.clock, m_nodeTable));
    // Mouse and hover events go to the viewport, key events to the list itself, so the node list
    // needs the filter on both.
    m_nodeTable->viewport()->installEventFilter(this);
    m_nodeTable->installEventFilter(this);
    connect(m_nodeTable, &QListView::clicked, this, &ZVServerNodeChooseWindowController::nodeClicked);
    m_noneNodeTipLabel = makeLabel(m_nodeGroupView, "kw_node_list_empty_tip", 13, "#9D9D9E");
    m_noneNodeTipLabel->setAlignment(Qt::AlignCenter);
    m_noneNodeTipLabel->hide();

    m_historyBtn = new QPushButton(DQBundle::text("kw_server_node_history_title") + QStringLiteral("  ▾"),
                                   m_nodeGroupView);
    m_historyBtn->setObjectName(QStringLiteral("nodeChooserHistoryButton"));
    m_historyBtn->setAccessibleName(DQBundle::text("kw_server_node_history_title"));
    m_historyBtn->setFont(appFont(12, QFont::Normal));
    m_historyBtn->setCursor(Qt::PointingHandCursor);
    connect(m_historyBtn, &QPushButton::clicked, this, [this] { showHistory(!historyShown()); });

    m_refreshBtn =
        new QPushButton(QStringLiteral("⟳  ") + DQBundle::text("kw_server_node_refresh_title"), m_bgView);
    m_accBtn = new QPushButton(DQBundle::text("kw_server_node_acc_title"), m_bgView);
    m_accBtn->setObjectName(QStringLiteral("nodeChooserAccelerateButton"));
    m_accBtn->setAccessibleName(QStringLiteral("Accelerate with this node"));
    m_refreshBtn->setObjectName(QStringLiteral("nodeChooserRefreshButton"));
    m_refreshBtn->setAccessibleName(QStringLiteral("Refresh nodes"));
    for (QPushButton* b : {m_refreshBtn, m_accBtn}) {
        b->setFont(appFont(14, QFont::Medium));
        b->setCursor(Qt::PointingHandCursor);
    }
    connect(m_refreshBtn, &QPushButton::clicked, this,
            &ZVServerNodeChooseWindowController::requestNodeAssign);
    // No node is given, so confirmSelection takes the selected row; true lets it ask before a
    // running acceleration is changed.
    connect(m_accBtn, &QPushButton::clicked, this, [this] {
        if (!nodes().isEmpty()) {
            confirmSelection(std::nullopt, true);
        }
    });

    // The history pop-up and the cover behind it that closes it.
    m_coverBtn = new QPushButton(this);
    m_coverBtn->setFlat(true);
    m_coverBtn->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    m_coverBtn->hide();
    connect(m_coverBtn, &QPushButton::clicked, this, [this] { showHistory(!historyShown()); });
    m_historyBgView = new QFrame(this);
    m_historyBgView->setObjectName("historyBgView");
    m_historyBgView->setStyleSheet(
        QStringLiteral("#historyBgView { background: #141414; border-radius: 16px; "
                       "border: 1px solid rgba(255,255,255,0.1); }"));
    m_historyTable = makeList(m_historyBgView);
    m_historyModel = new HistoryListModel(this);
    m_historyTable->setModel(m_historyModel);
    m_historyTable->setItemDelegate(new ZVHistroyNodeCell(m_historyTable));
    m_historyTable->setObjectName(QStringLiteral("nodeChooserHistoryList"));
    m_historyTable->setAccessibleName(DQBundle::text("kw_server_node_history_title"));
    m_historyTable->installEventFilter(this);
    // A click in the history confirms at once, without selecting a row of the node list first. The
    // node passed on need not be in that list.
    connect(m_historyTable, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid() && index.row() < m_historyModel->nodes().size()) {
            confirmSelection(m_historyModel->nodes()[index.row()], true);
        }
    });
    // It floats over the node list: a shadow sets it off the rows below.
    auto* shadow = new QGraphicsDropShadowEffect(m_historyBgView);
    shadow->setBlurRadius(28);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 170));
    m_historyBgView->setGraphicsEffect(shadow);
    m_historyBgView->hide();
}

// Does the whole layout by hand with fixed distances; there are no layout objects. Children are
// placed relative to their own parent, so the labels inside a column don't use window coordinates.
void ZVServerNodeChooseWindowController::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The window is its rounded panel: nothing of it lies outside the
    // corners, also where no compositor draws its clear parts clear.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
    m_bgView->setGeometry(rect());
    m_headerView->setGeometry(12, 12, width() - 24, kHeaderHeight - 12);
    m_titleLabel->setGeometry(20, 0, m_headerView->width() - 80, m_headerView->height());
    m_closeBtn->setGeometry(m_headerView->width() - 44, 4, 36, m_headerView->height() - 8);
    const int columnsHeight = height() - kColumnTop - kBarHeight;
    m_serverGroupView->setGeometry(12, kColumnTop, kServerWidth, columnsHeight);
    m_serverTipLabel->setGeometry(32, 12, kServerWidth - 40, 24);
    m_serverTable->setGeometry(0, 44, kServerWidth, columnsHeight - 52);
    // 860 - 24 - 260 - 12 = 564: the window less both margins, the zone column and the gap between
    // the columns.
    const int nodeWidth = width() - 24 - kServerWidth - 12;
    m_nodeGroupView->setGeometry(12 + kServerWidth + 12, kColumnTop, nodeWidth, columnsHeight);
    if (m_loadingView) {
        // The loading overlay keeps the size it was shown at: a list that
        // starts loading before the window has its size gets it here.
        m_loadingView->setGeometry(m_nodeGroupView->rect());
    }
    m_nodeTipLabel->setGeometry(32, 12, 120, 24);
    m_historyBtn->setGeometry(150, 10, 120, 28);
    // Each delay label is 120 wide and starts 60 left of its column's middle. With a 564 wide node
    // column the middles are at 351 and 471, that is 213 and 93 from the right edge.
    m_nodeDelayTipLabel->setGeometry(nodeWidth - 213 - 60, 12, 120, 24);
    m_gameDelayTipLabel->setGeometry(nodeWidth - 93 - 60, 12, 120, 24);
    // Starts 44 down, under the titles, and leaves 8 free at the bottom, which together are the 52
    // taken off. The empty-list label covers the same area.
    m_nodeTable->setGeometry(0, 44, nodeWidth, columnsHeight - 52);
    m_noneNodeTipLabel->setGeometry(0, 44, nodeWidth, columnsHeight - 52);
    m_accBtn->setGeometry(width() - 12 - 180, height() - kBarHeight + 12, 180, 40);
    // Placed from the accelerate button's position, so that one has to be set first: 668 for it
    // gives 668 - 12 - 130 = 526 here.
    m_refreshBtn->setGeometry(m_accBtn->x() - 12 - 130, height() - kBarHeight + 12, 130, 40);
    // The pop-up hangs from the history button, so it can only be placed once the button and its
    // column have been.
    placeHistoryPopup();
}

// Called on a resize and by showHistory, because the height depends on the number of nodes. The
// button sits inside the node column while the pop-up is a child of the window, hence mapTo.
void ZVServerNodeChooseWindowController::placeHistoryPopup() {
    const QRect button(m_historyBtn->mapTo(this, QPoint(0, 0)), m_historyBtn->size());
    // An empty history still gets the height of one row: 12 + 36 = 48, against 120 for three
    // nodes.
    const int rows = std::max<qsizetype>(1, m_historyModel->nodes().size());
    const int height = 12 + static_cast<int>(rows) * ZVHistroyNodeCell::kRowHeight;
    // QRect's right() and bottom() are the last pixel inside, so the + 1 gives the true edge. The
    // pop-up's right edge lines up with the button's, 10 below it.
    m_historyBgView->setGeometry(button.right() + 1 - 220, button.bottom() + 1 + 10, 220, height);
    m_historyTable->setGeometry(8, 6, 220 - 16, height - 12);
    m_coverBtn->setGeometry(rect());
}

void ZVServerNodeChooseWindowController::mousePressEvent(QMouseEvent* event) {
    // The window moves by dragging its background.
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Keeps the distance from the window's corner to the pointer, so that the window doesn't
        // jump to the pointer on the first move.
        m_dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
    }
    QDialog::mousePressEvent(event);
}

// There is no release handler here: a move without the left button held ends the drag.
void ZVServerNodeChooseWindowController::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging && (event->buttons() & Qt::LeftButton)) {
        move(event->globalPosition().toPoint() - m_dragOffset);
    } else {
        m_dragging = false;
    }
    QDialog::mouseMoveEvent(event);
}

// Does three jobs: keys that pick a row, the backdrop's size, and whether the pointer is over the
// nodes. Only a key that picked a row is swallowed; other events are passed on.
bool ZVServerNodeChooseWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress &&
        (watched == m_serverTable || watched == m_nodeTable || watched == m_historyTable)) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        auto* list = static_cast<QListView*>(watched);
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) &&
            list->currentIndex().isValid()) {
            // Sends the list's own clicked signal, so keyboard and mouse share one path. Returning
            // true keeps Return from going on to the dialog, which could press its default button.
            emit list->clicked(list->currentIndex());
            return true;
        }
    }
    if (m_backdrop && watched == m_backdrop->parentWidget() && event->type() == QEvent::Resize) {
        m_backdrop->setGeometry(m_backdrop->parentWidget()->rect());
    }
    if (watched == m_nodeTable->viewport()) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter ||
            event->type() == QEvent::MouseMove) {
            // A plain move counts as well as an enter, so the flag also becomes true for a pointer
            // that was already over the list.
            m_pointerInNodes = true;
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave) {
            m_pointerInNodes = false;
            // The ranking that onNodesChanged put aside is shown once the pointer has gone. It is
            // copied and cleared first, so nothing is still held while showNodes runs.
            if (m_heldNodes) {
                const QList<ZVNodeInfoModel> held = *m_heldNodes;
                m_heldNodes.reset();
                showNodes(held);
            }
        }
    }
    return QDialog::eventFilter(watched, event);
}

// The window deletes itself when closed, so it has to be created with new and not be used after
// that. open() returns at once; the result comes through seletedCallBack.
void ZVServerNodeChooseWindowController::openModal() {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    // Read before open(), since afterwards the chooser itself may be the active window.
    QWidget* behind = QApplication::activeWindow();
    if (behind != nullptr && behind != this && !behind->isHidden()) {
        // The window behind goes dark under the chooser, which stands in its
        // middle; the cover follows the window's size while it is open.
        m_backdrop = new QWidget(behind);
        m_backdrop->setObjectName(QStringLiteral("nodeChooserBackdrop"));
        m_backdrop->setAttribute(Qt::WA_StyledBackground);
        m_backdrop->setStyleSheet(QStringLiteral("#nodeChooserBackdrop { background: rgba(0, 0, 0, 140); }"));
        m_backdrop->setGeometry(behind->rect());
        m_backdrop->raise();
        m_backdrop->show();
        // The filter reports the resizes of the window behind, which eventFilter passes on to the
        // cover.
        behind->installEventFilter(this);
        const QRect area = behind->frameGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    open();
}

// Hiding covers confirming as well as cancelling. The backdrop is a child of the window behind, so
// it would stay there, dark, if it weren't removed here.
void ZVServerNodeChooseWindowController::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (m_backdrop) {
        if (QWidget* behind = m_backdrop->parentWidget()) {
            behind->removeEventFilter(this);
        }
        m_backdrop->deleteLater();
        m_backdrop = nullptr;
    }
}

// Takes the first-level zone in use and returns what its selectedZone() gives. Without a valid
// index, as with a game that has no zones, the result is a default GameZoneInfo, so callers need
// no check of their own.
GameZoneInfo ZVServerNodeChooseWindowController::zoneInUse() const {
    const int index = m_zones->selectedServerIndex();
    if (index < 0 || index >= m_zones->zones().size()) {
        return GameZoneInfo();
    }
    return m_zones->zones()[index].selectedZone();
}

// Sets the opening state from the stored choice: which zone is selected and unfolded, and which
// zone and node count as accelerated. The order matters, since showHistory and requestNodeAssign
// both ask zoneInUse, which needs the zones to be set.
void ZVServerNodeChooseWindowController::windowDidLoad() {
    QList<GameZoneInfo> zones = m_game.zone_info;
    int selected = 0;
    const std::optional<GameZoneInfo> cached =
        m_services.cachedZone ? m_services.cachedZone(m_game.game_id) : std::nullopt;
    if (!zones.isEmpty()) {
        if (cached) {
            const GameZoneInfo cachedSelection = cached->selectedZone();
            // Matches by acct_id, as the place in the list may differ from when the zone was
            // stored. With ids 3 and 7 and a stored 7 the index becomes 1; without a match it
            // stays 0.
            for (int i = 0; i < zones.size(); ++i) {
                if (zones[i].acct_id == cached->acct_id) {
                    selected = i;
                    break;
                }
            }
            // Starts from the first second-level zone, so a stored one that is no longer listed
            // falls back to it.
            zones[selected].selectSecondIndex = 0;
            for (int s = 0; s < zones[selected].second_zone.size(); ++s) {
                if (zones[selected].second_zone[s].acct_id == cachedSelection.acct_id) {
                    zones[selected].selectSecondIndex = s;
                    break;
                }
            }
        }
        // Only the selected zone starts unfolded. zoneClicked keeps to this, so the rows of
        // second-level zones on show belong to the zone in use.
        for (GameZoneInfo& zone : zones) {
            zone.unfold = false;
        }
        zones[selected].unfold = true;
    }
    m_zones->setZones(zones, selected);
    // True only when the acceleration that is on belongs to this game.
    m_isAccing = m_services.acceleration && m_services.acceleration->isOn() &&
                 m_services.acceleration->accingGameId() == m_game.game_id;
    if (cached) {
        m_accingZone = cached->selectedZone();
        // A multilink zone gets its node from accingMultiLinkNode, the others from the store by
        // acct_id. Without the matching callback m_accingNode is left as it is.
        if (m_accingZone->multilink == 1) {
            if (m_services.accingMultiLinkNode) {
                m_accingNode = m_services.accingMultiLinkNode();
            }
        } else if (m_services.cachedNode) {
            m_accingNode = m_services.cachedNode(m_accingZone->acct_id);
        }
    }
    // Also finds out whether the zone has a history, which decides if its button can be used.
    showHistory(false);
    restyleButtons();
    if (!zones.isEmpty()) {
        requestNodeAssign();
    }
}

// Starts over for the zone in use: after a zone change, on the refresh button and when the window
// opens. Clears the selection, the clicked node and a ranking still held, as these belong to the
// list being replaced.
void ZVServerNodeChooseWindowController::requestNodeAssign() {
    if (m_game.zone_info.isEmpty()) {
        return;
    }
    setLoading(true);
    m_selectedNodeIndex = 0;
    m_pickedNodeId.reset();
    m_heldNodes.reset();
    // An empty list also keeps onNodesChanged from holding the next result back, even with the
    // pointer over the list.
    m_nodeModel->setNodes({}, {});
    m_noneNodeTipLabel->hide();
    const GameZoneInfo zone = zoneInUse();
    m_nodeTipLabel->setText(DQBundle::text(zone.multilink == 1 ? "kw_server_node_choose_multi_node_title"
                                                               : "kw_server_node_choose_node_title"));
    // Until something is clicked, the two links are the first two rows.
    if (zone.multilink == 1) {
        m_linkOneIndex = 0;
        m_linkTwoIndex = 1;
    }
    // Comes last, so that the loading state and the empty list are in place before an answer can
    // arrive.
    m_session->requestNodes(m_game, zone);
}

// Can run more than once for a request: a list that isn't measured yet is shown at once, a
// measured one may have to wait.
void ZVServerNodeChooseWindowController::onNodesChanged(const QList<ZVNodeInfoModel>& nodes, bool measured) {
    m_measuring = !measured;
    // A measured list can have another order, and showing it now would move the rows under the
    // pointer just before a click. It waits in m_heldNodes until the pointer leaves, while loading
    // ends already.
    if (measured && m_pointerInNodes && !m_nodeModel->nodes().isEmpty()) {
        m_heldNodes = nodes;
        setLoading(false);
        return;
    }
    showNodes(nodes);
    if (zoneInUse().multilink == 1) {
        // The clicked node is the first link and the top row the second, unless the top row was
        // clicked: row 3 gives 3 and 0, row 0 gives 0 and 1.
        m_linkOneIndex = m_pickedNodeId ? m_selectedNodeIndex : 0;
        m_linkTwoIndex = m_linkOneIndex == 0 ? 1 : 0;
        // showNodes has set the marks already, but with the former link rows.
        refreshNodeFlags();
    }
    // Comes after the nodes are shown, because setLoading restyles the buttons and the accelerate
    // button needs a list that isn't empty.
    setLoading(false);
    m_noneNodeTipLabel->setVisible(nodes.isEmpty());
}

void ZVServerNodeChooseWindowController::showNodes(const QList<ZVNodeInfoModel>& nodes) {
    // The node the gamer clicked stays chosen, the top row included, when the
    // list is ranked again; without a click the best node (row 0) is.
    m_selectedNodeIndex = 0;
    bool found = false;
    // Looks for the clicked node by id, since its row can change: a node clicked in row 0 and now
    // ranked fifth moves the selection to row 4. Without a clicked node the loop doesn't run.
    for (int i = 0; m_pickedNodeId && i < nodes.size(); ++i) {
        if (nodes[i].id == *m_pickedNodeId) {
            m_selectedNodeIndex = i;
            found = true;
            break;
        }
    }
    // A clicked node that has left the list is forgotten, so it won't take the selection back if a
    // later list has it again.
    if (!found) {
        m_pickedNodeId.reset();
    }
    // The nodes go in first, without flags, because refreshNodeFlags works from the list the model
    // holds.
    m_nodeModel->setNodes(nodes, {});
    refreshNodeFlags();
}

// Works from its arguments alone and returns one entry per node, in the same order.
QList<NodeRowFlags> ZVServerNodeChooseWindowController::rowFlags(
    const QList<ZVNodeInfoModel>& nodes, const GameZoneInfo& shownZone, int selectedNodeIndex,
    int linkOneIndex, int linkTwoIndex, bool isAccing, const std::optional<GameZoneInfo>& accingZone,
    const std::optional<ZVNodeInfoModel>& accingNode,
    const std::optional<ZVNodeInfoModel>& selectedSecondNode) {
    QList<NodeRowFlags> flags;
    // Acceleration has to be on in the very zone that is shown; one running in another zone leaves
    // no marks here.
    const bool runs = isAccing && accingZone && accingZone->acct_id == shownZone.acct_id;
    for (int row = 0; row < nodes.size(); ++row) {
        NodeRowFlags f;
        f.selectStatus = row == selectedNodeIndex;
        const qint64 id = nodes[row].id;
        if (shownZone.multilink == 1) {
            // While this zone is accelerated, the link marks stay on the nodes in use, and a click
            // moves only selectStatus. Otherwise they follow the link rows: with 3 and 0, row 3
            // gets 1, row 0 gets 2 and the rest 0.
            if (runs) {
                if (accingNode && accingNode->id == id) {
                    f.specialType = 1;
                } else if (selectedSecondNode && selectedSecondNode->id == id) {
                    f.specialType = 2;
                }
            } else {
                f.specialType = row == linkOneIndex ? 1 : row == linkTwoIndex ? 2 : 0;
            }
        }
        f.isAccing = runs && ((accingNode && accingNode->id == id) ||
                              (selectedSecondNode && selectedSecondNode->id == id));
        flags.append(f);
    }
    return flags;
}

// The marks aren't kept up to date by themselves: call this after changing the selected row, a
// link row, the zone or m_isAccing.
void ZVServerNodeChooseWindowController::refreshNodeFlags() {
    m_nodeModel->setFlags(
        rowFlags(m_nodeModel->nodes(), zoneInUse(), m_selectedNodeIndex, m_linkOneIndex, m_linkTwoIndex,
                 m_isAccing, m_accingZone, m_accingNode,
                 m_services.selectedSecondNode ? m_services.selectedSecondNode() : std::nullopt));
}

// The one place that changes m_loading, so the overlay, the history button and the two lower
// buttons stay in step with it.
void ZVServerNodeChooseWindowController::setLoading(bool loading) {
    m_loading = loading;
    setHistoryEnabled(!loading);
    // An overlay still there goes first, so two loads in a row don't put one on top of the other.
    if (m_loadingView) {
        m_loadingView->dismiss();
    }
    if (loading) {
        m_loadingView = ZVLoadingMsgView::show(*m_services.kit.clock,
                                               DQBundle::text("kw_data_is_loading_tip"), m_nodeGroupView);
    }
    restyleButtons();
}

void ZVServerNodeChooseWindowController::restyleButtons() {
    const bool refreshEnabled = !m_loading;
    // Without nodes there is nothing to accelerate with, while refreshing stays possible as a way
    // to try again.
    const bool accEnabled = !m_loading && !nodes().isEmpty();
    m_refreshBtn->setEnabled(refreshEnabled);
    m_accBtn->setEnabled(accEnabled);
    // The disabled colours are the normal ones with their alpha multiplied by this: 0.8 becomes
    // 0.24.
    const double dim = 0.3;
    m_refreshBtn->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; }"
                       "QPushButton:hover { color: %4; border-color: %5; }"
                       "QPushButton:disabled { color: %6; background: %7; border-color: %8; }")
            .arg(css(hexColor("9D9D9E", 1)), css(hexColor("#FFFFFF", 0.05)), css(hexColor("#FFFFFF", 0.1)),
                 css(hexColor("#34D178", 1)), css(hexColor("#34D178", 0.3)), css(hexColor("9D9D9E", dim)),
                 css(hexColor("#FFFFFF", 0.05 * dim)), css(hexColor("#FFFFFF", 0.1 * dim))));
    m_accBtn->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 8px; }"
                       "QPushButton:hover { color: %3; background: %4; }"
                       "QPushButton:disabled { color: %5; background: %6; }")
            .arg(css(hexColor("#FFFFFF", 0.8)), css(hexColor("#4650F0", 0.8)), css(hexColor("#FFFFFF", 0.9)),
                 css(hexColor("#4650F0", 1)), css(hexColor("#FFFFFF", 0.8 * dim)),
                 css(hexColor("#4650F0", 0.8 * dim))));
}

void ZVServerNodeChooseWindowController::setHistoryEnabled(bool enable) {
    // The caller's wish isn't enough: a zone without history keeps the button off.
    // m_hasHistoryNodes comes from showHistory, so that has to run after a zone change.
    const bool on = enable && m_hasHistoryNodes;
    m_historyBtn->setEnabled(on);
    const double alpha = on ? 1.0 : 0.5;
    m_historyBtn->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 8px; }")
            .arg(css(hexColor("#9D9D9E", alpha)), css(hexColor("#FFFFFF", 0.04 * alpha)),
                 css(hexColor("#FFFFFF", 0.1 * alpha))));
}

bool ZVServerNodeChooseWindowController::historyShown() const {
    return m_historyBgView->isVisible();
}

bool ZVServerNodeChooseWindowController::historyEnabled() const {
    return m_historyBtn->isEnabled();
}

// Besides opening and closing the pop-up, this looks up the history of the zone in use. That is
// why it is also called with false when the zone changes.
void ZVServerNodeChooseWindowController::showHistory(bool show) {
    // Read even when closing, because whether the button can be used depends on it.
    const QList<ZVNodeInfoModel> history =
        m_services.historyNodes ? m_services.historyNodes(zoneInUse().acct_id) : QList<ZVNodeInfoModel>();
    m_historyModel->setNodes(show ? history : QList<ZVNodeInfoModel>());
    placeHistoryPopup();
    m_coverBtn->setVisible(show);
    m_historyBgView->setVisible(show);
    if (show) {
        // The cover goes up first and the pop-up after it. The other way round the cover would
        // take the clicks meant for the history rows.
        m_coverBtn->raise();
        m_historyBgView->raise();
    }
    m_historyBtn->setText(DQBundle::text("kw_server_node_history_title") +
                          (show ? QStringLiteral("  ▴") : QStringLiteral("  ▾")));
    m_hasHistoryNodes = !history.isEmpty();
    // Has to follow the line above, which it reads. While a load is running the button stays off.
    setHistoryEnabled(!m_loading);
}

// A second-level row changes the choice inside its zone. A first-level row makes its zone the one
// in use and folds or unfolds it.
void ZVServerNodeChooseWindowController::zoneClicked(const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    const int first = index.data(ZoneFirstIndexRole).toInt();
    const int second = index.data(ZoneSecondIndexRole).toInt();
    if (second >= 0) {
        // A second-level zone of the zone in use.
        if (m_zones->setSelectSecondIndex(first, second)) {
            if (m_services.reportClick) {
                m_services.reportClick(QStringLiteral("popup_select_area_click"));
            }
            // Run before the request, so the pop-up closes and the history is that of the new
            // zone.
            showHistory(false);
            requestNodeAssign();
        }
        return;
    }
    // Kept before the selection changes, as the former zone has to be folded below.
    const int old = m_zones->selectedServerIndex();
    const GameZoneInfo& zone = m_zones->zones()[first];
    const bool hasChildren = !zone.second_zone.isEmpty();
    m_zones->setSelectedServerIndex(first);
    m_zones->setUnfold(first, !zone.unfold);
    // A zone with second-level zones isn't reported here: that waits for a click on one of them.
    if (!hasChildren && m_services.reportClick) {
        m_services.reportClick(QStringLiteral("popup_select_area_click"));
    }
    // Clicking the zone in use again only folds or unfolds it. With zone 0 in use, a click on zone
    // 2 selects and unfolds 2, folds 0 and loads the nodes of 2.
    if (first != old) {
        m_zones->setUnfold(old, false);
        showHistory(false);
        if (m_zones->zones()[first].unfold || !hasChildren) {
            requestNodeAssign();
        }
    }
}

// Only moves the selection; nothing is recorded until the choice is confirmed.
void ZVServerNodeChooseWindowController::nodeClicked(const QModelIndex& index) {
    if (!index.isValid()) {
        return;
    }
    if (m_services.reportClick) {
        m_services.reportClick(QStringLiteral("popup_select_line_click"));
    }
    m_selectedNodeIndex = index.row();
    // Kept besides the row number, so that showNodes can find the node again after the list has
    // been ranked anew.
    m_pickedNodeId = nodes().value(index.row()).id;
    // The same pairing as in onNodesChanged: the clicked row first, the top row second, or row 1
    // if the top row was clicked.
    m_linkOneIndex = index.row();
    m_linkTwoIndex = index.row() == 0 ? 1 : 0;
    refreshNodeFlags();
}

// Any status other than on counts as not running. Changes between two such statuses are ignored,
// as the marks would stay the same.
void ZVServerNodeChooseWindowController::updateAccelerating(EAcceleratorStatus status) {
    const bool running = status == EAcceleratorStatus::on;
    if (running == m_isAccing) {
        return;
    }
    m_isAccing = running;
    refreshNodeFlags();
}

// A given node wins over the selected row. With neither, as in an empty list, it returns and the
// window stays open.
void ZVServerNodeChooseWindowController::confirmSelection(const std::optional<ZVNodeInfoModel>& given,
                                                          bool askIfAccelerating) {
    ZVNodeInfoModel node;
    if (given) {
        node = *given;
    } else if (m_selectedNodeIndex >= 0 && m_selectedNodeIndex < nodes().size()) {
        node = nodes()[m_selectedNodeIndex];
    } else {
        return;
    }
    const GameZoneInfo zone = zoneInUse();
    // Asks only if the choice would change a running acceleration: confirming the same zone, by
    // acct_id, and the same node, by publicip, goes straight on.
    if (askIfAccelerating && m_isAccing &&
        !(m_accingZone && m_accingZone->acct_id == zone.acct_id && m_accingNode &&
          m_accingNode->publicip == node.publicip)) {
        // The question is answered later, and the window may be gone by then; the QPointer is null
        // in that case.
        QPointer<ZVServerNodeChooseWindowController> self(this);
        auto proceed = [self, node] {
            if (self) {
                // Passes the node that was asked about, so a list ranked anew in the meantime
                // can't swap it. The false keeps the question from coming up again.
                self->confirmSelection(node, false);
            }
        };
        if (m_services.askChangeNode) {
            m_services.askChangeNode(this, proceed);
        } else {
            JXCommonAlertWindowController::showAlert(DQBundle::text("wlm_acc_game_start_acc_change_node"),
                                                     DQBundle::text("wlm_alert_cancel_title"),
                                                     DQBundle::text("wlm_alert_proceed_title"), false, {},
                                                     proceed);
        }
        return;
    }
    if (m_services.recordChoice) {
        NodeChoice choice;
        choice.zone = zone;
        choice.node = node;
        if (zone.multilink == 1) {
            // With a single node in the list the second link row is 1, which doesn't exist, so the
            // choice has no second node.
            choice.secondNode = m_linkTwoIndex < nodes().size()
                                    ? std::optional<ZVNodeInfoModel>(nodes()[m_linkTwoIndex])
                                    : std::nullopt;
            choice.multiZonePaths = m_multiZoneInfos;
            choice.mainZonePath = m_mainZonePathInfo;
        }
        m_services.recordChoice(choice);
    }
    // The callback gets the first-level zone with its second-level choice inside, while the
    // recorded choice holds the zone from zoneInUse. By now the choice has been recorded.
    const int index = m_zones->selectedServerIndex();
    if (seletedCallBack && index >= 0 && index < m_zones->zones().size()) {
        seletedCallBack(m_zones->zones()[index], node);
    }
    // Comes last, because a window opened with openModal is deleted once it closes.
    accept();
}

// Hands the resolver what it needs as callbacks and leaves the decision to it; the window is
// created only if openChooser is called.
void ZVServerNodeChooseWindowController::chooseZoneAndNode(const ChooserServices& services,
                                                           const ZVGameInfo& game, bool openDetailOnly,
                                                           bool forceChooser,
                                                           ZoneNodeResolver::Completion completion) {
    ZoneNodeResolver::Ports ports;
    ports.signedIn = services.isSignedIn;
    ports.signInOpen = services.signInOpen;
    ports.openSignIn = services.openSignIn;
    ports.storedZone = services.cachedZone;
    ports.storedNode = services.cachedNode;
    // Copies the services, so the callback doesn't depend on the caller's object still being there
    // when it runs.
    ports.openChooser = [services](const ZVGameInfo& g, ZoneNodeResolver::Completion done) {
        auto* window = new ZVServerNodeChooseWindowController(g, services);
        // Only a confirmed choice gets here: closing the window with its close button doesn't call
        // done.
        window->seletedCallBack = [done](const GameZoneInfo& zone, const ZVNodeInfoModel& node) {
            done(zone, node);
        };
        window->openModal();
    };
    ZoneNodeResolver::chooseZoneAndNode(ports, game, openDetailOnly, forceChooser, std::move(completion));
}

}  // namespace trimbly
