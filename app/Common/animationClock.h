// The time source of every animated widget. In the app it is the monotonic
// clock with a frame tick of about 60 Hz (our stand-in for a display link) and
// Qt timers for delays; tests hand the widgets a ManualAnimationClock and step
// it, so an animation's frames, end values and callbacks can be checked
// without waiting.
//
// main() makes the app's one clock and hands it to the widgets through their
// constructors (the UiKit); they subscribe to frames only while they animate
// and schedule their delays with `after`, so everything they do in time runs
// on the clock they were given.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>

namespace trimbly {

class AnimationClock : public QObject {
    Q_OBJECT
  public:
    using Callback = std::function<void()>;

    // Milliseconds between frames while anything subscribes.
    static constexpr int kFrameIntervalMs = 16;

    explicit AnimationClock(QObject* parent = nullptr);
    ~AnimationClock() override;

    // Seconds on this clock (monotonic; only differences mean anything).
    virtual double now() const;

    // Frames: `frame(now)` is emitted every kFrameIntervalMs while at least one
    // subscription is held. Each subscriber releases what it took.
    void subscribeFrames();
    void unsubscribeFrames();
    int frameSubscribers() const { return m_subscribers; }

    // Runs `callback` once after `ms` milliseconds, unless `context` is gone by
    // then. Answers an id for `cancel`.
    virtual int after(int ms, QObject* context, Callback callback);
    virtual void cancel(int id);

  signals:
    void frame(double now);

  protected:
    virtual void framesWanted(bool wanted);

  private:
    int m_subscribers = 0;
    int m_frameTimer = 0;
    int m_nextId = 1;
    std::map<int, int> m_qtTimers;  // our id -> QObject timer id
    struct Pending {
        QPointer<QObject> context;
        Callback callback;
    };
    std::map<int, Pending> m_pending;  // by QObject timer id

    void timerEvent(QTimerEvent* event) override;
};

// A clock that only moves when told: `advance` emits the frames and runs the
// delays that fall within the step, in time order.
class ManualAnimationClock : public AnimationClock {
    Q_OBJECT
  public:
    explicit ManualAnimationClock(double start = 1000.0, QObject* parent = nullptr);

    double now() const override { return static_cast<double>(m_nowUs) / 1e6; }
    int after(int ms, QObject* context, Callback callback) override;
    void cancel(int id) override;

    // Moves the clock on by `ms`, a frame every kFrameIntervalMs while frames are
    // wanted, running each due delay at its own time.
    void advance(int ms);
    int pendingCount() const { return static_cast<int>(m_due.size()); }

  protected:
    void framesWanted(bool) override {}

  private:
    // Whole microseconds, so that steps add up exactly.
    qint64 m_nowUs;
    qint64 m_nextFrameUs;
    int m_nextId = 1;
    struct Due {
        qint64 atUs;
        QPointer<QObject> context;
        Callback callback;
    };
    std::multimap<qint64, int> m_order;  // due time -> id
    std::map<int, Due> m_due;
};

}  // namespace trimbly
