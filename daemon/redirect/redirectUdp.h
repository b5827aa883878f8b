#pragma once

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"

namespace zvproxy {

// The local side of one DNS query received by the redirect UDP listener.
// Replies leave through the listener's socket, so they come from its address.
class RedirectUdp : public InputTransportBase {
  public:
    using DnsRoute = std::function<std::string(const uint8_t*, uint32_t)>;
    static constexpr size_t kMaxPending = 64;

    RedirectUdp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                const boost::asio::ip::udp::endpoint& peer, std::shared_ptr<EndPointAdapter> destination,
                const DnsRoute& dnsRoute);
    ~RedirectUdp() override;

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr) override { return 0; }
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override;
    void abort() override { close(); }
    std::string describe() override { return std::string(); }
    void flush() override;
    // Asked before each reply: whether the socket that sent the query is
    // still the one at its address. No check: replies always go.
    void setPeerCheck(std::function<bool()> check) { m_peerCheck = std::move(check); }

  private:
    UploadQueue<UploadUnit::kMessage> m_pendingDatagrams;
    boost::asio::ip::udp::endpoint m_peerEndpoint;
    std::shared_ptr<EndPointAdapter> m_destination;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    std::function<void(const uint8_t*, uint32_t)> m_dnsObserver;
    std::function<bool()> m_peerCheck;
};

}  // namespace zvproxy
