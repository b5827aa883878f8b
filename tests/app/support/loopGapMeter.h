#pragma once
// How long the main loop stands still: a timer of a short interval ticks
// while the meter runs, and the longest time between two ticks is kept.
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

class LoopGapMeter {
  public:
    explicit LoopGapMeter(int intervalMs = 10) {
        m_ticker.setInterval(intervalMs);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_longestGap = std::max(m_longestGap, now - m_last);
            m_last = now;
            ++m_ticks;
        });
    }
    void start() {
        m_clock.start();
        m_last = 0;
        m_longestGap = 0;
        m_ticks = 0;
        m_ticker.start();
    }
    void stop() { m_ticker.stop(); }
    qint64 longestGapMs() const { return m_longestGap; }
    int ticks() const { return m_ticks; }
    qint64 elapsedMs() const { return m_clock.elapsed(); }

  private:
    QTimer m_ticker;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longestGap = 0;
    int m_ticks = 0;
};
