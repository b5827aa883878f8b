/*
 * Turns rtnetlink messages into NetworkChange records and offers them behind a descriptor that an
 * event loop can wait on. The kernel source joins the link, address and route groups in open,
 * drains its socket in readChanges and hands each datagram to parseRouteMessages, which picks a
 * parser by message type and walks the attributes. Where information is lost or unreadable, a
 * default NetworkChange, whose kind is Overrun, takes its place in the list. A second source gives
 * the same interface over a queue filled by push and signalled through an eventfd.
 */
#include "platform/netlink/networkChange.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace zvproxy {

namespace {

// Netlink starts messages and attributes on 4-byte boundaries, while their length fields hold the
// unpadded size: a length of 5 means a step of 8, and 8 stays 8.
constexpr size_t align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Reads a fixed-size kernel structure at the front of bytes.
template <typename T>
bool readStruct(std::span<const uint8_t> bytes, T& out) {
    if (bytes.size() < sizeof(T)) {
        return false;
    }
    // Copied instead of cast, since the bytes need not be aligned for T.
    std::memcpy(&out, bytes.data(), sizeof(T));
    return true;
}

// Calls f(type, value) for every attribute; false when one runs past the end.
template <typename F>
bool forEachAttribute(std::span<const uint8_t> area, F f) {
    size_t at = 0;
    // at never passes area.size(), so this unsigned subtraction cannot wrap; the step check at the
    // end of the loop keeps it that way.
    while (area.size() - at >= sizeof(rtattr)) {
        rtattr attribute{};
        std::memcpy(&attribute, area.data() + at, sizeof(attribute));
        const size_t length = attribute.rta_len;
        // A length below the header size would wrap the subtraction below, and zero would never
        // advance. Attributes before the bad one have already reached f, so callers discard what
        // they gathered when this returns false.
        if (length < sizeof(rtattr) || length > area.size() - at) {
            return false;
        }
        f(attribute.rta_type, area.subspan(at + RTA_LENGTH(0), length - RTA_LENGTH(0)));
        const size_t step = align4(length);
        // The last attribute may come without its padding: 6 bytes left and a length of 6 give a
        // step of 8, which ends the walk normally.
        if (step >= area.size() - at) {
            break;
        }
        at += step;
    }
    return true;
}

// The length must fit the family exactly, 4 bytes for IPv4 or 16 for IPv6, so inet_ntop cannot
// read past the value. Anything else gives an empty string.
std::string addressText(int family, std::span<const uint8_t> value) {
    char text[INET6_ADDRSTRLEN] = {};
    if ((family == AF_INET && value.size() == 4) || (family == AF_INET6 && value.size() == 16)) {
        if (::inet_ntop(family, value.data(), text, sizeof(text)) != nullptr) {
            return text;
        }
    }
    return {};
}

// Netlink integers are in host order, so a plain copy is enough. A value of another size gives 0,
// which as an interface index means none.
uint32_t u32Of(std::span<const uint8_t> value) {
    uint32_t out = 0;
    if (value.size() == sizeof(out)) {
        std::memcpy(&out, value.data(), sizeof(out));
    }
    return out;
}

// An interface name as the kernel gives it: up to the terminator, at most
// IFNAMSIZ - 1 printable bytes; anything else is not taken as a name.
std::string interfaceName(std::span<const uint8_t> value) {
    std::string name;
    for (uint8_t c : value) {
        if (c == 0) {
            break;
        }
        if (c <= 0x20 || c >= 0x7F || c == '/' || name.size() >= IFNAMSIZ - 1) {
            return {};
        }
        name += static_cast<char>(c);
    }
    return name;
}

NetworkChange overrun() {
    return NetworkChange{};
}

// nullopt means the message could not be read whole, and parseRouteMessages reports that as an
// overrun. A body with no attributes is valid and leaves ifName empty.
std::optional<NetworkChange> parseLink(std::span<const uint8_t> body, bool removed) {
    ifinfomsg info{};
    if (!readStruct(body, info)) {
        return std::nullopt;
    }
    NetworkChange change;
    change.kind = NetworkChange::Kind::Link;
    change.removed = removed;
    change.ifIndex = info.ifi_index;
    // A removed link counts as down whatever flags its last message carries. An enabled interface
    // with its cable out has IFF_UP without IFF_RUNNING and is down too.
    change.up = !removed && (info.ifi_flags & IFF_UP) != 0 && (info.ifi_flags & IFF_RUNNING) != 0;
    const size_t skip = NLMSG_ALIGN(sizeof(ifinfomsg));
    if (body.size() > skip &&
        !forEachAttribute(body.subspan(skip), [&](uint16_t type, std::span<const uint8_t> value) {
            if (type == IFLA_IFNAME) {
                change.ifName = interfaceName(value);
            }
        })) {
        return std::nullopt;
    }
    return change;
}

std::optional<NetworkChange> parseAddress(std::span<const uint8_t> body, bool removed) {
    ifaddrmsg info{};
    if (!readStruct(body, info)) {
        return std::nullopt;
    }
    NetworkChange change;
    change.kind = NetworkChange::Kind::Address;
    change.removed = removed;
    change.ifIndex = static_cast<int>(info.ifa_index);
    change.family = info.ifa_family;
    change.prefixLength = info.ifa_prefixlen;
    std::string address;
    std::string local;
    const size_t skip = NLMSG_ALIGN(sizeof(ifaddrmsg));
    if (body.size() > skip &&
        !forEachAttribute(body.subspan(skip), [&](uint16_t type, std::span<const uint8_t> value) {
            if (type == IFA_ADDRESS) {
                address = addressText(info.ifa_family, value);
            } else if (type == IFA_LOCAL) {
                local = addressText(info.ifa_family, value);
            }
        })) {
        return std::nullopt;
    }
    // On point-to-point links IFA_ADDRESS is the peer; the local one is ours.
    change.address = local.empty() ? address : local;
    return change;
}

// skip marks a message that was read correctly but should not be reported, which nullopt cannot
// express because it would become an overrun.
std::optional<NetworkChange> parseRoute(std::span<const uint8_t> body, bool removed, bool& skip) {
    rtmsg info{};
    if (!readStruct(body, info)) {
        return std::nullopt;
    }
    NetworkChange change;
    change.kind = NetworkChange::Kind::Route;
    change.removed = removed;
    change.family = info.rtm_family;
    change.prefixLength = info.rtm_dst_len;
    change.defaultRoute = info.rtm_dst_len == 0;
    // This header field is one byte wide. Larger table numbers, such as 1000, arrive only in the
    // RTA_TABLE attribute, which replaces this value below.
    change.table = info.rtm_table;
    const size_t start = NLMSG_ALIGN(sizeof(rtmsg));
    if (body.size() > start &&
        !forEachAttribute(body.subspan(start), [&](uint16_t type, std::span<const uint8_t> value) {
            if (type == RTA_DST) {
                change.address = addressText(info.rtm_family, value);
            } else if (type == RTA_GATEWAY) {
                change.gateway = addressText(info.rtm_family, value);
            } else if (type == RTA_OIF) {
                change.ifIndex = static_cast<int>(u32Of(value));
            } else if (type == RTA_TABLE && value.size() == 4) {
                change.table = u32Of(value);
            }
        })) {
        return std::nullopt;
    }
    // Cached clones are lookups, not changes of the tables.
    skip = (info.rtm_flags & RTM_F_CLONED) != 0;
    return change;
}

}  // namespace

std::vector<NetworkChange> parseRouteMessages(std::span<const uint8_t> bytes) {
    std::vector<NetworkChange> out;
    size_t at = 0;
    while (bytes.size() - at >= sizeof(nlmsghdr)) {
        nlmsghdr header{};
        std::memcpy(&header, bytes.data() + at, sizeof(header));
        const size_t length = header.nlmsg_len;
        // Without a usable length the next message cannot be located, so the walk ends here.
        // Changes parsed before it stay in the list, ahead of the overrun.
        if (length < NLMSG_HDRLEN || length > bytes.size() - at) {
            out.push_back(overrun());
            break;
        }
        const std::span<const uint8_t> body = bytes.subspan(at + NLMSG_HDRLEN, length - NLMSG_HDRLEN);
        std::optional<NetworkChange> change;
        // Tells a type that is not followed, which is dropped silently, from a followed type whose
        // parser failed; change is empty in both cases.
        bool known = true;
        bool skip = false;
        switch (header.nlmsg_type) {
            case NLMSG_DONE:
                return out;
            case NLMSG_OVERRUN:
                change = overrun();
                break;
            case RTM_NEWLINK:
            case RTM_DELLINK:
                change = parseLink(body, header.nlmsg_type == RTM_DELLINK);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                change = parseAddress(body, header.nlmsg_type == RTM_DELADDR);
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                change = parseRoute(body, header.nlmsg_type == RTM_DELROUTE, skip);
                break;
            default:
                known = false;
                break;
        }
        if (known && !change) {
            // A message of a kind we follow that we cannot read: whatever it
            // said is unknown, which is what an overrun tells the caller.
            out.push_back(overrun());
        } else if (change && !skip) {
            out.push_back(std::move(*change));
        }
        // Also reached after an unreadable body: the header's length was valid, so the next
        // message can still be found.
        const size_t step = align4(length);
        if (step >= bytes.size() - at) {
            break;
        }
        at += step;
    }
    return out;
}

NetlinkChangeSource::~NetlinkChangeSource() {
    close();
}

// Reopening drops the earlier socket and whatever was queued on it. m_fd is set only once bind has
// succeeded, so after a failure the source is closed and readChanges returns nothing.
bool NetlinkChangeSource::open(std::string* error) {
    close();
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        if (error != nullptr) {
            *error = std::string("netlink socket: ") + std::strerror(errno);
        }
        return false;
    }
    // Bursts (a link going down takes its addresses and routes along) must
    // not overflow the queue; a failure here only makes overruns likelier.
    const int size = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    // nl_pid stays 0, which lets the kernel choose a unique port id for this socket.
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    self.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 0) {
        if (error != nullptr) {
            *error = std::string("netlink bind: ") + std::strerror(errno);
        }
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_buffer.resize(65536);
    return true;
}

// Resetting m_fd keeps a second call, or the destructor, from closing a number the system has
// since given to another file.
void NetlinkChangeSource::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Each pass takes one datagram, which may carry several changes. Interrupted, foreign and
// truncated reads count towards the limit too, so a steady stream cannot hold the caller here.
std::vector<NetworkChange> NetlinkChangeSource::readChanges() {
    std::vector<NetworkChange> out;
    if (m_fd < 0) {
        return out;
    }
    // Bounded per call: the descriptor stays readable for the next wait.
    for (int reads = 0; reads < 256; ++reads) {
        sockaddr_nl from{};
        iovec part{m_buffer.data(), m_buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(m_fd, &message, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            }
            // ENOBUFS: the kernel dropped notifications; anything else: the
            // socket is of no more use this round. Either way the state is
            // unknown.
            out.push_back(NetworkChange{});
            // The kernel reports ENOBUFS and then clears it, and datagrams still queued remain
            // readable, so reading goes on. Other errors could repeat on every pass.
            if (errno != ENOBUFS) {
                break;
            }
            continue;
        }
        // Port id 0 belongs to the kernel; a message from another process carries a different
        // sender id.
        if (message.msg_namelen != sizeof(from) || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
            ++m_foreign;
            continue;
        }
        // The cut-off tail is gone once recvmsg returns, so the part that did arrive is not
        // parsed.
        if ((message.msg_flags & MSG_TRUNC) != 0) {
            out.push_back(NetworkChange{});
            continue;
        }
        std::vector<NetworkChange> changes =
            parseRouteMessages(std::span<const uint8_t>(m_buffer.data(), static_cast<size_t>(got)));
        out.insert(out.end(), changes.begin(), changes.end());
    }
    return out;
}

FakeNetworkChangeSource::FakeNetworkChangeSource() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeNetworkChangeSource::~FakeNetworkChangeSource() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The change is queued before the eventfd is written, so a reader woken by the count finds it. The
// other way round, a reader could clear the count, see an empty queue and leave the change without
// a wakeup.
void FakeNetworkChangeSource::push(NetworkChange change) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(change));
    }
    const uint64_t one = 1;
    (void)!::write(m_fd, &one, sizeof(one));
}

std::vector<NetworkChange> FakeNetworkChangeSource::readChanges() {
    // One read resets the counter however many pushes it holds. It comes before the queue is
    // emptied: a push in between costs at most one empty read later, whereas the reverse order
    // could clear the signal of a change still queued.
    uint64_t count = 0;
    (void)!::read(m_fd, &count, sizeof(count));
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_reads;
    std::vector<NetworkChange> out(m_queue.begin(), m_queue.end());
    m_queue.clear();
    return out;
}

uint64_t FakeNetworkChangeSource::reads() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reads;
}

}  // namespace zvproxy
