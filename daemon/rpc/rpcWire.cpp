/*
 * Converts the rpc headers and announcements between raw bytes and plain structs. Numbers are put
 * together byte by byte with shifts, so the result does not depend on the host's byte order, and
 * fields at odd offsets need no aligned access. Input that is too short is refused before a field
 * is read, with an empty optional or false. A stream's request goes through RpcBindRequestReader
 * first, which gathers the bytes until a parse can succeed.
 */
#include "daemon/rpc/rpcWire.h"

#include <algorithm>
#include <cstring>

namespace zvproxy {

namespace {

// The bytes E8 03 00 00 give 1000. Each byte is widened to unsigned before its shift, because a
// top byte of 0x80 or more moved up by 24 would not fit a signed int.
uint32_t readLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void writeLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
uint32_t readBe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}
void writeBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint16_t readBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
void writeBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

namespace rpcwire {

std::optional<uint32_t> actionOf(std::span<const uint8_t> bytes) {
    // Byte 0 is the kind, so the four action bytes end at offset 4 and five bytes are needed.
    if (bytes.size() < 5) {
        return std::nullopt;
    }
    return readLe32(bytes.data() + 1);
}

}  // namespace rpcwire

std::optional<RpcBindRequest> RpcBindRequest::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < rpcwire::kHeaderSize) {
        return std::nullopt;
    }
    const uint8_t* p = bytes.data();
    RpcBindRequest r;
    r.kind = p[0];
    // The byte orders are mixed: action and game id are little-endian, port and address
    // big-endian. Port 443 thus arrives as 01 BB, while action 1 arrives as 01 00 00 00. emit has
    // to mirror each choice made here.
    r.action = readLe32(p + 1);
    r.port = readBe16(p + 5);
    r.address = readBe32(p + 7);
    r.gameId = readLe32(p + 11);
    r.socketType = p[15];
    return r;
}

void RpcBindRequest::emit(std::span<uint8_t, rpcwire::kHeaderSize> out) const {
    uint8_t* p = out.data();
    p[0] = kind;
    writeLe32(p + 1, action);
    writeBe16(p + 5, port);
    writeBe32(p + 7, address);
    writeLe32(p + 11, gameId);
    p[15] = socketType;
}

std::array<uint8_t, rpcwire::kHeaderSize> RpcBindRequest::toBytes() const {
    std::array<uint8_t, rpcwire::kHeaderSize> out{};
    emit(out);
    return out;
}

std::string RpcBindRequest::addressText() const {
    return ipv4Text(address);
}

void writeRpcReplyHeader(std::span<uint8_t, rpcwire::kHeaderSize> out, uint16_t port, uint32_t address,
                         bool withMarker) {
    // The target may be buffer headroom holding old bytes, so it is cleared first; the bytes not
    // written below then go out as 0.
    std::memset(out.data(), 0, out.size());
    writeLe32(out.data() + 1, rpcwire::kAddressed);
    writeBe16(out.data() + 5, port);
    writeBe32(out.data() + 7, address);
    if (withMarker) {
        writeLe32(out.data() + 11, rpcwire::kReplyMarker);
    }
}

std::optional<RpcBindConnect> RpcBindConnect::parse(std::span<const uint8_t> bytes) {
    if (bytes.size() < rpcwire::kBindConnectSize) {
        return std::nullopt;
    }
    const uint8_t* p = bytes.data();
    // The size check above makes this read possible. Bytes 0 and 5 to 10 are ignored: the
    // addresses and ports of an announcement come from offset 16 onwards.
    if (readLe32(p + 1) != rpcwire::kBindConnect) {
        return std::nullopt;
    }
    RpcBindConnect c;
    c.gameId = readLe32(p + 11);
    c.socketType = p[15];
    c.localPort = readBe16(p + 16);
    c.remotePort = readBe16(p + 18);
    c.localAddress = readBe32(p + 20);
    c.remoteAddress = readBe32(p + 24);
    return c;
}

std::array<uint8_t, rpcwire::kBindConnectSize> RpcBindConnect::toBytes() const {
    std::array<uint8_t, rpcwire::kBindConnectSize> out{};
    uint8_t* p = out.data();
    writeLe32(p + 1, rpcwire::kBindConnect);
    writeLe32(p + 11, gameId);
    p[15] = socketType;
    writeBe16(p + 16, localPort);
    writeBe16(p + 18, remotePort);
    writeBe32(p + 20, localAddress);
    writeBe32(p + 24, remoteAddress);
    return out;
}

bool makeBindConnectAnswer(std::span<uint8_t> datagram) {
    if (datagram.size() < 5) {
        return false;
    }
    // Only the four action bytes are overwritten, so whatever the sender put behind them goes back
    // unchanged.
    writeLe32(datagram.data() + 1, rpcwire::kBindConnectAnswer);
    return true;
}

RpcPeerKind classifyFirstDatagram(std::span<const uint8_t> datagram) {
    const auto action = rpcwire::actionOf(datagram);
    if (!action) {
        return RpcPeerKind::kUnreadable;
    }
    if (*action == rpcwire::kBindConnect) {
        return RpcPeerKind::kBindConnect;
    }
    // Reading byte 0 is in range because an action was found, which takes five bytes. Action 4
    // with another kind byte falls through to kUdp.
    if (*action == rpcwire::kIcmpStart && datagram[0] == rpcwire::kIcmpKind) {
        return RpcPeerKind::kIcmp;
    }
    return RpcPeerKind::kUdp;
}

size_t RpcBindRequestReader::feed(std::span<const uint8_t> bytes) {
    // m_size never exceeds 16, so the subtraction cannot wrap. With reads of 10 and then 20 bytes,
    // the first call takes 10 and the second 6, leaving 14 for the caller as payload. A complete
    // reader takes 0 until take() is called.
    const size_t take = std::min(rpcwire::kHeaderSize - m_size, bytes.size());
    std::memcpy(m_bytes.data() + m_size, bytes.data(), take);
    m_size += take;
    return take;
}

std::optional<RpcBindRequest> RpcBindRequestReader::take() {
    if (!complete()) {
        return std::nullopt;
    }
    // Resets only the count; the bytes remain in m_bytes, so the parse still sees the whole
    // request.
    m_size = 0;
    return RpcBindRequest::parse(m_bytes);
}

std::string ipv4Text(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

}  // namespace zvproxy
