#include "daemon/client/pseudoAccelerationCheck.h"

#include "daemon/common/asioTimer.h"

namespace zvproxy {

namespace {

class EngineClockTimer : public PseudoAccelerationCheck::Timer {
  public:
    explicit EngineClockTimer(boost::asio::io_context& io) : m_timer(io) {}
    void arm(uint64_t ticks, std::function<void()> handler) override {
        m_timer.async_wait_times(ticks, std::move(handler));
    }
    // The timer's halt flag keeps a completion that is already queued from
    // calling the handler.
    void cancel() override { m_timer.cancel(); }

  private:
    AsioTimer m_timer;
};

}  // namespace

PseudoAccelerationCheck::PseudoAccelerationCheck(const std::shared_ptr<boost::asio::io_context>& io,
                                                 std::function<void()> callback, uint64_t quietTicks,
                                                 TimerMaker timerMaker)
    : m_callback(std::move(callback)), m_quietTicks(quietTicks), m_timerMaker(std::move(timerMaker)) {
    start(io);
}

PseudoAccelerationCheck::~PseudoAccelerationCheck() {
    m_callback = nullptr;
    if (m_timer) {
        m_timer->cancel();
        m_timer.reset();
    }
}

void PseudoAccelerationCheck::start(const std::shared_ptr<boost::asio::io_context>& io) {
    if (m_timer || !io) {
        return;
    }
    m_timer = m_timerMaker ? m_timerMaker(io) : std::make_shared<EngineClockTimer>(*io);
    if (!m_timer) {
        return;
    }
    // A cancelled timer never calls its handler, and the destructor cancels
    // it, so the raw pointer stays valid here.
    m_timer->arm(m_quietTicks, [this]() {
        if (m_callback) {
            m_callback();
        }
    });
}

}  // namespace zvproxy
