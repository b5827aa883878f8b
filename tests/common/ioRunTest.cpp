#include "daemon/common/ioRun.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zvproxy {
namespace {

using namespace std::chrono_literals;

// The loop ends as io.run() does, with the handlers it ran counted, whatever the spin.
TEST(IoRun, EndsWhenOutOfWorkOrStoppedAndCountsTheHandlers) {
    for (auto spin : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(kTrafficSpin)}) {
        SCOPED_TRACE(spin.count());
        boost::asio::io_context io;
        int ran = 0;
        for (int i = 0; i < 3; ++i) {
            boost::asio::post(io, [&] {
                ++ran;
                noteTraffic();
            });
        }
        EXPECT_EQ(runSpinningAfterTraffic(io, spin), 3u);
        EXPECT_EQ(ran, 3);

        // Kept alive by a work guard, it ends only when a handler stops it, also in the middle of a spin.
        boost::asio::io_context kept;
        auto guard = boost::asio::make_work_guard(kept);
        boost::asio::post(kept, [&] {
            noteTraffic();
            boost::asio::post(kept, [&] { kept.stop(); });
        });
        runSpinningAfterTraffic(kept, spin);
        EXPECT_TRUE(kept.stopped());
    }
}

TEST(IoRun, ExceptionsOfHandlersPassThrough) {
    boost::asio::io_context io;
    boost::asio::post(io, [] {
        noteTraffic();
        throw std::runtime_error("handler failed");
    });
    EXPECT_THROW(runSpinningAfterTraffic(io, kTrafficSpin), std::runtime_error);
}

// Work that comes from another thread while the loop spins after traffic, and a timer due later while
// nothing moves (the loop sleeps then), are both run, in the order they come.
TEST(IoRun, WorkFromOtherThreadsAndTimersRunDuringAndAfterASpin) {
    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::vector<int> order;
    boost::asio::steady_timer later(io, 30ms);
    later.async_wait([&](const boost::system::error_code&) {
        order.push_back(3);
        io.stop();
    });
    boost::asio::post(io, [&] {
        order.push_back(1);
        noteTraffic();
    });
    std::thread other([&] {
        std::this_thread::sleep_for(5ms);
        boost::asio::post(io, [&] { order.push_back(2); });
    });
    runSpinningAfterTraffic(io, kTrafficSpin);
    other.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace zvproxy
