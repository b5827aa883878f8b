#pragma once

#include <cstdint>
#include <string>

namespace zvproxy {

// What the engine tells its owner about the interface it brought up.
struct ConnectInfo {
    int32_t mode = 0;
    std::string serverAddress;
    std::string vip4;
    std::string vgw4;
    std::string vip6;
    std::string vgw6;
    std::string tunName;
    std::string tunIndex;
    std::string tunGuid;
    std::string port;

    bool operator==(const ConnectInfo&) const = default;
};

}  // namespace zvproxy
