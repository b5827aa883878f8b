/*
 * Carries one flow's datagrams to a relay over a connected UDP socket, each behind a tunnel header
 * that names the far end. Connecting sends a connect header and arms its repetition; until the
 * relay acknowledges, send refuses data. The acknowledgement also starts a KCP conversation on the
 * same socket when the options ask for one. Arriving datagrams are parsed directly or pass through
 * KCP first, and either way end at the Session's input. The KCP client only borrows the socket,
 * which ties the order of every teardown here.
 */
#include "daemon/session/tunnelUdp.h"

#include <cstring>
#include <exception>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/kcpUdpClient.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "udp session is not exist.";
const DatagramTunnel::Names kNames{"udp", kSessionGone};
constexpr uint16_t kDnsPort = 53;

}  // namespace

TunnelUdp::TunnelUdp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                     BufferPtr token, uint16_t dnsMasqPort)
    : DatagramTunnel(destination, false), m_dnsMasqPort(dnsMasqPort) {
    m_tunnelId = tokenId;
    m_token = std::move(token);
    holdOptions({options.data(), options.size()});
    OptionInfo::forEachRecord(getOptions(), [this](uint8_t type, std::span<const uint8_t> value) {
        switch (type) {
            case OptionInfo::kMtu:
                if (value.size() == 2) {
                    // The value is in network byte order: the bytes 0x05 0xDC give 5 * 256 + 220 =
                    // 1500.
                    m_mtu = static_cast<uint16_t>((value[0] << 8) | value[1]);
                }
                break;
            case OptionInfo::kScrambleKey:
                if (value.size() == 8) {
                    // Only the fact that a well-formed key is present is noted here; the key bytes
                    // stay in the held options.
                    m_scramble = true;
                }
                break;
            case OptionInfo::kKcpFlag:
                m_kcpFlag = true;
                break;
            case OptionInfo::kLock:
                m_lockFlag = true;
                break;
            default:
                break;
        }
    });
    if (m_mtu == 0) {
        m_mtu = 1500;  // a zero MTU would never let a fragment carry data
    }
}

const DatagramTunnel::Names& TunnelUdp::names() const {
    return kNames;
}

// The conversation holds a pointer to the socket without owning it, so it is ended while the
// tunnel's members still exist.
TunnelUdp::~TunnelUdp() {
    if (m_kcpClient) {
        m_kcpClient->release();
    }
}

// The socket is bound and protected before it is connected, so no datagram leaves it unprotected.
// Port 0 lets the system choose the local port. Errors from binding, protecting or connecting are
// raised to the caller. The retry count is reset before the header goes out, so that this header
// counts as the first on the new socket.
void TunnelUdp::connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay) {
    FlowSocket& socket = openSocket(io, relay.protocol());
    if (auto local = localBindAddress()) {
        socket.bind(boost::asio::ip::udp::endpoint(*local, 0));
    }
    protectNewSocket(socket.native_handle(), m_remote.isBasicFlow() != 0);
    socket.connect(relay);
    m_retry.restart();
    sendConnectHeader();
    armConnectRetry();
    startReceive(BufferPtr());
}

// A send that fails only because there is no path at the moment is reported as fully sent, which
// keeps the flow alive through the gap. Any other failure returns 0 and closes the session, unless
// the options carried the lock record; send treats its exceptions by the same rule.
uint64_t TunnelUdp::syncSend(const uint8_t* data, size_t size) {
    if (!m_socket) {
        return 0;
    }
    boost::system::error_code error;
    const size_t sent = sendDatagram(*m_socket, data, size, error);
    if (error) {
        if (noPathForNow(error)) {
            return size;  // lost on the way, not kept to go late
        }
        PLOG_ERROR("tunnel send udp msg failed, message:%s", error.message().c_str());
        if (!m_lockFlag) {
            closeSession();
        }
        return 0;
    }
    pathBack();
    return sent;
}

void TunnelUdp::deliver(BufferPtr& buffer, const std::shared_ptr<Session>& session) {
    // What arrives here under KCP is still a protocol segment, not a tunnel datagram. The client
    // puts the messages together and returns them through onMessage, where the header is parsed.
    // With no client, the datagram is parsed right away.
    if (m_kcpFlag && m_kcpClient) {
        m_kcpClient->input(buffer);
        return;
    }
    std::shared_ptr<EndPointAdapter> source;
    if (parseDatagram(buffer, source) > 0) {
        session->sendToInput(buffer, source);
    }
}

void TunnelUdp::onAcknowledgement() {
    if (m_kcpFlag) {
        if (!m_kcpClient) {
            m_kcpClient = std::make_shared<KcpUdpClient>();
        }
        std::weak_ptr<TunnelUdp> weak = self();
        // The conversation uses the tunnel's own socket; it is released before
        // that socket is closed or replaced.
        const KcpClientBase::UdpSocketPtr socket(KcpClientBase::UdpSocketPtr(), &*m_socket);
        // The callback holds the tunnel weakly: the tunnel owns the client, so a strong reference
        // kept in the callback would form a cycle and neither would be freed.
        const bool ok = m_kcpClient->init(m_tunnelId, socket, m_mtu, [weak](BufferPtr message) {
            if (auto self = weak.lock()) {
                self->onMessage(std::move(message));
            }
        });
        // With the client gone, send and deliver take the plain path although m_kcpFlag stays set,
        // so the flow goes on without KCP.
        if (!ok) {
            m_kcpClient->release();
            m_kcpClient.reset();
        }
    }
}

void TunnelUdp::onMessage(BufferPtr buffer) {
    auto session = m_session.lock();
    if (!session) {
        return;
    }
    std::shared_ptr<EndPointAdapter> source;
    if (parseDatagram(buffer, source) > 0) {
        session->sendToInput(buffer, source);
    }
}

// Returns the base parser's result; when that is zero or negative, source is left untouched and
// callers drop the datagram.
int64_t TunnelUdp::parseDatagram(BufferPtr& buffer, std::shared_ptr<EndPointAdapter>& source) {
    tunnelwire::UdpHeader h;
    const int64_t length = DatagramTunnel::parseDatagram(buffer, false, h);
    if (length <= 0) {
        return length;
    }
    // Undoes the port change made in send. With m_dnsMasqPort at 5353, a query to port 53 leaves
    // with 5353 in its header, and the answer from 5353 is shown to the input as coming from 53
    // again.
    const uint16_t port = (m_dnsMasqPort != 0 && h.port == m_dnsMasqPort) ? kDnsPort : h.port;
    // The source is handed on with the datagram and let go before the next
    // one is read: it is named again in the reading thread's own.
    thread_local std::shared_ptr<EndPointAdapter> sourceSlot;
    if (h.ipv6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), h.address.data(), 16);
        source = slotEndPoint(
            sourceSlot, EndPointAdapter(boost::asio::ip::address_v6(bytes), port, 17, std::string(), 0, 0));
    } else {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), h.address.data(), 4);
        source = slotEndPoint(
            sourceSlot, EndPointAdapter(boost::asio::ip::address_v4(bytes), port, 17, std::string(), 0, 0));
    }
    source->setType(typeName());
    return length;
}

uint64_t TunnelUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_socket || !m_acknowledged.load() || !buffer) {
        PLOG_TRACE("send message failed, udp socket is null");
        return 0;
    }
    try {
        // Measured before anything is prepended, so neither the DNS prefix nor the tunnel header
        // counts as payload.
        const size_t payload = buffer->size();
        tunnelwire::UdpHeader header;
        if (endPoint) {
            // A DNS query does not keep the server address the sender chose: the header names
            // loopback instead, and the port becomes m_dnsMasqPort when one is set.
            if (endPoint->getPort() == kDnsPort) {
                header.address = {127, 0, 0, 1};
                header.port = kDnsPort;
                if (m_dnsMasqPort != 0) {
                    header.port = m_dnsMasqPort;
                    std::string tag = endPoint->getType();
                    const std::string& area = ClientConfigure::instance()->gameArea;
                    // The configured area replaces only the generic tag "tunnel"; an end point
                    // with a more specific type keeps its own.
                    if (tag == "tunnel" && !area.empty()) {
                        tag = area;
                    }
                    const std::vector<uint8_t> prefix = tunnelwire::dnsPrefix(tag);
                    // Prepended before the tunnel header, so the datagram reads header, prefix,
                    // query.
                    buffer->prepend(prefix.data(), prefix.size());
                }
            } else {
                setHeaderAddress(*endPoint, header);
                header.port = endPoint->getPort();
            }
        } else if (m_remote.getPort() == kDnsPort) {
            header.address = {127, 0, 0, 1};
            header.port = kDnsPort;
        } else {
            setHeaderAddress(m_remote, header);
            header.port = m_remote.getPort();
        }
        tunnelwire::writeUdpHeader(buffer->prepend(header.size()), header);
        if (m_kcpFlag && m_kcpClient) {
            return sendThroughKcp(buffer);
        }
        return sendBehindHeader(buffer, header, payload);
    } catch (const std::exception& e) {
        PLOG_ERROR("send udp msg failed, message:%s", e.what());
        if (!m_lockFlag) {
            closeSession();
        }
        return 0;
    }
}

// A fixedDup of 2 or more is applied on every send and overrides kcpDup. At 0 the client follows
// kcpDup and is touched only when the value differs, so a changed setting takes effect on the next
// datagram. At 1 the client's current value stays. A zero or negative answer from the client is
// reported as 0 bytes sent.
uint64_t TunnelUdp::sendThroughKcp(BufferPtr buffer) {
    const ClientConfigure& settings = *ClientConfigure::instance();
    if (settings.fixedDup >= 2) {
        m_kcpClient->setDup(settings.fixedDup);
    } else if (settings.fixedDup == 0 && m_kcpClient->getDup() != settings.kcpDup) {
        m_kcpClient->setDup(settings.kcpDup);
    }
    const int taken = m_kcpClient->send(std::move(buffer));
    return taken > 0 ? static_cast<uint64_t>(taken) : 0;
}

// Moves the flow to a fresh socket for the other mode, towards the same relay. The header, its
// retry and the reading start only in the connect handler, because they need the new socket
// connected.
void TunnelUdp::switchBasicFlow(uint8_t flag) {
    if (!m_socket) {
        return;
    }
    try {
        m_remote.setBasicFlow(flag);
        if (m_kcpClient) {
            // The conversation of the old socket ends with it; the new
            // socket's acknowledgement starts a fresh one.
            m_kcpClient->release();
        }
        const auto relay = reopenSocket(flag != 0);
        // Read after the reopening, so it stands for the new socket; a connect that succeeds after
        // yet another switch finds a different number and sends no header.
        const uint32_t generation = m_socketGeneration;
        m_socket->async_connect(relay, [self = self(), generation](const boost::system::error_code& error) {
            if (error) {
                self->closeSession();
                PLOG_ERROR("udp session connect server failed, code:%d, message:%s", error.value(),
                           error.message().c_str());
                return;
            }
            try {
                if (!self->isCurrentSocket(generation)) {
                    return;  // switched again meanwhile
                }
                self->sendConnectHeader();
                self->armConnectRetry();
                self->startReceive(BufferPtr());
            } catch (const std::exception& e) {
                PLOG_ERROR("tunnel connect send udp msg failed, message:%s, this:%p", e.what(),
                           static_cast<void*>(self.get()));
                self->closeSession();
            }
        });
    } catch (const std::exception& e) {
        PLOG_ERROR("tunnel udp switch basic flow failed, message:%s", e.what());
        // The old socket is gone by now; a new one that could not be opened
        // or protected leaves the flow without a path.
        closeSession();
    }
}

// The close signal goes first because it needs the socket open and the acknowledged flag still
// set; its failure is only logged and the teardown goes on. The retry is stopped and KCP released
// before the socket is dropped, so neither is left using it. Clearing the flag makes send refuse
// from then on.
void TunnelUdp::close() {
    if (const auto error = sendCloseSignal(m_socket, m_acknowledged.load())) {
        PLOG_TRACE("close tunnel udp failed, message:%s", error.message().c_str());
    }
    m_retry.stop();
    if (m_kcpClient) {
        m_kcpClient->release();
    }
    dropSocket();
    m_acknowledged.store(false);
}

int32_t TunnelUdp::socketHandle() {
    return transportsocket::handleOf(m_socket, false);
}

}  // namespace zvproxy
