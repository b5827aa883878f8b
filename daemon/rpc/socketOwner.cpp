/*
 * Finds which user owns the local socket at the far end of a flow, and answers whether that user
 * is accepted. localSocketOwner reads the kernel's IPv4 and IPv6 socket tables as text, and
 * socketOwnerFromTables searches them, using nothing but its arguments. Rows are written from the
 * owning socket's point of view, so the peer is looked for in the local column and our end in the
 * remote one. The accepted uid is kept apart in one atomic value that the lookup does not touch.
 */
#include "daemon/rpc/socketOwner.h"

#include <array>
#include <atomic>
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

// Reads exactly eight hex digits from position at; out is written only on success.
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
    // A text without a colon is refused here too, as npos is neither 8 nor 32.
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
        // Copying the word in host order undoes the kernel's printing. On a little-endian machine
        // 0100007F is the number 0x0100007F, which lies in memory as 7F 00 00 01, that is
        // 127.0.0.1.
        std::memcpy(raw.data() + w * 4, &word, 4);
    }
    if (words == 1) {
        boost::asio::ip::address_v4::bytes_type b4{};
        std::memcpy(b4.data(), raw.data(), 4);
        address = toBytes16(boost::asio::ip::address_v4(b4));
    } else {
        address = raw;
    }
    // Unlike the address, the port is printed as an ordinary number and needs no swap: 1F90 is
    // 8080. At most four digits are accepted, so the value fits 16 bits.
    const std::string portText = text.substr(colon + 1);
    if (portText.empty() || portText.size() > 4) {
        return false;
    }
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

// The question and its two possible answers: exact is the owner of a socket on the peer's own
// address, wildcard that of a UDP socket bound to any address, used only when there is no exact
// one.
struct Lookup {
    uint8_t protocol;
    Bytes16 peer;
    uint16_t peerPort;
    Bytes16 ours;
    uint16_t oursPort;
    std::optional<uint32_t> exact;
    std::optional<uint32_t> wildcard;
};

void scanTable(const std::string& table, Lookup& lookup) {
    std::istringstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid;
        // The queue pair and the timer pair are each printed without a space inside, which makes
        // the uid the eighth field.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
            continue;
        }
        Bytes16 localAddress{}, remoteAddress{};
        uint16_t localPort = 0, remotePort = 0;
        if (!parseEnd(local, localAddress, localPort) || !parseEnd(remote, remoteAddress, remotePort)) {
            continue;
        }
        uint32_t owner = 0;
        try {
            size_t used = 0;
            const unsigned long value = std::stoul(uid, &used, 10);
            // stoul stops quietly at the first character that is no digit, so the used length
            // shows whether the whole field was a number. Text without a leading number makes it
            // throw.
            if (used != uid.size() || value > 0xFFFFFFFFul) {
                continue;
            }
            owner = static_cast<uint32_t>(value);
        } catch (const std::exception&) {
            continue;
        }
        if (localPort != lookup.peerPort) {
            continue;
        }
        // 6 is TCP. Many connections can share a local port, so both ends must match. A UDP socket
        // need not be connected and may show no remote end, so it is judged by its local end
        // alone.
        if (lookup.protocol == 6) {
            if (localAddress == lookup.peer && remoteAddress == lookup.ours &&
                remotePort == lookup.oursPort) {
                lookup.exact = owner;
            }
            continue;
        }
        if (localAddress == lookup.peer) {
            lookup.exact = owner;
        } else if (isWildcard(localAddress)) {
            lookup.wildcard = owner;
        }
    }
}

// A file that cannot be opened gives an empty string, which scanTable treats as a table without
// rows.
std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<uint32_t> socketOwnerFromTables(uint8_t protocol, const SocketEnd& peer, const SocketEnd& ours,
                                              const std::string& v4Table, const std::string& v6Table) {
    Lookup lookup{protocol, toBytes16(peer.address), peer.port, toBytes16(ours.address), ours.port, {}, {}};
    scanTable(v4Table, lookup);
    // A wildcard match in the IPv4 table does not end the search, because an exact match in the
    // IPv6 table is preferred to it.
    if (!lookup.exact) {
        scanTable(v6Table, lookup);
    }
    return lookup.exact ? lookup.exact : lookup.wildcard;
}

std::optional<uint32_t> localSocketOwner(uint8_t protocol, const SocketEnd& peer, const SocketEnd& ours) {
    const bool tcp = protocol == 6;
    // Both tables are needed even for an IPv4 peer, since an IPv6 socket can carry IPv4 traffic
    // and is then listed in the IPv6 table.
    return socketOwnerFromTables(protocol, peer, ours, readFile(tcp ? "/proc/net/tcp" : "/proc/net/udp"),
                                 readFile(tcp ? "/proc/net/tcp6" : "/proc/net/udp6"));
}

namespace {

// -1: nobody but root.
std::atomic<int64_t> authorisedPeer{-1};

}  // namespace

void setAuthorisedLocalPeer(std::optional<uint32_t> uid) {
    // The 64-bit signed type leaves room for -1 beside every 32-bit uid. A new value replaces the
    // previous one, so at most one uid other than root is accepted.
    authorisedPeer.store(uid ? static_cast<int64_t>(*uid) : -1);
}

bool localPeerAuthorised(uint32_t uid) {
    if (uid == 0) {
        return true;
    }
    const int64_t allowed = authorisedPeer.load();
    return allowed >= 0 && static_cast<uint64_t>(allowed) == uid;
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
