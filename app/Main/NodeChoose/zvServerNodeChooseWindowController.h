#pragma once

// The window in which the user picks a game's zone and relay node: the zones
// on the left, the zone's nodes on the right with their delays, the recent
// nodes of the zone, refresh and accelerate. Application-modal as a QDialog:
// its session ends only when this window closes (confirm, close button,
// Escape). It shows what its services report and forwards the user's
// choices; the node lists come from a NodeChooseSession.

#include <QAbstractListModel>
#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>

#include "Common/uiKit.h"
#include "Main/NodeChoose/zvNodeItemCell.h"
#include "Main/NodeChoose/zvServerItemCell.h"
#include "services/acceleration/accelerationController.h"
#include "services/nodes/nodeChooseSession.h"
#include "services/nodes/nodeProbeSeams.h"
#include "services/nodes/zoneNodeResolution.h"

class QLabel;
class QListView;
class QPushButton;
class QFrame;
class ZVLoadingMsgView;

namespace trimbly {

// The node list: the nodes and each row's flags.
class NodeListModel : public QAbstractListModel {
    Q_OBJECT
  public:
    using QAbstractListModel::QAbstractListModel;
    void setNodes(const QList<ZVNodeInfoModel>& nodes, const QList<NodeRowFlags>& flags);
    void setFlags(const QList<NodeRowFlags>& flags);
    const QList<ZVNodeInfoModel>& nodes() const { return m_nodes; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

  private:
    QList<ZVNodeInfoModel> m_nodes;
    QList<NodeRowFlags> m_flags;
};

// What the window uses besides the node lists.
struct ChooserServices {
    // The kit: the rows' and the loading overlay's clock (required), the
    // toast of a failed list.
    UiKit kit;
    NodeChooseSession::Seams session;
    AccelerationState* acceleration = nullptr;
    std::function<std::optional<GameZoneInfo>(qint64 gameId)> cachedZone;
    std::function<std::optional<ZVNodeInfoModel>(qint64 zoneId)> cachedNode;
    std::function<QList<ZVNodeInfoModel>(qint64 zoneId)> historyNodes;
    // A confirmed choice: into the zone's history and, for a multi-link zone,
    // the process's multi-link selection.
    std::function<void(const NodeChoice& choice)> recordChoice;
    // The multi-link selection: line two's node, and line one's of the
    // running acceleration.
    std::function<std::optional<ZVNodeInfoModel>()> selectedSecondNode;
    std::function<std::optional<ZVNodeInfoModel>()> accingMultiLinkNode;
    std::function<void(const QString& clickName)> reportClick;
    // Asks whether to change the running acceleration's node; proceed runs
    // on yes. Empty: the app's alert.
    std::function<void(QWidget* over, std::function<void()> proceed)> askChangeNode;
    // The resolution before the window: whether a member is signed in,
    // whether the sign-in window's session is open, and opening it.
    std::function<bool()> isSignedIn;
    std::function<bool()> signInOpen;
    std::function<void()> openSignIn;

    // The app's: the kit, the service's node lists, the record store's stored
    // choice and history, and the acceleration controller for the running
    // acceleration and the confirm's record.
    static ChooserServices forApp(const UiKit& kit, AccelerationController& acceleration,
                                  AccelerationState* state);
};

class ZVServerNodeChooseWindowController : public QDialog {
    Q_OBJECT
  public:
    using SelectedCallback = std::function<void(const GameZoneInfo&, const ZVNodeInfoModel&)>;

    ZVServerNodeChooseWindowController(const ZVGameInfo& game, ChooserServices services,
                                       QWidget* parent = nullptr);
    ~ZVServerNodeChooseWindowController() override;

    SelectedCallback seletedCallBack;

    // Opens the window application-modal; it deletes itself when it closes.
    void openModal();

    // Resolves the game's zone and node: at once from the stored choice, or
    // through the sign-in window or this window (opened with services).
    static void chooseZoneAndNode(const ChooserServices& services, const ZVGameInfo& game,
                                  bool openDetailOnly, bool forceChooser,
                                  ZoneNodeResolver::Completion completion);

    // The state the window's parts read.
    int selectedServerIndex() const { return m_zones->selectedServerIndex(); }
    int selectedNodeIndex() const { return m_selectedNodeIndex; }
    int linkOneIndex() const { return m_linkOneIndex; }
    int linkTwoIndex() const { return m_linkTwoIndex; }
    bool isAccing() const { return m_isAccing; }
    bool isLoading() const { return m_loading; }
    // The list shows the background figures; the window's own probes run.
    bool isMeasuring() const { return m_measuring; }
    bool historyShown() const;
    bool historyEnabled() const;
    const QList<ZVNodeInfoModel>& nodes() const { return m_nodeModel->nodes(); }
    // The zone in use: the selected first-level zone's selected zone.
    GameZoneInfo zoneInUse() const;

    QListView* serverTableView() const { return m_serverTable; }
    QListView* nodeTableView() const { return m_nodeTable; }
    QListView* historyNodesTable() const { return m_historyTable; }
    QPushButton* refreshButton() const { return m_refreshBtn; }
    QPushButton* accButton() const { return m_accBtn; }
    QPushButton* historyButton() const { return m_historyBtn; }
    QPushButton* closeButton() const { return m_closeBtn; }
    ZoneListModel* zoneModel() const { return m_zones; }
    NodeListModel* nodeModel() const { return m_nodeModel; }

    // The running acceleration's state (requirement 1 of its delegates).
    void updateAccelerating(EAcceleratorStatus status);
    void requestNodeAssign();
    void confirmSelection(const std::optional<ZVNodeInfoModel>& node, bool askIfAccelerating);
    void showHistory(bool show);

    // A row's flags (selection, line role, accelerating) in the zone shown.
    static QList<NodeRowFlags> rowFlags(const QList<ZVNodeInfoModel>& nodes, const GameZoneInfo& shownZone,
                                        int selectedNodeIndex, int linkOneIndex, int linkTwoIndex,
                                        bool isAccing, const std::optional<GameZoneInfo>& accingZone,
                                        const std::optional<ZVNodeInfoModel>& accingNode,
                                        const std::optional<ZVNodeInfoModel>& selectedSecondNode);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

  private:
    void buildViews();
    void windowDidLoad();
    void setLoading(bool loading);
    void setHistoryEnabled(bool enable);
    void restyleButtons();
    void refreshNodeFlags();
    void onNodesChanged(const QList<ZVNodeInfoModel>& nodes, bool measured);
    void showNodes(const QList<ZVNodeInfoModel>& nodes);
    void zoneClicked(const QModelIndex& index);
    void nodeClicked(const QModelIndex& index);
    void placeHistoryPopup();

    ZVGameInfo m_game;
    ChooserServices m_services;
    std::unique_ptr<NodeChooseSession> m_session;
    ZoneListModel* m_zones = nullptr;
    NodeListModel* m_nodeModel = nullptr;
    HistoryListModel* m_historyModel = nullptr;
    int m_selectedNodeIndex = 0;
    // The node the gamer clicked in this list: it stays chosen when the list
    // is ranked again, whichever row it moves to.
    std::optional<qint64> m_pickedNodeId;
    int m_linkOneIndex = 0;
    int m_linkTwoIndex = 0;
    bool m_isAccing = false;
    std::optional<GameZoneInfo> m_accingZone;
    std::optional<ZVNodeInfoModel> m_accingNode;
    bool m_hasHistoryNodes = false;
    bool m_loading = false;
    bool m_measuring = false;
    bool m_pointerInNodes = false;
    // A ranked list that came while the pointer was over the nodes: shown
    // when it leaves, so no row moves under it.
    std::optional<QList<ZVNodeInfoModel>> m_heldNodes;
    std::optional<JXZoneNodePathInfo> m_mainZonePathInfo;
    QList<JXZoneNodePathInfo> m_multiZoneInfos;
    QPoint m_dragOffset;
    bool m_dragging = false;

    QFrame* m_bgView = nullptr;
    QFrame* m_headerView = nullptr;
    QFrame* m_serverGroupView = nullptr;
    QFrame* m_nodeGroupView = nullptr;
    QListView* m_serverTable = nullptr;
    QListView* m_nodeTable = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_serverTipLabel = nullptr;
    QLabel* m_nodeTipLabel = nullptr;
    QLabel* m_nodeDelayTipLabel = nullptr;
    QLabel* m_gameDelayTipLabel = nullptr;
    QLabel* m_noneNodeTipLabel = nullptr;
    QPushButton* m_closeBtn = nullptr;
    QPushButton* m_refreshBtn = nullptr;
    QPushButton* m_accBtn = nullptr;
    QPushButton* m_historyBtn = nullptr;
    QFrame* m_historyBgView = nullptr;
    QListView* m_historyTable = nullptr;
    QPushButton* m_coverBtn = nullptr;
    QPointer<ZVLoadingMsgView> m_loadingView;
};

}  // namespace trimbly
