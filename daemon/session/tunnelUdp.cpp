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
constexpr uint16_t kDnsPort = 53;

}  // namespace

TunnelUdp::TunnelUdp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                     BufferPtr token, uint16_t dnsMasqPort)
    : OutputTransportBase(destination), m_dnsMasqPort(dnsMasqPort) {
    m_tunnelId = tokenId;
    m_token = std::move(token);
    m_options.assign(options.data(), options.data() + options.size());
    OptionInfo::forEachRecord(m_options, [this](uint8_t type, std::span<const uint8_t> value) {
        switch (type) {
            case OptionInfo::kMtu:
                if (value.size() == 2) {
                    m_mtu = static_cast<uint16_t>((value[0] << 8) | value[1]);
                }
                break;
            case OptionInfo::kScrambleKey:
                if (value.size() == 8) {
                    m_scramble = true;
                }
                break;
            case OptionInfo::kOutTag:
                m_type.assign(value.begin(), value.end());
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

TunnelUdp::~TunnelUdp() {
    m_retry.stop();
    if (m_kcpClient) {
        m_kcpClient->release();
    }
}

std::vector<uint8_t> TunnelUdp::connectHeader() const {
    tunnelwire::ConnectHeaderInput input;
    input.tokenId = m_tunnelId;
    if (m_token) {
        input.token = std::span<const uint8_t>(m_token->c_data(), std::min<size_t>(m_token->size(), 12));
    }
    if (m_relaySession != tunnelwire::RelaySession{0xFF, 0xFF, 0xFF, 0xFF}) {
        input.relaySession = m_relaySession;
    }
    input.options = m_options;
    return tunnelwire::buildConnectHeader(input);
}

void TunnelUdp::connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay) {
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(io);
    openFlowSocket(*socket, relay.protocol());
    m_socket = socket;
    if (auto local = localBindAddress()) {
        socket->bind(boost::asio::ip::udp::endpoint(*local, 0));
    }
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    socket->connect(relay);
    m_retry.restart();
    sendConnectHeader();
    armConnectRetry();
    startReceive(BufferPtr());
}

void TunnelUdp::sendConnectHeader() {
    const std::vector<uint8_t> header = connectHeader();
    m_retry.count();
    syncSend(header.data(), header.size());
}

void TunnelUdp::armConnectRetry() {
    if (!m_socket || m_acknowledged.load()) {
        return;
    }
    m_retry.arm(*m_socket, weak_from_this(), &TunnelUdp::onConnectRetry);
}

void TunnelUdp::onConnectRetry() {
    if (!m_socket || m_acknowledged.load()) {
        m_retry.stop();
        return;
    }
    if (!m_retry.another("udp tunnel")) {
        closeSession();
        return;
    }
    sendConnectHeader();
    armConnectRetry();
}

uint64_t TunnelUdp::syncSend(const uint8_t* data, size_t size) {
    if (!m_socket) {
        return 0;
    }
    boost::system::error_code error;
    const size_t sent = sendDatagram(*m_socket, data, size, error);
    if (error) {
        PLOG_ERROR("tunnel send udp msg failed, message:%s", error.message().c_str());
        if (!m_lockFlag) {
            closeSession();
        }
        return 0;
    }
    return sent;
}

void TunnelUdp::startReceive(BufferPtr) {
    // No buffer is held while waiting: the datagrams are read into the
    // reading thread's buffers once the socket is readable.
    awaitReadable(*this, m_socket, m_readArmed, &TunnelUdp::onReadable);
}

void TunnelUdp::onReadable(const boost::system::error_code& error, const SocketPtr& socket) {
    if (socket != m_socket) {
        return;  // the wait of a socket since replaced or closed
    }
    m_readArmed = false;
    if (error) {
        PLOG_TRACE("tunnel udp read message failed, error:%u message:%s",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        if (error != boost::asio::error::operation_aborted) {
            // A flow whose receive side is dead must not live on sending.
            closeSession();
        }
        return;
    }
    DrainResult result = DrainResult::kStopped;
    boost::system::error_code readError;
    try {
        result = drainDatagrams(
            socket->native_handle(), [this](BufferPtr& buffer) { return handleDatagram(buffer); }, readError);
    } catch (const std::exception& e) {
        PLOG_ERROR("tunnel udp read handling failed:%s", e.what());
        closeSession();
        return;
    }
    if (socket != m_socket) {
        return;
    }
    if (readOnAfterDrain(result, *this, socket, m_readArmed, &TunnelUdp::onReadable)) {
        PLOG_TRACE("tunnel udp read message failed, error:%u message:%s",
                   static_cast<unsigned>(readError.value()), readError.message().c_str());
        closeSession();
    }
}

bool TunnelUdp::handleDatagram(BufferPtr& buffer) {
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("tunnel udp shared session is nullptr");
        return false;
    }
    const bool ack = buffer->size() == tunnelwire::kAckSize && tunnelwire::parseAck(buffer->cspan());
    if (!m_acknowledged.load()) {
        if (!ack) {
            closeSession();
            return false;
        }
        onAcknowledged(buffer->cspan());
        session->flushInput();
    } else if (ack && m_retry.sent() > 1) {
        // The answer to a connect header sent again while the first answer
        // was on its way: the flow is acknowledged already.
        PLOG_DEBUG("udp tunnel: acknowledgement of a repeated connect header ignored");
    } else if (m_kcpFlag && m_kcpClient) {
        m_kcpClient->input(buffer);
    } else {
        std::shared_ptr<EndPointAdapter> source;
        if (parseDatagram(buffer, source) > 0) {
            session->sendToInput(buffer, source);
        }
    }
    return m_socket != nullptr && !session->isClosed();
}

void TunnelUdp::onAcknowledged(std::span<const uint8_t> ack) {
    m_retry.stop();
    if (m_kcpFlag) {
        if (!m_kcpClient) {
            m_kcpClient = std::make_shared<KcpUdpClient>();
        }
        std::weak_ptr<TunnelUdp> weak = weak_from_this();
        const bool ok = m_kcpClient->init(m_tunnelId, m_socket, m_mtu, [weak](BufferPtr message) {
            if (auto self = weak.lock()) {
                self->onMessage(std::move(message));
            }
        });
        if (!ok) {
            m_kcpClient->release();
            m_kcpClient.reset();
        }
    }
    m_acknowledged.store(true);
    std::memcpy(m_relaySession.data(), ack.data() + 10, 4);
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

int64_t TunnelUdp::parseDatagram(BufferPtr& buffer, std::shared_ptr<EndPointAdapter>& source) {
    if (!m_acknowledged.load() || buffer->size() < tunnelwire::kIpv4UdpHeader) {
        PLOG_ERROR("recv udp buffer error, size:%d", static_cast<int>(buffer->size()));
        return -1;
    }
    const tunnelwire::ParsedUdp parsed = tunnelwire::parseUdpHeader(buffer->cspan());
    if (parsed.status == tunnelwire::UdpParse::kCloseSignal) {
        closeSession();
        m_acknowledged.store(false);
        return 0;
    }
    if (parsed.status != tunnelwire::UdpParse::kOk) {
        PLOG_DEBUG("wrong head, size:%d, flag:%d, headerlen:%d", static_cast<int>(buffer->size()),
                   parsed.flags, parsed.addressLength);
        closeSession();
        m_acknowledged.store(false);
        return 0;
    }
    const tunnelwire::UdpHeader& h = parsed.header;
    buffer->advance(parsed.headerSize);
    const uint16_t port = (m_dnsMasqPort != 0 && h.port == m_dnsMasqPort) ? kDnsPort : h.port;
    if (h.ipv6) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), h.address.data(), 16);
        source =
            std::make_shared<EndPointAdapter>(boost::asio::ip::address_v6(bytes), port, 17, m_type, 0, 0);
    } else {
        boost::asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), h.address.data(), 4);
        source =
            std::make_shared<EndPointAdapter>(boost::asio::ip::address_v4(bytes), port, 17, m_type, 0, 0);
    }
    if ((h.flags & tunnelwire::kFragment) == 0) {
        return static_cast<int64_t>(buffer->size());
    }
    const auto whole = reassembleFragment(m_reassembly, m_reassemblyMutex, h, buffer);
    if (!whole) {
        PLOG_DEBUG("(udp): this fragment packet, waiting reassembly");
        return 0;
    }
    return *whole;
}

uint64_t TunnelUdp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    if (!m_socket || !m_acknowledged.load() || !buffer) {
        PLOG_TRACE("send message failed, udp socket is null");
        return 0;
    }
    try {
        const size_t payload = buffer->size();
        tunnelwire::UdpHeader header;
        if (endPoint) {
            if (endPoint->getPort() == kDnsPort) {
                header.address = {127, 0, 0, 1};
                header.port = kDnsPort;
                if (m_dnsMasqPort != 0) {
                    header.port = m_dnsMasqPort;
                    std::string tag = endPoint->getType();
                    const std::string& area = ClientConfigure::instance()->gameArea;
                    if (tag == "tunnel" && !area.empty()) {
                        tag = area;
                    }
                    const std::vector<uint8_t> prefix = tunnelwire::dnsPrefix(tag);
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
        const size_t headerSize = header.size();
        const size_t addressLength = headerSize - 4;
        uint8_t* at = buffer->prepend(headerSize);
        tunnelwire::writeUdpHeader(at, header);

        if (m_kcpFlag && m_kcpClient) {
            return sendThroughKcp(buffer);
        }
        if (payload <= m_mtu) {
            return syncSend(buffer->c_data(), buffer->size());
        }
        header.flags = tunnelwire::kFragment;
        header.packetId = m_fragmentId.fetch_add(1);
        header.index = 0;
        std::span<const uint8_t> rest(buffer->c_data() + headerSize, buffer->size() - headerSize);
        std::vector<uint8_t> fragment(headerSize + m_mtu);
        uint64_t total = 0;
        while (!rest.empty()) {
            const size_t chunk = std::min<size_t>(rest.size(), m_mtu);
            header.flags = rest.size() <= m_mtu ? (tunnelwire::kFragment | tunnelwire::kLastFragment)
                                                : tunnelwire::kFragment;
            tunnelwire::writeUdpHeader(fragment.data(), header);
            std::memcpy(fragment.data() + headerSize, rest.data(), chunk);
            const uint64_t sent = syncSend(fragment.data(), headerSize + chunk);
            if (sent == 0) {
                return 0;
            }
            total += sent - addressLength;
            rest = rest.subspan(chunk);
            header.index = static_cast<uint8_t>(header.index + 1);
        }
        return total;
    } catch (const std::exception& e) {
        PLOG_ERROR("send udp msg failed, message:%s", e.what());
        if (!m_lockFlag) {
            closeSession();
        }
        return 0;
    }
}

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

void TunnelUdp::switchBasicFlow(uint8_t flag) {
    if (!m_socket) {
        return;
    }
    try {
        m_remote.setBasicFlow(flag);
        m_acknowledged.store(false);
        m_retry.stop();
        m_retry.restart();
        const auto relay = m_socket->remote_endpoint();
        auto& io = static_cast<boost::asio::io_context&>(m_socket->get_executor().context());
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
        m_readArmed = false;
        auto socket = std::make_shared<boost::asio::ip::udp::socket>(io);
        openFlowSocket(*socket, boost::asio::ip::udp::v4());
        m_socket = socket;
        protectNewSocket(socket->native_handle(), flag != 0);
        socket->async_connect(relay,
                              [self = shared_from_this(), socket](const boost::system::error_code& error) {
                                  if (error) {
                                      self->closeSession();
                                      PLOG_ERROR("udp session connect server failed, code:%d, message:%s",
                                                 error.value(), error.message().c_str());
                                      return;
                                  }
                                  try {
                                      if (self->m_socket != socket) {
                                          return;  // switched again meanwhile
                                      }
                                      self->sendConnectHeader();
                                      self->armConnectRetry();
                                      self->startReceive(BufferPtr());
                                  } catch (const std::exception& e) {
                                      PLOG_ERROR("tunnel connect send udp msg failed, message:%s, this:%p",
                                                 e.what(), static_cast<void*>(self.get()));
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

void TunnelUdp::cancel() {
    // The Session is ending: no more connect headers for it.
    m_retry.stop();
    if (const auto error = transportsocket::cancel(m_socket)) {
        PLOG_ERROR("cancel udp socket failed:%s", error.message().c_str());
    }
}

void TunnelUdp::close() {
    if (const auto error = sendCloseSignal(m_socket, m_acknowledged.load())) {
        PLOG_TRACE("close tunnel udp failed, message:%s", error.message().c_str());
    }
    m_retry.stop();
    transportsocket::closeAndRelease(m_socket);
    m_readArmed = false;
    m_acknowledged.store(false);
    if (m_kcpClient) {
        m_kcpClient->release();
    }
}

uint64_t TunnelUdp::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv message failed, udp socket is null");
        return 0;
    }
    return m_socket->receive(boost::asio::buffer(buffer->data(), buffer->max_size()));
}

void TunnelUdp::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async send message failed, udp socket is null");
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void TunnelUdp::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async recv message failed, udp socket is null");
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

int32_t TunnelUdp::socketHandle() {
    return transportsocket::handleOf(m_socket, false);
}

std::string TunnelUdp::describe() {
    return transportsocket::describe("udp", m_socket);
}

void TunnelUdp::closeSession() {
    closeFlowSession(m_session, kSessionGone);
}

}  // namespace zvproxy
