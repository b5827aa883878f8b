/*
 * Pins the tick arithmetic of Duration and Time, the conversion from wall clock to ticks, and the
 * behaviour of AsioTimer; a tick is 1/1024 second. The timer tests arm timers on an io_context
 * that makes progress only when the test runs it, so they control what happens before a handler
 * gets its turn. The central rule is that a cancelled or replaced wait does not call its handler,
 * even if its completion is already queued.
 */
#include "daemon/common/asioTimer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "daemon/common/asioClock.h"

namespace zvproxy {
namespace {

using Duration = Time::Duration;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// --- tick arithmetic --------------------------------------------------------

TEST(TimeTypeTest, DurationBuilders) {
    struct Case {
        const char* what;
        Duration built;
        uint64_t ticks;
    };
    // Milliseconds become n + 3n/128 ticks, with the fraction cut off: 42 adds 126/128 and stays
    // 42, 43 adds 129/128 and becomes 44, and 1000 adds 23 and gives 1023, one tick short of a
    // second. Seconds are multiplied by 1024, so kMax / 1024 is the last value that fits, and one
    // more saturates.
    const std::vector<Case> cases = {
        {"seconds 0", Duration::seconds(0), 0},
        {"seconds 1", Duration::seconds(1), 1024},
        {"seconds 60", Duration::seconds(60), 61440},
        {"seconds at the overflow edge", Duration::seconds(kMax / 1024), (kMax / 1024) * 1024},
        {"seconds past the overflow edge saturate", Duration::seconds(kMax / 1024 + 1), kMax},
        {"milliseconds 0", Duration::milliseconds(0), 0},
        {"milliseconds 10", Duration::milliseconds(10), 10},
        {"milliseconds 42 stay 42", Duration::milliseconds(42), 42},
        {"milliseconds 43 become 44", Duration::milliseconds(43), 44},
        {"milliseconds 350", Duration::milliseconds(350), 358},
        {"milliseconds 1000 are 1023 ticks", Duration::milliseconds(1000), 1023},
        {"milliseconds 60000", Duration::milliseconds(60000), 61406},
        // n + 3n/128 for n where 3n would not fit in 64 bits.
        {"milliseconds near the top", Duration::milliseconds(kMax / 2),
         kMax / 2 + (kMax / 2 / 128) * 3 + ((kMax / 2 % 128) * 3) / 128},
        {"milliseconds past the top saturate", Duration::milliseconds(kMax - 5), kMax},
        {"raw ticks", Duration(4096), 4096},
        {"binary_ms", Duration::binary_ms(77), 77},
        {"infinite", Duration::infinite(), kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.built.raw(), c.ticks) << c.what;
    }
}

TEST(TimeTypeTest, DurationConversionsRoundDown) {
    struct Case {
        uint64_t ticks;
        uint64_t seconds;
        uint64_t milliseconds;
    };
    // Milliseconds are ticks * 125 / 128, rounded down, so 2 ticks give 250/128, which is 1. This
    // does not undo the milliseconds builder: 1000 ms make 1023 ticks, and those read back as 999.
    const std::vector<Case> cases = {
        {0, 0, 0},       {1, 0, 0},       {2, 0, 1},          {1023, 0, 999},
        {1024, 1, 1000}, {1536, 1, 1500}, {61440, 60, 60000}, {kMax, kMax / 1024, (kMax / 128) * 125 + 124},
    };
    for (const Case& c : cases) {
        Duration d(c.ticks);
        EXPECT_EQ(d.toSeconds(), c.seconds) << c.ticks;
        EXPECT_EQ(d.toMilliseconds(), c.milliseconds) << c.ticks;
    }
    // A whole number of seconds survives the round trip.
    for (uint64_t s : {0ull, 1ull, 3600ull, 86400ull * 365}) {
        EXPECT_EQ(Duration::seconds(s).toSeconds(), s);
        EXPECT_EQ(Duration::seconds(s).toMilliseconds(), s * 1000);
    }
}

TEST(TimeTypeTest, ArithmeticSaturates) {
    // Plain unsigned arithmetic would wrap here. Sums stop at kMax and differences at 0, so
    // subtracting a later time from an earlier one gives no time at all and not a huge span.
    EXPECT_EQ((Duration(5) + Duration(7)).raw(), 12u);
    EXPECT_EQ((Duration(kMax - 1) + Duration(7)).raw(), kMax);
    EXPECT_EQ((Duration(5) - Duration(7)).raw(), 0u);
    EXPECT_LT(Duration(1), Duration(2));

    Time t(1000);
    EXPECT_EQ((t + Duration(24)).raw(), 1024u);
    EXPECT_EQ((Time(kMax - 3) + Duration::seconds(1)).raw(), kMax);
    EXPECT_EQ((Time(2048) - Time(1024)).raw(), 1024u);
    EXPECT_EQ((Time(1024) - Time(2048)).raw(), 0u);
    EXPECT_EQ(Time(5 * 1024 + 1023).seconds_since_epoch(), 5u);
    EXPECT_EQ(Time::base_, 0u);
}

TEST(AsioClockTest, TicksFromTheWallClock) {
    struct Case {
        long sec;
        long usec;
        int64_t ticks;
    };
    // 2026-12-16 12:00:00 UTC
    constexpr long kNoon = 1797422400;
    // Microseconds scale by 1024 / 1000000, rounded down. 977 gives 1.0004 and so one tick, 976
    // gives 0.9994 and so none, and 999999 stays at 1023 without spilling into the next second.
    const std::vector<Case> cases = {
        {0, 0, 0},
        {kNoon, 500000, kNoon * 1024LL + 512},
        {kNoon, 0, kNoon * 1024LL},
        {kNoon, 999999, kNoon * 1024LL + 1023},
        {kNoon, 977, kNoon * 1024LL + 1},
        {kNoon, 976, kNoon * 1024LL},
    };
    for (const Case& c : cases) {
        timeval tv{};
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        EXPECT_EQ(AsioClock::fromTimeval(tv).time_since_epoch().count(), c.ticks) << c.sec << "." << c.usec;
    }
    EXPECT_FALSE(AsioClock::is_steady);
    EXPECT_STREQ(get_time_error().what(), "get_time_error");
}

TEST(AsioClockTest, NowTracksTheSystemTime) {
    auto before = std::chrono::system_clock::now();
    int64_t ticks = AsioClock::now().time_since_epoch().count();
    auto after = std::chrono::system_clock::now();
    auto toTicks = [](auto tp) {
        return std::chrono::duration_cast<AsioClock::duration>(tp.time_since_epoch()).count();
    };
    // One tick of slack on either side allows for the fractions that the separate conversions cut
    // off.
    EXPECT_GE(ticks, toTicks(before) - 1);
    EXPECT_LE(ticks, toTicks(after) + 1);
    EXPECT_NEAR(static_cast<double>(Time::now().raw()), static_cast<double>(ticks), 1024.0);
}

// --- the timer --------------------------------------------------------------

// Timers are measured on the monotonic clock: a step of the system time
// cannot move a deadline.
static_assert(AsioTimer::clock_type::is_steady);
// Raw Duration ticks and timer ticks have the same length, so a tick count can be used as a timer
// duration without scaling.
static_assert(std::is_same_v<AsioTimer::clock_type::period, std::ratio<1, 1024>>);

class AsioTimerTest : public ::testing::Test {
  protected:
    // Runs the io_context until it has no more work, bounded.
    void runAll() {
        // An io_context that ran out of work stays stopped, and a further run would return at once
        // without this call.
        m_io.restart();
        m_io.run_for(std::chrono::seconds(10));
    }
    // Waits, without running the io_context, until the deadline has passed.
    static void waitPast(AsioTimer::time_point deadline) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The <= waits until the clock is strictly past the deadline, and the second condition
        // keeps a deadline far ahead from hanging the test.
        while (AsioSteadyClock::now() <= deadline && std::chrono::steady_clock::now() < limit) {
            std::this_thread::yield();
        }
    }

    // As a fixture member it outlives the timers that the tests create on it as locals.
    boost::asio::io_context m_io;
};

TEST_F(AsioTimerTest, FiresOnceAfterItsDuration) {
    AsioTimer timer(m_io);
    int fired = 0;
    auto start = std::chrono::steady_clock::now();
    timer.async_wait_times(Duration::milliseconds(30), [&] { ++fired; });
    runAll();
    // The bound used below is 29 ticks, one less than armed: 29/1024 s is 28.32 ms, rounded down
    // to 28.3 ms.
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(fired, 1);
    // 30 ms are 30 ticks (29.3 ms), counted from a tick boundary up to one tick
    // before the arming.
    EXPECT_GE(elapsed, std::chrono::microseconds(28300));
    // Running out does not halt the timer, so it can be armed again.
    EXPECT_FALSE(timer.isHalted());
}

TEST_F(AsioTimerTest, ZeroTicksRunOnTheNextTurn) {
    AsioTimer timer(m_io);
    int fired = 0;
    timer.async_wait_times(0, [&] { ++fired; });
    EXPECT_EQ(fired, 0);  // never inline
    runAll();
    EXPECT_EQ(fired, 1);
}

TEST_F(AsioTimerTest, CancelBeforeExpiryHaltsForGood) {
    AsioTimer timer(m_io);
    int fired = 0;
    timer.async_wait_times(Duration::seconds(60), [&] { ++fired; });
    // The return value counts the waits that were cancelled, here the one pending.
    EXPECT_EQ(timer.cancel(), 1u);
    EXPECT_TRUE(timer.isHalted());
    timer.async_wait_times(0, [&] { ++fired; });  // arms nothing
    runAll();
    EXPECT_EQ(fired, 0);
    EXPECT_TRUE(timer.isHalted());
}

TEST_F(AsioTimerTest, SecondArmingReplacesTheFirst) {
    AsioTimer timer(m_io);
    std::vector<int> fired;
    timer.async_wait_times(Duration::milliseconds(5), [&] { fired.push_back(1); });
    // Arming again drops the pending wait but does not halt the timer, unlike cancel, so the
    // second handler still runs.
    timer.async_wait_times(Duration::milliseconds(10), [&] { fired.push_back(2); });
    runAll();
    EXPECT_EQ(fired, std::vector<int>{2});
}

// Both timers run out before the io_context looks at them, so both completions
// are queued with success; cancelling the second from the first's handler must
// still keep the second handler from running.
TEST_F(AsioTimerTest, NotFiredAfterCancelEvenWhenAlreadyQueued) {
    AsioTimer first(m_io);
    AsioTimer second(m_io);
    std::vector<int> fired;
    first.async_wait_times(1, [&] {
        fired.push_back(1);
        // asio cannot take back a completion that is already queued with success, so the timer
        // itself has to notice the cancel when that completion is run.
        second.cancel();
    });
    second.async_wait_times(2, [&] { fired.push_back(2); });
    waitPast(second.expiry());
    runAll();
    EXPECT_EQ(fired, std::vector<int>{1});
}

// The same for a replaced wait whose completion was already queued.
TEST_F(AsioTimerTest, ReplacedWaitNotFiredWhenAlreadyQueued) {
    AsioTimer first(m_io);
    AsioTimer second(m_io);
    std::vector<int> fired;
    first.async_wait_times(1, [&] {
        fired.push_back(1);
        // A halt flag would not be enough here, because arming again leaves the timer running. The
        // queued completion must be recognised as belonging to the old wait, so that 2 is dropped
        // and 3 still comes.
        second.async_wait_times(1, [&] { fired.push_back(3); });
    });
    second.async_wait_times(2, [&] { fired.push_back(2); });
    waitPast(second.expiry());
    runAll();
    EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST_F(AsioTimerTest, PeriodicCycleEndsWithCancel) {
    auto timer = std::make_shared<AsioTimer>(m_io);
    int ticks = 0;
    std::function<void()> tick = [&] {
        if (++ticks == 3) {
            timer->cancel();
        }
        // On the third round this follows a cancel and arms nothing, which ends the cycle at 3. If
        // the halt did not last, the timer would keep re-arming until the time limit of runAll.
        timer->async_wait_times(1, tick);
    };
    timer->async_wait_times(1, tick);
    runAll();
    EXPECT_EQ(ticks, 3);
}

TEST_F(AsioTimerTest, HandlerKeepsItsCaptureAliveUntilCompletion) {
    auto owner = std::make_shared<int>(42);
    std::weak_ptr<int> watch = owner;
    {
        AsioTimer timer(m_io);
        timer.async_wait_times(Duration::seconds(60), [owner] { FAIL() << "cancelled handler ran"; });
        // From here on the copy inside the handler is the only owner, so the weak pointer shows
        // how long the handler lives.
        owner.reset();
        EXPECT_FALSE(watch.expired());
    }  // destroying the timer cancels the wait
    // The cancelled wait still has a completion to pass through the io_context, and its capture
    // must be gone once that is done.
    runAll();
    EXPECT_TRUE(watch.expired());
}

TEST_F(AsioTimerTest, HugeDurationSaturatesInsteadOfWrapping) {
    AsioTimer timer(m_io);
    int fired = 0;
    timer.async_wait_times(Duration::infinite(), [&] { ++fired; });
    EXPECT_EQ(timer.expiry(), AsioTimer::time_point::max());
    // Adding this many ticks to the current time goes beyond what the clock's time_point can hold,
    // so the deadline stops at its maximum and does not wrap into the past.
    timer.async_wait_times(Duration(kMax - 1000), [&] { ++fired; });
    EXPECT_EQ(timer.expiry(), AsioTimer::time_point::max());
    // One wait of the io_context is capped, so asio never converts the
    // remaining thousands of years into an overflowing microsecond count.
    EXPECT_EQ(AsioSteadyWaitTraits::to_wait_duration(timer.expiry()), AsioSteadyWaitTraits::kLongestWait);
    EXPECT_EQ(AsioSteadyWaitTraits::to_wait_duration(AsioSteadyClock::duration(5)),
              AsioSteadyClock::duration(5));
    m_io.restart();
    // A deadline that had wrapped into the past would fire within this short run.
    m_io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(fired, 0);
    // The wait is still pending, and without the cancel runAll would use up its full ten seconds.
    timer.cancel();
    runAll();
}

TEST_F(AsioTimerTest, ExpiresAfterCancelsThePendingWait) {
    AsioTimer timer(m_io);
    int fired = 0;
    timer.async_wait_times(Duration::seconds(60), [&] { ++fired; });
    // Moving the expiry cancels the pending wait and returns 1. The next call finds nothing
    // pending and returns 0. Neither arms a handler or halts the timer.
    EXPECT_EQ(timer.expires_after(Duration(1)), 1u);
    EXPECT_EQ(timer.expires_after(2), 0u);
    runAll();
    EXPECT_EQ(fired, 0);
    EXPECT_FALSE(timer.isHalted());
}

TEST_F(AsioTimerTest, OwnerMayClearTheHalt) {
    AsioTimer timer(m_io);
    int fired = 0;
    timer.cancel();
    // Undoes the lasting effect of cancel, after which arming works again.
    timer.setHalted(false);
    timer.async_wait_times(0, [&] { ++fired; });
    runAll();
    EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace zvproxy
