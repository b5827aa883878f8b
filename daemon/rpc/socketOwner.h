#pragma once

// Who owns the far end of a loopback connection or datagram: the uid of that
// socket as the kernel's socket table (/proc/net/tcp, tcp6, udp, udp6 of the
// caller's network namespace) lists it. The loopback listeners of the rpc
// input and the redirect input hand flows only to the owners they authorise.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace zvproxy {

struct SocketEnd {
    boost::asio::ip::address address;
    uint16_t port = 0;
};

// TCP: the uid of the socket whose own end is `peer` and whose far end is
// `ours`. UDP (`ours` not read): the uid of the socket bound to `peer`, or to
// the wildcard address at peer's port. None when the table lists no such socket.
std::optional<uint32_t> localSocketOwner(uint8_t protocol, const SocketEnd& peer, const SocketEnd& ours);

// The same lookup over the given table texts (the four files' contents, any
// of which may be empty); for tests.
std::optional<uint32_t> socketOwnerFromTables(uint8_t protocol, const SocketEnd& peer, const SocketEnd& ours,
                                              const std::string& v4Table, const std::string& v6Table);

// root, or the one user that the start document names as the app's user
// ("uid" of its "rpc" or "redirect" object).
bool localPeerAuthorised(uint32_t uid);
// The user besides root whose local programs may hand flows to the rpc and
// redirect listeners; none (the default) leaves root alone. Set by the start
// reader on every start; any thread.
void setAuthorisedLocalPeer(std::optional<uint32_t> uid);

// Whether an address is a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x).
bool isLoopbackAddress(const boost::asio::ip::address& address);

}  // namespace zvproxy
