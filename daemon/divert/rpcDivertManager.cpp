/*
 * Listens on a loopback UDP socket for commands that route an address "local". start opens the
 * socket and arms one receive; onMessage checks the sender, parses the datagram, hands the address
 * to the callback and arms the next receive. One receive is outstanding per socket, since m_buffer
 * and m_sender are shared members that each datagram overwrites. A receive error while started
 * replaces the socket, and stop releases everything so that start can be called again.
 */
#include "daemon/divert/rpcDivertManager.h"

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <stdexcept>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/stringHelpers.h"
#include "daemon/divert/divertCommand.h"
#include "daemon/divert/divertRouteAdapter.h"
#include "platform/netlink/socketOwner.h"

namespace zvproxy {

RpcDivertManager::RpcDivertManager() = default;
RpcDivertManager::~RpcDivertManager() = default;

void RpcDivertManager::start(const boost::shared_ptr<boost::asio::io_context>& io, RouteCallback callback) {
    ClientConfigure* config = Singleton<ClientConfigure>::instance();
    std::string address = config->divertRpcAddress;
    uint32_t port = config->divertRpcPort;
    // An empty address, port 0 or a missing io_context leaves the listener off without an error.
    if (address.empty() || port == 0 || !io) {
        return;
    }
    if (m_started.load()) {
        return;
    }
    try {
        // Must be set before openSocket, which builds the socket on it.
        m_io = io;
        m_routeAdapter = std::make_shared<DivertRouteAdapter>();
        openSocket();
        m_callback = std::move(callback);
        PLOG_DEBUG("RpcDivertManager initial:%s:%d", address.c_str(), static_cast<int>(port & 0xFFFF));
        m_started.store(true);
    } catch (const boost::system::system_error& e) {
        std::string why = e.what();
        // openSocket creates m_owners before it binds, so the lookup is there to describe who
        // holds a port that is already taken.
        if (e.code() == boost::asio::error::address_in_use && m_owners) {
            why = m_owners->portTakenText(
                "divert rpc", 17,
                {boost::asio::ip::make_address(address), static_cast<uint16_t>(port & 0xFFFF)});
        }
        failStart(why);
    } catch (const std::exception& e) {
        failStart(e.what());
    }
}

// Undoes a partial start. m_started is still false at this point, so a later start tries again.
void RpcDivertManager::failStart(const std::string& why) {
    PLOG_ERROR("initial divert rpc failed , message:%s", why.c_str());
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
    }
    m_io.reset();
    m_routeAdapter.reset();
}

void RpcDivertManager::openSocket() {
    ClientConfigure* config = Singleton<ClientConfigure>::instance();
    boost::asio::ip::address address = boost::asio::ip::make_address(config->divertRpcAddress);
    // Commands change routing, so only processes of this machine may send them.
    if (!address.is_loopback()) {
        throw std::runtime_error("divert rpc address " + config->divertRpcAddress +
                                 " is not a loopback address");
    }
    boost::asio::ip::udp::endpoint endpoint(address, static_cast<uint16_t>(config->divertRpcPort & 0xFFFF));
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(*m_io);
    // Created once and kept when the socket is reopened after a receive error.
    if (!m_owners) {
        m_owners = std::make_unique<SocketOwnerLookup>();
    }
    socket->open(boost::asio::ip::udp::v4());
    socket->bind(endpoint);
    // Kept for localPort and as the receiving end in the owner lookup of senderAuthorised.
    m_bound = socket->local_endpoint();
    // Assigned only after bind succeeded, so a throw above leaves m_socket empty. It has to
    // precede startReceive, because onMessage ignores completions of a socket other than m_socket.
    m_socket = socket;
    startReceive(socket);
}

uint16_t RpcDivertManager::localPort() const {
    return m_socket ? m_bound.port() : 0;
}

void RpcDivertManager::startReceive(std::shared_ptr<boost::asio::ip::udp::socket> socket) {
    if (!socket) {
        return;
    }
    // The handler's copy of the pointer keeps the socket alive until the receive completes. The
    // manager is captured as a bare pointer and must outlive pending handlers.
    socket->async_receive_from(boost::asio::buffer(m_buffer), m_sender,
                               [this, socket](const boost::system::error_code& error, size_t length) {
                                   onMessage(socket, error, length);
                               });
}

void RpcDivertManager::onMessage(const std::shared_ptr<boost::asio::ip::udp::socket>& socket,
                                 const boost::system::error_code& error, size_t length) {
    // A completion of a socket that was stopped or replaced belongs to no one.
    if (socket != m_socket) {
        return;
    }
    if (error) {
        PLOG_DEBUG("divert rpc input udp read message failed, error:%u message:%s",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        // After stop the socket is not reopened. While started, openSocket arms its own receive,
        // so this path returns without arming one; if reopening fails, m_started goes back to
        // false and start can be used again.
        if (m_socket && m_started.load()) {
            boost::system::error_code ignored;
            m_socket->close(ignored);
            m_socket.reset();
            try {
                openSocket();
            } catch (const std::exception& e) {
                PLOG_ERROR("initial divert rpc failed , message:%s", e.what());
                m_started.store(false);
            }
        }
        return;
    }
    if (!m_sender.address().is_loopback()) {
        PLOG_WARN("divert rpc datagram from %s dropped, not a loopback sender",
                  m_sender.address().to_string().c_str());
        // A dropped datagram must still arm the next receive, otherwise one bad sender would end
        // the listening.
        startReceive(socket);
        return;
    }
    if (!senderAuthorised()) {
        startReceive(socket);
        return;
    }
    // The span covers just the bytes received, so leftovers of an earlier, longer datagram are not
    // read as part of this command.
    const auto command = parseDivertCommand(std::span<const uint8_t>(m_buffer.data(), length));
    if (!command) {
        PLOG_ERROR("divert rpc udp buffer length wrong:%d", static_cast<int>(length));
        startReceive(socket);
        return;
    }
    if (command->type != DivertCommand::kRouteLocal) {
        PLOG_ERROR("unknow rpc divert message:%d", static_cast<int>(command->type));
    } else {
        const uint32_t address = command->address;
        if (m_callback) {
            m_callback(address, "local");
        }
        std::string dotted = ipToDottedString(address);
        if (m_routeAdapter) {
            m_routeAdapter->addBlackRoute(dotted);
        }
        PLOG_DEBUG("add black route:%s", dotted.c_str());
    }
    // Comes last because a new receive may overwrite m_buffer and m_sender. If the callback
    // stopped the manager, this receive ends with an error and onMessage ignores it.
    startReceive(socket);
}

// Fails closed: without a lookup object or a found owner the datagram is refused, just as for a
// user that localPeerAuthorised rejects.
bool RpcDivertManager::senderAuthorised() {
    // Any local user can reach a loopback port: the sending socket's owner,
    // as the kernel records it, decides.
    const auto owner = m_owners ? m_owners->find(17, {m_sender.address(), m_sender.port()},
                                                 {m_bound.address(), m_bound.port()})
                                : std::nullopt;
    if (owner && localPeerAuthorised(owner->uid)) {
        return true;
    }
    PLOG_WARN("divert rpc datagram from %s:%u dropped, sender user %s is not authorised",
              m_sender.address().to_string().c_str(), static_cast<unsigned>(m_sender.port()),
              owner ? std::to_string(owner->uid).c_str() : "unknown");
    return false;
}

void RpcDivertManager::stop() {
    if (m_socket) {
        boost::system::error_code error;
        // Closing completes the pending receive with an error; with m_socket reset, onMessage sees
        // a different socket and returns.
        m_socket->close(error);
        if (error) {
            PLOG_ERROR("stop m_divertRpcSocket failed, message:%s", error.message().c_str());
        } else {
            m_socket.reset();
        }
    }
    m_io.reset();
    m_routeAdapter.reset();
    m_owners.reset();
    // Releases whatever the callback captured.
    m_callback = nullptr;
    m_started.store(false);
}

}  // namespace zvproxy
