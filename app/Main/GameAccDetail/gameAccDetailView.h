// The game page: the game's header with the progress ring, the zone and node
// selectors, the bottom button bar, a slot for the banner and news content,
// and the line-quality panel (one line, or two side by side for a multi-link
// zone). It shows the acceleration of its game as the acceleration controller
// tells it (state, duration, line quality, failures) and forwards the gamer's
// start, stop and choice to it; it runs no step, probe or report of its own.
// Main thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "Common/uiKit.h"
#include "services/acceleration/accelerationController.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"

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
    // A short message over the page. Empty: the kit's toast.
    std::function<void(const QString& text)> showToast;
    // The one image loader of game pictures: done gets the picture of url
    // (not called when it cannot be had, or once context is gone).
    std::function<void(const QString& url, QObject* context, std::function<void(const QPixmap&)> done)>
        loadImage;
    // Starts the game's own program. Empty: startGameProgram().
    std::function<bool(const QString& appName)> openGame;
    // The click report of one of the page's controls.
    std::function<void(const QString& clickName)> reportClick;
};

class GameAccDetailView : public QWidget {
    Q_OBJECT
  public:
    // kit: the ring's, spinners' and toast's clock (required) and the toast.
    GameAccDetailView(AccelerationController& acceleration, const trimbly::UiKit& kit, GamePageHooks hooks,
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

    // Starts the acceleration when asked (and a zone and node are shown),
    // and decides what the page shows of it.
    void updateState(bool startAcceleration);

    // The line panel with the controller's figures (none: the state's
    // placeholders and titles).
    void showLineQuality(const std::optional<LineQuality>& quality);

    // Starts appName as a program of the user's, without a shell, after it
    // passed isSafeProgramName. False when it cannot be started.
    static bool startGameProgram(const QString& appName);
    // A program name made only of letters, digits and ". _ -", starting with a
    // letter or digit, at most 128 long; a path or an option never passes.
    static bool isSafeProgramName(const QString& appName);

    // A text of the page: its own table first, then the app's.
    static QString pageText(const QString& key);

    // State, for the page's readers and its tests.
    EAcceleratorUIStatus uiStatus() const { return m_uiStatus; }
    const ZVGameInfo& gameInfo() const { return m_game; }
    const std::optional<GameZoneInfo>& zone() const { return m_zone; }
    const std::optional<ZVNodeInfoModel>& node() const { return m_node; }
    bool isMultiLinkZone() const;
    // The acceleration the page shows is its game's.
    bool followsAcceleration() const;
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
    void followState(EAcceleratorUIStatus status);
    void refreshStatusDisplay();
    void setControlsEnabled(bool enabled);
    void showFailure(const AccelerationFailure& failure);
    void showStartFailureAlert(const QString& message, const QString& title);
    void reportClick(const QString& name);
    void ringFinished();
    void moveRing(double to, double seconds);
    void resetRing();
    void setRunningLook(bool running);
    void drawRunningState();
    void updateNormalQuality(const std::optional<LineQuality>& quality);
    void updateMultiQuality(const std::optional<LineQuality>& quality);
    void setValue(QLabel* label, const QString& number, const QString& unit,
                  const std::optional<QColor>& color = std::nullopt);
    void showLineNotice();

    AccelerationController& m_acceleration;
    trimbly::UiKit m_kit;
    GamePageHooks m_hooks;

    ZVGameInfo m_game;
    std::optional<GameZoneInfo> m_zone;
    std::optional<ZVNodeInfoModel> m_node;
    std::optional<ZVGameInfo> m_lastGame;
    EAcceleratorUIStatus m_uiStatus = EAcceleratorUIStatus::off;
    bool m_isImmediateSuccess = false;
    int m_gameInfoHeight = 54;
    int m_operateHeight = 0;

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
