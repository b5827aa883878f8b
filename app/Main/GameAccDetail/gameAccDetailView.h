// The game page: the game's header with the progress ring, the zone and node
// selectors, the bottom button bar, a slot for the banner and news content,
// and the line-quality panel (one line, or two side by side for a multi-link
// zone). It runs the start chain for the shown game, follows the running
// acceleration as a delegate of the acceleration manager, reports the tries
// and the line quality, and measures the line itself every few seconds with
// the probe framework while the game is on.
//
// Everything the page does happens on the main thread: the manager calls its
// delegates there, the probe results are handed there before they touch any
// state, and the daemon's gateway answer crosses there too.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/probe/globalPing.h"
#include "services/acceleration/accSession.h"
#include "services/acceleration/acceleratorProcessManager.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/startchain/gameAccStartChain.h"

class GameAccAnimatedView;
class GameAccBottomBtnView;
class GameAccProgressView;
class GameAccSelectItemView;
namespace trimbly {
class AspectFillImageView;
}
class ZVCustomHoverView;

// What the page needs of screens other branches build, passed in by the one
// who makes the page. Every member may be left empty: the page then does
// without it (no chooser opens, no content is reloaded).
struct GamePageHooks {
    using Choice = std::function<void(const GameZoneInfo& zone, const ZVNodeInfoModel& node)>;
    // The zone and node chooser (completion never called when it is closed).
    std::function<void(const ZVGameInfo& game, bool openDetailOnly, bool forceChooser, Choice done)>
        chooseZoneAndNode;
    // The accelerate entry of the app (AccGameUtil::accelerateGame).
    std::function<void(const ZVGameInfo& game, bool openDetailOnly, const std::optional<GameZoneInfo>& zone,
                       const std::optional<ZVNodeInfoModel>& node)>
        accelerateGame;
    // Asks the banner, news and notice content to load again.
    std::function<void()> reloadOperateContent;
    // The failure alert: title, message, and the retry for its proceed
    // button. Empty: the app's modal alert window.
    std::function<void(const QString& title, const QString& message, std::function<void()> proceed)>
        showFailureAlert;
    // A short message over the page. Empty: the shared toast.
    std::function<void(const QString& text)> showToast;
    // The one image loader of game pictures: done gets the picture of url
    // (not called when it cannot be had, or once context is gone).
    std::function<void(const QString& url, QObject* context, std::function<void(const QPixmap&)> done)>
        loadImage;
    // Starts the game's own program. Empty: startGameProgram().
    std::function<bool(const QString& appName)> openGame;
};

// One value of a line's probe: the delay (ms, 0 or below: no answer), the
// loss figure of the probe framework and the delay of the hops behind the
// probed address.
struct LinePingValue {
    int64_t delay = 0;
    float loss = 0;
    int64_t extraDelay = 0;
};

class GameAccDetailView : public QWidget, public AcceleratorProcessManagerDelegate {
    Q_OBJECT
  public:
    GameAccDetailView(AccSession& session, std::shared_ptr<StartChainDaemon> daemon, GamePageHooks hooks,
                      QWidget* parent = nullptr);
    ~GameAccDetailView() override;

    // The page's design size.
    static constexpr int kWidth = 900;
    static constexpr int kHeight = 620;

    // Shows the page for a game inside the container (sliding in from the
    // right when it is not there yet) and decides what it shows or starts.
    void show(QWidget* container, const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
              const std::optional<ZVNodeInfoModel>& node, bool startAcceleration);
    void dismiss();

    // The banner and news content of another screen, placed in the page's
    // content area (the page owns it from then on; none removes it).
    void setOperateContentView(QWidget* view);
    QWidget* operateContentView() const { return m_operateContent; }
    // The height the content area takes (0 hides it).
    void setOperateContentHeight(int height);

    // Actions.
    void accelerateAction();
    void stopForRestart();
    void nodeAreaAction();
    void openGameAction();
    void closeAction() { dismiss(); }

    void updateState(bool startAcceleration);
    bool isRunningOtherSelection() const;

    // Delegate of the acceleration manager (main thread).
    void acceleratorStatusDidChange(AcceleratorProcessManager& manager, EAcceleratorStatus status,
                                    const QString& eventName, std::optional<qint64> code,
                                    const std::optional<QString>& message) override;
    void acceleratorDurationDidChange(AcceleratorProcessManager& manager, const QString& durationText,
                                      double seconds) override;
    void acceleratorAuthorizationDidCancel(AcceleratorProcessManager& manager) override;
    void acceleratorDidReceiveUploadData(AcceleratorProcessManager& manager,
                                         const QVariantMap& data) override;

    // The same without the manager, for whoever relays the session's events.
    void handleStatusChange(EAcceleratorStatus status, const QString& eventName, std::optional<qint64> code,
                            const std::optional<QString>& message);
    void handleDuration(const QString& durationText);
    void handleAuthorizationCancel();
    void handleUploadData(const QVariantMap& data);

    // Line quality.
    void startNormalPing();
    void startLinePings();
    void stopLineQuality();
    void updateNormalQuality(std::optional<int64_t> delay, std::optional<float> loss,
                             std::optional<int64_t> gameDelay);
    void updateMultiQuality(const std::optional<LinePingValue>& line1,
                            const std::optional<LinePingValue>& line2);
    // A line's new probe value: paired with the other line's value of the
    // same turn. A line that runs more than kMaxLineLag results ahead of a
    // silent other line has those results paired with a lost probe, so one
    // dead line never stalls the panel.
    void pushLine1Value(const LinePingValue& value);
    void pushLine2Value(const LinePingValue& value);
    static constexpr int kMaxLineLag = 2;

    // Starts appName as a program of the user's, without a shell, after it
    // passed isSafeProgramName. False when it cannot be started.
    static bool startGameProgram(const QString& appName);
    // A program name made only of letters, digits and ". _ -", starting with a
    // letter or digit, at most 128 long; a path or an option never passes.
    static bool isSafeProgramName(const QString& appName);

    // A text of the page: its own table first, then the app's.
    static QString pageText(const QString& key);

    // The probe interval (4 s); tests shorten it.
    double lineProbeInterval = 4.0;
    // The pause before the failure alert (0.3 s); tests may shorten it.
    int alertDelayMs = 300;

    // State, for the page's readers and its tests.
    EAcceleratorUIStatus uiStatus() const { return m_uiStatus; }
    EAcceleratorStatus accStatus() const { return m_accStatus; }
    const ZVGameInfo& gameInfo() const { return m_game; }
    const std::optional<GameZoneInfo>& zone() const { return m_zone; }
    const std::optional<ZVNodeInfoModel>& node() const { return m_node; }
    GameAccStartChain& chain() { return *m_chain; }
    bool lineProbesRunning() const;
    bool isMultiLinkZone() const;
    // The line under the running acceleration as the daemon tells it: while it
    // is lost or being restored the page says so above the quality panel and
    // shows no delay or loss figure; back to ok it says the line is restored
    // for a few seconds. Main thread.
    void setLineState(AccLineState state);
    AccLineState lineState() const { return m_lineState; }
    // How long "restored" stays (settable for tests).
    int lineRestoredShownMs = 5000;

    // Parts, for the tests and the pictures.
    GameAccBottomBtnView* btnView() const { return m_btnView; }
    GameAccProgressView* progressView() const { return m_progressView; }
    GameAccAnimatedView* accAnimatedView() const { return m_accAnimatedView; }
    GameAccSelectItemView* areaView() const { return m_areaView; }
    GameAccSelectItemView* nodeView() const { return m_nodeView; }
    QWidget* zoneView() const;
    QWidget* overlayView() const { return m_overlayView; }
    QWidget* closeBtn() const;
    QWidget* qualityNormalView() const { return m_qualityNormalView; }
    QWidget* qualityMultView() const { return m_qualityMultView; }
    QWidget* multipathView() const { return m_multipathView; }
    QLabel* gameNameLabel() const { return m_gameNameLabel; }
    QLabel* lineNoticeLabel() const { return m_lineNoticeLabel; }
    QLabel* delayTitleLabel() const { return m_delayTitleLabel; }
    QLabel* delayValueLabel() const { return m_delayValueLabel; }
    QLabel* lossValueLabel() const { return m_lossValueLabel; }
    QLabel* localValueLabel() const { return m_localValueLabel; }
    QLabel* netValueLabel() const { return m_netValueLabel; }
    QLabel* line1Label() const { return m_line1Label; }
    QLabel* line2Label() const { return m_line2Label; }
    QLabel* delay1ValueLabel() const { return m_delay1ValueLabel; }
    QLabel* loss1ValueLabel() const { return m_loss1ValueLabel; }
    QLabel* local1ValueLabel() const { return m_local1ValueLabel; }
    QLabel* delay2ValueLabel() const { return m_delay2ValueLabel; }
    QLabel* loss2ValueLabel() const { return m_loss2ValueLabel; }
    QLabel* local2ValueLabel() const { return m_local2ValueLabel; }
    int gameInfoHeight() const { return m_gameInfoHeight; }

    // The colour of a figure that is the better one of the two lines, and of
    // every other figure.
    static QColor highlightColor() { return {74, 201, 126}; }
    static QColor plainValueColor() { return QColor(255, 255, 255, 140); }

  signals:
    void shown(qint64 gameId);
    void dismissed();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    void setupUI();
    void showGamePictures();
    void accelerateWith(const GameZoneInfo& zone, const ZVNodeInfoModel& node);
    void chooseThenAccelerate();
    void setupQualityTitles();
    void showGameInfo();
    void layoutParts();
    void setUiStatus(EAcceleratorUIStatus status);
    void setAccStatus(EAcceleratorStatus status);
    void refreshStatusDisplay();
    void setControlsEnabled(bool enabled);
    void applyAccelerationResult(EAcceleratorStatus status, const QString& eventName,
                                 std::optional<qint64> code, const std::optional<QString>& message);
    void showStatusAlert(const QString& eventName, const QString& failureText, bool wasAccSuccess);
    void showStartFailureAlert(const QString& message, const QString& title);
    void ringFinished();
    void moveRing(double to, double seconds);
    void resetRing();
    void setRunningLook(bool running);
    void drawRunningState();
    void saveRecentChoice();
    void pairLineValues();
    std::function<void()> startProbe(
        PingType type, const QString& ip, uint16_t port, const QStringList& areas,
        std::function<void(int64_t, float, const std::optional<std::string>&)> result);
    void setValue(QLabel* label, const QString& number, const QString& unit,
                  const std::optional<QColor>& color = std::nullopt);
    void showLineNotice();

    AccSession& m_session;
    std::shared_ptr<StartChainDaemon> m_daemon;
    GamePageHooks m_hooks;
    std::unique_ptr<GameAccStartChain> m_chain;

    ZVGameInfo m_game;
    std::optional<GameZoneInfo> m_zone;
    std::optional<ZVNodeInfoModel> m_node;
    std::optional<ZVGameInfo> m_lastGame;
    std::optional<GameZoneInfo> m_lastZone;
    std::optional<ZVNodeInfoModel> m_lastNode;
    std::optional<ZVNodeInfoModel> m_lastSecondNode;
    EAcceleratorUIStatus m_uiStatus = EAcceleratorUIStatus::off;
    EAcceleratorStatus m_accStatus = EAcceleratorStatus::off;
    bool m_isImmediateSuccess = false;
    // The stop of the running session was the member's own.
    bool m_userStopped = false;
    int m_gameInfoHeight = 54;
    int m_operateHeight = 0;

    // The running line probes' stop operations (empty when none runs).
    std::function<void()> m_stopNormal, m_stopLine1, m_stopLine2;
    // Bumped at every start and stop of the probes: late results of an
    // earlier measurement are dropped.
    quint64 m_probeRun = 0;
    std::deque<LinePingValue> m_line1Values, m_line2Values;

    QPushButton* m_overlayView = nullptr;
    QPushButton* m_closeBtn = nullptr;
    QWidget* m_bgContentView = nullptr;
    trimbly::AspectFillImageView* m_gameBgImageView = nullptr;
    QWidget* m_gameBgCoverView = nullptr;
    QWidget* m_multipathView = nullptr;
    QLabel* m_multipathLabel = nullptr;
    GameAccAnimatedView* m_accAnimatedView = nullptr;
    QWidget* m_gameInfoView = nullptr;
    QLabel* m_gameLogoImageView = nullptr;
    QLabel* m_gameNameLabel = nullptr;
    ZVCustomHoverView* m_zoneView = nullptr;
    GameAccSelectItemView* m_areaView = nullptr;
    GameAccSelectItemView* m_nodeView = nullptr;
    GameAccBottomBtnView* m_btnView = nullptr;
    GameAccProgressView* m_progressView = nullptr;
    QWidget* m_bannerBgView = nullptr;
    QPointer<QWidget> m_operateContent;
    QWidget* m_qualityNormalView = nullptr;
    QLabel *m_delayTitleLabel = nullptr, *m_lossTitleLabel = nullptr, *m_localTitleLabel = nullptr,
           *m_netTitleLabel = nullptr;
    QLabel *m_delayValueLabel = nullptr, *m_lossValueLabel = nullptr, *m_localValueLabel = nullptr,
           *m_netValueLabel = nullptr;
    QWidget* m_qualityMultView = nullptr;
    QLabel *m_lineTitleLabel = nullptr, *m_line1Label = nullptr, *m_line2Label = nullptr;
    QLabel *m_delayMultTitleLabel = nullptr, *m_lossMultTitleLabel = nullptr,
           *m_localMultTitleLabel = nullptr, *m_netMultTitleLabel = nullptr;
    QLabel *m_delay1ValueLabel = nullptr, *m_loss1ValueLabel = nullptr, *m_local1ValueLabel = nullptr,
           *m_net1ValueLabel = nullptr;
    QLabel *m_delay2ValueLabel = nullptr, *m_loss2ValueLabel = nullptr, *m_local2ValueLabel = nullptr,
           *m_net2ValueLabel = nullptr;
    AccLineState m_lineState = AccLineState::ok;
    QLabel* m_lineNoticeLabel = nullptr;
    QTimer* m_lineRestoredTimer = nullptr;
};
