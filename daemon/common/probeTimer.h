#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace zvproxy {

// A one-shot engine timer as the probing code sees it. Behind an interface so
// that tests can fire it by hand, and so that a whole probing run can be put
// on a faster clock (120 s windows in a few seconds) without touching the
// code that counts in engine ticks.
class ProbeTimer {
  public:
    virtual ~ProbeTimer() = default;
    // Runs handler once, ticks (1/1024 s) from now; replaces a pending wait.
    // Does nothing once stopped.
    virtual void arm(uint64_t ticks, std::function<void()> handler) = 0;
    // Cancels the pending wait for good; later arm calls arm nothing.
    virtual void stop() = 0;
    virtual bool stopped() const = 0;
};

// How fast the probing timers run against the engine clock: 1 in the engine,
// larger in test harnesses. Read when a timer is armed.
struct ProbeClock {
    static uint32_t speedUp();
    static void setSpeedUp(uint32_t factor);
};

// A ProbeTimer on the engine's io_context (AsioTimer, monotonic clock).
std::shared_ptr<ProbeTimer> makeEngineProbeTimer(boost::asio::io_context& io);

}  // namespace zvproxy
