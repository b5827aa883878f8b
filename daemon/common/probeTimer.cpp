/*
 * Runs probing waits on an AsioTimer, with each tick count divided by one process-wide factor. The
 * factor is read at arm time, so setSpeedUp leaves a wait that is already pending as it is.
 */
#include "daemon/common/probeTimer.h"

#include <atomic>

#include "daemon/common/asioTimer.h"

namespace zvproxy {

namespace {

std::atomic<uint32_t> g_speedUp{1};

class EngineProbeTimer : public ProbeTimer {
  public:
    explicit EngineProbeTimer(boost::asio::io_context& io) : m_timer(std::make_shared<AsioTimer>(io)) {}
    ~EngineProbeTimer() override { m_timer->cancel(); }

    void arm(uint64_t ticks, std::function<void()> handler) override {
        if (m_stopped) {
            return;
        }
        const uint32_t factor = ProbeClock::speedUp();
        uint64_t scaled = ticks / factor;
        // At factor 40 a wait of 30 ticks divides to 0; it becomes 1 so that a delay does not turn
        // into none.
        if (scaled == 0 && ticks != 0) {
            scaled = 1;
        }
        m_timer->async_wait_times(scaled, std::move(handler));
    }
    void stop() override {
        m_stopped = true;
        m_timer->setHalted(true);
        m_timer->cancel();
    }
    bool stopped() const override { return m_stopped; }

  private:
    std::shared_ptr<AsioTimer> m_timer;
    bool m_stopped = false;
};

}  // namespace

uint32_t ProbeClock::speedUp() {
    return g_speedUp.load();
}

void ProbeClock::setSpeedUp(uint32_t factor) {
    // Kept at 1 or more because arm divides by it.
    g_speedUp.store(factor == 0 ? 1 : factor);
}

std::shared_ptr<ProbeTimer> makeEngineProbeTimer(boost::asio::io_context& io) {
    return std::make_shared<EngineProbeTimer>(io);
}

}  // namespace zvproxy
