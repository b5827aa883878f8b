#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace zvproxy {

// The user that owns the local UDP socket which sent a datagram from `sender`
// to our socket at `receiver`, read from the kernel's socket table (by an exact
// NETLINK_SOCK_DIAG lookup, else from /proc/net/udp). Empty when no such socket
// is found or the table cannot be read; a port shared by sockets of different
// owners has no single owner and is empty too.
std::optional<uid_t> udpSocketOwner(const sockaddr_in& sender, const sockaddr_in& receiver);

}  // namespace zvproxy
