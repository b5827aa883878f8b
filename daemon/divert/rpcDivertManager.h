#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "daemon/common/singleton.h"

namespace zvproxy {

class DivertRouteAdapter;
class SocketOwnerLookup;

// The divert command socket: a UDP listener on a loopback address (the
// ClientConfigure divertRpc address and port) through which a local process
// tells the engine that an address must leave the tunnel. A datagram is at
// least 8 bytes: u32 command type in host order, then the IPv4 address in
// network order; type 5 routes the address "local". Datagrams from senders
// that are not loopback addresses are dropped, and so are datagrams whose
// sending socket (looked up in the kernel's socket table) belongs to a user
// that localPeerAuthorised does not name.
class RpcDivertManager {
  public:
    using RouteCallback = std::function<void(uint32_t, const std::string&)>;

    RpcDivertManager();
    ~RpcDivertManager();

    void start(const boost::shared_ptr<boost::asio::io_context>& io, RouteCallback callback);
    void stop();
    bool isStarted() const { return m_started.load(); }
    // The bound port while listening (useful when port 0 was not allowed to
    // be chosen by the kernel), else 0.
    uint16_t localPort() const;

  private:
    void openSocket();
    void failStart(const std::string& why);
    void startReceive(std::shared_ptr<boost::asio::ip::udp::socket> socket);
    void onMessage(const std::shared_ptr<boost::asio::ip::udp::socket>& socket,
                   const boost::system::error_code& error, size_t length);

    bool senderAuthorised();

    boost::shared_ptr<boost::asio::io_context> m_io;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    RouteCallback m_callback;
    std::shared_ptr<DivertRouteAdapter> m_routeAdapter;
    std::unique_ptr<SocketOwnerLookup> m_owners;
    std::atomic<bool> m_started{false};
    std::array<uint8_t, 2048> m_buffer{};
    boost::asio::ip::udp::endpoint m_sender;
    boost::asio::ip::udp::endpoint m_bound;
};

}  // namespace zvproxy
