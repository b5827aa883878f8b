#include "daemon/client/pseudoAccelerationCheck.h"

namespace zvproxy {

PseudoAccelerationCheck::PseudoAccelerationCheck(const std::shared_ptr<boost::asio::io_context>& io,
                                                 std::function<void()> callback, uint64_t quietTicks)
    : m_callback(std::move(callback)), m_quietTicks(quietTicks) {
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
    m_timer = std::make_shared<AsioTimer>(*io);
    // The timer's cancel flag guarantees the handler never runs once the
    // destructor has cancelled it, so the raw pointer stays valid here.
    m_timer->async_wait_times(m_quietTicks, [this]() {
        if (m_callback) {
            m_callback();
        }
    });
}

}  // namespace zvproxy
