#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "daemon/common/probeTimer.h"

namespace zvproxy::ping {

enum PINGTYPE : int { PING_NONE = 0, PING_TCP = 1, PING_UDP = 2, PING_TCP_CELLULAR = 3 };
enum PINGCALLBACKTYPE : int { PING_SUCCESS = 0, PING_FAILED = 1, PING_SOCKET_CREATED = 2 };

// (index, kind, type, socket handle): for PING_SOCKET_CREATED the handle is
// the new socket and the answer says whether the probe may use it.
using PingCallback = std::function<bool(int, PINGCALLBACKTYPE, PINGTYPE, int)>;

// Where probes get their settings: the cellular interface name (found by
// name; a missing one fails the probe) and the answer time-out.
struct ProbeSettings {
    static std::string& cellularInterface();
    // In engine ticks of 1/1024 s; 0 is taken as the default (3 s).
    static uint64_t& timeoutTicks();
};

// One TCP connect probe. Ordinary probes are offered to the owner (which
// hands them to the socket-protect hook); cellular probes bind to the
// cellular interface themselves. Each probe reports once: success, failure
// or time-out (a failure).
class TcpPing : public std::enable_shared_from_this<TcpPing> {
  public:
    TcpPing(boost::asio::io_context& io, int index, PINGTYPE type, PingCallback callback);
    ~TcpPing();
    int ping(const std::string& address, uint16_t port);
    void close();
    int nativeHandle() const;

  private:
    void report(PINGCALLBACKTYPE kind);

    boost::asio::io_context& m_io;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
    PingCallback m_callback;
    int m_index;
    PINGTYPE m_type;
    std::shared_ptr<ProbeTimer> m_timeout;
    bool m_reported = false;
};

// One UDP exchange: "ZV" out, any datagram from the peer back is the answer.
class UdpPing : public std::enable_shared_from_this<UdpPing> {
  public:
    UdpPing(boost::asio::io_context& io, int index, PINGTYPE type, PingCallback callback);
    ~UdpPing();
    int ping(const std::string& address, uint16_t port);
    void close();
    int nativeHandle() const;

  private:
    void report(PINGCALLBACKTYPE kind);

    boost::asio::io_context& m_io;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    PingCallback m_callback;
    int m_index;
    PINGTYPE m_type;
    std::shared_ptr<ProbeTimer> m_timeout;
    std::array<uint8_t, 1500> m_reply{};
    bool m_reported = false;
};

// Any number of probes by index, reporting into one callback.
class PingProxy {
  public:
    PingProxy(boost::asio::io_context& io, PingCallback callback)
        : m_io(io), m_callback(std::move(callback)) {}
    ~PingProxy();
    int start(int index, const std::string& address, PINGTYPE type, uint16_t port);
    void stopTcp(int index);
    void stopUdp(int index);

  private:
    boost::asio::io_context& m_io;
    std::map<int, std::shared_ptr<TcpPing>> m_tcp;
    std::map<int, std::shared_ptr<UdpPing>> m_udp;
    PingCallback m_callback;
};

// The owner's answer to PING_SOCKET_CREATED for probes on the default route:
// the engine's socket-protect hook; without a hook the probe may not run.
bool protectProbeSocket(int handle);

}  // namespace zvproxy::ping
