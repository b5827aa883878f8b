#pragma once

#include <sys/time.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <exception>
#include <limits>
#include <ratio>

namespace zvproxy {

// Raised when the wall clock cannot be read.
class get_time_error : public std::exception {
  public:
    const char* what() const noexcept override { return "get_time_error"; }
};

// A point in time as a count of ticks of 1/1024 s since the Unix epoch
// (base_ is the epoch offset in whole seconds, always 0). Arithmetic on
// points and durations saturates instead of wrapping, so a huge time-out
// stays huge rather than becoming an immediate expiry.
template <typename T>
class TimeType {
  public:
    using base_type = T;
    static constexpr T kTicksPerSecond = 1024;
    static constexpr T base_ = 0;

    class Duration {
      public:
        constexpr Duration() noexcept = default;
        explicit constexpr Duration(T ticks) noexcept : m_ticks(ticks) {}

        static constexpr Duration seconds(T n) noexcept {
            return Duration(n > kMax / kTicksPerSecond ? kMax : n * kTicksPerSecond);
        }
        // n + 3n/128 ticks: a cheap n * 1024 / 1000 that is n itself up to 42 ms
        // and 1023 ticks for a whole second.
        static constexpr Duration milliseconds(T n) noexcept {
            // 3n/128 computed as 3q + 3r/128 (n = 128q + r) so that 3n cannot wrap.
            T extra = (n / 128) * 3 + ((n % 128) * 3) / 128;
            return Duration(n > kMax - extra ? kMax : n + extra);
        }
        static constexpr Duration binary_ms(T ticks) noexcept { return Duration(ticks); }
        static constexpr Duration infinite() noexcept { return Duration(kMax); }

        constexpr T raw() const noexcept { return m_ticks; }
        constexpr bool isInfinite() const noexcept { return m_ticks == kMax; }
        // Whole seconds and milliseconds in the duration, rounded down.
        constexpr T toSeconds() const noexcept { return m_ticks / kTicksPerSecond; }
        constexpr T toMilliseconds() const noexcept {
            return (m_ticks / 128) * 125 + ((m_ticks % 128) * 125) / 128;
        }

        constexpr Duration operator+(Duration other) const noexcept {
            return Duration(m_ticks > kMax - other.m_ticks ? kMax : m_ticks + other.m_ticks);
        }
        // Clamped at zero: a deadline in the past is due now.
        constexpr Duration operator-(Duration other) const noexcept {
            return Duration(m_ticks < other.m_ticks ? 0 : m_ticks - other.m_ticks);
        }
        constexpr auto operator<=>(const Duration&) const noexcept = default;

      private:
        T m_ticks = 0;
    };

    constexpr TimeType() noexcept = default;
    explicit constexpr TimeType(T ticks) noexcept : m_ticks(ticks) {}

    // The wall-clock time now; throws get_time_error.
    static TimeType now();

    constexpr T raw() const noexcept { return m_ticks; }
    constexpr T seconds_since_epoch() const noexcept { return base_ + m_ticks / kTicksPerSecond; }
    constexpr bool defined() const noexcept { return m_ticks != 0; }

    constexpr TimeType operator+(Duration d) const noexcept {
        return TimeType(m_ticks > kMax - d.raw() ? kMax : m_ticks + d.raw());
    }
    constexpr Duration operator-(TimeType other) const noexcept {
        return Duration(m_ticks < other.m_ticks ? 0 : m_ticks - other.m_ticks);
    }
    constexpr auto operator<=>(const TimeType&) const noexcept = default;

  private:
    static constexpr T kMax = std::numeric_limits<T>::max();
    T m_ticks = 0;
};

using Time = TimeType<unsigned long>;

// The engine's wall clock in ticks of 1/1024 s since the Unix epoch. It
// follows the system time, so it is for time stamps only: timers measure
// their deadlines on AsioSteadyClock, which a step of the system time cannot
// move.
class AsioClock {
  public:
    using rep = int64_t;
    using period = std::ratio<1, 1024>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<AsioClock, duration>;
    static constexpr bool is_steady = false;

    // Reads gettimeofday; throws get_time_error when that fails.
    static time_point now();
    // (seconds - base_) * 1024 + microseconds * 1024 / 1000000, the last term
    // in 32-bit arithmetic.
    static time_point fromTimeval(const timeval& tv) noexcept;
};

// Monotonic ticks of 1/1024 s (since an arbitrary start, usually boot).
class AsioSteadyClock {
  public:
    using rep = int64_t;
    using period = std::ratio<1, 1024>;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<AsioSteadyClock, duration>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

template <typename T>
TimeType<T> TimeType<T>::now() {
    auto ticks = AsioClock::now().time_since_epoch().count();
    return TimeType(ticks < 0 ? 0 : static_cast<T>(ticks));
}

}  // namespace zvproxy
