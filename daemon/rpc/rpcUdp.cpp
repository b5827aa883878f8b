/*
 * Carries the UDP traffic of one local peer socket to per-route sessions and back. An incoming
 * datagram reaches handleMessage, which reads its 16-byte header, picks an outTag and hands the
 * payload to the session stored under that tag, building one when there is none. Replies come back
 * through RpcUdp::send, which puts a header in front for an unbound peer, and then through the
 * proxy's own send to the socket. Once a bind header has been accepted, later datagrams are taken
 * as bare payload without a header. Idle sessions are closed and erased in separate passes of
 * checkExpired.
 */
#include "daemon/rpc/rpcUdp.h"

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/rpc/rpcWire.h"

namespace zvproxy {

namespace {

constexpr uint16_t kDnsPort = 53;

boost::asio::ip::udp::endpoint udpEndpoint(uint32_t address, uint16_t port) {
    return {boost::asio::ip::address_v4(address), port};
}

// 17 is the IP protocol number of UDP. A v4-mapped IPv6 endpoint counts as v6 here and is not
// unwrapped.
std::shared_ptr<EndPointAdapter> udpAdapter(const boost::asio::ip::udp::endpoint& endpoint,
                                            const std::string& type) {
    if (endpoint.address().is_v6()) {
        return std::make_shared<EndPointAdapter>(endpoint.address().to_v6(), endpoint.port(), 17, type, 0, 0);
    }
    return std::make_shared<EndPointAdapter>(endpoint.address().to_v4(), endpoint.port(), 17, type, 0, 0);
}

}  // namespace

// ---- RpcUdp

RpcUdp::RpcUdp(const boost::asio::ip::udp::endpoint& flow, DnsAnswerHandler dnsAnswer)
    : m_flow(std::make_shared<boost::asio::ip::udp::endpoint>(flow)), m_dnsAnswer(std::move(dnsAnswer)) {}

RpcUdp::~RpcUdp() {
    m_closed.store(true);
}

// The result is 0 on every path, so a caller cannot tell a sent reply from a dropped one.
uint64_t RpcUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (m_closed.load()) {
        PLOG_ERROR("send message rpc udp failed, rpc udp is close");
        return 0;
    }
    if (!buffer) {
        PLOG_ERROR("rpc udp buffer is nullptr");
        return 0;
    }
    // This has to run before the header is prepended, so that the handler is given the DNS message
    // itself and not 16 header bytes in front of it.
    if (m_flow->port() == kDnsPort && m_dnsAnswer) {
        m_dnsAnswer(buffer->c_data(), static_cast<uint32_t>(buffer->size()));
    }
    if (!m_bound) {
        uint16_t port = m_flow->port();
        uint32_t address = m_flow->address().is_v4() ? m_flow->address().to_v4().to_uint() : 0;
        if (endPoint && endPoint->getPort() != kDnsPort) {
            port = endPoint->getPort();
            address = endPoint->getIpv4HostOrder();
        }
        // An unbound peer expects a header on each reply, so one that cannot be given its header
        // is dropped rather than sent bare.
        if (buffer->headroom() < rpcwire::kHeaderSize) {
            PLOG_ERROR("rpc udp reply has no room for its header, dropped");
            return 0;
        }
        uint8_t* header = buffer->prepend(rpcwire::kHeaderSize);
        writeRpcReplyHeader(std::span<uint8_t, rpcwire::kHeaderSize>(header, rpcwire::kHeaderSize), port,
                            address);
    }
    if (m_send) {
        m_send(buffer);
    }
    return 0;
}

uint64_t RpcUdp::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    // Held in a local until the return, because ToSession is handed only the raw pointer.
    auto session = getSession();
    if (m_closed.load() || !session) {
        PLOG_DEBUG("rpc up load udp message failed, share session is released");
        return 0;
    }
    // A bound peer's datagrams name no destination: they go to the flow's, so
    // that outputs which treat DNS apart (port 53) still see it.
    if (!endPoint) {
        endPoint = udpAdapter(*m_flow, getType());
    }
    return m_pendingDatagrams.offer(ToSession{*this, session.get()}, std::move(buffer), std::move(endPoint),
                                    kMaxPending, [](size_t) {
                                        PLOG_DEBUG("rpc udp pending datagrams reached %u, datagram dropped",
                                                   static_cast<unsigned>(kMaxPending));
                                    });
}

void RpcUdp::flush() {
    m_pendingDatagrams.flush(ToSession{*this});
}

// ---- RpcUdpProxy

RpcUdpProxy::RpcUdpProxy(RpcFlowFactory& manager, IoPtr io, std::shared_ptr<Socket> socket,
                         const boost::asio::ip::udp::endpoint& peer)
    : m_manager(manager),
      m_io(std::move(io)),
      m_socket(std::move(socket)),
      m_peer(peer),
      m_expire(sessionClock.load() + kIdleSeconds) {}

RpcUdpProxy::~RpcUdpProxy() {
    PLOG_DEBUG("release rpc udp proxy:%s:%d", m_peer.address().to_string().c_str(),
               static_cast<int>(m_peer.port()));
}

// Works in two modes. Unbound, each datagram must open with a header and may name a new
// destination; bound, the whole datagram is payload for the session under m_outTag. Any arrival
// moves the idle deadline, even one that is then dropped.
void RpcUdpProxy::handleMessage(BufferPtr buffer) {
    m_expire = sessionClock.load() + kIdleSeconds;
    if (m_bound) {
        // A bind to port 53 was held back because routing DNS needs the query, and this is the
        // first datagram that has one. The stored header parses for certain: it was kept only
        // after the same parse had succeeded.
        if (m_pendingDnsBind) {
            const auto header = RpcBindRequest::parse(m_pendingDnsBind->cspan());
            uint32_t gameId = header->gameId;
            const std::string outTag = m_manager.routeForGameDns(
                buffer->data(), static_cast<uint32_t>(buffer->size()), kDnsPort, gameId);
            // The pending bind stays in place when a query is blocked, so the next datagram is
            // routed afresh.
            if (outTag == "block") {
                return;
            }
            m_outTag = outTag;
            createDnsSession(buffer);
            // Only now may the bind be dropped, since createDnsSession reads the destination and
            // game id from it.
            m_pendingDnsBind.reset();
        }
        // A lookup with find adds no empty entry for a tag without a session; such a datagram is
        // dropped.
        auto it = m_sessions.find(m_outTag);
        if (it != m_sessions.end() && it->second) {
            it->second->uploadDatagram(buffer, nullptr);
        }
        return;
    }
    // The parsed header is a copy, so it stays valid after the buffer is advanced past those bytes
    // further down.
    const auto header = RpcBindRequest::parse(buffer->cspan());
    if (!header) {
        PLOG_DEBUG("rpc udp datagram shorter than its header, size:%u, dropped",
                   static_cast<unsigned>(buffer->size()));
        return;
    }
    // Nothing is routed yet: the peer counts as bound from here on, and its next datagram, taken
    // as the query, decides the outTag.
    if (header->port == kDnsPort && header->action == rpcwire::kBind) {
        m_pendingDnsBind = buffer;
        m_bound = true;
        return;
    }
    std::string outTag = "tunnel";
    uint32_t gameId = header->gameId;
    if (header->port == kDnsPort) {
        // The subtraction cannot wrap, since parse has already required 16 bytes. DNS is routed
        // for each query and never cached, because the choice is made from the query's bytes and
        // not only from the server's address.
        outTag = m_manager.routeForGameDns(buffer->data() + rpcwire::kHeaderSize,
                                           static_cast<uint32_t>(buffer->size() - rpcwire::kHeaderSize),
                                           kDnsPort, gameId);
        if (outTag == "block") {
            return;
        }
    } else {
        const uint64_t cacheKey = static_cast<uint64_t>(header->address) << 16 | header->port;
        auto cached = m_outTagCache.find(cacheKey);
        if (cached != m_outTagCache.end()) {
            outTag = cached->second;
        } else {
            auto source =
                std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0, 17, "tunnel", 0, 0);
            auto destination = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(header->address),
                                                                 header->port, 17, "tunnel", 0, 0);
            outTag = m_manager.routeForFlow(source, destination, gameId, header->socketType != 0);
            // A block is not put in the cache, so further datagrams to that destination ask the
            // rules again.
            if (outTag == "block") {
                return;
            }
            if (m_outTagCache.size() >= kMaxOutTagCache) {
                PLOG_WARN("rpc udp proxy %s:%d outTag cache reached %u entries, started afresh",
                          m_peer.address().to_string().c_str(), static_cast<int>(m_peer.port()),
                          static_cast<unsigned>(kMaxOutTagCache));
                // Clearing costs no more than another routeForFlow per destination; the sessions
                // live in m_sessions and are untouched.
                m_outTagCache.clear();
            }
            m_outTagCache.emplace(cacheKey, outTag);
        }
    }
    // Must come before createSession, because adopt copies m_bound into the new input and so
    // decides whether its replies carry a header. A blocked bind has returned above and leaves the
    // peer unbound.
    if (header->action == rpcwire::kBind) {
        m_bound = true;
    }
    m_outTag = outTag;
    auto it = m_sessions.find(m_outTag);
    // createSession needs the header still in front and strips it itself, so the advance below is
    // only for a session that exists already.
    if (it == m_sessions.end() || !it->second) {
        createSession(buffer);
        return;
    }
    buffer->advance(rpcwire::kHeaderSize);
    const auto to = header->port == kDnsPort ? udpEndpoint(0x7F000001u, kDnsPort)
                                             : udpEndpoint(header->address, header->port);
    it->second->uploadDatagram(buffer, udpAdapter(to, m_outTag));
}

// Joins the two halves made by the factory into a Session and stores it under m_outTag, which the
// caller must have set. The second half has to be an RpcUdp, or the cast gives null. On failure
// the first half, if there is one, is closed and the map stays as it was.
bool RpcUdpProxy::adopt(const RpcFlowFactory::Flow& flow, uint32_t gameId) {
    auto input = std::dynamic_pointer_cast<RpcUdp>(flow.second);
    std::shared_ptr<Session> session;
    if (input && flow.first) {
        session = std::make_shared<Session>(m_io, input, flow.first);
    }
    if (!session) {
        PLOG_ERROR("[rpc udp]: transporter get or seesion get failed ! game_id:%d", static_cast<int>(gameId));
        if (flow.first) {
            flow.first->close();
        }
        return false;
    }
    input->setSession(session);
    flow.first->setSession(session);
    input->setType(m_outTag);
    input->setBound(m_bound);
    // The proxy owns the session built on this input, so a strong pointer in the handler would
    // close an ownership cycle. Replies that arrive after the proxy is gone are dropped.
    std::weak_ptr<RpcUdpProxy> weak = weak_from_this();
    input->setSendHandler([weak](BufferPtr reply) {
        if (auto self = weak.lock()) {
            self->send(std::move(reply));
        }
    });
    m_sessions[m_outTag] = session;
    return true;
}

// The datagram must hold a whole header, as the parse is not checked here; handleMessage has done
// so.
void RpcUdpProxy::createSession(BufferPtr datagram) {
    const auto header = RpcBindRequest::parse(datagram->cspan());
    const auto destination = udpEndpoint(header->address, header->port);
    datagram->advance(rpcwire::kHeaderSize);
    const auto flow =
        m_manager.createUdpFlow(datagram, destination, m_peer, header->gameId, header->socketType);
    if (!adopt(flow, header->gameId)) {
        return;
    }
    m_sessions[m_outTag]->uploadDatagram(datagram, udpAdapter(destination, m_outTag));
}

// The query is bare payload and the destination comes from the pending bind. The query is not
// uploaded here: handleMessage does that right afterwards, through the session map.
void RpcUdpProxy::createDnsSession(BufferPtr query) {
    const auto header = RpcBindRequest::parse(m_pendingDnsBind->cspan());
    const auto destination = udpEndpoint(header->address, header->port);
    const auto flow = m_manager.createUdpFlow(query, destination, m_peer, header->gameId, header->socketType);
    adopt(flow, header->gameId);
}

// A reply counts as activity too and moves the idle deadline.
void RpcUdpProxy::send(BufferPtr buffer) {
    m_expire = sessionClock.load() + kIdleSeconds;
    if (!m_socket) {
        PLOG_ERROR("rpc udp socket is nullptr");
        return;
    }
    // The peer closed its socket: another may hold its address by now.
    if (m_manager.peerSocketGone(m_peer)) {
        PLOG_DEBUG("rpc udp reply to %s:%d dropped, the peer socket is gone",
                   m_peer.address().to_string().c_str(), static_cast<int>(m_peer.port()));
        return;
    }
    try {
        const size_t sent = m_socket->send_to(boost::asio::buffer(buffer->c_data(), buffer->size()), m_peer);
        if (sent < buffer->size()) {
            PLOG_ERROR("rpc send all msg failed, send size:%d, buffer size:%d", static_cast<int>(sent),
                       static_cast<int>(buffer->size()));
        }
    } catch (const std::exception& e) {
        // The sessions are closed but stay in the map; checkExpired erases them later.
        closeSessions();
        PLOG_ERROR("send rpc udp msg failed, message:%s", e.what());
    }
}

void RpcUdpProxy::closeSessions() {
    for (auto& [tag, session] : m_sessions) {
        if (session) {
            session->close();
        }
    }
}

void RpcUdpProxy::release() {
    for (auto& [tag, session] : m_sessions) {
        if (session) {
            session->destroy();
        }
    }
    m_outTagCache.clear();
}

// A session goes in two steps: the pass that finds it expired closes it, and a later pass that
// finds it expired and closed prints its statistics and erases it. The result concerns the proxy
// itself and is true only once the clock has passed m_expire, not when it equals it.
bool RpcUdpProxy::checkExpired() {
    const uint64_t now = sessionClock.load();
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        auto& session = it->second;
        if (session && session->isExpired(now)) {
            if (!session->isClosed()) {
                session->close();
            } else {
                // Must precede the erase, because session is a reference into the map entry.
                session->printStat();
                it = m_sessions.erase(it);
                continue;
            }
        }
        ++it;
    }
    return m_expire < now;
}

}  // namespace zvproxy
