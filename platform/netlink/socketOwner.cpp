/*
 * Finds which user owns the socket at the peer end of a flow, reports UDP sockets as they close,
 * and keeps the rule for which users may be served. SocketOwnerLookup asks the kernel over
 * NETLINK_SOCK_DIAG and reads the /proc tables only when that gives no usable answer; a definite
 * "no such socket" is final. Only the netlink route supplies a cookie, the same number
 * SocketCloseWatch reports on closure. The authorised uid is one process-wide atomic that the
 * lookups do not consult, so a caller passes the uid it found to localPeerAuthorised itself.
 */
#include "platform/netlink/socketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zvproxy {

namespace {

using Bytes16 = std::array<uint8_t, 16>;

// Every address as 16 bytes, IPv4 as its mapped IPv6 form.
Bytes16 toBytes16(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
    }
    return address.to_v6().to_bytes();
}

bool isWildcard(const Bytes16& b) {
    static const Bytes16 any{};
    static const Bytes16 mappedAny =
        boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, boost::asio::ip::address_v4::any())
            .to_bytes();
    return b == any || b == mappedAny;
}

// ---- NETLINK_SOCK_DIAG

enum class Asked { kFound, kNone, kUnavailable };

// Address bytes go in unchanged, in network order; IPv4 fills the first word and the rest stay
// zero. The array is taken by reference so that sizeof(words) is the full 16 bytes and not the
// size of a pointer.
void putAddress(__be32 (&words)[4], const boost::asio::ip::address& address) {
    std::memset(words, 0, sizeof(words));
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        std::memcpy(words, b.data(), 4);
    } else {
        const auto b = address.to_v6().to_bytes();
        std::memcpy(words, b.data(), 16);
    }
}

// A v4-mapped address is asked as IPv4: the kernel keeps such peers in the
// IPv4 tables.
boost::asio::ip::address plain(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The kernel hands out its 64-bit cookie as two words, low word first: {5, 1} becomes 0x100000005.
// Lookups and closure notices both go through here, so their numbers can be compared.
uint64_t cookieOf(const inet_diag_sockid& id) {
    return static_cast<uint64_t>(id.idiag_cookie[1]) << 32 | id.idiag_cookie[0];
}

// Sends one request and waits for the answer with the same sequence number. kNone is the kernel's
// definite no. kUnavailable covers everything that leaves the question open (no socket, mixed
// address families, a timeout, a malformed answer) and sends find to the /proc tables. found is
// written only with kFound.
Asked askSockDiag(int fd, uint32_t sequence, uint8_t protocol, const SocketEnd& peer, const SocketEnd& ours,
                  SocketIdentity& found) {
    if (fd < 0) {
        return Asked::kUnavailable;
    }
    const auto peerAddress = plain(peer.address);
    const auto oursAddress = plain(ours.address);
    // A request names a single family for both ends, so a mixed pair cannot be asked.
    if (peerAddress.is_v4() != oursAddress.is_v4()) {
        return Asked::kUnavailable;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof(message);
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request.sdiag_family = peerAddress.is_v4() ? AF_INET : AF_INET6;
    message.request.sdiag_protocol = protocol == 6 ? IPPROTO_TCP : IPPROTO_UDP;
    message.request.idiag_states = ~0u;
    // TCP finds the socket whose own end is the request's source; UDP finds
    // the receiver of a datagram from the source to the destination.
    const SocketEnd& source = protocol == 6 ? peer : ours;
    const SocketEnd& destination = protocol == 6 ? ours : peer;
    putAddress(message.request.id.idiag_src, plain(source.address));
    message.request.id.idiag_sport = htons(source.port);
    putAddress(message.request.id.idiag_dst, plain(destination.address));
    message.request.id.idiag_dport = htons(destination.port);
    // Matches by addresses and ports alone; the real cookie is only learned from the answer.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof(message), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(message))) {
        return Asked::kUnavailable;
    }
    alignas(nlmsghdr) char answer[8192];
    for (;;) {
        ssize_t length;
        do {
            length = ::recv(fd, answer, sizeof(answer), 0);
        } while (length < 0 && errno == EINTR);
        // The receive timeout set in the constructor ends here as well, as a negative length.
        if (length < static_cast<ssize_t>(sizeof(nlmsghdr))) {
            return Asked::kUnavailable;
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
        if (!NLMSG_OK(header, static_cast<unsigned>(length))) {
            return Asked::kUnavailable;
        }
        // An answer to an earlier request that timed out: skip it.
        if (header->nlmsg_seq != sequence) {
            continue;
        }
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                return Asked::kUnavailable;
            }
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
            // ENOENT means the kernel looked and found no socket. Any other error says nothing
            // about the socket, so the tables are still worth reading.
            return error->error == -ENOENT ? Asked::kNone : Asked::kUnavailable;
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            return Asked::kUnavailable;
        }
        const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel's best match may be a socket bound elsewhere (a
        // listener, a wildcard of another port): only the peer's own port
        // counts.
        if (socket->id.idiag_sport != htons(peer.port)) {
            return Asked::kNone;
        }
        found.uid = socket->idiag_uid;
        found.inode = socket->idiag_inode;
        found.cookie = cookieOf(socket->id);
        return Asked::kFound;
    }
}

// ---- /proc/net

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Reads exactly eight hex digits starting at at; out is left alone on failure.
bool parseHexWord(const std::string& text, size_t at, uint32_t& out) {
    if (at + 8 > text.size()) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int h = hexValue(text[at + i]);
        if (h < 0) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(h);
    }
    out = v;
    return true;
}

// "0100007F:1F90" or the 32-digit IPv6 form. The kernel prints each 32-bit
// word of the address as it lies in memory read as a host integer, so the
// word's own bytes in memory are the address bytes.
bool parseEnd(const std::string& text, Bytes16& address, uint16_t& port) {
    const size_t colon = text.find(':');
    // Eight digits are one IPv4 word and 32 are four IPv6 words. A missing colon gives npos and is
    // refused here too.
    if (colon != 8 && colon != 32) {
        return false;
    }
    std::array<uint8_t, 16> raw{};
    const size_t words = colon / 8;
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        if (!parseHexWord(text, w * 8, word)) {
            return false;
        }
        // On a little-endian host "0100007F" becomes the integer 0x0100007F, whose bytes in memory
        // are 7F 00 00 01, that is 127.0.0.1.
        std::memcpy(raw.data() + w * 4, &word, 4);
    }
    if (words == 1) {
        boost::asio::ip::address_v4::bytes_type b4{};
        std::memcpy(b4.data(), raw.data(), 4);
        address = toBytes16(boost::asio::ip::address_v4(b4));
    } else {
        address = raw;
    }
    const std::string portText = text.substr(colon + 1);
    if (portText.empty() || portText.size() > 4) {
        return false;
    }
    // The port is printed as an ordinary number, so it needs no byte swap: "1F90" is 8080. At most
    // four digits are accepted, so the cast to 16 bits loses nothing.
    uint32_t p = 0;
    for (char c : portText) {
        const int h = hexValue(c);
        if (h < 0) {
            return false;
        }
        p = p << 4 | static_cast<uint32_t>(h);
    }
    port = static_cast<uint16_t>(p);
    return true;
}

// stoull stops at the first non-digit and throws on empty or overlong text. Requiring used to
// cover the whole text refuses "12x", and out keeps its value on failure.
bool parseDecimal(const std::string& text, uint64_t limit, uint64_t& out) {
    try {
        size_t used = 0;
        const unsigned long long value = std::stoull(text, &used, 10);
        if (used != text.size() || value > limit) {
            return false;
        }
        out = value;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The question and the result so far, carried through both table scans so that a clash between an
// IPv4 row and an IPv6 row is noticed too. exact is a socket bound to the peer's own address,
// wildcard one bound to any address.
struct TableLookup {
    uint8_t protocol;
    Bytes16 peer;
    uint16_t peerPort;
    Bytes16 ours;
    uint16_t oursPort;
    std::optional<SocketIdentity> exact;
    std::optional<SocketIdentity> wildcard;
    // UDP: another owner's socket on the same address and port (SO_REUSEADDR
    // on both): the datagram may be either one's.
    bool shared = false;
};

// Several sockets of one user are no conflict, and the last one read is kept. Once two users meet
// in a slot, shared stays set and no later row can undo it.
void keep(std::optional<SocketIdentity>& slot, const SocketIdentity& found, bool& shared) {
    if (slot && slot->uid != found.uid) {
        shared = true;
    }
    slot = found;
}

void scanTable(const std::string& table, TableLookup& lookup) {
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        // The kernel joins the two queue sizes with a colon, and likewise the timer pair, so each
        // pair reads as one field and uid is the eighth.
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        // Not required: a row without a readable inode still names its user, and node stays 0.
        fields >> timeout >> inode;
        Bytes16 localAddress{}, remoteAddress{};
        uint16_t localPort = 0, remotePort = 0;
        if (!parseEnd(local, localAddress, localPort) || !parseEnd(remote, remoteAddress, remotePort)) {
            continue;
        }
        uint64_t owner = 0, node = 0;
        if (!parseDecimal(uid, 0xFFFFFFFFull, owner)) {
            continue;
        }
        parseDecimal(inode, UINT64_MAX, node);
        // Rows describe a socket from its own side, so the peer's port stands in the local column.
        if (localPort != lookup.peerPort) {
            continue;
        }
        const SocketIdentity found{static_cast<uint32_t>(owner), 0, node};
        if (lookup.protocol == 6) {
            // Many connections can share a local port, so TCP must match both ends. A listener's
            // row, whose remote end is zero, therefore does not match.
            if (localAddress == lookup.peer && remoteAddress == lookup.ours &&
                remotePort == lookup.oursPort) {
                lookup.exact = found;
            }
            continue;
        }
        // For UDP the remote column is left out of the match, since an unconnected socket shows
        // zeros there.
        if (localAddress == lookup.peer) {
            keep(lookup.exact, found, lookup.shared);
        } else if (isWildcard(localAddress)) {
            keep(lookup.wildcard, found, lookup.shared);
        }
    }
}

// A file that cannot be opened gives no text and so no rows, as with the IPv6 tables on a host
// without IPv6.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<SocketIdentity> socketOwnerFromTables(uint8_t protocol, const SocketEnd& peer,
                                                    const SocketEnd& ours, const std::string& v4Table,
                                                    const std::string& v6Table) {
    TableLookup lookup{
        protocol, toBytes16(peer.address), peer.port, toBytes16(ours.address), ours.port, {}, {}, false};
    scanTable(v4Table, lookup);
    scanTable(v6Table, lookup);
    if (lookup.shared || (lookup.exact && lookup.wildcard && lookup.exact->uid != lookup.wildcard->uid)) {
        return std::nullopt;
    }
    return lookup.exact ? lookup.exact : lookup.wildcard;
}

// A failed socket call is not reported here: m_fd stays negative, askSockDiag answers
// kUnavailable, and every lookup uses the tables.
SocketOwnerLookup::SocketOwnerLookup() {
    m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (m_fd >= 0) {
        // The kernel answers at once; this only bounds a wedged table.
        timeval wait{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
}

SocketOwnerLookup::~SocketOwnerLookup() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::optional<SocketIdentity> SocketOwnerLookup::find(uint8_t protocol, const SocketEnd& peer,
                                                      const SocketEnd& ours) {
    if (protocol != 6 && protocol != 17) {
        return std::nullopt;
    }
    SocketIdentity found;
    // A fresh sequence number for each call lets a late answer to an earlier request be recognised
    // and skipped. Calls on one object must not overlap, because they read from the same socket
    // and could take each other's answers.
    switch (askSockDiag(m_fd, ++m_sequence, protocol, peer, ours, found)) {
        case Asked::kFound:
            return found;
        case Asked::kNone:
            // Also a datagram from a socket closed since: nobody to serve.
            return std::nullopt;
        case Asked::kUnavailable:
            break;
    }
    // The thread-self paths show the tables of the calling thread's network namespace, which may
    // differ from that of the process's main thread.
    const bool tcp = protocol == 6;
    return socketOwnerFromTables(protocol, peer, ours,
                                 readFile(tcp ? "/proc/thread-self/net/tcp" : "/proc/thread-self/net/udp"),
                                 readFile(tcp ? "/proc/thread-self/net/tcp6" : "/proc/thread-self/net/udp6"));
}

// A lookup needs two ends, so one is made up on the same address: port 1, or port 2 when the bound
// port is itself 1, so that the two ends differ.
std::optional<SocketIdentity> SocketOwnerLookup::holder(uint8_t protocol, const SocketEnd& bound) {
    const SocketEnd asker{bound.address, static_cast<uint16_t>(bound.port == 1 ? 2 : 1)};
    return find(protocol, bound, asker);
}

std::string SocketOwnerLookup::portTakenText(const std::string& what, uint8_t protocol,
                                             const SocketEnd& bound) {
    std::string text = what + " port " + bound.address.to_string() + ":" + std::to_string(bound.port) +
                       " is already in use by another program";
    if (const auto socket = holder(protocol, bound)) {
        text += " of user " + std::to_string(socket->uid);
    }
    return text;
}

// ---- closures

SocketCloseWatch::SocketCloseWatch() {
    m_fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (m_fd < 0) {
        return;
    }
    // Room for a burst of closures (a game exiting with its flows); past it
    // the caller is told that notices were lost.
    const int room = 4 << 20;
    // The forced form may exceed the system's buffer limit but needs CAP_NET_ADMIN; without that
    // right the ordinary request is used, which the kernel caps.
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0) {
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // Both families or neither: if one membership fails the socket is closed, and drain then
    // returns false instead of passing off half the closures as complete.
    for (int group : {SKNLGRP_INET_UDP_DESTROY, SKNLGRP_INET6_UDP_DESTROY}) {
        if (::setsockopt(m_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
    }
}

SocketCloseWatch::~SocketCloseWatch() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// Appends the cookies of sockets closed since the last call, without waiting. False means closures
// may be missing, because the watch is not running or notices were dropped; those that did arrive
// are still appended.
bool SocketCloseWatch::drain(std::vector<uint64_t>& closed) {
    if (m_fd < 0) {
        return false;
    }
    bool complete = true;
    alignas(nlmsghdr) char notices[16384];
    for (;;) {
        const ssize_t length = ::recv(m_fd, notices, sizeof(notices), MSG_DONTWAIT);
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == ENOBUFS) {
                complete = false;
                continue;
            }
            // Usually EAGAIN, which means the queue is empty. An earlier ENOBUFS in this call
            // still makes the result false.
            return complete;
        }
        // Signed on purpose: NLMSG_NEXT subtracts the padded length and can take this below zero,
        // which NLMSG_OK sees as the end. An unsigned count would wrap.
        int left = static_cast<int>(length);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(notices); NLMSG_OK(header, left);
             header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            closed.push_back(cookieOf(static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->id));
        }
    }
}

// ---- who may be served

namespace {

// -1: nobody but root and the daemon's own user.
std::atomic<int64_t> authorisedPeer{-1};

}  // namespace

// The 64-bit store keeps -1 distinct from every 32-bit uid: even 4294967295 stays positive.
// nullopt withdraws the earlier permission.
void setAuthorisedLocalPeer(std::optional<uint32_t> uid) {
    authorisedPeer.store(uid ? static_cast<int64_t>(*uid) : -1);
}

std::optional<uint32_t> authorisedLocalPeer() {
    const int64_t allowed = authorisedPeer.load();
    return allowed >= 0 ? std::optional<uint32_t>(static_cast<uint32_t>(allowed)) : std::nullopt;
}

// Root and the daemon's effective user are accepted before the stored uid is looked at, so
// clearing it does not shut them out.
bool localPeerAuthorised(uint32_t uid) {
    if (uid == 0 || uid == static_cast<uint32_t>(::geteuid())) {
        return true;
    }
    const auto allowed = authorisedLocalPeer();
    return allowed && *allowed == uid;
}

bool isLoopbackAddress(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_v4().is_loopback();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
}

}  // namespace zvproxy
