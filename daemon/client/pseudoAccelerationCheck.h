#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/common/asioTimer.h"

namespace zvproxy {

// Fires its callback once when no flow has reached the data plane within the
// quiet time; destroying it (which the first flow does) ends it for good.
class PseudoAccelerationCheck {
  public:
    // 60 s in engine ticks.
    static constexpr uint64_t kDefaultQuietTicks = 61440;

    PseudoAccelerationCheck(const std::shared_ptr<boost::asio::io_context>& io,
                            std::function<void()> callback, uint64_t quietTicks = kDefaultQuietTicks);
    ~PseudoAccelerationCheck();
    PseudoAccelerationCheck(const PseudoAccelerationCheck&) = delete;
    PseudoAccelerationCheck& operator=(const PseudoAccelerationCheck&) = delete;

    void start(const std::shared_ptr<boost::asio::io_context>& io);

  private:
    std::shared_ptr<AsioTimer> m_timer;
    std::function<void()> m_callback;
    uint64_t m_quietTicks;
};

}  // namespace zvproxy
