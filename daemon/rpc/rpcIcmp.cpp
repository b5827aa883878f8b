/*
 * Relays ICMP traffic of one peer over datagrams that carry an RPC header. RpcIcmpProxy takes the
 * peer's datagrams, has the factory make an input and an output, joins them in a Session and
 * uploads the payload without its header. Replies come back through RpcIcmp::send(), which puts a
 * header in front and hands them to the proxy's socket through a handler. The owner is expected to
 * call checkExpired() to retire idle sessions.
 */
#include "daemon/rpc/rpcIcmp.h"

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/rpc/rpcWire.h"

namespace zvproxy {

// ---- RpcIcmp

RpcIcmp::RpcIcmp(const boost::asio::ip::udp::endpoint& flow)
    : m_flow(std::make_shared<boost::asio::ip::udp::endpoint>(flow)) {}

RpcIcmp::~RpcIcmp() {
    m_closed.store(true);
}

// Returns 0 on every path, so the result does not tell a sent reply from a dropped one.
uint64_t RpcIcmp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (m_closed.load()) {
        PLOG_ERROR("send message rpc udp failed, rpc udp is close");
        return 0;
    }
    if (!buffer) {
        PLOG_ERROR("rpc udp buffer is nullptr");
        return 0;
    }
    // The header is written in place in front of the payload, so the buffer must have that space
    // reserved.
    if (buffer->headroom() < rpcwire::kHeaderSize) {
        PLOG_ERROR("rpc icmp reply has no room for its header, dropped");
        return 0;
    }
    // The header field holds an IPv4 address; any other kind is written as 0.
    const uint32_t address = m_flow->address().is_v4() ? m_flow->address().to_v4().to_uint() : 0;
    uint8_t* header = buffer->prepend(rpcwire::kHeaderSize);
    writeRpcReplyHeader(std::span<uint8_t, rpcwire::kHeaderSize>(header, rpcwire::kHeaderSize),
                        m_flow->port(), address, false);
    // The handler is set by createSession(); a reply that comes before it is discarded.
    if (m_send) {
        m_send(buffer);
    }
    return 0;
}

uint64_t RpcIcmp::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (m_closed.load()) {
        PLOG_ERROR("ignore rpc receive udp message,udp client is closed");
        return 0;
    }
    // Held in a local for the whole call, because ToSession receives only the raw pointer.
    auto session = getSession();
    if (!session) {
        PLOG_ERROR("rpc up load udp message failed, share session is released");
        return 0;
    }
    return m_pendingMessages.offer(ToSession{*this, session.get()}, std::move(buffer), nullptr, kMaxPending,
                                   [](size_t) {});
}

void RpcIcmp::flush() {
    m_pendingMessages.flush(ToSession{*this});
}

// ---- RpcIcmpProxy

RpcIcmpProxy::RpcIcmpProxy(IoPtr io, std::shared_ptr<Socket> socket,
                           const boost::asio::ip::udp::endpoint& peer, RpcFlowFactory& factory)
    : m_peer(peer),
      m_expire(sessionClock.load() + kIdleSeconds),
      m_socket(std::move(socket)),
      m_io(std::move(io)),
      m_factory(factory) {}

RpcIcmpProxy::~RpcIcmpProxy() {
    PLOG_DEBUG("release rpc icmp proxy:%s:%d", m_peer.address().to_string().c_str(),
               static_cast<int>(m_peer.port()));
}

void RpcIcmpProxy::handleMessage(BufferPtr buffer) {
    // Done before the size check, so even a datagram that is then dropped keeps the proxy from
    // idling out.
    m_expire = sessionClock.load() + kIdleSeconds;
    if (buffer->size() < rpcwire::kHeaderSize) {
        PLOG_DEBUG("rpc icmp datagram shorter than its header, size:%u, dropped",
                   static_cast<unsigned>(buffer->size()));
        return;
    }
    // Until a header with action kIcmpStart arrives, each datagram goes through createSession().
    // After that the header is stripped without being read, and the payload goes to the existing
    // session.
    if (!m_started) {
        const auto header = RpcBindRequest::parse(buffer->cspan());
        if (header->action == rpcwire::kIcmpStart) {
            m_started = true;
        }
        createSession(buffer);
        return;
    }
    buffer->advance(rpcwire::kHeaderSize);
    if (m_session) {
        m_session->uploadDatagram(buffer, nullptr);
    }
}

void RpcIcmpProxy::createSession(BufferPtr datagram) {
    const auto header = RpcBindRequest::parse(datagram->cspan());
    const boost::asio::ip::udp::endpoint destination(boost::asio::ip::address_v4(header->address),
                                                     header->port);
    const auto flow =
        m_factory.createIcmpFlow(datagram, destination, m_peer, header->gameId, header->socketType);
    // The cast gives null when the factory's input is of another type, which is handled below like
    // a failed creation.
    auto input = std::dynamic_pointer_cast<RpcIcmp>(flow.second);
    std::shared_ptr<Session> session;
    if (input && flow.first) {
        session = std::make_shared<Session>(m_io, input, flow.first);
    }
    if (!session) {
        PLOG_ERROR("[rpc icmp]: transporter get or seesion get failed ! game_id:%d",
                   static_cast<int>(header->gameId));
        // No session will own this output, so it is closed here.
        if (flow.first) {
            flow.first->close();
        }
        return;
    }
    input->setSession(session);
    flow.first->setSession(session);
    // A weak reference, so that the handler, which the session's input holds, does not keep the
    // proxy alive.
    std::weak_ptr<RpcIcmpProxy> weak = weak_from_this();
    input->setSendHandler([weak](BufferPtr reply) {
        if (auto self = weak.lock()) {
            self->send(std::move(reply));
        }
    });
    m_session = session;
    // The factory was given the datagram with its header; the session gets the payload only. This
    // upload comes last because a reply needs the handler set above.
    datagram->advance(rpcwire::kHeaderSize);
    m_session->uploadDatagram(datagram, nullptr);
}

void RpcIcmpProxy::send(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_ERROR("rpc icmp socket is nullptr");
        return;
    }
    // The peer closed its socket: another may hold its address by now.
    if (m_factory.peerSocketGone(m_peer)) {
        PLOG_DEBUG("rpc icmp reply to %s:%d dropped, the peer socket is gone",
                   m_peer.address().to_string().c_str(), static_cast<int>(m_peer.port()));
        return;
    }
    // This form of send_to() throws on a socket error; catching it keeps one failed reply from
    // unwinding into the caller.
    try {
        const size_t sent = m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_peer);
        if (sent < buffer->size()) {
            PLOG_ERROR("rpc send all msg failed, send size:%d, buffer size:%d", static_cast<int>(sent),
                       static_cast<int>(buffer->size()));
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("send rpc icmp msg failed, message:%s", e.what());
    }
}

// Afterwards checkExpired() returns true, as no session is left.
void RpcIcmpProxy::release() {
    // Its output (a relay tunnel) ends now, not when the last reference goes.
    if (m_session) {
        m_session->destroy();
    }
    m_session.reset();
}

// An expired session goes in two steps: one call closes it, and a later call that finds it closed
// prints its statistics and drops it.
bool RpcIcmpProxy::checkExpired() {
    if (!m_session) {
        return true;
    }
    const uint64_t now = sessionClock.load();
    if (m_session->isExpired(now)) {
        if (!m_session->isClosed()) {
            m_session->close();
        } else {
            m_session->printStat();
            m_session.reset();
        }
    }
    // The deadline itself still counts as alive: with m_expire at 100, the result is false at 100
    // and true at 101.
    return m_expire < now;
}

}  // namespace zvproxy
