#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/session/datagramTunnel.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

// The relay-side output of one ICMP flow (echo requests to one destination),
// carried like a UDP tunnel's datagrams over a UDP socket to the relay node's
// UDP data port; its connect header ends with option 6. No KCP, DNS or lock.
// The connect header goes out again until the relay acknowledges it, as the
// UDP tunnel's does.
//
//   auto tunnel = std::make_shared<TunnelICMPV2>(options, destination, tokenId, token);
//   tunnel->connect(io, {relayAddress, udpDataPort});   // may throw system_error
class TunnelICMPV2 : public DatagramTunnel {
  public:
    TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                 BufferPtr token);
    ~TunnelICMPV2() override;

    void connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void switchBasicFlow(uint8_t flag) override;
    void close() override;
    int32_t socketHandle() override;

  private:
    const Names& names() const override;
    void onConnect(const boost::system::error_code& error, uint32_t generation);
    uint64_t syncSend(const uint8_t* data, size_t size) override;
    void deliver(BufferPtr& buffer, const std::shared_ptr<Session>& session) override;
    bool live() const override { return m_connected.load(); }
    std::shared_ptr<TunnelICMPV2> self() {
        return std::static_pointer_cast<TunnelICMPV2>(shared_from_this());
    }
};

}  // namespace zvproxy
