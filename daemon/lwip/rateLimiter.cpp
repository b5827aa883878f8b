/*
 * Limits byte rates with token buckets that refill from the elapsed time whenever they are asked,
 * so no timer runs. The manager picks the bucket for a protocol and direction, lets the request
 * through when that limit is 0 or no bucket exists, and otherwise passes on the time from its own
 * clock or the monotonic one.
 */
#include "daemon/lwip/rateLimiter.h"

#include <chrono>
#include <cmath>

#include "daemon/common/clientConfigure.h"

namespace {

uint64_t monotonicMicros() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint64_t>(ns) / 1000;
}

}  // namespace

RateLimiter::RateLimiter(uint32_t rateKBps) {
    // 64-bit so that limits of 4 GB/s and more do not wrap to a tiny bucket.
    uint64_t bytesPerSecond = static_cast<uint64_t>(rateKBps) << 10;
    // Holds up to three seconds of traffic: at 100 KB/s that is 307200 bytes, with 9.765625
    // microseconds per byte.
    capacity_ = 3 * bytesPerSecond;
    interval_ = bytesPerSecond != 0 ? 1e6 / static_cast<double>(bytesPerSecond) : 1e-7;
}

bool RateLimiter::consume(uint32_t n) {
    return consumeAt(n, monotonicMicros());
}

bool RateLimiter::consumeAt(uint32_t n, uint64_t nowMicros) {
    // A time not later than the last refill adds nothing and leaves lastRefill_ alone.
    if (nowMicros > lastRefill_) {
        // The fraction of a byte is carried over: dropping it would starve a
        // bucket that is asked more often than once per byte interval.
        double refilled = static_cast<double>(nowMicros - lastRefill_) / interval_ + carry_;
        // At 9.765625 microseconds per byte, 15 microseconds give 1.536: 1 byte is added and 0.536
        // carried, so the next 15 give 2.
        double whole = std::floor(refilled);
        // Clamp in floating point: converting a value beyond 2^64 is undefined.
        if (whole + static_cast<double>(tokens_) >= static_cast<double>(capacity_)) {
            tokens_ = capacity_;
            carry_ = 0;
        } else {
            tokens_ += static_cast<uint64_t>(whole);
            carry_ = refilled - whole;
        }
        lastRefill_ = nowMicros;
    }
    if (n == 0) {
        return static_cast<double>(tokens_) >= interval_;
    }
    // All or nothing: a refused request takes no bytes, and one above the capacity is refused
    // however long it waits.
    if (tokens_ < n) {
        return false;
    }
    tokens_ -= n;
    return true;
}

namespace zvproxy {

void RateLimiterManager::init() {
    // Each bucket keeps the rate read here; a changed non-zero setting needs another init.
    auto* config = ClientConfigure::instance();
    tcpUpload_ = std::make_shared<RateLimiter>(config->tcpRateLimit);
    tcpDownload_ = std::make_shared<RateLimiter>(config->tcpRateLimit);
    udpUpload_ = std::make_shared<RateLimiter>(config->udpRateLimit);
    udpDownload_ = std::make_shared<RateLimiter>(config->udpRateLimit);
}

void RateLimiterManager::reset() {
    tcpUpload_.reset();
    tcpDownload_.reset();
    udpUpload_.reset();
    udpDownload_.reset();
}

bool RateLimiterManager::consume(const std::shared_ptr<RateLimiter>& bucket, uint32_t limit, uint32_t n) {
    if (limit == 0 || !bucket) {
        return true;
    }
    return bucket->consumeAt(n, clock_ ? clock_() : monotonicMicros());
}

bool RateLimiterManager::consumeTcpUpload(uint32_t n) {
    return consume(tcpUpload_, ClientConfigure::instance()->tcpRateLimit, n);
}

bool RateLimiterManager::consumeTcpDownload(uint32_t n) {
    return consume(tcpDownload_, ClientConfigure::instance()->tcpRateLimit, n);
}

bool RateLimiterManager::consumeUdpUpload(uint32_t n) {
    return consume(udpUpload_, ClientConfigure::instance()->udpRateLimit, n);
}

bool RateLimiterManager::consumeUdpDownload(uint32_t n) {
    return consume(udpDownload_, ClientConfigure::instance()->udpRateLimit, n);
}

}  // namespace zvproxy
