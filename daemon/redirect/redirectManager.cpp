/*
 * Serves local programs by pairing each accepted TCP connection or DNS datagram with an output
 * from postDataMessage in one session. The constructor opens nothing; init starts both listeners,
 * and from then on asio completions drive the work, each arming the next accept or receive. An
 * arrival is served only if a target is set, the owner of the peer's socket is authorised and the
 * session count is below the cap; a route function picks the tag its output is requested with.
 * releaseExpired sweeps the shared session map, and stop ends both loops.
 */
#include "daemon/redirect/redirectManager.h"

#include <stdexcept>
#include <vector>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/common/sessionSweep.h"
#include "daemon/redirect/redirectTcp.h"
#include "daemon/redirect/redirectUdp.h"
#include "platform/netlink/socketOwner.h"

namespace zvproxy {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

}  // namespace

// Registers a factory rather than an instance. The manager must be owned by a shared_ptr, because
// its handlers reach it through weak_from_this, which is empty otherwise.
void RedirectManager::install() {
    LwipManager::setRedirectMaker([](IoPtr io, RouteFn flowRoute, DnsFn dnsRoute) {
        return std::make_shared<RedirectManager>(std::move(io), std::move(flowRoute), std::move(dnsRoute));
    });
}

RedirectManager::RedirectManager(IoPtr io, RouteFn flowRoute, DnsFn dnsRoute)
    : m_ioContext(std::move(io)), m_flowRoute(std::move(flowRoute)), m_dnsRoute(std::move(dnsRoute)) {
    // Left closed until init, because startAccept needs weak_from_this, and that does not work
    // inside a constructor.
    m_acceptor = std::make_shared<tcp::acceptor>(*m_ioContext);
    m_acceptTimer = std::make_shared<AsioTimer>(*m_ioContext);
}

RedirectManager::~RedirectManager() {
    boost::system::error_code ignored;
    m_acceptor->close(ignored);
    if (m_udpSocket) {
        m_udpSocket->close(ignored);
    }
}

void RedirectManager::init() {
    m_owners = std::make_unique<SocketOwnerLookup>();
    // A TCP failure, such as a port already taken, also leaves UDP unstarted, while a UDP failure
    // leaves TCP accepting. In both cases init returns normally and only the log tells.
    try {
        startTcp();
        startAccept();
        startUdp();
    } catch (const std::exception& e) {
        PLOG_ERROR("init redirect input failed, messgae:%s", e.what());
    }
}

void RedirectManager::startTcp() {
    const ClientConfigure* settings = ClientConfigure::instance();
    const auto address = boost::asio::ip::make_address(settings->redirectAddress);
    // The listeners hand flows into the relay: they face this host only.
    if (!isLoopbackAddress(address)) {
        throw std::runtime_error("redirect address " + settings->redirectAddress +
                                 " is not a loopback address");
    }
    tcp::endpoint endpoint(address, settings->redirectPort);
    m_acceptor->open(endpoint.protocol());
    // Lets a restart bind over connections still in TIME_WAIT; Linux lets
    // nobody bind beside a listening socket, with or without it.
    m_acceptor->set_option(tcp::acceptor::reuse_address(true));
    m_acceptor->bind(endpoint);
    m_acceptor->listen(128);
    PLOG_INFO("redirect tcp listen:%s:%d", settings->redirectAddress.c_str(),
              static_cast<int>(settings->redirectPort));
}

void RedirectManager::startUdp() {
    const uint16_t port = ClientConfigure::instance()->redirectPort;
    m_udpSocket = std::make_shared<udp::socket>(*m_ioContext);
    m_udpSocket->open(udp::v4());
    // No address reuse: with it any local user could bind the same address
    // and port beside us and answer the queries sent here.
    m_udpSocket->bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    // RedirectUdp::send replies synchronously through this same socket; in non-blocking mode a
    // full send buffer gives an error there instead of stalling the engine thread.
    m_udpSocket->non_blocking(true);
    startReceive();
    PLOG_INFO("redirect udp listen:127.0.0.1:%d", static_cast<int>(port));
}

std::optional<SocketIdentity> RedirectManager::servedPeer(uint8_t protocol,
                                                          const boost::asio::ip::address& address,
                                                          uint16_t port, const tcp::endpoint& ours) {
    // Looks the peer's socket up by both of its ends; the TCP endpoint type serves UDP too, merely
    // as an address and port pair. An owner that cannot be found is refused like an unauthorised
    // one.
    const auto owner = m_owners->find(protocol, {address, port}, {ours.address(), ours.port()});
    if (owner && localPeerAuthorised(owner->uid)) {
        return owner;
    }
    // Port in the upper 16 bits, protocol in the lower: UDP port 5353 gives 0x14E90011. Emptying
    // the set at the limit bounds its memory, at the price of some repeated log lines.
    const uint32_t key = static_cast<uint32_t>(port) << 16 | protocol;
    if (m_refusedLogged.size() >= kMaxSessions) {
        m_refusedLogged.clear();
    }
    // Refused TCP peers are logged each time and never enter the set, because the test
    // short-circuits. For UDP, insert tells whether the key is new, so repeated queries from one
    // port do not flood the log.
    if (protocol == 6 || m_refusedLogged.insert(key).second) {
        PLOG_WARN("redirect %s peer %s:%d refused, owner uid:%s", protocol == 6 ? "tcp" : "udp",
                  address.to_string().c_str(), static_cast<int>(port),
                  owner ? std::to_string(owner->uid).c_str() : "unknown");
    }
    return std::nullopt;
}

// On false the session has not been stored and the caller must destroy it. With 4096 sessions held
// the next is refused. Ids start at 1, as the counter is incremented before use.
bool RedirectManager::addSession(const std::shared_ptr<Session>& session) {
    if (m_sessions.size() >= kMaxSessions) {
        if (!m_capLogged) {
            PLOG_WARN("redirect sessions reached %u, new flows are refused",
                      static_cast<unsigned>(kMaxSessions));
            m_capLogged = true;
        }
        return false;
    }
    m_sessions.emplace(++m_nextSessionId, session);
    return true;
}

// ---- UDP

void RedirectManager::startReceive() {
    if (!m_udpSocket || m_stopped) {
        return;
    }
    // Each receive gets its own buffer, since the previous one may still be queued in a session.
    // The handler owns buffer and sender because asio writes to them until completion, and holds
    // the manager weakly so a waiting receive does not keep it alive.
    BufferPtr buffer = newFrameBuffer(BufferManager::getFrame());
    auto sender = std::make_shared<udp::endpoint>();
    std::weak_ptr<RedirectManager> weak = weak_from_this();
    m_udpSocket->async_receive_from(
        boost::asio::buffer(buffer->data(), buffer->max_size()), *sender,
        [weak, buffer, sender](const boost::system::error_code& error, size_t bytes) {
            if (auto self = weak.lock()) {
                self->onUdpReceive(buffer, sender, error, bytes);
            }
        });
}

// Unless the socket was cancelled or closed, each outcome arms one further receive, so a refused
// or failing datagram does not end the loop.
void RedirectManager::onUdpReceive(BufferPtr buffer, std::shared_ptr<udp::endpoint> sender,
                                   const boost::system::error_code& error, size_t bytes) {
    if (error) {
        PLOG_DEBUG("rpc input udp read message failed, error:%u message:%s",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        // A closed socket ends the loop; anything else is retried.
        if (error != boost::asio::error::operation_aborted && error != boost::asio::error::bad_descriptor) {
            startReceive();
        }
        return;
    }
    try {
        buffer->set_size(bytes);
        boost::system::error_code ignored;
        const udp::endpoint ours = m_udpSocket->local_endpoint(ignored);
        const tcp::endpoint oursEnd(ours.address(), ours.port());
        const auto peer =
            m_target ? servedPeer(17, sender->address(), sender->port(), oursEnd) : std::nullopt;
        if (!peer) {
            startReceive();
            return;
        }
        const std::string outTag =
            m_dnsRoute ? m_dnsRoute(buffer->c_data(), static_cast<uint32_t>(bytes)) : std::string("tunnel");
        // Port 53 matters beyond routing: RedirectUdp::send shows replies to the DNS observer only
        // for that port. Protocol 17 is UDP, and createUdpSession reads the tag back with getType.
        auto destination =
            std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::loopback(), 53, 17, outTag, 0, 0);
        auto input = std::make_shared<RedirectUdp>(m_udpSocket, *sender, destination, m_dnsRoute);
        // A late answer must not reach whoever took the address after the
        // asking socket closed.
        std::weak_ptr<RedirectManager> weak = weak_from_this();
        // Repeats the owner lookup at answer time and compares it with the identity found for the
        // question. The manager is captured weakly because it reaches this check through its own
        // session, and a strong reference would form a cycle.
        input->setPeerCheck([weak, asker = *sender, socket = *peer, oursEnd] {
            auto self = weak.lock();
            return self && self->m_owners &&
                   self->m_owners->find(17, {asker.address(), asker.port()},
                                        {oursEnd.address(), oursEnd.port()}) == socket;
        });
        // The result is ignored: without a session the datagram is dropped. Two queries from one
        // port get two sessions.
        createUdpSession(destination, input, buffer);
    } catch (const std::exception& e) {
        PLOG_ERROR("redirect udp datagram dropped:%s", e.what());
    }
    startReceive();
}

int RedirectManager::createUdpSession(const std::shared_ptr<EndPointAdapter>& destination,
                                      const std::shared_ptr<RedirectUdp>& input, BufferPtr first) {
    const std::string outTag = destination->getType();
    PLOG_DEBUG("create udp session:%s, type:%s", destination->toString().c_str(), outTag.c_str());
    const EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, 17, outTag, 0, 0);
    auto output = postDataMessage(*destination, source, ClientConfigure::instance()->gameId);
    if (!output || !input) {
        PLOG_ERROR("[udp]: transporter get or seesion get failed !");
        return 0;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    // Both transports must know the session before the first upload, since RedirectUdp::upload
    // drops a buffer when it finds none.
    output->setSession(session);
    input->setSession(session);
    input->setType(outTag);
    if (!addSession(session)) {
        // A session outside the map is reached by neither the sweep nor stop, so it has to be
        // ended here.
        session->destroy();
        return 0;
    }
    input->upload(first, destination);
    return 1;
}

// ---- TCP

void RedirectManager::startAccept() {
    if (m_stopped || !m_acceptor->is_open()) {
        return;
    }
    auto socket = std::make_shared<tcp::socket>(*m_ioContext);
    std::weak_ptr<RedirectManager> weak = weak_from_this();
    m_acceptor->async_accept(*socket, [weak, socket](const boost::system::error_code& error) {
        if (auto self = weak.lock()) {
            self->onAccept(socket, error);
        }
    });
}

void RedirectManager::onAccept(std::shared_ptr<tcp::socket> socket, const boost::system::error_code& error) {
    if (error) {
        if (error == boost::asio::error::operation_aborted || m_stopped || !m_acceptor->is_open()) {
            return;
        }
        PLOG_ERROR("RedirectManager accept error, error:%u message:%s", static_cast<unsigned>(error.value()),
                   error.message().c_str());
        // Out of descriptors and the like: accepting resumes after a pause.
        std::weak_ptr<RedirectManager> weak = weak_from_this();
        if (m_acceptTimer) {
            // Retrying at once would probably fail the same way and keep the engine thread
            // spinning while the shortage lasts.
            m_acceptTimer->async_wait_times(kAcceptRetryTicks, [weak] {
                if (auto self = weak.lock()) {
                    self->startAccept();
                }
            });
        }
        return;
    }
    // Armed before this connection is examined, so none of the returns below can end the accept
    // loop.
    startAccept();
    if (!m_target) {
        boost::system::error_code ignored;
        socket->close(ignored);
        return;
    }
    std::shared_ptr<RedirectTcp> input;
    try {
        input = std::make_shared<RedirectTcp>(*m_ioContext, socket);
    } catch (const std::exception& e) {
        PLOG_DEBUG("redirect tcp connection gone before it was served:%s", e.what());
        return;
    }
    // Null when the connection was made straight to the listener. An IPv6 destination is refused
    // too, because to_v4 below would throw on it.
    auto destination = input->getRemoteSockaddr();
    // The program's own socket still names the destination it connected to:
    // the filter rewrote the packets, not the socket.
    if (!destination || !destination->address().is_v4() ||
        !servedPeer(6, input->peer().address(), input->peer().port(), *destination)) {
        input->close();
        return;
    }
    auto source = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4::any(), 0, 6, "tunnel", 0, 0);
    auto target = std::make_shared<EndPointAdapter>(destination->address().to_v4(), destination->port(), 6,
                                                    "tunnel", 0, 0);
    uint32_t gameId = ClientConfigure::instance()->gameId;
    const std::string outTag =
        m_flowRoute ? m_flowRoute(source, target, gameId, false) : std::string("tunnel");
    // Settled before any output is requested, so a blocked program just sees its connection
    // closed.
    if (outTag == "block") {
        input->close();
        return;
    }
    PLOG_DEBUG("create RedirectManager tcp session, session type:%s, game id:%d", outTag.c_str(),
               static_cast<int>(ClientConfigure::instance()->gameId));
    if (createTcpSession(outTag, *destination, input, ClientConfigure::instance()->gameId) == 0) {
        // Nothing would carry what the program sends.
        input->close();
        return;
    }
    // Reading starts only after the session is attached; bytes read earlier would reach upload
    // without one and be lost.
    input->startRead(nullptr);
}

int RedirectManager::createTcpSession(const std::string& outTag, const tcp::endpoint& destination,
                                      const std::shared_ptr<RedirectTcp>& input, uint32_t gameId) {
    if (!destination.address().is_v4()) {
        return 0;
    }
    const EndPointAdapter flow(destination.address().to_v4(), destination.port(), 6, outTag, 0, 0);
    const EndPointAdapter source(boost::asio::ip::address_v4::any(), 0, 6, outTag, 0, 0);
    PLOG_DEBUG("create redirect tcp session:%s:%d, type:%s", destination.address().to_string().c_str(),
               static_cast<int>(destination.port()), outTag.c_str());
    auto output = postDataMessage(flow, source, gameId);
    if (!output || !input) {
        PLOG_ERROR("[tcp]: transporter get or seesion get failed ! game_id:%d", static_cast<int>(gameId));
        return 0;
    }
    auto session = std::make_shared<Session>(m_ioContext, input, output);
    input->setType(outTag);
    output->setSession(session);
    input->setSession(session);
    if (!addSession(session)) {
        session->destroy();
        return 0;
    }
    return 1;
}

// ---- sweep and stop

void RedirectManager::releaseExpired() {
    // Cursor and batch size are members because the progress of the sweep has to survive from one
    // call to the next.
    sweepSessions(m_sessions, m_sweepCursor, m_sweepBatch, sessionClock.load(),
                  [](uint64_t id, const std::shared_ptr<Session>& session) {
                      PLOG_DEBUG("release redirect tcp session id:%u", static_cast<unsigned>(id));
                      if (session) {
                          session->printStat();
                      }
                  });
    // Below the cap again, so the next time it is reached addSession logs a new warning.
    if (m_sessions.size() < kMaxSessions) {
        m_capLogged = false;
    }
}

void RedirectManager::stop() {
    if (m_stopped) {
        return;
    }
    // Set before anything is torn down, so that startAccept and startReceive already refuse to arm
    // if a handler calls them from here on.
    m_stopped = true;
    for (auto& [id, session] : m_sessions) {
        if (session) {
            session->destroy();
        }
    }
    m_target.reset();
    if (m_acceptTimer) {
        m_acceptTimer->setHalted(true);
        m_acceptTimer->cancel();
    }
    boost::system::error_code ignored;
    m_acceptor->close(ignored);
    // Datagrams after the stop would find no target: the UDP loop ends too.
    if (m_udpSocket) {
        m_udpSocket->close(ignored);
    }
}

std::optional<tcp::endpoint> RedirectManager::tcpEndpoint() const {
    boost::system::error_code error;
    if (!m_acceptor->is_open()) {
        return std::nullopt;
    }
    // Asks the socket rather than the settings, so with port 0 configured the result carries the
    // port the system chose. Before init and after stop the result is empty.
    auto endpoint = m_acceptor->local_endpoint(error);
    return error ? std::nullopt : std::optional<tcp::endpoint>(endpoint);
}

}  // namespace zvproxy
