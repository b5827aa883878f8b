#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zvproxy {

// One request datagram of the management socket: a u32 command in host order
// and an optional text behind it.
struct ManagementRequest {
    uint32_t command = 0;
    std::string payload;
    bool operator==(const ManagementRequest&) const = default;
};

// The request, or nothing for a datagram shorter than its command.
std::optional<ManagementRequest> parseManagementRequest(std::span<const uint8_t> datagram);
std::vector<uint8_t> emitManagementRequest(const ManagementRequest& request);

}  // namespace zvproxy
