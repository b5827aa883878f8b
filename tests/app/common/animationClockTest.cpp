/*
 * Checks two animation clocks: the manual one, which stands still until a test calls advance, and
 * the real one, which needs the Qt event loop to run. Delays are given in milliseconds while now()
 * counts seconds. A delay is tied to a context object, and frames are signalled just while there
 * is a subscription.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>

#include <memory>
#include <vector>

#include "Common/animationClock.h"

using trimbly::AnimationClock;
using trimbly::ManualAnimationClock;

namespace {

struct InstalledClock {
    ManualAnimationClock clock{100.0};
};

}  // namespace

TEST(ManualAnimationClock, RunsDelaysInTimeOrderAndFramesOnlyWhileSubscribed) {
    InstalledClock installed;
    ManualAnimationClock& clock = installed.clock;
    QObject context;
    std::vector<std::pair<int, double>> ran;
    clock.after(2000, &context, [&] { ran.emplace_back(2, clock.now()); });
    clock.after(500, &context, [&] {
        ran.emplace_back(1, clock.now());
        // A delay scheduled from a callback runs within the same step when due.
        clock.after(100, &context, [&] { ran.emplace_back(3, clock.now()); });
    });
    int frames = 0;
    QObject::connect(&clock, &AnimationClock::frame, &context, [&](double) { ++frames; });

    // The 500 ms delay runs at 100.5 and the one it schedules at 100.5 + 0.1 = 100.6, both inside
    // this step; the 2000 ms one stays pending. A connection to frame without a subscription
    // yields no frames.
    clock.advance(1000);
    EXPECT_EQ(frames, 0);
    ASSERT_EQ(ran.size(), 2u);
    EXPECT_EQ(ran[0].first, 1);
    EXPECT_DOUBLE_EQ(ran[0].second, 100.5);
    EXPECT_EQ(ran[1].first, 3);
    EXPECT_DOUBLE_EQ(ran[1].second, 100.6);

    clock.subscribeFrames();
    // 160 ms give 10 frames, one per 16 ms.
    clock.advance(160);
    EXPECT_EQ(frames, 10);
    clock.unsubscribeFrames();
    clock.advance(1000);
    EXPECT_EQ(frames, 10);
    ASSERT_EQ(ran.size(), 3u);
    EXPECT_EQ(ran[2].first, 2);
    EXPECT_DOUBLE_EQ(ran[2].second, 102.0);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(ManualAnimationClock, CancelledDelaysAndGoneContextsDoNotRun) {
    InstalledClock installed;
    ManualAnimationClock& clock = installed.clock;
    int ran = 0;
    QObject keep;
    const int id = clock.after(100, &keep, [&] { ++ran; });
    auto gone = std::make_unique<QObject>();
    clock.after(100, gone.get(), [&] { ++ran; });
    gone.reset();
    clock.cancel(id);
    // Well past the 100 ms at which both delays were due.
    clock.advance(500);
    EXPECT_EQ(ran, 0);
}

TEST(AnimationClock, RealClockDeliversDelaysAndFrames) {
    AnimationClock clock;
    QObject context;
    bool fired = false;
    int frames = 0;
    QObject::connect(&clock, &AnimationClock::frame, &context, [&](double) { ++frames; });
    clock.subscribeFrames();
    const double start = clock.now();
    clock.after(50, &context, [&] { fired = true; });
    while (!fired && clock.now() - start < 10.0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    EXPECT_TRUE(fired);
    EXPECT_GE(clock.now() - start, 0.049);
    // The delay may fire before the first frame, so frames get a wait of their own under the same
    // 10 s limit.
    while (frames == 0 && clock.now() - start < 10.0) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    EXPECT_GT(frames, 0);
    clock.unsubscribeFrames();
}
