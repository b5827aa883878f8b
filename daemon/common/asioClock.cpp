/*
 * Reads the system's wall clock and steady clock and converts both to ticks of 1/1024 s.
 */
#include "daemon/common/asioClock.h"

namespace zvproxy {

AsioClock::time_point AsioClock::fromTimeval(const timeval& tv) noexcept {
    rep seconds = static_cast<rep>(tv.tv_sec) - static_cast<rep>(Time::base_);
    // With tv_usec below 1000000 the product stays under 2^31, and 500000 gives 512 ticks.
    int32_t subsecond = static_cast<int32_t>(tv.tv_usec) * 1024 / 1000000;
    return time_point(duration(seconds * 1024 + subsecond));
}

AsioClock::time_point AsioClock::now() {
    timeval tv{};
    if (::gettimeofday(&tv, nullptr) != 0) {
        throw get_time_error();
    }
    return fromTimeval(tv);
}

AsioSteadyClock::time_point AsioSteadyClock::now() noexcept {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return time_point(std::chrono::duration_cast<duration>(since));
}

}  // namespace zvproxy
