#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace zvproxy {

// Fires its callback once when no flow has reached the data plane within the
// quiet time; destroying it (which the first flow does) ends it for good.
class PseudoAccelerationCheck {
  public:
    // 60 s in engine ticks.
    static constexpr uint64_t kDefaultQuietTicks = 61440;

    // The one wait of the check. Once cancelled it never calls its handler,
    // even when the wait has already run out.
    class Timer {
      public:
        virtual ~Timer() = default;
        virtual void arm(uint64_t ticks, std::function<void()> handler) = 0;
        virtual void cancel() = 0;
    };
    // Makes the wait; empty means the engine clock (AsioTimer). Tests end the
    // quiet time by hand through their own.
    using TimerMaker = std::function<std::shared_ptr<Timer>(const std::shared_ptr<boost::asio::io_context>&)>;

    PseudoAccelerationCheck(const std::shared_ptr<boost::asio::io_context>& io,
                            std::function<void()> callback, uint64_t quietTicks = kDefaultQuietTicks,
                            TimerMaker timerMaker = {});
    ~PseudoAccelerationCheck();
    PseudoAccelerationCheck(const PseudoAccelerationCheck&) = delete;
    PseudoAccelerationCheck& operator=(const PseudoAccelerationCheck&) = delete;

    void start(const std::shared_ptr<boost::asio::io_context>& io);

  private:
    std::shared_ptr<Timer> m_timer;
    std::function<void()> m_callback;
    uint64_t m_quietTicks;
    TimerMaker m_timerMaker;
};

}  // namespace zvproxy
