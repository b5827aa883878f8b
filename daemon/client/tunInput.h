#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "daemon/client/inputBase.h"
#include "daemon/common/rc.h"
#include "daemon/common/singleton.h"
#include "daemon/tun_client/tunClientWrapper.h"

namespace zvproxy {

class InputManager;

// The DNS servers the interface is given: the public resolver for the
// product lines that ask for it, the other one for every other product.
struct TunDnsDefaults : public Singleton<TunDnsDefaults> {
    std::string productLineDns = "8.8.8.8";
    std::string otherDns = "119.29.29.29";
};

// The interface description handed to the TUN code.
struct TunOptionParts {
    std::string productType;
    std::string localAddress;
    std::string gateway;
    std::string netmask;
    std::string deviceName;
};
std::string buildTunOptionText(const TunOptionParts& parts, const TunDnsDefaults& dns);

// The local address of the interface: the settings' text when it is a dotted
// IPv4 address, 10.10.10.2 when it is empty, nothing (refused) otherwise.
std::optional<std::string> tunLocalAddress(const std::string& configured);

// The packet input over the TUN device.
class TunInput : public InputBase, public TunInputEvents {
  public:
    TunInput(InputManager* owner, const std::shared_ptr<boost::asio::io_context>& io);
    ~TunInput() override;

    bool init(bool wfp) override;
    void stop() override;
    void write(BufferPtr packet) override;
    bool writePieces(const PacketPieces& packet) override;
    // Bound, a packet read from the device goes from the TUN client straight to the entry; in wfp mode it
    // still comes here first, for the divert rules' "local" packets.
    void bindPacketEntry(const std::shared_ptr<PacketEntry>& entry) override;
    // The TUN device's packet I/O, while the device is up.
    std::shared_ptr<PacketWriter> packetWriter() const override;

    void onTunPacket(BufferPtr& packet) override;
    void onTunConnected(TunClient& client) override;
    void onTunError(uint32_t code, const std::string& text, bool report) override;

  private:
    bool m_wfp = false;
    InputManager* m_owner;
    RCPtr<MyTunClient> m_client;
    std::shared_ptr<PacketEntry> m_entry;
    std::shared_ptr<boost::asio::io_context> m_ioContext;
};

}  // namespace zvproxy
