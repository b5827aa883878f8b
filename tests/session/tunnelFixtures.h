#pragma once

// What the tunnel tests make their tunnels with: the flow's token and a
// destination on loopback.

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvtest {

inline zvproxy::BufferPtr token() {
    return makeBuffer(std::vector<uint8_t>(12, 0x5A));
}

inline zvproxy::EndPointAdapter loopbackDestination(uint16_t port, uint8_t protocol) {
    return zvproxy::EndPointAdapter(boost::asio::ip::address_v4::loopback(), port, protocol, "tunnel", 0, 0);
}

}  // namespace zvtest
