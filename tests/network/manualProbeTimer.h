#pragma once

// A probe timer the test fires by hand: one pending handler at most, like the engine timer, and none
// once stopped.

#include <cstdint>
#include <functional>
#include <utility>

#include "daemon/common/probeTimer.h"

namespace zvtest {

class ManualTimer : public zvproxy::ProbeTimer {
  public:
    void arm(uint64_t ticks, std::function<void()> handler) override {
        if (m_stopped) {
            return;
        }
        armedTicks = ticks;
        m_handler = std::move(handler);
    }
    void stop() override {
        m_stopped = true;
        m_handler = nullptr;
    }
    bool stopped() const override { return m_stopped; }
    bool pending() const { return static_cast<bool>(m_handler); }
    void fire() {
        auto handler = std::move(m_handler);
        m_handler = nullptr;
        if (handler) {
            handler();
        }
    }
    uint64_t armedTicks = 0;

  private:
    std::function<void()> m_handler;
    bool m_stopped = false;
};

}  // namespace zvtest
