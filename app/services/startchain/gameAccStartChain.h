#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "services/models/zvAccDetailInfo.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/startchain/accConfigBuilder.h"
#include "services/startchain/nodePortCheck.h"
#include "services/startchain/startChainDaemon.h"

struct ApiResponse;

// An acceleration's state as the game page shows it: the start chain runs
// (getAccInfo), or the daemon's session state.
enum class EAcceleratorUIStatus { getAccInfo, off, on, connecting, disconnecting };

// A choice of zone, node and (multi-link) second node.
struct AccelerationChoice {
    std::optional<GameZoneInfo> zone;
    std::optional<ZVNodeInfoModel> node;
    std::optional<ZVNodeInfoModel> secondNode;
};
// True when an acceleration is on for another game than gameId, or for it with
// another zone, node or (multi-link zone) second node than asked; without both
// choices' zone and node there is nothing to compare (false).
bool isRunningOtherSelection(bool accelerationOn, std::optional<qint64> accingGameId, qint64 gameId,
                             const AccelerationChoice& running, const AccelerationChoice& asked);

// The start chain of one game: wait for a stopped acceleration to be off,
// connect the helper daemon, validate the last acceleration, fetch the
// acceleration details, set the relay server, fetch and decrypt the
// split-flow rules, add the dedicated-line block, make sure the member
// password is known, check the ports of a multi-link zone, then build the
// start document and hand both documents to the daemon. Each step calls the
// next or ends the chain in failStart, which turns the acceleration off, asks
// for the failure alert with a retry and reports the failed try. Main thread
// only.
class GameAccStartChain : public QObject {
    Q_OBJECT
  public:
    // The steps, in their order.
    enum class Step {
        waitForOff,   // a stopped acceleration is reported off
        helperCheck,  // the daemon is installed and connected
        validate,     // validate_last_acct
        detail,       // the acceleration details
        server,       // the relay server
        splitFlow,    // the split-flow rules
        password,     // the member password
        portCheck,    // a multi-link zone's ports
        send,         // both documents to the daemon
    };
    Q_ENUM(Step)

    explicit GameAccStartChain(std::shared_ptr<StartChainDaemon> daemon, QObject* parent = nullptr);
    ~GameAccStartChain() override;

    void setSelection(const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
                      const std::optional<ZVNodeInfoModel>& node);
    const ZVGameInfo& gameInfo() const { return m_game; }
    const std::optional<GameZoneInfo>& zone() const { return m_zone; }
    const std::optional<ZVNodeInfoModel>& node() const { return m_node; }

    // The pause before the first network step (3 s) and before the failure
    // alert (0.3 s); the wait for the daemon to report off (20 s) before the
    // start gives up. Tests shorten them.
    int startDelayMs = 3000;
    int alertDelayMs = 300;
    int offWaitMs = 20000;

    void beginAcceleration();
    void accelerateAction();
    void failStart(const QString& message, std::optional<bool> showAlert = true,
                   const std::optional<QString>& title = std::nullopt);
    void reportTry(bool success, qint64 code, const QString& message);

    // The documents of the current (or last) start.
    const QJsonObject& accConfig() const { return m_accConfig; }
    const QJsonObject& diverConfig() const { return m_diverConfig; }
    const std::optional<ZVAccDetailInfo>& accDetailInfo() const { return m_accDetailInfo; }
    QJsonArray multiLinks() const { return m_multiLinks; }
    QJsonArray multiZoneLinkInfo() const { return m_multiZoneLinkInfo; }
    EAcceleratorUIStatus uiStatus() const { return m_uiStatus; }
    bool isMultiLinkZone() const;

    std::optional<QString> splitFlowFlag() const;

    NodePortCheck& portCheck() { return m_portCheck; }

    // Where the retry of the failure alert goes (the accelerate entry); by
    // default the chain starts again with the same game, zone and node.
    void setAccelerateHandler(std::function<void()> handler) { m_accelerateHandler = std::move(handler); }

  signals:
    void uiStatusChanged(EAcceleratorUIStatus status);
    void stepChanged(GameAccStartChain::Step step);
    // The failure alert: its proceed button calls accelerateAction().
    void startFailureAlertRequested(const QString& title, const QString& content);
    // Both documents were handed to the daemon.
    void documentsSent(const QJsonObject& accConfig, const QJsonObject& diverConfig);

  private:
    void setUiStatus(EAcceleratorUIStatus status);
    void enter(Step step) { emit stepChanged(step); }
    void waitForOffThenConnect();
    void connectHelperAndStart();
    void afterHelperConnected();
    void validateLastAcct(std::function<void()> completion);
    void requestAcctDetail(std::function<void()> completion);
    void handleAcctDetail(const ApiResponse& response, std::function<void()> completion);
    void setServerAddress(std::function<void()> completion);
    void requestSplitFlow(std::function<void()> completion);
    void handleSplitFlowReply(const ApiResponse& response, std::function<void()> completion);
    void buildCn2Config();
    void loadPasswordThenCheckPorts();
    void checkNodePorts();
    void buildAccConfig(bool isMultiLink);
    void showStartFailureAlert(const QString& message, const std::optional<QString>& title);

    std::shared_ptr<StartChainDaemon> m_daemon;
    ZVGameInfo m_game;
    std::optional<GameZoneInfo> m_zone;
    std::optional<ZVNodeInfoModel> m_node;
    std::optional<ZVAccDetailInfo> m_accDetailInfo;
    QJsonObject m_accConfig;
    QJsonObject m_diverConfig;
    QJsonArray m_multiLinks;
    QJsonArray m_multiZoneLinkInfo;
    EAcceleratorUIStatus m_uiStatus = EAcceleratorUIStatus::off;
    NodePortCheck m_portCheck;
    std::function<void()> m_accelerateHandler;
    // Bumped by every start: steps of an earlier start stop at their next turn.
    quint64 m_run = 0;
};
