#include "platform/netlink/socketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zvproxy {

namespace {

enum class Lookup { kFound, kNone, kUnavailable };

// One exact request; `local` and `remote` name the socket looked for.
Lookup askSockDiag(const sockaddr_in& local, const sockaddr_in& remote, uid_t* owner) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return Lookup::kUnavailable;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_UDP;
    message.request.idiag_states = ~0u;
    // The kernel looks the socket up as the receiver of a datagram from the
    // "source" to the "destination" of the request.
    message.request.id.idiag_src[0] = remote.sin_addr.s_addr;
    message.request.id.idiag_sport = remote.sin_port;
    message.request.id.idiag_dst[0] = local.sin_addr.s_addr;
    message.request.id.idiag_dport = local.sin_port;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message))) {
        ::close(fd);
        return Lookup::kUnavailable;
    }
    alignas(nlmsghdr) char answer[8192];
    ssize_t length;
    do {
        length = ::recv(fd, answer, sizeof(answer), 0);
    } while (length < 0 && errno == EINTR);
    ::close(fd);
    if (length < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return Lookup::kUnavailable;
    }
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(length))) {
        return Lookup::kUnavailable;
    }
    if (header->nlmsg_type == NLMSG_ERROR) {
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
            return Lookup::kUnavailable;
        }
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        return error->error == -ENOENT ? Lookup::kNone : Lookup::kUnavailable;
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return Lookup::kUnavailable;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    // The kernel's best match may be a socket bound elsewhere: only the
    // sender's own port counts.
    if (found->id.idiag_sport != local.sin_port) {
        return Lookup::kNone;
    }
    *owner = found->idiag_uid;
    return Lookup::kFound;
}

// /proc/net/udp: every socket bound to the sender's port on its address or on
// the wildcard; one owner for all of them, or none.
std::optional<uid_t> procOwner(const sockaddr_in& sender) {
    std::ifstream table("/proc/net/udp");
    if (!table) {
        return std::nullopt;
    }
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), "%08X", static_cast<unsigned>(sender.sin_addr.s_addr));
    const unsigned port = ntohs(sender.sin_port);
    std::optional<uid_t> owner;
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        const size_t colon = local.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string address = local.substr(0, colon);
        unsigned long localPort = 0;
        try {
            localPort = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (localPort != port || (address != wanted && address != "00000000")) {
            continue;
        }
        if (owner && *owner != static_cast<uid_t>(uid)) {
            return std::nullopt;
        }
        owner = static_cast<uid_t>(uid);
    }
    return owner;
}

}  // namespace

std::optional<uid_t> udpSocketOwner(const sockaddr_in& sender, const sockaddr_in& receiver) {
    uid_t owner = 0;
    switch (askSockDiag(sender, receiver, &owner)) {
        case Lookup::kFound:
            return owner;
        case Lookup::kNone:
            // Also a datagram from a socket closed since: nobody to admit.
            return std::nullopt;
        case Lookup::kUnavailable:
            break;
    }
    return procOwner(sender);
}

}  // namespace zvproxy
