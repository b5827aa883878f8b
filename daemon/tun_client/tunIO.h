#pragma once

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/frame.h"
#include "daemon/common/packetPieces.h"
#include "daemon/common/rc.h"
#include "daemon/tun/client/sessionStats.h"
#include "daemon/tun/persist/tunPersist.h"
#include "daemon/tun_client/tunClient.h"

namespace zvproxy {

// Keeps a number of reads queued on the device, hands each packet to the
// client's parent, and writes the engine's packets. With one read queued, a
// read that brings a small TCP packet goes on to take the small TCP packets
// that wait behind it in the same turn. With the prefix flag every
// packet carries the 4-byte big-endian address-family word (2 for IPv4, 30
// for IPv6), taken off by moving the offset and put on in the head room.
class TunIO : public RC<thread_safe_refcount>, public PacketWriter {
  public:
    using Ptr = RCPtr<TunIO>;
    // After this many failed reads in a row a read slot stops re-arming, so a
    // dead descriptor cannot make the loop spin.
    static constexpr unsigned MAX_CONSECUTIVE_READ_ERRORS = 16;

    // How packets sit on the device: behind the address-family word, behind the virtio-net header
    // (vnetHeader.h) or bare; mtu is the interface MTU that large TCP segments are cut to.
    struct Framing {
        bool prefix = false;
        bool vnet = false;
        uint16_t mtu = 1500;
    };
    // Largest packet behind a virtio-net header: the IPv4 limit.
    static constexpr size_t kMaxVnetPacket = 65535;
    // Packets one read handler takes from the device when more are waiting (a game's acknowledgments of
    // a download come many at a time): one wake-up of the engine for them all, not one each. Only with one
    // read queued (start(1), the engine's way): with several, each handler takes one packet, so that
    // packets are handed on in the order the device gave them.
    static constexpr int kReadsPerTurn = 16;
    // A turn goes on only after TCP packets of up to this size (acknowledgments). A large TCP
    // segment ends it: an upload's segments keep a wake-up each, so that the stack acknowledges each and
    // its bytes go on to the flow's socket before the next one is read.
    static constexpr size_t kTurnPacket = 1600;

    TunIO(std::string name, std::unique_ptr<TunWrapAsioStream> stream, bool retain_stream, bool tun_prefix,
          TunClientParent& parent, const FramePtr& frame, const SessionStats::Ptr& stats);
    TunIO(std::string name, std::unique_ptr<TunWrapAsioStream> stream, bool retain_stream, Framing framing,
          TunClientParent& parent, const FramePtr& frame, const SessionStats::Ptr& stats);
    ~TunIO() override;

    void start(int n_parallel);
    void queue_read(BufferPtr buf);
    bool send_with_prefix(BufferAllocated& buf);
    // Writes a packet given in pieces with one gathering write, where the device takes the virtio-net
    // header; false, with nothing done, elsewhere (the caller writes the packet whole instead).
    bool send_pieces(const PacketPieces& packet);
    // The same two writes, for the data plane that writes to the device directly.
    bool writePacket(BufferAllocated& packet) override { return send_with_prefix(packet); }
    bool writePacketPieces(const PacketPieces& packet) override { return send_pieces(packet); }
    void stop();
    bool halted() const { return halt_; }
    bool vnet() const { return vnet_; }
    const std::string& name() const { return name_; }

  private:
    void on_read_done(const BufferPtr& buf, const boost::system::error_code& ec, size_t n);
    // Makes buf ready for a read of the device; answers the room the read may fill.
    size_t prepare_read(BufferAllocated& buf) const;
    // Hands on one packet of n bytes read into buf; answers whether a turn goes on after it.
    bool take_packet(BufferAllocated& buf, size_t n);
    // Reads and hands on what waits on the device, up to the turn's budget (taken: the packets this turn
    // had already) or a packet after which no turn goes on; then waits for the device once it is empty, or
    // queues the next read when the turn ended otherwise or a read failed (the queued read reports the
    // failure). Stops at once when the packet handed on halted the device.
    void read_turn(const BufferPtr& buf, int taken);
    // Whether a turn goes on after the packet of n bytes read into buf: a small IPv4 TCP packet.
    bool turn_goes_on(const BufferAllocated& buf, size_t n) const;
    // Waits for the device to be readable and goes on with a turn, buf held meanwhile.
    void wait_readable(const BufferPtr& buf);
    void on_vnet_packet(BufferAllocated& buf);
    // One gathering write behind the virtio-net header; false when the device is closed or the write fails.
    bool write_vnet(BufferAllocated& buf);
    bool write_vnet(const PacketPieces& packet);
    bool write_all(int fd, const struct iovec* iov, int count, size_t total);
    void report_error(uint32_t type, const boost::system::error_code* ec = nullptr);

    std::string name_;
    std::unique_ptr<TunWrapAsioStream> stream_;
    bool retain_stream_;
    bool tun_prefix_;
    bool vnet_ = false;
    uint16_t mtu_ = 1500;
    bool halt_ = false;
    TunClientParent& parent_;
    FramePtr frame_;
    const FrameContext* frame_context_;
    // Reads on a device with the virtio-net header take up to a whole large segment.
    FrameContext vnet_context_;
    // The buffer an MTU-sized packet read behind the virtio-net header is handed on in.
    BufferPtr handoff_;
    SessionStats::Ptr stats_;
    unsigned consecutive_read_errors_ = 0;
    // The reads start() queued: turns only with one.
    int reads_queued_ = 0;
};

// What the TUN device open in this process offers the stack behind it: IPv4 TCP packets up to 64 KiB that
// it segments itself (netif_set_gso_max) and TCP checksums that it completes
// (netif_set_tcp_checksum_offload). Both hold while a packet I/O with the virtio-net header runs; both are
// false otherwise. The data plane asks once, when it brings its interface up after the device.
struct TunOffload {
    bool largeTcp = false;
    bool tcpChecksum = false;
};
TunOffload currentTunOffload();

namespace TunMac {
class Tun : public TunIO {
  public:
    using TunIO::TunIO;
};
}  // namespace TunMac

}  // namespace zvproxy
