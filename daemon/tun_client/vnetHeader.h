#pragma once

// The virtio-net header that a TUN device opened with IFF_VNET_HDR puts in front of every packet, both
// ways (struct virtio_net_hdr, 10 bytes, little-endian fields). It tells the reader which checksum the
// kernel left partial and which large TCP segment it left unsegmented, and tells the kernel the same of
// what we write, so that large segments cross the device in one read or write instead of one per MTU.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace zvproxy {

struct VnetHeader {
    static constexpr size_t kSize = 10;

    static constexpr uint8_t F_NEEDS_CSUM = 0x01;  // checksum from csum_start, stored at +csum_offset
    static constexpr uint8_t F_DATA_VALID = 0x02;  // checksum already checked by the sender
    static constexpr uint8_t GSO_NONE = 0;
    static constexpr uint8_t GSO_TCPV4 = 1;
    static constexpr uint8_t GSO_UDP = 3;
    static constexpr uint8_t GSO_TCPV6 = 4;
    static constexpr uint8_t GSO_ECN = 0x80;

    uint8_t flags = 0;
    uint8_t gso_type = GSO_NONE;
    uint16_t hdr_len = 0;      // length of the headers in front of the segmented data
    uint16_t gso_size = 0;     // data bytes per segment once segmented
    uint16_t csum_start = 0;   // offset of the checksummed range from the start of the IP packet
    uint16_t csum_offset = 0;  // where in that range the checksum goes

    bool operator==(const VnetHeader&) const = default;

    void emit(uint8_t out[kSize]) const;
};

// A header read from the device, checked against the packet that follows it; the error names the rule
// the header broke (for the drop line), empty when it is accepted.
struct VnetParse {
    VnetHeader header;
    std::string error;
    bool ok() const { return error.empty(); }
};

// Parses the header at the front of frame (header then IP packet) and checks it: known flags only; a
// segmentation type we offered (none, or TCP over IPv4, which must then really be an IPv4 TCP packet
// with a segment size from 1 up to what the interface MTU leaves after its headers); checksum offsets
// inside the packet. mtu 0 skips the segment-size bound.
VnetParse parseVnetHeader(std::span<const uint8_t> frame, uint16_t mtu);

// The header for one IPv4 packet that the engine writes to the device, and the packet readied for it.
// A TCP packet gets its checksum left to the kernel (the checksum field then holds the pseudo-header
// sum, as the header says), and one longer than the MTU is marked for segmentation into segments of the
// MTU less its headers. Anything else goes with an empty header as it is.
VnetHeader vnetHeaderForWrite(std::span<uint8_t> packet, uint16_t mtu);
// The same for a packet of total bytes of which head holds the first ones, its IP and TCP headers at
// least (the rest is written from elsewhere).
VnetHeader vnetHeaderForWrite(std::span<uint8_t> head, size_t total, uint16_t mtu);

// Completes a checksum the kernel left partial (NEEDS_CSUM): the one's-complement sum from csum_start to
// the end, stored at csum_start + csum_offset. The offsets must have been checked (parseVnetHeader).
void completeVnetChecksum(std::span<uint8_t> packet, const VnetHeader& header);

// Cuts an IPv4 TCP packet longer than the MTU into packets of at most mtu bytes, each with its own IP
// identification, total length, sequence number and checksums; FIN and PSH stay on the last piece only.
// For a device that cannot take large segments. Answers false (and emits nothing) when the packet is not
// IPv4 TCP or its headers do not fit.
bool splitTcp4(std::span<const uint8_t> packet, uint16_t mtu,
               const std::function<void(std::span<const uint8_t>)>& emit);

}  // namespace zvproxy
