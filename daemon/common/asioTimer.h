#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "daemon/common/asioClock.h"

namespace zvproxy {

// How long one wait of the io_context may last before it looks at the timer
// again. asio turns the wait into microseconds by multiplying the tick count,
// which overflows for far deadlines; capping the single wait keeps a "never"
// deadline correct, since the deadline is checked again after each wait.
struct AsioSteadyWaitTraits {
    static constexpr AsioSteadyClock::duration kLongestWait{int64_t{3600} * 1024};

    static AsioSteadyClock::duration to_wait_duration(const AsioSteadyClock::duration& d) {
        return d > kLongestWait ? kLongestWait : d;
    }
    static AsioSteadyClock::duration to_wait_duration(const AsioSteadyClock::time_point& t) {
        AsioSteadyClock::time_point now = AsioSteadyClock::now();
        if (t <= now) {
            return AsioSteadyClock::duration::zero();
        }
        return to_wait_duration(t - now);
    }
};

// The engine's timer. A handler runs only when its wait ran out normally:
// never for a wait that was cancelled or replaced by a later arming, even when
// its completion was already queued on the io_context. Once cancelled, the
// timer stays halted and arms nothing; owners make a new one to start again.
//
// Deadlines are measured on the monotonic AsioSteadyClock, so stepping the
// system time neither fires a timer early nor holds it back.
class AsioTimer : public boost::asio::basic_waitable_timer<AsioSteadyClock, AsioSteadyWaitTraits> {
  public:
    using Base = boost::asio::basic_waitable_timer<AsioSteadyClock, AsioSteadyWaitTraits>;
    using Duration = Time::Duration;

    explicit AsioTimer(boost::asio::io_context& io);

    AsioTimer(const AsioTimer&) = delete;
    AsioTimer& operator=(const AsioTimer&) = delete;

    // Arms the timer to call handler() once, after duration; replaces any
    // wait still pending. Does nothing (the handler is dropped) when halted.
    template <typename Handler>
    void async_wait_times(Duration duration, Handler&& handler) {
        if (m_state->halted.load()) {
            return;
        }
        m_state->halted.store(false);
        uint64_t generation = m_state->generation.fetch_add(1) + 1;
        Base::expires_at(deadlineAfter(duration));
        Base::async_wait([state = m_state, generation, h = std::forward<Handler>(handler)](
                             const boost::system::error_code& error) mutable {
            if (error || state->halted.load() || state->generation.load() != generation) {
                return;
            }
            h();
        });
    }
    template <typename Handler>
    void async_wait_times(uint64_t ticks, Handler&& handler) {
        async_wait_times(Duration(ticks), std::forward<Handler>(handler));
    }

    // Halts the timer for good and cancels every pending wait; returns the
    // number of waits cancelled.
    std::size_t cancel();

    bool isHalted() const { return m_state->halted.load(); }
    // Sets or clears the halt without touching pending waits; for owners that
    // mark a timer stopped themselves before cancelling or re-arming it.
    void setHalted(bool halted) { m_state->halted.store(halted); }

    using Base::expires_after;
    // Moves the expiry; a pending wait is cancelled and its handler dropped.
    std::size_t expires_after(Duration duration) { return Base::expires_at(deadlineAfter(duration)); }
    std::size_t expires_after(uint64_t ticks) { return expires_after(Duration(ticks)); }

    // now + duration on the steady clock, saturating at the largest point.
    static time_point deadlineAfter(Duration duration);

  private:
    // Shared with every pending completion, which may run after the timer
    // itself is gone.
    struct State {
        std::atomic<bool> halted{false};
        std::atomic<uint64_t> generation{0};
    };

    std::shared_ptr<State> m_state;
};

}  // namespace zvproxy
