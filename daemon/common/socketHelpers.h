#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zvproxy {

// Every IPv4 address of the name as dotted text, in the resolver's order;
// empty when the lookup fails. Safe to call from any thread.
std::vector<std::string> getHostsByName(const std::string& name);

// The local address and mask are not discovered on this platform: both are
// always empty, so no local route is derived from them.
std::string getLocalNetAddress();
std::string getLocalNetMask();

// Two UDP sockets on 127.0.0.1 connected to each other, returned as
// (first << 32) | second, or -1 with nothing left open. The caller owns both.
int64_t makeLoopbackUdpPair();
// As makeLoopbackUdpPair, but only the first socket is connected; the second
// receives from any local sender.
int64_t makeLoopbackUdpPairOneWay();

}  // namespace zvproxy
