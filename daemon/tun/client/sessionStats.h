#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "daemon/common/rc.h"

namespace zvproxy {

// Byte and packet counters of one TUN client, plus an error hook that the
// packet engine and the option translation report conditions to.
class SessionStats : public RC<thread_safe_refcount> {
  public:
    using Ptr = RCPtr<SessionStats>;

    enum Index : size_t {
        TUN_BYTES_IN = 4,
        TUN_BYTES_OUT = 5,
        TUN_PACKETS_IN = 6,
        TUN_PACKETS_OUT = 7,
        N_STATS = 8
    };
    enum Error : uint32_t {
        TUN_READ_ERROR = 14,
        TUN_WRITE_ERROR = 15,
        TUN_FRAMING_ERROR = 16,
        REROUTE_GW_NO_DNS = 22,
    };

    void inc_stat(size_t index, uint64_t amount) {
        if (index < N_STATS)
            stats_[index] += amount;
    }
    uint64_t get_stat(size_t index) const { return index < N_STATS ? stats_[index] : 0; }
    virtual void error(uint32_t type, const std::string* text = nullptr) {}

  private:
    std::array<uint64_t, N_STATS> stats_{};
};

}  // namespace zvproxy
