#pragma once

// Who owns the far end of a loopback connection or datagram, as the kernel's
// socket table records it. Every local listener of the daemon (the divert
// command socket, the rpc input, the redirect listeners) asks here before it
// serves a peer, and asks the same rule whether that owner may be served.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zvproxy {

struct SocketEnd {
    boost::asio::ip::address address;
    uint16_t port = 0;
};

// One socket of the kernel's table. The cookie names the socket for as long
// as it lives and is never reused; 0 when only /proc could be read.
struct SocketIdentity {
    uint32_t uid = 0;
    uint64_t cookie = 0;
    uint64_t inode = 0;
    bool operator==(const SocketIdentity&) const = default;
};

// The lookup itself, with its own request socket: make it on a thread that
// is in the network namespace of the sockets to be looked up (as the
// listener it serves is), and use it on one thread at a time.
class SocketOwnerLookup {
  public:
    SocketOwnerLookup();
    ~SocketOwnerLookup();
    SocketOwnerLookup(const SocketOwnerLookup&) = delete;
    SocketOwnerLookup& operator=(const SocketOwnerLookup&) = delete;

    // protocol 6: the socket whose own end is `peer` and whose far end is
    // `ours` (a connection to one of our listeners). protocol 17: the socket
    // bound to `peer` (or to the wildcard at peer's port) that sent to our
    // socket at `ours`. Asked of NETLINK_SOCK_DIAG by exact match, else read
    // from /proc/net of the calling thread. None when no such socket exists,
    // or when sockets of different owners share the port so that no single
    // owner can be named.
    std::optional<SocketIdentity> find(uint8_t protocol, const SocketEnd& peer, const SocketEnd& ours);
    // The socket that holds a local address and port (a listener, a bound
    // datagram socket), as a connection or a datagram to it would find it.
    std::optional<SocketIdentity> holder(uint8_t protocol, const SocketEnd& bound);
    // "<what> port <address>:<port> is already in use by another program[ of
    // user N]": what to tell when binding there failed.
    std::string portTakenText(const std::string& what, uint8_t protocol, const SocketEnd& bound);

  private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

// The /proc/net lookup over the given table texts (tcp and tcp6, or udp and
// udp6, either of which may be empty); no cookie.
std::optional<SocketIdentity> socketOwnerFromTables(uint8_t protocol, const SocketEnd& peer,
                                                    const SocketEnd& ours, const std::string& v4Table,
                                                    const std::string& v6Table);

// Notices of the kernel that UDP sockets of this network namespace went
// away, by cookie (a TCP peer's end shows itself on its own connection).
// Every UDP socket's close in the namespace is told, ours or not. Without
// the kernel's support ok() is false and a caller must look its peers up
// again instead.
class SocketCloseWatch {
  public:
    SocketCloseWatch();
    ~SocketCloseWatch();
    SocketCloseWatch(const SocketCloseWatch&) = delete;
    SocketCloseWatch& operator=(const SocketCloseWatch&) = delete;

    bool ok() const { return m_fd >= 0; }
    // Readable when notices wait; the caller may poll it or wait on it.
    int fd() const { return m_fd; }
    // Appends the cookies of every notice that waits, without blocking. False
    // when the kernel dropped notices (our buffer ran over) or the watch is
    // not ok: what the caller holds may name sockets that are gone.
    bool drain(std::vector<uint64_t>& closed);

  private:
    int m_fd = -1;
};

// Who may hand flows or commands to the local listeners: root, the daemon's
// own user, and the one app user the helper admitted last (its SO_PEERCRED
// uid). Nothing that a peer writes into a document widens this.
bool localPeerAuthorised(uint32_t uid);
// Set by the helper when it admits an app connection; none leaves root (and
// the daemon's user) alone. Any thread.
void setAuthorisedLocalPeer(std::optional<uint32_t> uid);
std::optional<uint32_t> authorisedLocalPeer();

// Whether an address is a loopback address (127.0.0.0/8, ::1, or ::ffff:127.x).
bool isLoopbackAddress(const boost::asio::ip::address& address);

}  // namespace zvproxy
