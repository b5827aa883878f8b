#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariantMap>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/notify/messageChannel.h"
#include "services/models/acceleratorStatus.h"

struct AccPingDelay {
    QString unit;
    qint64 value = 0;
};
struct AccPingPackLoss {
    qint64 loss_times = 0;
    QString unit;
    qint64 value = 0;
};
struct AccPingLine {
    AccPingDelay delay;
    AccPingPackLoss pack_loss;
};
struct AccPingResult {
    AccPingLine local;
    AccPingLine tunnel;
};

class AcceleratorProcessManager;

// What the game page, the node chooser and the lists hear of an acceleration.
// Every operation runs on the main thread. The manager holds its delegates
// weakly: a delegate that is destroyed (a widget its parent deletes, too) is
// never called again, and needs no std::shared_ptr.
class AcceleratorProcessManagerDelegate {
  public:
    AcceleratorProcessManagerDelegate() = default;
    // A copy is another delegate, with a life of its own.
    AcceleratorProcessManagerDelegate(const AcceleratorProcessManagerDelegate&) {}
    AcceleratorProcessManagerDelegate& operator=(const AcceleratorProcessManagerDelegate&) { return *this; }
    virtual ~AcceleratorProcessManagerDelegate() = default;
    // Expires when this delegate is destroyed.
    std::weak_ptr<const bool> lifetime() const { return m_alive; }

    virtual void acceleratorStatusDidChange(AcceleratorProcessManager& manager, EAcceleratorStatus status,
                                            const QString& eventName, std::optional<qint64> code,
                                            const std::optional<QString>& message) {
        (void)manager, (void)status, (void)eventName, (void)code, (void)message;
    }
    virtual void acceleratorDurationDidChange(AcceleratorProcessManager& manager, const QString& durationText,
                                              double seconds) {
        (void)manager, (void)durationText, (void)seconds;
    }
    virtual void acceleratorAuthorizationDidCancel(AcceleratorProcessManager& manager) { (void)manager; }
    virtual void acceleratorDidReceivePingResult(AcceleratorProcessManager& manager,
                                                 const AccPingResult& result) {
        (void)manager, (void)result;
    }
    virtual void acceleratorDidReceiveUploadData(AcceleratorProcessManager& manager,
                                                 const QVariantMap& data) {
        (void)manager, (void)data;
    }

  private:
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};

// A delegate held without owning it: called only while it lives.
struct WeakAcceleratorDelegate {
    AcceleratorProcessManagerDelegate* delegate = nullptr;
    std::weak_ptr<const bool> alive;

    WeakAcceleratorDelegate() = default;
    explicit WeakAcceleratorDelegate(AcceleratorProcessManagerDelegate* d)
        : delegate(d), alive(d ? d->lifetime() : std::weak_ptr<const bool>()) {}
    AcceleratorProcessManagerDelegate* get() const { return alive.expired() ? nullptr : delegate; }
};

// The line under a running acceleration, as the daemon tells it while the
// status stays on: ok, lost (the relay node stopped answering on the current
// path) or restoring (the engine moved to another uplink and is connecting
// its sessions again). Anything but on is ok: no line runs.
enum class AccLineState { ok, lost, restoring };
// The line state that a status record of the daemon leaves, from the one
// before it: "NETWORK_UNREACHABLE" is lost, "NETWORK_CHANGED" restoring,
// "NETWORK_REACHABLE" and "CONNECTED" ok; another event name keeps it.
AccLineState accLineStateAfter(AccLineState before, EAcceleratorStatus status, const QString& eventName);
QString accLineStateName(AccLineState state);

// One status change as the delegates and the monitor hear it.
struct AcceleratorStatusChange {
    EAcceleratorStatus status = EAcceleratorStatus::off;
    QString eventName;
    std::optional<qint64> code;
    std::optional<QString> message;
};

// What screens watch of the acceleration, as signals, all emitted on the main
// thread: the manager hops there from the connection's reader thread and the
// pool threads before it tells anyone. Its one instance is the manager's
// monitor(); screens get it through their constructor.
class AccelerationMonitor : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;

  signals:
    // A real change (a repeated state is not reported).
    void statusChanged(const AcceleratorStatusChange& change);
    // Every second while on: "%02d:%02d:%02d" and the seconds.
    void durationChanged(const QString& durationText, double seconds);
    void pingResultReceived(const AccPingResult& result);
    void uploadDataReceived(const QVariantMap& data);
    // The user dismissed the administrator authorisation of the helper install.
    void authorizationCancelled();
    // The line under the running acceleration was lost, is being restored, or
    // is back (ok); a repeated state is not reported.
    void lineStateChanged(AccLineState state);
};

// Sends the start and stop requests to the helper daemon over the connection
// PrivilegedHelperManager holds, follows the daemon's messages (the message
// channel's notifications, each answered with getMessage:reply:), keeps the
// acceleration clock and fans every event out to its delegates and its
// monitor(). The daemon's replies come on the connection's reader thread and
// the ping and upload records are read on pool threads; state changes and
// every delegate call and signal happen on the main thread (the thread the
// manager was made on, the first use of shared()). Log lines are written from
// the pool.
//
// The start chain calls, through ProcessManagerDaemonLink on the main thread:
//   manager.setConnectSuccessBlock(...); manager.setAccingGameId(id);
//   PrivilegedHelperManager::shared().checkInstall();
//   PrivilegedHelperManager::shared().setConnectionSuccessBlock([] { manager.helperDidConnect(); });
//   ... then manager.startAcceleration(startDocument, divertDocument);
//   and manager.stopAcceleration() to stop.
//
// The message channel's directory is the setting kHelperMessageDir
// (/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage).
class AcceleratorProcessManager : public QObject {
    Q_OBJECT
  public:
    using Block = std::function<void()>;

    static AcceleratorProcessManager& shared();
    static const QString kGameAccStartTime;

    // Clears the vpn log book of the last session in the record store's
    // background save, then hands both documents to the daemon. False, and
    // nothing sent, when there is no live connection to the daemon.
    bool startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig);
    // Stops at once and sends the quality report 1 s later.
    void stopAcceleration();
    // Sends the report at once and stops 0.5 s later (sign-out).
    void stopAccelerationAndReport();
    void helperDidConnect();
    // The duration timer's action.
    void accDurationTimerDown();

    EAcceleratorStatus status() const { return m_status.load(); }
    bool isStartContecting() const { return m_isStartContecting.load(); }
    bool isStopAcc() const { return m_isStopAcc.load(); }
    bool isAccSuccess() const { return m_isAccSuccess.load(); }
    AccLineState lineState() const { return m_lineState.load(); }
    qint64 accingGameId() const { return m_accingGameId.load(); }
    void setAccingGameId(qint64 gameId) { m_accingGameId = gameId; }
    void setConnectSuccessBlock(Block block);
    bool durationTimerRunning() const { return m_accTimer.isActive(); }

    // Delegates are held weakly; adding one twice keeps one. Main thread.
    void addDelegate(AcceleratorProcessManagerDelegate* delegate);
    void removeDelegate(AcceleratorProcessManagerDelegate* delegate);
    AccelerationMonitor& monitor() { return m_monitor; }

    // The clock in seconds since 1970 (local; the service's offset is added).
    void setClock(std::function<double()> now);
    // The quality report of a stop (default: DataUploadManager's).
    void setQualityReporter(
        std::function<void(const QJsonObject& game, const QJsonObject& zone, const QJsonObject& node)>
            reporter);

    // Parsers of the daemon's ping result text.
    static AccPingResult parseAccPingResult(const QJsonObject& data);
    // The configuration echo with the value of every "password" key masked.
    static QString maskedConfigEcho(const QString& line);
    // "%02d:%02d:%02d" of whole hours, minutes and seconds.
    static QString durationText(double elapsed);

    // Starts watching the channel directory of the settings, when it is not
    // watched yet (it appears with the daemon's first message).
    bool ensureListening();

  signals:
    // Every state change as traced, repeated states included (main thread).
    void statusTraced(EAcceleratorStatus status, const QString& eventName);

  private:
    AcceleratorProcessManager();

    void listenHelperMessages();
    void pull(const QString& identifier);
    void handleStatusMessage(const QJsonObject& message);
    void applyStatusChange(EAcceleratorStatus status, const QString& eventName, std::optional<qint64> code,
                           const std::optional<QString>& message);
    void writeHelperLogLine(const QJsonObject& message);
    void handlePingMessage(const QJsonObject& message);
    void handleUploadMessage(const QJsonObject& message);
    void handleHelperCrash();
    void handleAuthorizationCancel();
    void storeStartTime();
    void startDurationTimer();
    void stopDurationTimer();
    void reportQuality();
    void sendDisconnect();
    double now() const;
    void writeVpnLine(const QString& line);
    // Runs work on the main thread: at once when there, else queued.
    void onMain(std::function<void()> work);
    // Calls each delegate that still lives, on the main thread.
    void forEachDelegate(const std::function<void(AcceleratorProcessManagerDelegate&)>& call);

    mutable std::mutex m_mutex;  // the blocks, the clock and the watcher
    Block m_connectSuccessBlock;
    std::atomic<qint64> m_accingGameId{0};
    std::atomic<EAcceleratorStatus> m_status{EAcceleratorStatus::off};
    std::vector<WeakAcceleratorDelegate> m_delegates;  // main thread only
    AccelerationMonitor m_monitor;
    std::atomic<bool> m_isStartContecting{false};
    std::atomic<bool> m_isStopAcc{false};
    std::atomic<bool> m_isAccSuccess{false};
    std::atomic<AccLineState> m_lineState{AccLineState::ok};
    std::unique_ptr<zvproxy::MessageWatcher> m_watcher;
    QString m_watchedDirectory;
    QTimer m_accTimer;
    std::function<double()> m_clock;
    std::function<void(const QJsonObject&, const QJsonObject&, const QJsonObject&)> m_qualityReporter;
};

Q_DECLARE_METATYPE(AccLineState)
Q_DECLARE_METATYPE(AcceleratorStatusChange)
Q_DECLARE_METATYPE(AccPingResult)
