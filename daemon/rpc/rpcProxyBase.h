#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

class InputTransportBase;
class OutputTransportBase;

// The proxy of one peer socket on the rpc UDP socket (UDP or ICMP).
class RpcProxyBase {
  public:
    virtual ~RpcProxyBase() = default;
    // One datagram from the peer socket.
    virtual void handleMessage(BufferPtr buffer) = 0;
    // Destroys the proxy's Sessions; the data plane is stopping.
    virtual void release() = 0;
    // Sweeps the proxy's Sessions; true when the proxy itself has expired.
    virtual bool checkExpired() = 0;

    // Seconds of the session clock without a datagram after which a proxy expires.
    static constexpr uint64_t kIdleSeconds = 120;
};

// What the proxies ask of the data plane that owns them (the rpc manager).
class RpcFlowFactory {
  public:
    using Flow = std::pair<std::shared_ptr<OutputTransportBase>, std::shared_ptr<InputTransportBase>>;

    virtual Flow createUdpFlow(const BufferPtr& datagram, const boost::asio::ip::udp::endpoint& destination,
                               const boost::asio::ip::udp::endpoint& peer, uint32_t gameId,
                               uint8_t socketType) = 0;
    virtual Flow createIcmpFlow(const BufferPtr& datagram, const boost::asio::ip::udp::endpoint& destination,
                                const boost::asio::ip::udp::endpoint& peer, uint32_t gameId,
                                uint8_t socketType) = 0;
    virtual std::string routeForGameDns(const uint8_t* data, uint32_t length, uint16_t port,
                                        uint32_t& gameId) = 0;
    virtual std::string routeForFlow(const std::shared_ptr<EndPointAdapter>& source,
                                     const std::shared_ptr<EndPointAdapter>& destination, uint32_t& gameId,
                                     bool flag) = 0;
    // Whether the socket that made the peer's proxy is gone, so that a reply
    // would reach whoever holds its address now. Never ends a flow itself:
    // the proxy may be inside one of its Sessions.
    virtual bool peerSocketGone(const boost::asio::ip::udp::endpoint& peer) = 0;

  protected:
    ~RpcFlowFactory() = default;
};

}  // namespace zvproxy
