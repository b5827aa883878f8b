#pragma once

#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/frame.h"
#include "daemon/common/packetPath.h"
#include "daemon/common/rc.h"
#include "daemon/tun/client/sessionStats.h"
#include "daemon/tun_client/tunClient.h"

namespace zvproxy {

// What the engine's TUN input offers the TUN client wrapper.
class TunInputEvents {
  public:
    virtual ~TunInputEvents() = default;
    virtual void onTunPacket(BufferPtr& packet) = 0;
    virtual void onTunConnected(TunClient& client) = 0;
    virtual void onTunError(uint32_t code, const std::string& text, bool report) = 0;
};

class TunClientWrapper : public TunClientParent, public RC<thread_unsafe_refcount> {
  public:
    TunClientWrapper(std::shared_ptr<boost::asio::io_context> io, const SessionStats::Ptr& stats);
    ~TunClientWrapper() override;

    static FramePtr buildFrame(bool align_adjust, int tun_mtu, uint64_t control_payload, bool verbose);

    FramePtr frame;
    TunClient::Ptr tun_client;
    SessionStats::Ptr stats;
    TunMac::ClientConfig::Ptr config;
    std::shared_ptr<boost::asio::io_context> io;
};

// Keeps IPv4 packets only and passes them to the TUN input, or once the packet path is bound straight to
// the data plane, and the connected notice and the first error to the TUN input.
class MyTunClient : public TunClientWrapper {
  public:
    MyTunClient(std::shared_ptr<boost::asio::io_context> io, TunInputEvents& input);

    void on_tun_packet(BufferAllocated& buf) override;
    void on_tun_error(uint32_t code, const std::string& text, bool report) override;
    void on_tun_prepare() override {}
    void on_route_prepare() override {}
    void on_tun_connected() override;

    // Where the packets go once the packet path is bound: straight to the data plane's entry; with none,
    // to the TUN input.
    void setPacketEntry(const std::shared_ptr<PacketEntry>& entry) { entry_ = entry; }

  private:
    bool error_reported_ = false;
    TunInputEvents& input_;
    std::shared_ptr<PacketEntry> entry_;
    // The buffer the last packet was handed on in.
    BufferPtr packet_;
};

}  // namespace zvproxy
