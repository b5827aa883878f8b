#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <optional>

#include "services/acceleration/acceleratorProcessManager.h"

// The running acceleration as the acceleration controller reads and steers
// it: the daemon session's state and flags, the member's stop, the gateway
// question, and every event as a signal on the main thread. The app's one is
// ManagerAccSession over the process manager; tests drive a fake.
class AccSession : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    ~AccSession() override = default;

    virtual EAcceleratorStatus status() const = 0;
    virtual qint64 accingGameId() const = 0;
    // A start reached connecting, the user asked for the stop, the daemon
    // reported "CONNECTED": the flags of the current session.
    virtual bool isStartContecting() const = 0;
    virtual bool isStopAcc() const = 0;
    virtual bool isAccSuccess() const = 0;
    // The line under the running acceleration (ok while nothing runs).
    virtual AccLineState lineState() const = 0;
    // The member's stop: disconnect now, the quality report a second later.
    virtual void stopAcceleration() = 0;
    // Sign-out's stop: the quality report now, the disconnect half a second later.
    virtual void stopAccelerationAndReport() = 0;
    // Asks the daemon for the tunnel's IPv4 gateway. False (and no reply) when
    // there is no daemon connection; else reply runs once on the main thread
    // ("" before the engine runs), unless context is gone by then.
    virtual bool askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) = 0;

  signals:
    // A real change of state (a repeated state is not told).
    void statusChanged(const AcceleratorStatusChange& change);
    // Every second while on.
    void durationChanged(const QString& durationText, double seconds);
    // The administrator authorisation of the helper install was dismissed.
    void authorizationCancelled();
    // The daemon's upload-data record, as it came.
    void uploadDataReceived(const QVariantMap& data);
    // The line was lost, is being restored, or is back (ok); only changes.
    void lineStateChanged(AccLineState state);
};

// The process manager's session: its monitor's signals, passed on.
class ManagerAccSession : public AccSession {
    Q_OBJECT
  public:
    explicit ManagerAccSession(AcceleratorProcessManager& manager, QObject* parent = nullptr);

    EAcceleratorStatus status() const override;
    qint64 accingGameId() const override;
    bool isStartContecting() const override;
    bool isStopAcc() const override;
    bool isAccSuccess() const override;
    AccLineState lineState() const override;
    void stopAcceleration() override;
    void stopAccelerationAndReport() override;
    bool askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) override;

  private:
    AcceleratorProcessManager& m_manager;
};
