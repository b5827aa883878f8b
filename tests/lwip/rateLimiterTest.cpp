/*
 * Checks the token bucket's size, refill rate and refusals, then the singleton manager that
 * applies such limits per protocol and direction. The bucket tests pass the time in microseconds
 * to consumeAt(), and the manager tests advance now_ behind an installed clock, so seconds of
 * traffic are simulated without sleeping. Tests of the manager write to the shared configuration
 * around init(), and their fixture puts the saved settings back so that later tests are
 * unaffected.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "daemon/common/clientConfigure.h"
#include "daemon/lwip/rateLimiter.h"

namespace {

constexpr uint64_t kSecond = 1'000'000;

// Drains the bucket at t0, then consumes greedily in `chunk` pieces every
// millisecond for `seconds`; returns the bytes allowed after the drain.
uint64_t measure(RateLimiter& bucket, uint64_t t0, uint32_t chunk, uint64_t seconds) {
    // Repeating at the same instant adds no tokens, so this ends with less than one chunk left
    // over. The chunk must not be 0: a zero request takes nothing, so the loop might never end.
    while (bucket.consumeAt(chunk, t0)) {
    }
    uint64_t allowed = 0;
    for (uint64_t t = t0 + 1000; t <= t0 + seconds * kSecond; t += 1000) {
        while (bucket.consumeAt(chunk, t)) {
            allowed += chunk;
        }
    }
    return allowed;
}

TEST(RateLimiterTest, BucketShape) {
    // The capacity is three seconds of the rate, 2048 * 1024 * 3 = 6,291,456 bytes, and the
    // interval is the microseconds per byte, 1,000,000 / 2,097,152 = 0.4768.
    RateLimiter fast(2048);
    EXPECT_EQ(fast.capacity(), 6'291'456u);
    EXPECT_NEAR(fast.interval(), 0.4768, 1e-4);
    RateLimiter slow(350);
    EXPECT_EQ(slow.capacity(), 1'075'200u);
    EXPECT_NEAR(slow.interval(), 2.790, 1e-3);
    // Large limits must not wrap in 32-bit arithmetic.
    RateLimiter huge(0xFFFFFFFFu);
    EXPECT_EQ(huge.capacity(), 3 * (uint64_t{0xFFFFFFFFu} << 10));
    // Two takes of 4 GiB less one byte fit at the same instant only if the capacity is kept in 64
    // bits.
    EXPECT_TRUE(huge.consumeAt(0xFFFFFFFFu, kSecond));
    EXPECT_TRUE(huge.consumeAt(0xFFFFFFFFu, kSecond));
}

TEST(RateLimiterTest, RateMatchesSetting) {
    for (uint32_t kbps : {1u, 350u, 2048u, 100'000u}) {
        RateLimiter bucket(kbps);
        // At 1 KB/s five seconds bring 5120 bytes; a 1024-byte chunk would widen the tolerance
        // below by a fifth of that, so slow rates use 64.
        const uint32_t chunk = kbps < 100 ? 64 : 1024;
        const uint64_t seconds = 5;
        uint64_t allowed = measure(bucket, 10 * kSecond, chunk, seconds);
        double expected = static_cast<double>(kbps) * 1024.0 * seconds;
        EXPECT_NEAR(static_cast<double>(allowed), expected, expected * 0.01 + chunk) << kbps;
    }
}

TEST(RateLimiterTest, FirstConsumeFillsThenRefillsOverTime) {
    RateLimiter bucket(2048);
    EXPECT_TRUE(bucket.consumeAt(static_cast<uint32_t>(bucket.capacity()), 5 * kSecond));
    // 2,097,152 bytes are one second of refill: 990 ms bring about 2,076,180, which is short, and
    // 1001 ms are enough.
    EXPECT_FALSE(bucket.consumeAt(2'097'152, 5 * kSecond));
    EXPECT_FALSE(bucket.consumeAt(2'097'152, 5 * kSecond + 990'000));
    EXPECT_TRUE(bucket.consumeAt(2'097'152, 6 * kSecond + 1000));
    // Never more than capacity, however long the bucket was idle.
    EXPECT_FALSE(bucket.consumeAt(static_cast<uint32_t>(bucket.capacity()) + 1, 100 * kSecond));
    // A refused request still credits the time that has passed but takes nothing.
    EXPECT_EQ(bucket.tokens(), bucket.capacity());
}

TEST(RateLimiterTest, ZeroConsumeOnlyReports) {
    RateLimiter bucket(1);
    const uint64_t t0 = 100 * kSecond;
    EXPECT_TRUE(bucket.consumeAt(static_cast<uint32_t>(bucket.capacity()), t0));
    EXPECT_FALSE(bucket.consumeAt(0, t0));
    EXPECT_EQ(bucket.tokens(), 0u);
    // 1 KB/s: an interval is 976.5625 us, so n = 0 needs 977 bytes in the bucket.
    EXPECT_FALSE(bucket.consumeAt(0, t0 + 976 * 976));
    // 954,529 us bring 977.4 bytes, just past the 977 needed, while the 952,576 us above bring
    // 975.4.
    EXPECT_TRUE(bucket.consumeAt(0, t0 + 977 * 977));
    uint64_t before = bucket.tokens();
    EXPECT_TRUE(bucket.consumeAt(0, t0 + 977 * 977));
    EXPECT_EQ(bucket.tokens(), before);
}

TEST(RateLimiterTest, ZeroRateHoldsNothing) {
    RateLimiter bucket(0);
    EXPECT_EQ(bucket.capacity(), 0u);
    EXPECT_FALSE(bucket.consumeAt(1, kSecond));
    EXPECT_FALSE(bucket.consumeAt(1, 1000 * kSecond));
}

// Manager and configuration are singletons, so the fixture saves what it changes and starts its
// own clock at a fixed ten seconds.
class RateLimiterManagerTest : public testing::Test {
  protected:
    void SetUp() override {
        config_ = zvproxy::ClientConfigure::instance();
        savedTcp_ = config_->tcpRateLimit;
        savedUdp_ = config_->udpRateLimit;
        manager_ = zvproxy::RateLimiterManager::instance();
        manager_->setClock([this] { return now_; });
    }
    void TearDown() override {
        manager_->reset();
        // The clock lambda captures this fixture, which is destroyed after the test, so it must
        // not stay installed.
        manager_->setClock({});
        config_->tcpRateLimit = savedTcp_;
        config_->udpRateLimit = savedUdp_;
    }

    zvproxy::ClientConfigure* config_ = nullptr;
    zvproxy::RateLimiterManager* manager_ = nullptr;
    uint32_t savedTcp_ = 0;
    uint32_t savedUdp_ = 0;
    uint64_t now_ = 10 * kSecond;
};

TEST_F(RateLimiterManagerTest, NoBucketsAllowsWithoutCrashing) {
    manager_->reset();
    EXPECT_TRUE(manager_->consumeTcpDownload(1));
    EXPECT_TRUE(manager_->consumeUdpUpload(1));
}

TEST_F(RateLimiterManagerTest, LimitsPerProtocolAndDirection) {
    config_->tcpRateLimit = 1;
    config_->udpRateLimit = 2;
    manager_->init();
    // now_ stands still here, so each bucket gives its three-second burst, 3072 bytes for TCP and
    // 6144 for UDP, and then refuses a single byte.
    EXPECT_TRUE(manager_->consumeTcpUpload(3 * 1024));
    EXPECT_FALSE(manager_->consumeTcpUpload(1));
    // Each direction has its own bucket.
    EXPECT_TRUE(manager_->consumeTcpDownload(3 * 1024));
    EXPECT_FALSE(manager_->consumeTcpDownload(1));
    EXPECT_TRUE(manager_->consumeUdpUpload(6 * 1024));
    EXPECT_FALSE(manager_->consumeUdpUpload(1));
    EXPECT_TRUE(manager_->consumeUdpDownload(6 * 1024));
    EXPECT_FALSE(manager_->consumeUdpDownload(1));

    // Measured over ten simulated seconds the UDP upload rate is its setting.
    uint64_t allowed = 0;
    for (int ms = 1; ms <= 10'000; ++ms) {
        now_ += 1000;
        while (manager_->consumeUdpUpload(100)) {
            allowed += 100;
        }
    }
    EXPECT_NEAR(static_cast<double>(allowed), 2 * 1024 * 10, 2 * 1024 * 10 * 0.01 + 100);

    // A limit switched to 0 takes effect at once.
    config_->tcpRateLimit = 0;
    EXPECT_TRUE(manager_->consumeTcpUpload(1'000'000));
}

TEST_F(RateLimiterManagerTest, RaisedSettingAfterZeroInitStillRefuses) {
    config_->tcpRateLimit = 0;
    manager_->init();
    config_->tcpRateLimit = 100;
    now_ += 1000 * kSecond;
    // init() ran with a limit of 0, and raising the setting afterwards does not resize what it
    // built, so even 1000 idle seconds add nothing.
    EXPECT_FALSE(manager_->consumeTcpDownload(1));
}

}  // namespace

namespace {

TEST(RateLimiterTest, FrequentPollingStillRefills) {
    // Asked every microsecond, a 350 KB/s bucket (2.79 us per byte) must still
    // deliver its rate instead of losing each partial byte.
    RateLimiter bucket(350);
    const uint64_t t0 = kSecond;
    while (bucket.consumeAt(1024, t0)) {
    }
    uint64_t allowed = 0;
    for (uint64_t t = t0 + 1; t <= t0 + kSecond; ++t) {
        // One byte takes about 2.79 of these steps, so roughly 358,400 of the million calls
        // succeed.
        if (bucket.consumeAt(1, t)) {
            ++allowed;
        }
    }
    EXPECT_NEAR(static_cast<double>(allowed), 350.0 * 1024, 350.0 * 1024 * 0.01);
}

}  // namespace
