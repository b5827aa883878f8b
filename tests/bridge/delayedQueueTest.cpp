/*
 * Checks that posted work runs by due time rather than posting order, and that a stopped queue
 * drops both waiting and newly posted work.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "daemon/bridge/delayedQueue.h"

namespace zvproxy {
namespace {

TEST(DelayedQueue, RunsInOrderOfDueTime) {
    DelayedQueue queue;
    std::vector<int> order;
    std::mutex mutex;
    // Posted first but due last: running in posting order would give 2, 1.
    queue.postAfter(std::chrono::milliseconds(30), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(2);
    });
    queue.postAfter(std::chrono::milliseconds(1), [&] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(1);
    });
    ASSERT_TRUE(queue.waitIdle(std::chrono::seconds(5)));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(DelayedQueue, StopDropsWaitingWork) {
    std::atomic<int> ran{0};
    {
        DelayedQueue queue;
        queue.postAfter(std::chrono::hours(1), [&] { ++ran; });
        queue.stop();  // while the worker waits for that item
        // Due at once, yet dropped because it arrives after the stop.
        queue.postAfter(std::chrono::milliseconds(0), [&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace zvproxy
