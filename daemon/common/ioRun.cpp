#include "daemon/common/ioRun.h"

namespace zvproxy {

namespace {
thread_local bool t_traffic = false;
}

void noteTraffic() {
    t_traffic = true;
}

std::size_t runSpinningAfterTraffic(boost::asio::io_context& io, std::chrono::nanoseconds spin) {
    using Clock = std::chrono::steady_clock;
    std::size_t total = 0;
    t_traffic = false;
    // The current spin: halved by each spin that saw nothing more come, back to full once traffic comes
    // sooner than a full spin would have waited for it.
    std::chrono::nanoseconds window = spin;
    Clock::time_point asleepSince = Clock::now();
    for (;;) {
        const std::size_t ran = io.run_one();
        if (ran == 0) {
            return total;  // stopped or out of work
        }
        total += ran;
        if (!t_traffic || spin <= std::chrono::nanoseconds::zero()) {
            continue;
        }
        t_traffic = false;
        Clock::time_point now = Clock::now();
        if (now - asleepSince < spin) {
            window = spin;
        }
        if (window <= std::chrono::nanoseconds::zero()) {
            asleepSince = now;
            continue;
        }
        Clock::time_point until = now + window;
        for (;;) {
            const std::size_t more = io.poll();
            if (io.stopped()) {
                return total + more;
            }
            total += more;
            now = Clock::now();
            if (t_traffic) {
                t_traffic = false;
                window = spin;
                until = now + spin;
            } else if (now >= until) {
                break;
            }
        }
        // Traffic paced slower than the spin (a game's few dozen datagrams a second, a distant relay's
        // answers) stops costing it after a few datagrams.
        window /= 2;
        if (window < std::chrono::microseconds(2)) {
            window = std::chrono::nanoseconds::zero();
        }
        asleepSince = now;
    }
}

}  // namespace zvproxy
