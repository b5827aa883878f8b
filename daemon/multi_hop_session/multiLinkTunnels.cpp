/*
 * Carries one UDP or ICMP flow over several UDP sockets at once, sending framed datagrams on the
 * links that count as alive and passing replies to the flow's session. A payload goes from send
 * through the virtual sendPacket and sendLinkFramed to sendAll, which picks links by the liveness
 * state that send, noteSent and onRead keep in each link. Incoming datagrams go from a link's
 * onRead through its callback to onLinkData, where one reader shared by the links drops repeats
 * and joins pieces. start needs a tunnel already held by a shared pointer, since the callbacks
 * lock a weak one.
 */
#include "daemon/multi_hop_session/multiLinkTunnels.h"

#include <boost/system/system_error.hpp>

#include "daemon/common/bufferManager.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/multi_hop_session/hopTunnels.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

using boost::asio::ip::udp;

namespace {

constexpr uint16_t kDnsPort = 53;
constexpr uint8_t kNetworkIpv6 = 6;  // EndPointAdapter's network protocol of an IPv6 end

}  // namespace

// ---- one link ----

std::chrono::milliseconds& MultiLinkUdpSocket::silenceLimit() {
    // The returned reference lets a caller change the one limit that all links share; isDead reads
    // it on each call, so a change takes effect at once.
    static std::chrono::milliseconds limit{1500};
    return limit;
}

std::chrono::milliseconds& MultiLinkUdpSocket::probeInterval() {
    static std::chrono::milliseconds interval{500};
    return interval;
}

void MultiLinkUdpSocket::open(boost::asio::io_context& io, const udp::endpoint& remote,
                              const PbOptionInfo& option, Callback callback) {
    m_option = option;
    m_callback = std::move(callback);
    auto socket = std::make_shared<udp::socket>(io);
    openFlowSocket(*socket, remote.protocol());
    // Without the hook the link would be routed into the engine's own TUN.
    protectNewSocket(socket->native_handle(), false);
    // Port 0 leaves the choice of port to the system while the source address is fixed. This has
    // to come before connect, which would otherwise pick the local address itself.
    if (auto local = localBindAddress()) {
        socket->bind(udp::endpoint(*local, 0));
    }
    socket->connect(remote);
    // Assigned after the steps that can throw, so a failed open on a new link leaves m_socket null
    // and isDead reports the link dead.
    m_socket = socket;
    m_remote = remote;
    m_lastHeard = Clock::now();
    startReceive(BufferPtr());
}

void MultiLinkUdpSocket::startReceive(BufferPtr buffer) {
    if (!m_socket) {
        return;
    }
    buffer = receiveBuffer(buffer);
    // The handler keeps the socket it was started on; comparing it with m_socket tells a receive
    // left over from before close or reopen from a current one.
    auto socket = m_socket;
    socket->async_receive(boost::asio::buffer(buffer->data(), buffer->max_size()),
                          [self = shared_from_this(), socket, buffer](const boost::system::error_code& error,
                                                                      std::size_t bytes) {
                              if (socket != self->m_socket) {
                                  return;  // closed; the loop ends
                              }
                              self->onRead(buffer, error, bytes);
                          });
}

void MultiLinkUdpSocket::onRead(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        if (error == boost::asio::error::connection_refused) {
            // The node's port is not there (yet): the link is dead, but its
            // receive goes on so that it can come back.
            m_sendFailed = true;
            startReceive(buffer);
            return;
        }
        // Any other error ends the receive loop on this socket; receiving starts again with the
        // next open or reopen.
        PLOG_TRACE("multi link tunnel udp read message failed, error:%u message:%s",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        return;
    }
    if (m_wasDead) {
        PLOG_INFO("multi link %s:%d answers again", m_remote.address().to_string().c_str(), m_remote.port());
        m_wasDead = false;
    }
    // Liveness is renewed before the callback looks at the bytes, so even a datagram the reader
    // rejects proves that the link answers.
    m_lastHeard = Clock::now();
    m_sentSinceHeard = 0;
    m_sendFailed = false;
    // The span points into the buffer that is handed to the next receive, so the callback must use
    // or copy the bytes before it returns.
    if (m_callback) {
        m_callback(*this, {buffer->c_data(), bytes});
    }
    startReceive(buffer);
}

void MultiLinkUdpSocket::reopen() {
    if (!m_socket) {
        return;
    }
    // Fetched from the socket before close gives it up; open needs the same context for the new
    // socket.
    auto& io = static_cast<boost::asio::io_context&>(m_socket->get_executor().context());
    // The old socket's pending receive finds it replaced and ends there.
    close();
    // m_wasDead is kept, so the first datagram on the new socket still logs that a dead link
    // answers again.
    m_sendFailed = false;
    m_sentSinceHeard = 0;
    open(io, m_remote, m_option, m_callback);
    sendConnectRecord();
}

size_t MultiLinkUdpSocket::send(std::span<const uint8_t> bytes) {
    if (!m_socket) {
        return 0;
    }
    boost::system::error_code error;
    const size_t sent = sendDatagram(*m_socket, bytes.data(), bytes.size(), error);
    if (error) {
        PLOG_ERROR("multi link tunnel send udp msg failed, message:%s", error.message().c_str());
        // A failed send makes the link dead at once, without waiting for the silence limit; the
        // next datagram heard, or reopen, clears the mark.
        m_sendFailed = true;
        return 0;
    }
    return sent;
}

size_t MultiLinkUdpSocket::sendConnectRecord() {
    BufferPtr record = hopConnectRecordBuffer(m_option);
    return send(record->cspan());
}

// Runs after the copy is sent, and also when that send failed. The datagram that tips a link into
// dead already counts as a probe if the last one is at least an interval old, so with 500 ms the
// next copy follows half a second later.
void MultiLinkUdpSocket::noteSent(Clock::time_point now) {
    ++m_sentSinceHeard;
    if (isDead(now)) {
        if (!m_wasDead) {
            PLOG_INFO("multi link %s:%d is silent, only probed from now on",
                      m_remote.address().to_string().c_str(), m_remote.port());
            m_wasDead = true;
        }
        if (probeDue(now)) {
            m_lastProbe = now;
        }
    }
}

bool MultiLinkUdpSocket::isDead(Clock::time_point now) const {
    if (!m_socket) {
        return true;
    }
    // Count and time must both be reached: with a limit of 1500 ms, 3 datagrams unanswered for 10
    // seconds leave the link alive, as do 40 within one second, but 4 datagrams and 1500 ms of
    // silence make it dead.
    return m_sendFailed || (m_sentSinceHeard >= kDeadAfterSends && now - m_lastHeard >= silenceLimit());
}

bool MultiLinkUdpSocket::probeDue(Clock::time_point now) const {
    return m_socket && now - m_lastProbe >= probeInterval();
}

void MultiLinkUdpSocket::cancel() {
    if (const auto error = transportsocket::cancel(m_socket)) {
        PLOG_ERROR("cancel udp socket failed:%s", error.message().c_str());
    }
}

void MultiLinkUdpSocket::close() {
    transportsocket::closeAndRelease(m_socket);
}

int32_t MultiLinkUdpSocket::socketHandle() const {
    return m_socket && m_socket->is_open() ? static_cast<int32_t>(m_socket->native_handle()) : -1;
}

// ---- the tunnel ----

MultiLinkTunnelUdp::MultiLinkTunnelUdp(const EndPointAdapter& destination, uint32_t fragmentLimit)
    : OutputTransportBase(destination), m_fragmentLimit(fragmentLimit) {}

MultiLinkTunnelUdp::~MultiLinkTunnelUdp() {
    // Pending receives hold their links by shared pointer, so dropping m_links alone would leave
    // the sockets open after the tunnel is gone.
    for (const auto& link : m_links) {
        link->close();
    }
}

void MultiLinkTunnelUdp::start(boost::asio::io_context& io, const std::vector<Link>& links) {
    std::weak_ptr<MultiLinkTunnelUdp> weak = weak_from_this();
    for (const Link& entry : links) {
        auto link = std::make_shared<MultiLinkUdpSocket>();
        // The link holds its tunnel weakly: a flow that is gone takes no
        // datagram, whichever link brings it.
        link->open(io, entry.first, entry.second,
                   [weak](MultiLinkUdpSocket& from, std::span<const uint8_t> d) {
                       if (auto self = weak.lock()) {
                           self->onLinkData(from, d);
                       }
                   });
        // The record goes out before the link joins m_links, so no payload is sent on the link
        // ahead of it. If open throws, the links added earlier stay in the set.
        link->sendConnectRecord();
        m_links.insert(link);
    }
}

void MultiLinkTunnelUdp::switchBasicFlow(uint8_t) {
    // Only the sockets change: m_sequence, m_packetId, m_acked and the reader's window carry on,
    // so the flow keeps its numbering across the switch.
    for (const auto& link : m_links) {
        try {
            link->reopen();
        } catch (const std::exception& e) {
            // The other links may still carry the flow; this one stays dead.
            PLOG_ERROR("multi link switch basic flow failed, message:%s", e.what());
        }
    }
}

uint64_t MultiLinkTunnelUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    try {
        return sendPacket(std::move(buffer), endPoint);
    } catch (const std::exception& e) {
        PLOG_ERROR("send udp msg failed, message:%s", e.what());
        return 0;
    }
}

uint64_t MultiLinkTunnelUdp::sendPacket(BufferPtr buffer, std::shared_ptr<EndPointAdapter>& destination) {
    // The return value is the payload's own size, whatever became of the copies; a null buffer
    // gives 0.
    const uint64_t length = buffer ? buffer->size() : 0;
    if (!destination) {
        destination = std::make_shared<EndPointAdapter>(m_remote);
    }
    // The header then names loopback instead of the original server. The endpoint object itself is
    // changed, so anyone sharing it sees the new address, and the protocol check below sees the
    // rewritten endpoint.
    if (destination->getPort() == kDnsPort) {
        destination->setAddress("127.0.0.1");
    }
    // The frame has room for an IPv4 address only, so a payload for an IPv6 destination is not
    // sent.
    if (destination->getNetworkProtocol() == kNetworkIpv6 || !buffer) {
        return length;
    }
    sendLinkFramed(buffer, *destination);
    return length;
}

uint64_t MultiLinkTunnelUdp::sendLinkFramed(const BufferPtr& buffer, const EndPointAdapter& destination) {
    uint64_t result = 0;
    const uint32_t address = destination.getIpv4HostOrder();
    const bool framed =
        frameMultiLinkDatagrams(buffer->cspan(), destination.getPort(), address, m_fragmentLimit, m_sequence,
                                m_packetId, [&](std::span<const uint8_t> datagram) {
                                    // Overwritten by each datagram, so a split payload returns the
                                    // outcome of its last piece.
                                    result = sendAll(datagram);
                                    return true;
                                });
    if (!framed) {
        PLOG_ERROR("multi link tunnel fragment limit is 0, payload of %d bytes dropped",
                   static_cast<int>(buffer->size()));
    }
    return result;
}

size_t MultiLinkTunnelUdp::sendAll(std::span<const uint8_t> bytes) {
    const auto now = MultiLinkUdpSocket::Clock::now();
    // This pass must finish before anything is sent, because skipping a dead link depends on links
    // that come later in the set. With A alive, B dead and probed 200 ms ago, and C dead and
    // probed 600 ms ago, A gets a copy, B is skipped, and C gets its connect record and then a
    // copy.
    bool anyAlive = false;
    for (const auto& link : m_links) {
        anyAlive = anyAlive || !link->isDead(now);
    }
    size_t result = 0;
    for (const auto& link : m_links) {
        // A dead link only gets a copy now and then while another link
        // carries the flow; when every link is silent, all are tried.
        const bool dead = link->isDead(now);
        const bool probe = dead && link->probeDue(now);
        if (anyAlive && dead && !probe) {
            continue;
        }
        try {
            if (probe) {
                link->sendConnectRecord();
            }
            result = link->send(bytes);
        } catch (const std::exception& e) {
            // An exception ends the round, and the links after this one get no copy; a plain send
            // error is handled inside send and the loop goes on.
            PLOG_ERROR("multi link tunnel send udp msg failed, message:%s", e.what());
            break;
        }
        // Must follow the probeDue test above, since it moves m_lastProbe; the connect record and
        // the copy count as one send.
        link->noteSent(now);
    }
    return result;
}

void MultiLinkTunnelUdp::onLinkData(MultiLinkUdpSocket&, std::span<const uint8_t> datagram) {
    // Locked before the reader runs, so a datagram arriving after the session is gone leaves the
    // duplicate window untouched.
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("multi link tunnel udp shared session is nullptr");
        return;
    }
    try {
        MultiLinkUdpReader::Result result = m_reader.read(datagram);
        switch (result.kind) {
            case MultiLinkUdpReader::Kind::kTooShort:
                PLOG_ERROR("%s", result.error.c_str());
                return;
            case MultiLinkUdpReader::Kind::kReplyTooLong:
            case MultiLinkUdpReader::Kind::kRepeated:
                return;
            case MultiLinkUdpReader::Kind::kConnectReply:
                // The first accepting reply on any link releases the flow; a
                // refusing one on any link ends it.
                if (!result.accepted) {
                    closeSession();
                } else if (!m_acked.exchange(true)) {
                    session->flushInput();
                }
                return;
            case MultiLinkUdpReader::Kind::kDropped:
                PLOG_ERROR("%s", result.error.c_str());
                return;
            case MultiLinkUdpReader::Kind::kIncomplete:
                PLOG_DEBUG("(udp): this fragment packet, waiting reassembly");
                return;
            case MultiLinkUdpReader::Kind::kPayload:
                break;
        }
        // Only logged: the window has already adopted the new numbering, and the payload is
        // delivered like any other.
        if (result.restarted) {
            PLOG_INFO("multi link tunnel: the node started the flow's sequence over");
        }
        std::shared_ptr<EndPointAdapter> source;
        // The IP protocol numbers of ICMP and UDP.
        const uint8_t protocol = m_icmpFlow ? 1 : 17;
        if (m_remote.getNetworkProtocol() != kNetworkIpv6) {
            source =
                std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(result.header.ipv4HostOrder()),
                                                  result.header.port, protocol, m_remote.getType(), 0, 0);
        } else {
            source = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(), 0, protocol,
                                                       m_remote.getType(), 0, 0);
        }
        // The payload belongs to the local result, so it is copied into a buffer that can outlive
        // this call.
        BufferPtr delivered =
            newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(result.payload.size()));
        delivered->append(result.payload.data(), result.payload.size());
        session->sendToInput(delivered, source);
    } catch (const std::exception& e) {
        PLOG_ERROR("multi link tunnel read handling failed:%s", e.what());
    }
}

void MultiLinkTunnelUdp::closeSession() {
    closeFlowSession(m_session, "udp session is not exist.");
}

void MultiLinkTunnelUdp::cancel() {
    for (const auto& link : m_links) {
        link->cancel();
    }
}

void MultiLinkTunnelUdp::close() {
    for (const auto& link : m_links) {
        link->close();
    }
}

int32_t MultiLinkTunnelUdp::socketHandle() {
    // Gives the first handle above 0 in set order, otherwise what the last link returned, and -1
    // when there are no links.
    int32_t last = -1;
    for (const auto& link : m_links) {
        last = link->socketHandle();
        if (last > 0) {
            return last;
        }
    }
    return last;
}

MultiLinkTunnelICMP::MultiLinkTunnelICMP(const EndPointAdapter& destination, uint32_t fragmentLimit)
    : MultiLinkTunnelUdp(destination, fragmentLimit) {
    // Makes onLinkData label replies with protocol 1 instead of 17.
    m_icmpFlow = true;
}

uint64_t MultiLinkTunnelICMP::sendPacket(BufferPtr buffer, std::shared_ptr<EndPointAdapter>& destination) {
    const uint64_t length = buffer ? buffer->size() : 0;
    if (!destination) {
        destination = std::make_shared<EndPointAdapter>(m_remote);
    }
    // Here the address decides the rewrite to loopback, where the UDP flow goes by the port. As
    // there, the endpoint object is changed in place.
    if (destination->getAddressString() == "10.10.10.1") {
        destination->setAddress("127.0.0.1");
    }
    if (destination->getNetworkProtocol() == kNetworkIpv6 || !buffer) {
        return length;
    }
    sendLinkFramed(buffer, *destination);
    return length;
}

}  // namespace zvproxy
