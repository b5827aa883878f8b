#pragma once

// What the node probe takes from the rest of the app, each behind a small
// seam so that it can be driven by hand: the clock and its one-shot timers,
// the acceleration state, and the network's reachability.

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "services/models/acceleratorStatus.h"

// Wall-clock seconds and one-shot timers on the main thread.
class ProbeClock {
  public:
    virtual ~ProbeClock() = default;
    virtual double nowSeconds() const = 0;
    // Runs task once, ms from now, while context lives; answers a handle for cancel.
    virtual quint64 schedule(int ms, QObject* context, std::function<void()> task) = 0;
    virtual void cancel(quint64 handle) = 0;
};

// QTimer and the system clock.
class SystemProbeClock : public ProbeClock {
  public:
    double nowSeconds() const override;
    quint64 schedule(int ms, QObject* context, std::function<void()> task) override;
    void cancel(quint64 handle) override;

  private:
    struct Timers;
    std::shared_ptr<Timers> m_timers;
};

// The acceleration's state as the probe and the chooser need it. Whoever
// owns the acceleration feeds setStatus (from any thread); statusChanged is
// emitted on the main thread.
class AccelerationState : public QObject {
    Q_OBJECT
  public:
    explicit AccelerationState(QObject* parent = nullptr);
    EAcceleratorStatus status() const;
    bool isOn() const { return status() == EAcceleratorStatus::on; }
    // The game being accelerated (0: none).
    qint64 accingGameId() const;
    void setStatus(EAcceleratorStatus status, qint64 accingGameId = 0);

  signals:
    void statusChanged(EAcceleratorStatus status);

  private:
    void apply(EAcceleratorStatus status, qint64 gameId);
    std::atomic<EAcceleratorStatus> m_status{EAcceleratorStatus::off};
    std::atomic<qint64> m_gameId{0};
};

enum class ReachabilityStatus { unknown, notReachable, reachableViaEthernetOrWiFi, reachableViaCellular };

// Reports the network's reachability on the main thread: once when started,
// then after every change the system announces.
class NetworkReachability : public QObject {
    Q_OBJECT
  public:
    using QObject::QObject;
    virtual void startListening() = 0;

  signals:
    void statusChanged(ReachabilityStatus status);
};
