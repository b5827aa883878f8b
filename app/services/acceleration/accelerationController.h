#pragma once

// The one owner of an acceleration, from the gamer's press to the stop. The
// game page, the game tiles, the chooser and the quit and sign-out guards
// call it and follow its signals; none of them chains a step, writes the
// store or probes.
//
//   accelerate(game, zone, node)   decides: nothing (the same choice runs or
//                                  is being set up), a start, or a stop of
//                                  what runs followed by the start; then runs
//                                  the start chain (GameAccStartChain), which
//                                  hands the documents to the daemon
//                                  (StartChainDaemon → AcceleratorProcessManager)
//   the session's events           become the acceleration's state; a start
//                                  that falls off is a failure (its alert
//                                  text, the failed try, the quality report,
//                                  the daemon's log book); an "on" is the
//                                  success (the try, the recent choice, the
//                                  game's cached zone and node, the line probes)
//   the line's news                lost, being restored, back, as the daemon
//                                  tells it while the session stays on
//   stop(), stopAndReport()        the member's stop and sign-out's stop
//
// Everything runs on the main thread; the session and the chain tell it
// there, and it tells its listeners there.

#include <QJsonObject>
#include <QObject>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <optional>

#include "services/acceleration/accSession.h"
#include "services/acceleration/lineQualityMeter.h"
#include "services/models/zvGameInfo.h"
#include "services/models/zvNodeInfoModel.h"
#include "services/startchain/gameAccStartChain.h"

class StartChainDaemon;

// A failure the gamer is told of: the alert's title and text (localised),
// for the game whose acceleration failed. Its retry starts the same game,
// zone and node again.
struct AccelerationFailure {
    qint64 gameId = 0;
    QString title;
    QString message;
};

// What the accelerate entry of every list does with a request (the guards of
// a game's open or start, in their order).
struct AccelerateEntry {
    enum class Action {
        refuseWhileSettingUp,  // another game is being set up: a toast
        signIn,                // a start without a member: the sign-in window
        askToStopOther,        // another game runs: ask; yes stops it first
        show,                  // show the page with zone and node
        choose,                // the chooser gives the pair, then the page
    };
    Action action = Action::show;
    // The localisation key of the toast or of the question.
    QString textKey;
    // show (and askToStopOther with a pair): the pair to show.
    std::optional<GameZoneInfo> zone;
    std::optional<ZVNodeInfoModel> node;
};

// What a confirmed choice of the chooser records: the node joins the zone's
// history; a multi-link zone's second node and paths become the process's
// multi-link selection.
struct NodeChoice {
    GameZoneInfo zone;  // the zone in use (the selected second-level zone)
    ZVNodeInfoModel node;
    std::optional<ZVNodeInfoModel> secondNode;
    std::optional<JXZoneNodePathInfo> mainZonePath;
    QList<JXZoneNodePathInfo> multiZonePaths;
};

class AccelerationController : public QObject {
    Q_OBJECT
  public:
    // session: the running acceleration; daemon: the start chain's way to it.
    AccelerationController(AccSession& session, std::shared_ptr<StartChainDaemon> daemon,
                           QObject* parent = nullptr);
    ~AccelerationController() override;

    enum class Outcome {
        started,     // nothing ran: the chain runs
        restarted,   // another game or choice ran: stopped, the chain runs
        alreadyOn,   // this game runs with this choice
        inProgress,  // this game is being set up already
    };

    // The gamer's start of game with zone and node.
    Outcome accelerate(const ZVGameInfo& game, const GameZoneInfo& zone, const ZVNodeInfoModel& node);
    // The member's stop (the page's stop, a tile's, the quit guard's):
    // disconnect now, report the quality a second later.
    void stop();
    // Sign-out's stop while on: the quality report now, the disconnect half a
    // second later. Nothing while not on.
    void stopAndReport();

    // The acceleration: its game, zone and node (the last asked for), its
    // state, and the daemon session's.
    bool hasGame() const { return m_hasGame; }
    const ZVGameInfo& game() const { return m_game; }
    // The game of the acceleration: the one asked for here, else the one the
    // daemon's session names.
    qint64 gameId() const { return m_hasGame ? m_game.game_id : m_session.accingGameId(); }
    const std::optional<GameZoneInfo>& zone() const { return m_zone; }
    const std::optional<ZVNodeInfoModel>& node() const { return m_node; }
    const std::optional<ZVNodeInfoModel>& secondNode() const { return m_secondNode; }
    EAcceleratorUIStatus state() const { return m_state; }
    // The session's state as this acceleration last took it.
    EAcceleratorStatus accStatus() const { return m_accStatus; }
    EAcceleratorStatus sessionStatus() const { return m_session.status(); }
    // The line under the running acceleration, as the daemon tells it.
    AccLineState lineState() const { return m_session.lineState(); }
    qint64 accingGameId() const { return m_session.accingGameId(); }
    // Anything runs or is under way in the daemon (the quit guard's question).
    bool isAccelerating() const { return m_session.status() != EAcceleratorStatus::off; }
    // The game runs with this zone and node (a choice never started here counts).
    bool runs(const ZVGameInfo& game, const std::optional<GameZoneInfo>& zone,
              const std::optional<ZVNodeInfoModel>& node) const;
    // How far the road has come in a state: the progress to reach (percent)
    // and the seconds to take for it.
    static std::pair<int, double> progressOf(EAcceleratorUIStatus state);

    // The accelerate entry's guards for a request to open (openDetailOnly)
    // or start game with an optional pair.
    AccelerateEntry entryFor(const ZVGameInfo& game, bool openDetailOnly,
                             const std::optional<GameZoneInfo>& zone,
                             const std::optional<ZVNodeInfoModel>& node, bool signedIn) const;
    // Adds the game to the member's games; saved runs on the main thread
    // once it is stored, unless context is gone.
    void addToMyGames(const ZVGameInfo& game, QObject* context, std::function<void()> saved);
    // The zone and node of the running acceleration, as the last success
    // stored them.
    std::optional<std::pair<GameZoneInfo, ZVNodeInfoModel>> recentChoice() const;
    // A confirmed choice of the chooser.
    void recordChoice(const NodeChoice& choice);
    // The process's multi-link selection, read by the chooser's rows.
    std::optional<ZVNodeInfoModel> selectedSecondNode() const;
    std::optional<ZVNodeInfoModel> accingMultiLinkNode() const;

    // A text of the acceleration: the game page's table first, then the app's.
    static QString text(const QString& key);

    // The pause before a failure's alert (0.3 s); tests shorten it.
    int alertDelayMs = 300;

    // The parts, for tests and benchmarks.
    GameAccStartChain& chain() { return *m_chain; }
    LineQualityMeter& lineMeter() { return *m_meter; }
    AccSession& session() { return m_session; }

    // The session's events; the session's signals call them.
    void handleStatusChange(EAcceleratorStatus status, const QString& eventName, std::optional<qint64> code,
                            const std::optional<QString>& message);
    void handleDuration(const QString& durationText, double seconds);
    void handleAuthorizationCancel();
    void handleUploadData(const QVariantMap& data);

  signals:
    // The acceleration's state, and with it the progress to reach.
    void stateChanged(EAcceleratorUIStatus state);
    void progressChanged(int percent, double seconds);
    // The start chain's step.
    void stepChanged(GameAccStartChain::Step step);
    // The daemon session's state changed (every real change, whoever's game).
    void sessionChanged(EAcceleratorStatus status, qint64 accingGameId);
    // Every second while the session is on (its game: accingGameId()).
    void durationChanged(const QString& durationText, double seconds);
    void lineQualityChanged(const LineQuality& quality);
    // The line under the running acceleration was lost, is being restored,
    // or is back (its game: accingGameId()).
    void lineStateChanged(AccLineState state);
    // After the alert pause.
    void failed(const AccelerationFailure& failure);

  private:
    void setState(EAcceleratorUIStatus state);
    void setAccStatus(EAcceleratorStatus status);
    void applyAccelerationResult(EAcceleratorStatus status, const QString& eventName,
                                 std::optional<qint64> code, const std::optional<QString>& message);
    void saveRecentChoice();
    // Tells the failure after delayMs (none: at once).
    void tell(const QString& title, const QString& message, std::optional<int> delayMs);
    bool isMultiLinkZone() const;

    AccSession& m_session;
    std::unique_ptr<GameAccStartChain> m_chain;
    std::unique_ptr<LineQualityMeter> m_meter;
    bool m_hasGame = false;
    ZVGameInfo m_game;
    std::optional<GameZoneInfo> m_zone;
    std::optional<ZVNodeInfoModel> m_node;
    std::optional<ZVNodeInfoModel> m_secondNode;
    EAcceleratorUIStatus m_state = EAcceleratorUIStatus::off;
    EAcceleratorStatus m_accStatus = EAcceleratorStatus::off;
    // The stop of the running session was the member's own.
    bool m_userStopped = false;
};

Q_DECLARE_METATYPE(AccelerationFailure)
