/*
 * Runs reachability probes over IPv4: a TCP probe succeeds when its connect completes, a UDP probe
 * when a datagram comes back. PingProxy builds a probe, files it by index and starts it. The
 * constructor settles whether the socket may be used; ping then starts a timer and one
 * asynchronous operation, and whichever ends first sets m_reported and calls the owner's callback,
 * while later events are dropped. A probe left without a socket still reports, as a failure from
 * ping. Probes must be owned by a shared_ptr, since the timer and socket handlers reach them
 * through weak pointers.
 */
#include "daemon/ping/probeSockets.h"

#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy::ping {

namespace {

// 3 * 1024 is 3072 ticks, which at 1/1024 s a tick makes 3 s.
constexpr uint64_t kDefaultTimeoutTicks = 3 * 1024;

uint64_t timeoutTicks() {
    const uint64_t ticks = ProbeSettings::timeoutTicks();
    return ticks == 0 ? kDefaultTimeoutTicks : ticks;
}

// IPv4 literals only: the probe sockets are IPv4.
bool parseTarget(const std::string& address, boost::asio::ip::address_v4& out) {
    boost::system::error_code error;
    out = boost::asio::ip::make_address_v4(address, error);
    return !error;
}

}  // namespace

std::string& ProbeSettings::cellularInterface() {
    static std::string name = "pdp_ip0";
    return name;
}

uint64_t& ProbeSettings::timeoutTicks() {
    static uint64_t ticks = 0;
    return ticks;
}

bool protectProbeSocket(int handle) {
    const ProtectSocketFunction& protect = ClientConfigure::instance()->protectSocket;
    if (!protect) {
        PLOG_DEBUG("probe socket %d has no protect hook", handle);
        return false;
    }
    return protect(handle, false);
}

// A probe that may not use its socket keeps a null m_socket, which ping turns into PING_FAILED.
// Failure to open the socket at all does throw, as open is called without an error code.
TcpPing::TcpPing(boost::asio::io_context& io, int index, PINGTYPE type, PingCallback callback)
    : m_io(io), m_callback(std::move(callback)), m_index(index), m_type(type) {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->open(boost::asio::ip::tcp::v4());
    if (type == PING_TCP_CELLULAR) {
        const std::string& name = ProbeSettings::cellularInterface();
        if (::if_nametoindex(name.c_str()) == 0 ||
            ::setsockopt(socket->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                         static_cast<socklen_t>(name.size())) != 0) {
            // Never fall back to the default route: the probe is of that path.
            PLOG_ERROR("setsockopt error: %s", std::strerror(errno));
            socket.reset();
        }
    } else if (!m_callback || !m_callback(m_index, PING_SOCKET_CREATED, m_type, socket->native_handle())) {
        boost::system::error_code ignored;
        socket->close(ignored);
        socket.reset();
        PLOG_ERROR("create 4g socket failed");
    }
    if (socket) {
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
        socket->set_option(boost::asio::socket_base::keep_alive(false));
        // With a linger time of 0 the close resets the connection at once, so finished probes
        // leave no sockets in TIME_WAIT.
        socket->set_option(boost::asio::socket_base::linger(true, 0));
        m_socket = std::move(socket);
    }
}

TcpPing::~TcpPing() {
    close();
}

int TcpPing::nativeHandle() const {
    return m_socket ? m_socket->native_handle() : -1;
}

void TcpPing::close() {
    m_reported = true;  // a stopped probe reports nothing more
    if (m_timeout) {
        m_timeout->stop();
    }
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
}

void TcpPing::report(PINGCALLBACKTYPE kind) {
    if (m_reported) {
        return;
    }
    // The flag goes up first because closing the socket aborts a pending connect, whose handler
    // calls report again, and because the callback may itself stop this probe. Both then find it
    // set.
    m_reported = true;
    if (m_timeout) {
        m_timeout->stop();
    }
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
    if (m_callback) {
        m_callback(m_index, kind, m_type, 0);
    }
}

// The return value is 1 on every path and says nothing about the outcome, which comes through the
// callback. With a bad address or no socket that callback runs before ping returns.
int TcpPing::ping(const std::string& address, uint16_t port) {
    boost::asio::ip::address_v4 target;
    if (!m_socket || !parseTarget(address, target)) {
        PLOG_ERROR("tcp ping %s failed, type:%d", address.c_str(), static_cast<int>(m_type));
        report(PING_FAILED);
        return 1;
    }
    std::weak_ptr<TcpPing> weak = weak_from_this();
    m_timeout = makeEngineProbeTimer(m_io);
    m_timeout->arm(timeoutTicks(), [weak]() {
        if (auto self = weak.lock()) {
            PLOG_DEBUG("tcp ping timed out, type:%d", static_cast<int>(self->m_type));
            self->report(PING_FAILED);
        }
    });
    // The handler holds the socket so that it outlives the pending connect, but the probe only
    // weakly, so a dropped probe is not kept alive just to report.
    m_socket->async_connect(boost::asio::ip::tcp::endpoint(target, port),
                            [weak, socket = m_socket](const boost::system::error_code& error) {
                                auto self = weak.lock();
                                if (!self) {
                                    return;
                                }
                                if (error) {
                                    PLOG_DEBUG("tcp ping onnect to tcp server failed, error:%u, message:",
                                               static_cast<unsigned>(error.value()));
                                }
                                self->report(error ? PING_FAILED : PING_SUCCESS);
                            });
    return 1;
}

// Unlike TcpPing, this asks the protect hook directly and never sends PING_SOCKET_CREATED to the
// callback.
UdpPing::UdpPing(boost::asio::io_context& io, int index, PINGTYPE type, PingCallback callback)
    : m_io(io), m_callback(std::move(callback)), m_index(index), m_type(type) {
    m_socket = std::make_shared<boost::asio::ip::udp::socket>(io);
    m_socket->open(boost::asio::ip::udp::v4());
    // The datagram must leave by the physical path, like every probe.
    if (!protectProbeSocket(m_socket->native_handle())) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
    }
}

UdpPing::~UdpPing() {
    close();
}

int UdpPing::nativeHandle() const {
    return m_socket ? m_socket->native_handle() : -1;
}

void UdpPing::close() {
    m_reported = true;
    if (m_timeout) {
        m_timeout->stop();
    }
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
}

// The socket stays open here, unlike in TcpPing, until close runs. A reply that arrives after the
// time-out still reaches the receive handler, and m_reported turns its report into a no-op.
void UdpPing::report(PINGCALLBACKTYPE kind) {
    if (m_reported) {
        return;
    }
    m_reported = true;
    if (m_timeout) {
        m_timeout->stop();
    }
    if (m_callback) {
        m_callback(m_index, kind, m_type, 0);
    }
}

int UdpPing::ping(const std::string& address, uint16_t port) {
    boost::asio::ip::address_v4 target;
    if (!m_socket || !parseTarget(address, target)) {
        PLOG_ERROR("udp ping %s failed, type:%d", address.c_str(), static_cast<int>(m_type));
        report(PING_FAILED);
        return 1;
    }
    boost::system::error_code error;
    // Connecting a UDP socket sends nothing; it fixes the peer, so datagrams from other senders
    // are not delivered and an ICMP port-unreachable shows up as an error.
    m_socket->connect(boost::asio::ip::udp::endpoint(target, port), error);
    if (!error) {
        static const char kPayload[2] = {'Z', 'V'};
        m_socket->send(boost::asio::buffer(kPayload, sizeof(kPayload)), 0, error);
    }
    if (error) {
        PLOG_INFO("udp ping  connect to tcp server failed, code:%d, message:%s", error.value(),
                  error.message().c_str());
        // The report has to come before close, which sets m_reported and would silence the
        // failure.
        report(PING_FAILED);
        close();
        return 1;
    }
    std::weak_ptr<UdpPing> weak = weak_from_this();
    m_timeout = makeEngineProbeTimer(m_io);
    m_timeout->arm(timeoutTicks(), [weak]() {
        if (auto self = weak.lock()) {
            self->report(PING_FAILED);
        }
    });
    m_socket->async_receive(boost::asio::buffer(m_reply),
                            [weak, socket = m_socket](const boost::system::error_code& failure, size_t) {
                                auto self = weak.lock();
                                if (!self) {
                                    return;
                                }
                                if (failure) {
                                    PLOG_DEBUG("udp ping read message failed, error: %d, message:",
                                               failure.value());
                                }
                                self->report(failure ? PING_FAILED : PING_SUCCESS);
                            });
    return 1;
}

PingProxy::~PingProxy() {
    for (auto& [index, probe] : m_tcp) {
        probe->close();
    }
    for (auto& [index, probe] : m_udp) {
        probe->close();
    }
    m_tcp.clear();
    m_udp.clear();
}

// Returns -1 whether or not a probe was started. TCP and UDP probes have separate tables, so one
// index can run one of each; a probe replaced under the same index is closed without a report.
int PingProxy::start(int index, const std::string& address, PINGTYPE type, uint16_t port) {
    if (type == PING_TCP || type == PING_TCP_CELLULAR) {
        auto probe = std::make_shared<TcpPing>(m_io, index, type, m_callback);
        auto& slot = m_tcp[index];
        if (slot) {
            slot->close();
        }
        // The slot is filled before ping, because ping can report at once and the callback may
        // then call stopTcp for this index; the local pointer keeps the probe alive through that.
        slot = probe;
        probe->ping(address, port);
    } else if (type == PING_UDP) {
        auto probe = std::make_shared<UdpPing>(m_io, index, type, m_callback);
        auto& slot = m_udp[index];
        if (slot) {
            slot->close();
        }
        slot = probe;
        probe->ping(address, port);
    }
    return -1;
}

void PingProxy::stopTcp(int index) {
    auto found = m_tcp.find(index);
    if (found != m_tcp.end()) {
        auto probe = found->second;  // may be the caller of this callback
        m_tcp.erase(found);
        probe->close();
    }
}

void PingProxy::stopUdp(int index) {
    auto found = m_udp.find(index);
    if (found != m_udp.end()) {
        // This copy keeps the probe alive after the erase, as its own callback may have led here.
        auto probe = found->second;
        m_udp.erase(found);
        probe->close();
    }
}

}  // namespace zvproxy::ping
