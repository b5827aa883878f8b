/*
 * Carries single TCP, UDP and ICMP flows to a hop node, each over a socket of its own. Every flow
 * opens with the same connect record, a hop data header followed by the serialized option, and the
 * node answers with an ack that lets the flow go on or ends it. The TCP tunnel holds its stream in
 * the opening state until that ack is whole. The datagram tunnels frame each payload with port and
 * address, send it without waiting for the ack, and run one receive loop that passes reassembled
 * payloads to the session. Replacing the socket is what ends an older receive loop, so the socket
 * pointer and the receiving flag must change together.
 */
#include "daemon/multi_hop_session/hopTunnels.h"

#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstring>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

// Passed to closeFlowSession() together with the session pointer; the ICMP text below plays the
// same part for ICMP flows.
constexpr const char* kUdpSessionGone = "udp session is not exist.";
constexpr const char* kIcmpSessionGone = "icmp session is not exist";
constexpr uint16_t kDnsPort = 53;

}  // namespace

// The message goes in first and the header is then written into the head room in front of it, so
// nothing has to be moved. The length field counts the message alone: a 100-byte message gives
// length 100 in a buffer of 100 + HopDataHeader::kSize bytes. The field is 16 bits wide.
BufferPtr hopConnectRecordBuffer(const PbOptionInfo& option) {
    const std::string message = option.serialize();
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(),
                                      static_cast<uint32_t>(message.size() + HopDataHeader::kSize));
    buffer->append(reinterpret_cast<const uint8_t*>(message.data()), message.size());
    HopDataHeader header;
    header.length = static_cast<uint16_t>(message.size());
    header.write(buffer->prepend(HopDataHeader::kSize));
    return buffer;
}

// ---- TCP ----

namespace {
// The entries are positional and several are printf formats, so their placeholders have to agree
// with the arguments given where they are logged.
const StreamOutput::Names kHopTcpNames{"tunnel tcp",
                                       "hop tunnel tcp",
                                       "tcp session connect to server failed, code:%d, message:%s",
                                       "send tcp msg failed, message:%s",
                                       "tunnel tcp read message failed, error:%u message:%s, this:%p",
                                       "",
                                       "cancel tcp socket failed:%s",
                                       "hop tcp"};
}

HopTunnelTcp::HopTunnelTcp(const PbOptionInfo& option, const EndPointAdapter& remote)
    : StreamOutput(remote, kHopTcpNames), m_option(option) {
    // The scramble key is exactly eight bytes. A longer key is cut and a shorter one is filled up
    // with zero bytes: 12 characters use the first eight, 5 characters leave the last three bytes
    // zero.
    if (m_option.hasScrambleKey()) {
        const std::string key = m_option.getScrambleKey();
        std::array<uint8_t, 8> bytes{};
        std::memcpy(bytes.data(), key.data(), std::min(key.size(), bytes.size()));
        setScrambleKey(bytes);
    }
}

void HopTunnelTcp::connect(boost::asio::io_context& io, const tcp::endpoint& node) {
    connectTo(io, node, true, m_remote.isTunnelType());
}

// Sends the connect record with a blocking write. This form of write throws on an error and
// otherwise returns only after the whole record has gone out, so a partial record is not a case to
// handle here.
void HopTunnelTcp::sendOpening() {
    BufferPtr record = hopConnectRecordBuffer(m_option);
    const size_t written =
        boost::asio::write(*m_socket, boost::asio::buffer(record->c_data(), record->size()));
    if (written == 0) {
        PLOG_ERROR("send tcp connect data failed:%d", 0);
    }
}

// Collects the node's answer in m_answer and consumes the buffer each time. Once the answer is
// accepted, m_ready is set and opened() turns true. A bad header or an ack that is not accepted
// refuses the flow.
StreamOutput::Opening HopTunnelTcp::takeOpening(BufferPtr& buffer) {
    // The answer may come over several reads: it is gathered until its
    // header and message are whole.
    m_answer.insert(m_answer.end(), buffer->c_data(), buffer->c_data() + buffer->size());
    buffer->advance(buffer->size());
    const auto parsed = HopDataHeader::parse(m_answer);
    if (parsed.status == HopDataHeader::ParseStatus::kBadMagic) {
        PLOG_ERROR("invaild tcp header");
        return Opening::kRefused;
    }
    // The length field is 16 bits, so no valid answer is longer than the header plus 0xFFFF bytes.
    // Beyond that, waiting for more cannot help and the gathered data would only grow.
    if (parsed.status != HopDataHeader::ParseStatus::kOk) {
        return m_answer.size() > HopDataHeader::kSize + 0xFFFF ? Opening::kRefused : Opening::kMore;
    }
    if (!hopDataAckAccepts(parsed.body)) {
        return Opening::kRefused;
    }
    // Bytes behind the ack already belong to the flow and may have come in the same read. They are
    // handed back through buffer, or the start of the stream would be lost: a 20-byte message with
    // 50 bytes gathered after the header leaves 30 bytes to pass on.
    const size_t used = HopDataHeader::kSize + parsed.header.length;
    if (used < m_answer.size()) {
        const size_t rest = m_answer.size() - used;
        buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(rest));
        buffer->append(m_answer.data() + used, rest);
    }
    m_answer.clear();
    m_answer.shrink_to_fit();
    m_ready = true;
    return Opening::kDone;
}

// ---- UDP and ICMP ----

HopDatagramTunnel::HopDatagramTunnel(const PbOptionInfo& option, const EndPointAdapter& remote, bool icmp)
    : OutputTransportBase(remote), m_icmp(icmp), m_option(option) {
    // The mark is set on the tunnel's own copy of the option, which is what sendConnectData()
    // serializes, so the node learns the flow's kind from the record.
    if (m_icmp) {
        m_option.setIcmp(true);
    }
}

HopDatagramTunnel::~HopDatagramTunnel() = default;

// The socket is prepared in full on a local pointer and stored in m_socket only at the end. If a
// step throws, the member keeps its former value.
void HopDatagramTunnel::openSocket(boost::asio::io_context& io, const udp::endpoint& node, bool bind) {
    auto socket = std::make_shared<udp::socket>(io);
    openFlowSocket(*socket, node.protocol());
    // Needs the native handle, so it comes after the open; it comes before the bind and before the
    // callers connect or send anything.
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    if (bind) {
        // Port 0 lets the system choose a free local port.
        if (auto local = localBindAddress()) {
            socket->bind(udp::endpoint(*local, 0));
        }
    }
    // A receive still pending on an earlier socket will find that m_socket differs and return
    // without touching m_receiving. The flag is therefore cleared here; left set, it would make
    // startReceive() return at once and the new socket would never be read.
    m_socket = socket;
    m_io = &io;
    m_receiving = false;
}

// The record goes out as it is, without the hop UDP framing; the reader tells the node's reply
// from framed data by the same kind of header. A send error is thrown, while a missing socket or a
// send of zero bytes gives false, so callers have two kinds of failure to handle.
bool HopDatagramTunnel::sendConnectData() {
    if (!m_socket) {
        return false;
    }
    BufferPtr record = hopConnectRecordBuffer(m_option);
    boost::system::error_code error;
    const size_t sent = sendDatagram(*m_socket, record->c_data(), record->size(), error);
    if (error) {
        throw boost::system::system_error(error);
    }
    return sent > 0;
}

// One failed datagram makes the whole call false, even when later pieces do go out. The packet id
// counter belongs to the tunnel, so pieces of successive payloads carry different ids until the
// 8-bit value wraps.
bool HopDatagramTunnel::sendFramed(const BufferPtr& payload, uint16_t port, uint32_t ipv4) {
    if (!m_socket) {
        return false;
    }
    // A locked UDP option (the path-MTU probe) is sent whole whatever its size.
    const bool neverSplit = !m_icmp && m_option.isLocked();
    bool ok = true;
    const bool framed =
        frameHopDatagrams(payload->cspan(), port, ipv4, m_option.getMtu(), neverSplit, m_packetIds,
                          [&](std::span<const uint8_t> datagram) {
                              boost::system::error_code error;
                              sendDatagram(*m_socket, datagram.data(), datagram.size(), error);
                              if (error) {
                                  PLOG_ERROR("tunnel send %s msg failed, message:%s", m_icmp ? "icmp" : "udp",
                                             error.message().c_str());
                                  ok = false;
                                  return !m_icmp;  // the UDP tunnel tries the next piece
                              }
                              return true;
                          });
    if (!framed) {
        PLOG_ERROR("hop tunnel mtu is 0, payload of %d bytes dropped", static_cast<int>(payload->size()));
        return false;
    }
    return ok;
}

// Keeps at most one receive pending: a second call while m_receiving is set does nothing. The
// completion holds the tunnel, the socket and the buffer, so all three outlive the operation even
// if the tunnel is closed meanwhile.
void HopDatagramTunnel::startReceive(BufferPtr buffer) {
    if (!m_socket || m_receiving) {
        return;
    }
    buffer = receiveBuffer(buffer);
    m_receiving = true;
    auto socket = m_socket;
    socket->async_receive(boost::asio::buffer(buffer->data(), buffer->max_size()),
                          [self = shared_from_this(), socket, buffer](const boost::system::error_code& error,
                                                                      std::size_t bytes) {
                              if (socket != self->m_socket) {
                                  return;  // the socket was replaced; its loop ends
                              }
                              // Cleared before onReceive(), which calls startReceive() again for
                              // the next datagram and would be turned away if the flag were still
                              // set.
                              self->m_receiving = false;
                              self->onReceive(buffer, error, bytes);
                          });
}

// Handles one datagram and then arms the next receive with the same buffer. Cases that return end
// the loop; cases that break, and exceptions caught below, cost only the one datagram. A receive
// error, which includes a cancelled operation, ends the loop without closing the session.
void HopDatagramTunnel::onReceive(BufferPtr buffer, const boost::system::error_code& error,
                                  std::size_t bytes) {
    if (error) {
        PLOG_TRACE("tunnel %s read message failed, error:%u message:%s", m_icmp ? "icmp" : "udp",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        return;
    }
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("tunnel udp shared session is nullptr");
        return;
    }
    try {
        const HopUdpReader::Result result = m_reader.read({buffer->c_data(), bytes});
        switch (result.kind) {
            case HopUdpReader::Kind::kTooShort:
                PLOG_ERROR(m_icmp ? "invaild icmp header length:%d" : "invaild UDP header length:%d",
                           static_cast<int>(bytes));
                return;
            case HopUdpReader::Kind::kReplyTooLong:
                return;
            case HopUdpReader::Kind::kConnectReply:
                // A refusal from the node closes the session and ends the loop. On acceptance the
                // session's input is flushed and reading goes on.
                if (!result.accepted) {
                    closeSession();
                    return;
                }
                session->flushInput();
                break;
            case HopUdpReader::Kind::kDropped:
                PLOG_ERROR("%s", result.error.c_str());
                break;
            case HopUdpReader::Kind::kIncomplete:
                // An empty datagram is reported as incomplete too, so only a real fragment is
                // logged as waiting for its other pieces.
                if (result.header.isSplit()) {
                    PLOG_DEBUG("(udp): this fragment packet, waiting reassembly");
                }
                break;
            case HopUdpReader::Kind::kPayload: {
                // A DNS answer from the node's masquerade port is the answer of
                // port 53: the flow's own end point was moved to the masquerade
                // port, and the local side must see the port it asked.
                uint16_t port = result.header.port;
                // With a masquerade port of 5300, a reply whose header says 5300 is passed on as
                // coming from port 53, while any other port is left as it is. ICMP flows have no
                // ports and skip this.
                if (!m_icmp && m_option.getDnsMasqPort() != 0 && port == m_option.getDnsMasqPort()) {
                    port = kDnsPort;
                }
                std::shared_ptr<EndPointAdapter> source;
                if (!result.header.ipv6) {
                    // 1 and 17 are the IP protocol numbers of ICMP and UDP.
                    source = std::make_shared<EndPointAdapter>(
                        boost::asio::ip::address_v4(result.header.ipv4HostOrder()), port,
                        static_cast<uint8_t>(m_icmp ? 1 : 17), m_remote.getType(), 0, 0);
                } else {
                    source = std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(), 0,
                                                               static_cast<uint8_t>(m_icmp ? 1 : 17),
                                                               m_remote.getType(), 0, 0);
                }
                // The payload gets a buffer of its own because the receive buffer is used again
                // for the next datagram.
                BufferPtr delivered =
                    newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(result.payload.size()));
                delivered->append(result.payload.data(), result.payload.size());
                session->sendToInput(delivered, source);
                break;
            }
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("tunnel %s read handling failed:%s", m_icmp ? "icmp" : "udp", e.what());
    }
    // Checked again after the datagram was handled, since the session may have been closed in the
    // meantime.
    if (!session->isClosed()) {
        startReceive(buffer);
    }
}

// Reached from two sides: as the completion of the connect in switchBasicFlow(), and called
// directly with an empty error by HopTunnelICMP::connect(). Exceptions from sending the record are
// caught here and close the session, so none reaches the io_context.
void HopDatagramTunnel::onAsyncConnect(const boost::system::error_code& error) {
    if (error) {
        PLOG_DEBUG("%s session connect to server failed, code:%d, message:%s", m_icmp ? "icmp" : "udp",
                   error.value(), error.message().c_str());
        closeSession();
        return;
    }
    try {
        m_connected = true;
        if (!sendConnectData()) {
            PLOG_ERROR(m_icmp ? "send icmp connect data failed" : "send udp connect data failed");
            closeSession();
            return;
        }
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR("send %s msg failed, message:%s", m_icmp ? "icmp" : "udp", e.what());
        closeSession();
    }
}

// Moves the flow to a new socket with the same peer, and the connect record is sent again once
// that socket is connected. The new flag has to be in m_remote before openSocket(), which reads it
// when it protects the socket. For ICMP the flag is left unchanged. A failure is only logged.
void HopDatagramTunnel::switchBasicFlow(uint8_t flag) {
    try {
        if (!m_socket || m_io == nullptr) {
            return;
        }
        if (!m_icmp) {
            m_remote.setBasicFlow(flag);
        }
        // Read before the close, because a closed socket has no remote end point and the call
        // would throw.
        const udp::endpoint peer = m_socket->remote_endpoint();
        PLOG_DEBUG("tunnel %s switch basic flow, remote:%s:%d", m_icmp ? "icmp" : "udp",
                   peer.address().to_string().c_str(), peer.port());
        m_connected = false;
        boost::system::error_code ignored;
        m_socket->close(ignored);
        openSocket(*m_io, peer, false);
        m_socket->async_connect(peer, [self = shared_from_this()](const boost::system::error_code& error) {
            self->onAsyncConnect(error);
        });
    } catch (const std::exception& e) {
        PLOG_ERROR("tunnel %s switch basic flow failed, message:%s", m_icmp ? "icmp" : "udp", e.what());
    }
}

// Blocks for one datagram and returns it as received, with the hop framing still on it; neither
// the reader nor the session is involved. Socket errors are thrown.
uint64_t HopDatagramTunnel::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv message failed, udp socket is null");
        return 0;
    }
    return m_socket->receive(boost::asio::buffer(buffer->data(), buffer->max_size()));
}

void HopDatagramTunnel::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async send message failed, udp socket is null");
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void HopDatagramTunnel::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async recv message failed, udp socket is null");
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void HopDatagramTunnel::cancel() {
    if (const auto error = transportsocket::cancel(m_socket)) {
        PLOG_ERROR("cancel %s socket failed:%s", m_icmp ? "icmp" : "udp", error.message().c_str());
    }
}

void HopDatagramTunnel::close() {
    transportsocket::closeAndRelease(m_socket);
    m_connected = false;
}

int32_t HopDatagramTunnel::socketHandle() {
    return transportsocket::handleOf(m_socket, false);
}

std::string HopDatagramTunnel::describe() {
    return transportsocket::describe("udp", m_socket);
}

void HopDatagramTunnel::closeSession() {
    closeFlowSession(m_session, m_icmp ? kIcmpSessionGone : kUdpSessionGone);
}

HopTunnelUdp::HopTunnelUdp(const PbOptionInfo& option, const EndPointAdapter& remote)
    : HopDatagramTunnel(option, remote, false) {}

// Errors from opening, connecting or sending the record are thrown to the caller; only a send that
// took nothing closes the session here. The peer must be fixed before the record is sent, since
// the send names no address.
void HopTunnelUdp::connect(boost::asio::io_context& io, const udp::endpoint& node) {
    openSocket(io, node, true);
    m_socket->connect(node);
    startReceive(BufferPtr());
    if (!sendConnectData()) {
        PLOG_ERROR("send udp connect data failed");
        closeSession();
    }
}

// Returns the caller's payload length, taken before the DNS prefix and the framing are added: a
// 40-byte query that goes out with an 8-byte prefix still reports 40. An exception gives 0.
uint64_t HopTunnelUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_socket) {
        PLOG_TRACE("send message failed, udp socket is null");
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    const uint64_t length = buffer->size();
    try {
        if (!endPoint) {
            // A copy, so the DNS rewrite below cannot change m_remote. An end point passed in by
            // the caller is changed in place.
            endPoint = std::make_shared<EndPointAdapter>(m_remote);
        }
        if (endPoint->getPort() == kDnsPort) {
            endPoint->setAddress("127.0.0.1");
            if (m_option.getDnsMasqPort() != 0) {
                std::string area = endPoint->getType();
                const std::string& gameArea = ClientConfigure::instance()->gameArea;
                // The generic area name gives way to the configured game area when there is one;
                // other names are sent as they are.
                if (area == "tunnel" && !gameArea.empty()) {
                    area = gameArea;
                }
                const std::vector<uint8_t> prefix = hopDnsAreaPrefix(area);
                // Added before framing, so the prefix counts towards the MTU. The area "tunnel"
                // gives 2 + 6 = 8 extra bytes.
                buffer->prepend(prefix.data(), prefix.size());
                endPoint->setPort(m_option.getDnsMasqPort());
            }
        }
        if (endPoint->getNetworkProtocol() != 0) {
            return length;  // IPv6 destinations are not carried
        }
        // A locked option sends its datagrams unsplit to probe the path MTU, so a failed send is
        // an expected outcome there and must not end the session. Other flows are closed on the
        // first failure.
        if (!sendFramed(buffer, endPoint->getPort(), endPoint->getIpv4HostOrder()) && !m_option.isLocked()) {
            closeSession();
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("send udp msg failed, message:%s", e.what());
        if (!m_option.isLocked()) {
            closeSession();
        }
        return 0;
    }
    return length;
}

HopTunnelICMP::HopTunnelICMP(const PbOptionInfo& option, const EndPointAdapter& remote)
    : HopDatagramTunnel(option, remote, true) {}

// Errors from opening or connecting are thrown, while a failure to send the record is dealt with
// inside onAsyncConnect(), which closes the session instead.
void HopTunnelICMP::connect(boost::asio::io_context& io, const udp::endpoint& node) {
    if (m_remote.getAddressString() == "10.10.10.1") {
        m_remote.setAddress("127.0.0.1");
    }
    openSocket(io, node, true);
    // Connecting a UDP socket only fixes its peer, so it is done at once, and
    // the connect record goes out before the flow's first echo request: one
    // sent before it would find no peer, or reach a node that does not know
    // the flow yet.
    m_socket->connect(node);
    onAsyncConnect(boost::system::error_code());
}

// Stricter than the UDP send: any failed datagram closes the session and gives 0, and the
// remaining pieces are not tried.
uint64_t HopTunnelICMP::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_socket) {
        PLOG_TRACE("send icmp message failed, udp socket is null");
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    const uint64_t length = buffer->size();
    try {
        if (!endPoint) {
            endPoint = std::make_shared<EndPointAdapter>(m_remote);
        }
        // The same mapping as in connect(), needed again because the end point given here is
        // separate from m_remote and may still hold the unmapped address.
        if (endPoint->getAddressString() == "10.10.10.1") {
            endPoint->setAddress("127.0.0.1");
        }
        if (endPoint->getNetworkProtocol() != 0) {
            return length;
        }
        if (!sendFramed(buffer, 0, endPoint->getIpv4HostOrder())) {
            PLOG_ERROR("send icmp msg failed, message:%s", "datagram not sent");
            closeSession();
            return 0;
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("send icmp msg failed, message:%s", e.what());
        closeSession();
        return 0;
    }
    return length;
}

}  // namespace zvproxy
