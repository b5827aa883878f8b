/*
 * Stops and schedules waits through state shared with queued completions, and turns a tick count
 * into a steady-clock deadline.
 */
#include "daemon/common/asioTimer.h"

#include <limits>

namespace zvproxy {

AsioTimer::AsioTimer(boost::asio::io_context& io) : Base(io), m_state(std::make_shared<State>()) {}

std::size_t AsioTimer::cancel() {
    m_state->halted.store(true);
    // Completions already queued with success are stopped by the halt flag.
    m_state->generation.fetch_add(1);
    return Base::cancel();
}

AsioTimer::time_point AsioTimer::deadlineAfter(Duration duration) {
    using rep = AsioSteadyClock::rep;
    constexpr rep kMax = std::numeric_limits<rep>::max();
    rep now = AsioSteadyClock::now().time_since_epoch().count();
    uint64_t ticks = duration.raw();
    uint64_t room = now < 0 ? static_cast<uint64_t>(kMax) : static_cast<uint64_t>(kMax - now);
    // Compared before adding, so the signed sum cannot overflow: with now at kMax - 10, 9 ticks
    // give kMax - 1, while 10 or more saturate.
    if (ticks >= room) {
        return time_point::max();
    }
    return time_point(AsioSteadyClock::duration(now + static_cast<rep>(ticks)));
}

}  // namespace zvproxy
