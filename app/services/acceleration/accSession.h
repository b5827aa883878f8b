#pragma once

#include <QObject>
#include <QString>
#include <functional>

#include "services/acceleration/acceleratorProcessManager.h"

// What the game page reads of the running acceleration and asks of it. The
// app's one is ManagerAccSession over the shared managers; every call is made
// and answered on the main thread.
class AccSession {
  public:
    virtual ~AccSession() = default;
    virtual EAcceleratorStatus status() const = 0;
    virtual qint64 accingGameId() const = 0;
    // A start reached connecting, the user asked for the stop, the daemon
    // reported "CONNECTED": the flags of the current session.
    virtual bool isStartContecting() const = 0;
    virtual bool isStopAcc() const = 0;
    virtual bool isAccSuccess() const = 0;
    virtual void addDelegate(AcceleratorProcessManagerDelegate* delegate) = 0;
    virtual void removeDelegate(AcceleratorProcessManagerDelegate* delegate) = 0;
    virtual bool hasDelegate(AcceleratorProcessManagerDelegate* delegate) const = 0;
    // The member's stop: disconnect now, the quality report a second later.
    virtual void stopAcceleration() = 0;
    // Asks the daemon for the tunnel's IPv4 gateway. False (and no reply) when
    // there is no daemon connection; else reply runs once on the main thread
    // ("" before the engine runs), unless context is gone by then.
    virtual bool askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) = 0;
};

class ManagerAccSession : public AccSession {
  public:
    EAcceleratorStatus status() const override;
    qint64 accingGameId() const override;
    bool isStartContecting() const override;
    bool isStopAcc() const override;
    bool isAccSuccess() const override;
    void addDelegate(AcceleratorProcessManagerDelegate* delegate) override;
    void removeDelegate(AcceleratorProcessManagerDelegate* delegate) override;
    bool hasDelegate(AcceleratorProcessManagerDelegate* delegate) const override;
    void stopAcceleration() override;
    bool askGatewayAddress(QObject* context, std::function<void(const QString&)> reply) override;

  private:
    std::vector<WeakAcceleratorDelegate> m_added;
};
