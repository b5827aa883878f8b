/*
 * Reads, builds and acts on the virtio-net header that travels in front of each packet on the
 * device. For a packet read, parseVnetHeader checks the header against the bytes behind it, and
 * completeVnetChecksum then finishes a partial checksum on the packet alone, with the header
 * already taken off. For a packet to be written, vnetHeaderForWrite leaves checksum and
 * segmentation to the kernel, while splitTcp4 does both here and emits finished packets. No state
 * is kept between calls, and the only bytes changed in a caller's packet are those of its checksum
 * field.
 */
#include "daemon/tun_client/vnetHeader.h"

#include <cstring>
#include <vector>

#include "daemon/common/ipv4Wire.h"

namespace zvproxy {

namespace {

constexpr uint8_t kProtoTcp = ipv4::kProtoTcp;
constexpr uint8_t kProtoUdp = ipv4::kProtoUdp;
constexpr size_t kTcpChecksumOffset = 16;

// The virtio-net fields are little-endian, the IP and TCP fields big-endian, hence the two pairs
// of helpers. They go byte by byte, so neither host byte order nor alignment matters.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t be16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The folded sum of len bytes at p, on top of acc.
uint16_t sumOf(const uint8_t* p, size_t len, uint16_t acc = 0) {
    return ipv4::fold(static_cast<uint64_t>(acc) + ipv4::onesSum(std::span<const uint8_t>(p, len)));
}

// Sum of the IPv4 pseudo header (addresses, protocol, transport length).
uint16_t pseudoSum(const uint8_t* ip, uint8_t proto, size_t transportLen) {
    return ipv4::pseudoHeaderSum(std::span<const uint8_t, 8>(ip + 12, 8), proto, transportLen);
}

// Header lengths in bytes, options included; the TCP data starts at ihl + thl.
struct Tcp4 {
    size_t ihl = 0;
    size_t thl = 0;
    size_t total = 0;  // the IPv4 total length
};

// The header lengths of an IPv4 TCP packet of total bytes whose headers fit in its first bytes p, or false.
bool tcp4Headers(std::span<const uint8_t> p, size_t total, Tcp4& out) {
    const ipv4::Parse ip = ipv4::parseHeader(p, total);
    if (ip.error != ipv4::Error::kNone || ip.header.protocol != kProtoTcp) {
        return false;
    }
    out.ihl = ip.header.headerLength;
    out.total = ip.header.totalLength;
    // The fixed 20 bytes of the TCP header must be present before its length byte is read below.
    if (p.size() < out.ihl + 20) {
        return false;
    }
    // The high four bits count 32-bit words: 0x50 gives 5 * 4 = 20 bytes, 0x80 gives 32.
    out.thl = (p[out.ihl + 12] >> 4) * 4u;
    return out.thl >= 20 && p.size() >= out.ihl + out.thl;
}

}  // namespace

void VnetHeader::emit(uint8_t out[kSize]) const {
    out[0] = flags;
    out[1] = gso_type;
    putLe16(out + 2, hdr_len);
    putLe16(out + 4, gso_size);
    putLe16(out + 6, csum_start);
    putLe16(out + 8, csum_offset);
}

VnetParse parseVnetHeader(std::span<const uint8_t> frame, uint16_t mtu) {
    VnetParse r;
    if (frame.size() < VnetHeader::kSize) {
        r.error = "truncated virtio-net header";
        return r;
    }
    // Filled in before the checks, so a refused result still carries the fields as read.
    VnetHeader& h = r.header;
    h.flags = frame[0];
    h.gso_type = frame[1];
    h.hdr_len = le16(frame.data() + 2);
    h.gso_size = le16(frame.data() + 4);
    h.csum_start = le16(frame.data() + 6);
    h.csum_offset = le16(frame.data() + 8);
    const std::span<const uint8_t> packet = frame.subspan(VnetHeader::kSize);

    if ((h.flags & ~(VnetHeader::F_NEEDS_CSUM | VnetHeader::F_DATA_VALID)) != 0) {
        r.error = "unknown virtio-net flags";
        return r;
    }
    // Added as size_t, so two large 16-bit offsets cannot wrap past the check. The 2 is the width
    // of the checksum: start 20 and offset 16 need a packet of at least 38 bytes.
    if ((h.flags & VnetHeader::F_NEEDS_CSUM) != 0 &&
        static_cast<size_t>(h.csum_start) + h.csum_offset + 2 > packet.size()) {
        r.error = "checksum offsets beyond the packet";
        return r;
    }
    if (h.hdr_len > packet.size()) {
        r.error = "header length beyond the packet";
        return r;
    }
    // The ECN mark is a bit on top of the type, so it is taken off before the type is compared.
    const uint8_t type = static_cast<uint8_t>(h.gso_type & ~VnetHeader::GSO_ECN);
    if (type == VnetHeader::GSO_NONE) {
        if ((h.gso_type & VnetHeader::GSO_ECN) != 0) {
            r.error = "ECN mark without segmentation";
        }
        return r;
    }
    if (type != VnetHeader::GSO_TCPV4) {
        r.error = "segmentation type " + std::to_string(type) + " not offered";
        return r;
    }
    Tcp4 t;
    if (!tcp4Headers(packet, packet.size(), t)) {
        r.error = "TCPv4 segmentation on a packet that is not IPv4 TCP";
        return r;
    }
    // With an MTU of 1500 and headers of 20 + 20 bytes, 1460 passes and 1461 is refused.
    if (h.gso_size == 0 || (mtu != 0 && h.gso_size + t.ihl + t.thl > mtu)) {
        r.error = "segment size " + std::to_string(h.gso_size) + " outside 1.." +
                  std::to_string(mtu > t.ihl + t.thl ? mtu - t.ihl - t.thl : 0);
        return r;
    }
    return r;
}

VnetHeader vnetHeaderForWrite(std::span<uint8_t> packet, uint16_t mtu) {
    return vnetHeaderForWrite(packet, packet.size(), mtu);
}

VnetHeader vnetHeaderForWrite(std::span<uint8_t> head, size_t total, uint16_t mtu) {
    VnetHeader h;
    Tcp4 t;
    if (!tcp4Headers(head, total, t)) {
        return h;
    }
    // The kernel takes a packet as long as its IPv4 total length says, so that is the length summed.
    if (t.total != total) {
        return h;
    }
    h.flags = VnetHeader::F_NEEDS_CSUM;
    h.csum_start = static_cast<uint16_t>(t.ihl);
    h.csum_offset = kTcpChecksumOffset;
    // The sum is stored without being complemented, since it is only the starting value for
    // whoever sums the TCP bytes later.
    putBe16(head.data() + t.ihl + kTcpChecksumOffset, pseudoSum(head.data(), kProtoTcp, total - t.ihl));
    // A packet of 4000 bytes with 20 + 32 bytes of headers and an MTU of 1500 gets gso_size 1448
    // and hdr_len 52. When the MTU leaves no room for data, only the checksum is left to the
    // kernel.
    if (mtu != 0 && total > mtu && mtu > t.ihl + t.thl) {
        h.gso_type = VnetHeader::GSO_TCPV4;
        h.gso_size = static_cast<uint16_t>(mtu - t.ihl - t.thl);
        h.hdr_len = static_cast<uint16_t>(t.ihl + t.thl);
    }
    return h;
}

void completeVnetChecksum(std::span<uint8_t> packet, const VnetHeader& header) {
    if ((header.flags & VnetHeader::F_NEEDS_CSUM) == 0 ||
        static_cast<size_t>(header.csum_start) + header.csum_offset + 2 > packet.size()) {
        return;
    }
    uint8_t* field = packet.data() + header.csum_start + header.csum_offset;
    // The field holds the pseudo-header sum; summing over it folds that in.
    uint16_t sum = sumOf(packet.data() + header.csum_start, packet.size() - header.csum_start);
    uint16_t value = static_cast<uint16_t>(~sum);
    // A UDP checksum of zero means none; its one's-complement equal is all ones.
    if (value == 0 && packet.size() >= 20 && (packet[0] >> 4) == 4 && packet[9] == kProtoUdp) {
        value = 0xFFFF;
    }
    putBe16(field, value);
}

bool splitTcp4(std::span<const uint8_t> packet, uint16_t mtu,
               const std::function<void(std::span<const uint8_t>)>& emit) {
    Tcp4 t;
    // An MTU that only just holds the headers would make mss zero, and the loop below would never
    // advance.
    if (!tcp4Headers(packet, packet.size(), t) || mtu <= t.ihl + t.thl) {
        return false;
    }
    const size_t hdrs = t.ihl + t.thl;
    const size_t mss = mtu - hdrs;
    const size_t data = packet.size() - hdrs;
    const uint16_t id = be16(packet.data() + 4);
    const uint32_t seq =
        (static_cast<uint32_t>(be16(packet.data() + t.ihl + 4)) << 16) | be16(packet.data() + t.ihl + 6);
    const uint8_t flags = packet[t.ihl + 13];
    constexpr uint8_t kFinPsh = 0x01 | 0x08;
    // One buffer serves every piece, so the span given to emit holds its bytes only until emit
    // returns.
    std::vector<uint8_t> piece(mtu);
    size_t n = 0;
    // 3000 data bytes with an mss of 1460 go out as 1460, 1460 and 80. The second condition lets a
    // packet without data through once.
    for (size_t off = 0; off < data || (off == 0 && data == 0); off += mss, ++n) {
        const size_t len = data - off < mss ? data - off : mss;
        const bool last = off + len >= data;
        piece.resize(hdrs + len);
        std::memcpy(piece.data(), packet.data(), hdrs);
        std::memcpy(piece.data() + hdrs, packet.data() + hdrs + off, len);
        uint8_t* ip = piece.data();
        uint8_t* tcp = ip + t.ihl;
        putBe16(ip + 2, static_cast<uint16_t>(piece.size()));
        putBe16(ip + 4, static_cast<uint16_t>(id + n));
        // The field is part of the range summed, so it must be zero first; the same goes for the
        // TCP checksum below.
        putBe16(ip + 10, 0);
        putBe16(ip + 10, static_cast<uint16_t>(~sumOf(ip, t.ihl)));
        // Unsigned arithmetic wraps at 2^32, as TCP sequence numbers do.
        const uint32_t s = seq + static_cast<uint32_t>(off);
        putBe16(tcp + 4, static_cast<uint16_t>(s >> 16));
        putBe16(tcp + 6, static_cast<uint16_t>(s));
        tcp[13] = last ? flags : static_cast<uint8_t>(flags & ~kFinPsh);
        putBe16(tcp + 16, 0);
        const size_t tlen = piece.size() - t.ihl;
        // Starts from the pseudo-header sum of this piece's own length and is complemented, so the
        // checksum is complete.
        putBe16(tcp + 16, static_cast<uint16_t>(~sumOf(tcp, tlen, pseudoSum(ip, kProtoTcp, tlen))));
        emit(std::span<const uint8_t>(piece.data(), piece.size()));
        if (data == 0) {
            break;
        }
    }
    return true;
}

}  // namespace zvproxy
