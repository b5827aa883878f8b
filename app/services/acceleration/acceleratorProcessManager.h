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

// The app's state of the acceleration that runs inside the helper daemon.
enum class EAcceleratorStatus { off, on, connecting, disconnecting };
// The daemon's status number as the app's state: 1 on, 3 connecting,
// 4 disconnecting, every other number off.
EAcceleratorStatus acceleratorStatusFromDaemon(qint64 status);
QString acceleratorStatusName(EAcceleratorStatus status);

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
// acceleratorStatusDidChange runs on the connection's reply thread (move view
// work to the main thread); the duration on the main thread; the ping results
// and upload data on a pool thread; the cancelled authorisation on the main
// thread.
class AcceleratorProcessManagerDelegate {
  public:
    virtual ~AcceleratorProcessManagerDelegate() = default;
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
};

// Sends the start and stop requests to the helper daemon over the connection
// PrivilegedHelperManager holds, follows the daemon's messages (the message
// channel's notifications, each answered with getMessage:reply:), keeps the
// acceleration clock and fans every event out to its delegates.
//
// The start chain calls, on the main thread:
//   manager.setConnectSuccessBlock(...); manager.setAccingGameId(id);
//   manager.addDelegate(page);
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

    void startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig);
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
    qint64 accingGameId() const { return m_accingGameId.load(); }
    void setAccingGameId(qint64 gameId) { m_accingGameId = gameId; }
    void setConnectSuccessBlock(Block block);
    bool durationTimerRunning() const { return m_accTimer.isActive(); }

    // Delegates are held weakly; adding one twice keeps one.
    void addDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>& delegate);
    void removeDelegate(const std::shared_ptr<AcceleratorProcessManagerDelegate>& delegate);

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
    // Every state change as traced, repeated states included (any thread).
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
    std::vector<std::shared_ptr<AcceleratorProcessManagerDelegate>> liveDelegates();

    mutable std::mutex m_mutex;  // the delegates, the blocks, the clock and the watcher
    Block m_connectSuccessBlock;
    std::atomic<qint64> m_accingGameId{0};
    std::atomic<EAcceleratorStatus> m_status{EAcceleratorStatus::off};
    std::vector<std::weak_ptr<AcceleratorProcessManagerDelegate>> m_delegates;
    std::atomic<bool> m_isStartContecting{false};
    std::atomic<bool> m_isStopAcc{false};
    std::atomic<bool> m_isAccSuccess{false};
    std::unique_ptr<zvproxy::MessageWatcher> m_watcher;
    QString m_watchedDirectory;
    QTimer m_accTimer;
    std::function<double()> m_clock;
    std::function<void(const QJsonObject&, const QJsonObject&, const QJsonObject&)> m_qualityReporter;
};

Q_DECLARE_METATYPE(EAcceleratorStatus)
