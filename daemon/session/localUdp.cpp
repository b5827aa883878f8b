/*
 * Carries the datagrams of one direct UDP flow between its Session and a socket that is either
 * bound to a local address or connected to the destination. openSocket picks the mode and starts
 * the reading; send pushes datagrams out, and onReadable drains what arrives into deliverFrom
 * (bound) or deliver (connected), which pass it to the Session. switchBasicFlow may replace
 * m_socket at any moment, so completions carry the socket they were started on and do nothing once
 * it is no longer the current one.
 */
#include "daemon/session/localUdp.h"

#include <exception>

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "tcp session is not exist.";
constexpr uint16_t kDnsPort = 53;
// Bound on the remembered peers of one flow, so a flow spraying datagrams
// cannot grow the set without limit.
constexpr size_t kMaxPeers = 256;
}  // namespace

void LocalUdp::connect(boost::asio::io_context& io, const EndPointAdapter& destination,
                       const std::string& dnsServer) {
    m_remote = destination;
    m_dnsServer = dnsServer;
    // The redirect is done before the end point is worked out, so m_remoteUdpEndPoint names the
    // DNS server. acceptedSender compares replies with that end point, and the server's answers
    // therefore pass as coming from the flow's destination.
    if (m_remote.getPort() == kDnsPort && !m_dnsServer.empty()) {
        m_remote.setAddress(m_dnsServer);
    }
    m_remoteUdpEndPoint = m_remote.getUdpEndpoint();
    openSocket(io);
}

void LocalUdp::openSocket(boost::asio::io_context& io) {
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(io);
    openFlowSocket(*socket, boost::asio::ip::udp::v4());
    // Set before the connect starts, because the completion below compares its own socket with
    // m_socket and would otherwise be ignored.
    m_socket = socket;
    // The socket is protected before it is bound or connected, so no datagram can leave on it
    // unprotected.
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    // A bound socket needs no connect and can send at once, so m_connected is true from the start.
    // In connected mode it stays false, and send returns 0, until onConnect reports success. Port
    // 0 in the bind lets the system pick a free local port.
    if (auto local = localBindAddress()) {
        m_bindMode.store(true);
        m_connected.store(true);
        socket->bind(boost::asio::ip::udp::endpoint(*local, 0));
    } else {
        m_bindMode.store(false);
        m_connected.store(false);
        socket->async_connect(m_remoteUdpEndPoint,
                              [self = shared_from_this(), socket](const boost::system::error_code& e) {
                                  // If the flow was switched to another socket meanwhile, this
                                  // result belongs to the old one and must neither mark the new
                                  // one connected nor close the session.
                                  if (socket == self->m_socket) {
                                      self->onConnect(e);
                                  }
                              });
    }
    startReceive(BufferPtr());
}

void LocalUdp::switchBasicFlow(uint8_t flag) {
    if (!m_socket || !m_socket->is_open()) {
        return;  // a closed flow stays closed
    }
    // Taken now because m_socket is moved from below and could no longer be asked for its
    // io_context.
    auto& io = static_cast<boost::asio::io_context&>(m_socket->get_executor().context());
    m_remote.setBasicFlow(flag);
    try {
        // The old socket's pending wait finds it replaced and ends there.
        std::shared_ptr<boost::asio::ip::udp::socket> old = std::move(m_socket);
        boost::system::error_code ignored;
        old->close(ignored);
        // The old wait returns early in onReadable without touching this flag, so it is cleared
        // here. Left true, it would claim that a read is pending on a socket that has none.
        m_readArmed = false;
        openSocket(io);
        PLOG_DEBUG("local udp switch basic flow: %s", describe().c_str());
    } catch (const std::exception& e) {
        PLOG_ERROR("local udp switch basic flow failed, message:%s", e.what());
        // The old socket is already closed by now, so a failure to open the new one leaves nothing
        // to fall back on and the session ends.
        closeSession();
    }
}

void LocalUdp::onConnect(const boost::system::error_code& error) {
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("local connect to udp server failed, code:%d, message:%s session:%p", error.value(),
                   error.message().c_str(), nullptr);
        return;
    }
    // A UDP connect only fixes the peer and exchanges no packets, so success here does not show
    // that the server is reachable.
    if (error) {
        closeSession();
        PLOG_ERROR("local connect to udp server failed, code:%d, message:%s session:%p", error.value(),
                   error.message().c_str(), static_cast<void*>(session.get()));
        return;
    }
    try {
        // Must come before flushInput: any send made from there would be refused with 0 while the
        // flag is still false.
        m_connected.store(true);
        session->flushInput();
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR("local udp connect handling failed:%s", e.what());
        closeSession();
    }
}

// Returns the bytes sent, or 0 when the datagram was refused or the socket raised an error. An
// error here does not close the session, since one lost datagram is normal for UDP.
uint64_t LocalUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_socket || !m_connected.load() || !buffer) {
        PLOG_DEBUG("send local message failed, udp socket is null");
        return 0;
    }
    try {
        if (m_bindMode.load() && endPoint) {
            if (endPoint->getPort() == kDnsPort && !m_dnsServer.empty()) {
                // This changes the caller's end point object itself, so the caller sees the DNS
                // server's address in it afterwards.
                endPoint->setAddress(m_dnsServer);
            }
            const auto to = endPoint->getUdpEndpoint();
            const size_t sent = m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), to);
            // Reached only when send_to did not throw, so a failed send does not admit its target
            // as a peer. With 255 peers stored one more is added; at 256 new targets are still
            // sent to, but are not remembered.
            if (m_peers.size() < kMaxPeers) {
                m_peers.insert(to);
            }
            return sent;
        }
        if (m_bindMode.load()) {
            // A bound socket has no peer: without an end point the datagram
            // goes to the flow's own destination (the ping line sends so).
            return m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()),
                                     m_remoteUdpEndPoint);
        }
        return m_socket->send(boost::asio::buffer(buffer->c_data(), buffer->size()));
    } catch (const std::exception& e) {
        PLOG_DEBUG("send local udp msg failed, message:%s", e.what());
        return 0;
    }
}

// Address and port must both match: the right host answering from another port is refused unless
// that end point was sent to as well. An IPv4 address written in its v4-mapped IPv6 form is turned
// back to plain IPv4 first, as the two forms do not compare equal.
bool LocalUdp::acceptedSender(const boost::asio::ip::udp::endpoint& sender) const {
    if (m_natOpen) {
        return true;
    }
    const auto normal = [](const boost::asio::ip::udp::endpoint& e) {
        if (e.address().is_v6() && e.address().to_v6().is_v4_mapped()) {
            return boost::asio::ip::udp::endpoint(
                boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, e.address().to_v6()), e.port());
        }
        return e;
    };
    const auto from = normal(sender);
    return from == normal(m_remoteUdpEndPoint) || m_peers.count(from) != 0;
}

void LocalUdp::startReceive(BufferPtr) {
    // Datagrams are read once the socket is readable, into the reading
    // thread's buffers: a waiting flow holds no receive buffer of its own.
    awaitReadable(*this, m_socket, m_readArmed, &LocalUdp::onReadable);
}

void LocalUdp::onReadable(const boost::system::error_code& error,
                          const std::shared_ptr<boost::asio::ip::udp::socket>& socket) {
    if (socket != m_socket) {
        return;
    }
    m_readArmed = false;
    boost::system::error_code readError = error;
    // Stands for a wait that itself ended in an error: the drain is skipped and readError keeps
    // the wait's error.
    DrainResult result = DrainResult::kFailed;
    if (!readError) {
        try {
            if (m_bindMode.load()) {
                result = drainDatagramsFrom(
                    socket->native_handle(),
                    [this](BufferPtr& buffer, const boost::asio::ip::udp::endpoint& sender) {
                        return deliverFrom(buffer, sender);
                    },
                    readError);
            } else {
                result = drainDatagrams(
                    socket->native_handle(), [this](BufferPtr& buffer) { return deliver(buffer); },
                    readError);
            }
        } catch (const std::exception& e) {
            PLOG_ERROR("local udp read handling failed:%s", e.what());
            closeSession();
            return;
        }
    }
    // Checked a second time because handing datagrams to the Session can lead back into this
    // object and replace the socket during the drain.
    if (socket != m_socket) {
        return;
    }
    if (!readOnAfterDrain(result, *this, socket->get_executor(), socket, m_readArmed,
                          &LocalUdp::onReadable)) {
        return;
    }
    // operation_aborted comes from a cancel or close on this side, so it is no reason to end the
    // session below.
    const bool bound = m_bindMode.load();
    PLOG_DEBUG("local udp %sread message failed, error:%u message:%s", bound ? "bind " : "",
               static_cast<unsigned>(readError.value()), readError.message().c_str());
    // A bound socket serves the flow's other peers still; a connected one has
    // no other.
    if (readError != boost::asio::error::operation_aborted && !bound) {
        closeSession();
    }
}

bool LocalUdp::deliverFrom(BufferPtr& buffer, const boost::asio::ip::udp::endpoint& sender) {
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("local udp shared session is nullptr");
        return false;
    }
    if (!acceptedSender(sender)) {
        ++m_droppedForeign;
        PLOG_DEBUG("local udp drop datagram from %s:%u, not the flow's peer",
                   sender.address().to_string().c_str(), static_cast<unsigned>(sender.port()));
        // True although nothing was delivered: the return value says whether to read on, and a
        // stray datagram must not stop the flow's real replies queued behind it.
        return true;
    }
    std::shared_ptr<EndPointAdapter> from;
    if (sender.address().is_v4()) {
        from = std::make_shared<EndPointAdapter>(sender.address().to_v4(), sender.port(), 17,
                                                 m_remote.getType(), 0, 0);
    } else {
        from = std::make_shared<EndPointAdapter>(sender.address().to_v6(), sender.port(), 17,
                                                 m_remote.getType(), 0, 0);
    }
    // The sender goes along because a bound flow may have several peers and the Session cannot
    // tell from the payload which one answered.
    session->sendToInput(buffer, from);
    // sendToInput may have ended the flow, in which case the rest of the socket's queue is not
    // wanted.
    return m_socket != nullptr && !session->isClosed();
}

bool LocalUdp::deliver(BufferPtr& buffer) {
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("local udp shared session is nullptr");
        return false;
    }
    // No sender is given: the system passes a connected UDP socket only datagrams from its one
    // peer.
    session->sendToInput(buffer, nullptr);
    return m_socket != nullptr && !session->isClosed();
}

uint64_t LocalUdp::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv local message failed, udp socket is null");
        return 0;
    }
    try {
        // The buffer's own size is not updated, so the caller has to go by the returned count. A
        // datagram longer than max_size is cut and its tail is lost.
        return m_socket->receive(boost::asio::buffer(buffer->data(), buffer->max_size()));
    } catch (const std::exception& e) {
        PLOG_ERROR("recv tcp msg failed, message:%s", e.what());
        return 0;
    }
}

// Without a socket the call returns and the handler is not run, so a caller must not wait for a
// completion in that case. The same holds for asyncRecv.
void LocalUdp::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async send local message failed, udp socket is null");
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void LocalUdp::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async recv local message failed, udp socket is null");
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void LocalUdp::cancel() {
    if (const auto error = transportsocket::cancel(m_socket)) {
        PLOG_DEBUG("cancel local udp socket failed:%s", error.message().c_str());
    }
}

void LocalUdp::close() {
    if (m_socket && m_socket->is_open()) {
        boost::system::error_code ignored;
        // The closed socket object is kept in m_socket; switchBasicFlow tests is_open to see that
        // the flow has ended and must not be revived.
        m_socket->close(ignored);  // runs from Session teardown: must not throw
    }
    m_connected.store(false);
}

int32_t LocalUdp::socketHandle() {
    return transportsocket::handleOf(m_socket, true);
}

std::string LocalUdp::describe() {
    if (!m_socket) {
        return "udp:";
    }
    // Before its connect has completed (and in bind mode, where it never
    // connects) the socket has no peer: describe the destination it was given
    // rather than throw from a description.
    boost::system::error_code localError;
    boost::system::error_code remoteError;
    // Both lookups report through an error code. If the local one fails, as on a closed socket,
    // the text shows the default end point with port 0.
    const auto local = m_socket->local_endpoint(localError);
    auto remote = m_socket->remote_endpoint(remoteError);
    if (remoteError) {
        remote = m_remoteUdpEndPoint;
    }
    return "udp:" + local.address().to_string() + "|" + std::to_string(local.port()) + "|" +
           remote.address().to_string() + "|" + std::to_string(remote.port());
}

void LocalUdp::closeSession() {
    closeFlowSession(m_session, kSessionGone);
}

}  // namespace zvproxy
