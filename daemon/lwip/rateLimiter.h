#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "daemon/common/singleton.h"

// Token bucket over whole microseconds of the monotonic clock. The balance only
// grows inside consume, so an idle bucket costs nothing.
class RateLimiter {
  public:
    // rateKBps in KB/s (1 KB = 1024 bytes); 0 gives a bucket that holds nothing.
    explicit RateLimiter(uint32_t rateKBps);

    // Refills, then takes n bytes when the balance allows. n = 0 only reports
    // whether at least one interval's worth of bytes is available.
    bool consume(uint32_t n);
    // Same with the time given by the caller (microseconds, monotonic).
    bool consumeAt(uint32_t n, uint64_t nowMicros);

    uint64_t capacity() const { return capacity_; }
    uint64_t tokens() const { return tokens_; }
    double interval() const { return interval_; }

  private:
    double interval_;
    uint64_t capacity_;
    uint64_t tokens_ = 0;
    uint64_t lastRefill_ = 0;
    double carry_ = 0;
};

namespace zvproxy {

// Process-wide byte rates of tunnel-type flows, one bucket per protocol and
// direction. Everything runs on the engine thread; only creation is locked.
class RateLimiterManager : public Singleton<RateLimiterManager> {
  public:
    RateLimiterManager() = default;

    // Makes the four buckets from the current settings, replacing old ones.
    void init();
    // Drops all buckets. A consume with a non-zero limit and no bucket is
    // allowed: nothing is limited while the data plane is down.
    void reset();

    bool consumeTcpUpload(uint32_t n);
    bool consumeTcpDownload(uint32_t n);
    bool consumeUdpUpload(uint32_t n);
    bool consumeUdpDownload(uint32_t n);

    // Time source in microseconds; empty restores the monotonic clock.
    void setClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

  private:
    bool consume(const std::shared_ptr<RateLimiter>& bucket, uint32_t limit, uint32_t n);

    std::shared_ptr<RateLimiter> tcpUpload_;
    std::shared_ptr<RateLimiter> tcpDownload_;
    std::shared_ptr<RateLimiter> udpUpload_;
    std::shared_ptr<RateLimiter> udpDownload_;
    std::function<uint64_t()> clock_;
};

}  // namespace zvproxy
