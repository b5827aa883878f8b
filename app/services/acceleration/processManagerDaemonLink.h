#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "services/acceleration/acceleratorProcessManager.h"
#include "services/helper/privilegedHelperManager.h"
#include "services/startchain/startChainDaemon.h"

// The start chain's way to the helper daemon through the app's two shared
// managers: PrivilegedHelperManager checks, installs or upgrades the daemon
// and connects; AcceleratorProcessManager hands the documents over and tells
// when the acceleration is off. Main thread only; the callbacks run there.
//
// A connect ends once, in one of:
//   connected               the manager's connect-success block ran
//   authorizationCancelled  the administrator authorization was dismissed
//                           ("ADMIN_FAIL")
//   unavailable             the daemon did not answer and the user declined
//                           to try again (the helper manager's retryDeclined:
//                           the alert may stay open as long as the user
//                           likes), or the installer stopped for good (units
//                           disabled, not authorised)
class ProcessManagerDaemonLink : public QObject, public StartChainDaemon {
    Q_OBJECT
  public:
    explicit ProcessManagerDaemonLink(QObject* parent = nullptr);
    ~ProcessManagerDaemonLink() override;

    void prepareStart(qint64 gameId) override;
    void connectHelper(std::function<void(HelperResult)> done) override;
    void waitUntilOff(std::function<void()> done) override;
    bool startAcceleration(const QJsonObject& accConfig, const QJsonObject& diverConfig) override;

    // Whether the installer's exit ends the manager's install without a
    // further check (it then reports no status of its own).
    static bool installerEndsForGood(const QString& command, int exitStatus);

  private:
    void finishConnect(HelperResult result);
    void onInstallerFinished(const QString& command, int exitStatus);
    void onStatusTraced(EAcceleratorStatus status, const QString& eventName);

    std::function<void(HelperResult)> m_connectDone;
    // Bumped by every connect and by its end: late events of an ended connect
    // are ignored.
    quint64 m_connectRun = 0;
    std::vector<std::function<void()>> m_offWaiters;
};
