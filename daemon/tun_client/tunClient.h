#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/frame.h"
#include "daemon/common/packetPath.h"
#include "daemon/common/packetPieces.h"
#include "daemon/common/rc.h"
#include "daemon/tun/client/sessionStats.h"
#include "daemon/tun/client/tunProp.h"
#include "daemon/tun/ipAddr.h"
#include "daemon/tun/mac/tunSetup.h"
#include "daemon/tun/options.h"
#include "daemon/tun/persist/tunPersist.h"

namespace zvproxy {

// How a TUN client reports to its owner.
class TunClientParent {
  public:
    virtual ~TunClientParent() = default;
    // One packet read from the device; the callee may take its storage.
    virtual void on_tun_packet(BufferAllocated& buf) = 0;
    virtual void on_tun_error(uint32_t code, const std::string& text, bool report) = 0;
    virtual void on_tun_prepare() = 0;
    virtual void on_route_prepare() = 0;
    virtual void on_tun_connected() = 0;
};

class TunClient : public RC<thread_safe_refcount> {
  public:
    using Ptr = RCPtr<TunClient>;
    virtual void start_session(const OptionList& opt, const IP::Addr& server_addr) = 0;
    virtual void stop_session() = 0;
    virtual void mark_disconnected() {}
    virtual bool send_packet(BufferAllocated& buf) = 0;
    // A packet in pieces written without joining them first, where the device allows it; false, with
    // nothing done, where it does not (send_packet then takes the packet whole).
    virtual bool send_pieces(const PacketPieces&) { return false; }
    // The packet I/O that send_packet and send_pieces write through, for a caller that writes many
    // packets to it directly; empty while the client has none. It stays valid after a stop, writing
    // nothing.
    virtual std::shared_ptr<PacketWriter> packet_writer() const { return nullptr; }
    virtual std::string device_name() const = 0;
    virtual std::string tunnel_ip4() const = 0;
    virtual std::string tunnel_ip6() const = 0;
    virtual std::string gateway_ip4() const { return {}; }
    virtual std::string gateway_ip6() const { return {}; }
    virtual std::string device_index() const { return {}; }
    virtual std::string device_guid() const { return {}; }
    // Whether send_packet takes IPv4 TCP packets longer than the MTU (segmented on the way out: by the
    // kernel on a device with the virtio-net header, by the packet I/O otherwise). The stack may then
    // hand over large segments (netif_set_gso_max).
    virtual bool large_packets() const { return false; }
    // Whether the device completes TCP checksums of what send_packet writes (the virtio-net header's
    // checksum offload): the stack may then leave them partial (netif_set_tcp_checksum_offload).
    virtual bool checksum_offload() const { return false; }
};

class TunClientFactory : public RC<thread_unsafe_refcount> {
  public:
    using Ptr = RCPtr<TunClientFactory>;
    virtual TunClient::Ptr new_client(boost::asio::io_context& io, TunClientParent& parent) = 0;
    virtual bool layer_2_supported() const { return false; }
    virtual void finish(bool disconnected) {}
};

namespace TunMac {

class Tun;

struct ClientConfig : public TunClientFactory {
    using Ptr = RCPtr<ClientConfig>;

    TunClient::Ptr new_client(boost::asio::io_context& io, TunClientParent& parent) override;

    TunProp::Settings tun_prop;
    // Reads kept queued on the device. One: each packet is handed on as soon as it is read, and the next read
    // (at once, without waiting, while packets are queued) comes after that; with more, every packet would
    // wait for a read of the empty queue behind it before it is handed on.
    int n_parallel = 1;
    FramePtr frame;
    SessionStats::Ptr stats;
    // Supplies the set-up object; a new Setup per interface when empty.
    std::function<TunBuilderSetup::Base::Ptr()> setup_factory;
};

class Client : public TunClient {
  public:
    Client(boost::asio::io_context& io, ClientConfig* config, TunClientParent& parent);
    ~Client() override;

    void start_session(const OptionList& opt, const IP::Addr& server_addr) override;
    void stop_session() override;
    bool send_packet(BufferAllocated& buf) override;
    bool send_pieces(const PacketPieces& packet) override;
    std::shared_ptr<PacketWriter> packet_writer() const override;
    std::string device_name() const override;
    std::string tunnel_ip4() const override { return text_of(state_->vpn_ipv4); }
    std::string tunnel_ip6() const override { return text_of(state_->vpn_ipv6); }
    std::string gateway_ip4() const override { return text_of(state_->vpn_gateway_ipv4); }
    std::string gateway_ip6() const override { return text_of(state_->vpn_gateway_ipv6); }
    bool large_packets() const override;
    bool checksum_offload() const override;

  private:
    static std::string text_of(const IP::Addr& a) {
        return a.unspecified_or_zero() ? std::string() : a.to_string();
    }

    boost::asio::io_context& io_;
    TunPersist::Ptr holder_;
    ClientConfig::Ptr config_;
    TunClientParent& parent_;
    RCPtr<Tun> impl_;
    bool halt_ = false;
    TunProp::State::Ptr state_;
    TunBuilderSetup::Base::Ptr setup_;
};

}  // namespace TunMac
}  // namespace zvproxy
