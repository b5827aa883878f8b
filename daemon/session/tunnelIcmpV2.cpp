#include "daemon/session/tunnelIcmpV2.h"

#include <cstring>
#include <exception>

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "icmp session is not exist";
}

TunnelICMPV2::TunnelICMPV2(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                           BufferPtr token)
    : OutputTransportBase(destination) {
    m_type = "tunnel";
    m_tunnelId = tokenId;
    m_token = std::move(token);
    m_options.assign(options.data(), options.data() + options.size());
    OptionInfo::forEachRecord(m_options, [this](uint8_t type, std::span<const uint8_t> value) {
        if (type == OptionInfo::kMtu && value.size() == 2) {
            m_mtu = static_cast<uint16_t>((value[0] << 8) | value[1]);
        } else if (type == OptionInfo::kOutTag) {
            m_type.assign(value.begin(), value.end());
        }
    });
    if (m_mtu == 0) {
        m_mtu = 1500;
    }
    if (m_remote.getAddressString() == "10.10.10.1") {
        m_remote.setAddress("127.0.0.1");
    }
}

TunnelICMPV2::~TunnelICMPV2() {
    m_retry.stop();
}

std::vector<uint8_t> TunnelICMPV2::connectHeader() const {
    tunnelwire::ConnectHeaderInput input;
    input.tokenId = m_tunnelId;
    if (m_token) {
        input.token = std::span<const uint8_t>(m_token->c_data(), std::min<size_t>(m_token->size(), 12));
    }
    if (m_relaySession != tunnelwire::RelaySession{0xFF, 0xFF, 0xFF, 0xFF}) {
        input.relaySession = m_relaySession;
    }
    input.options = m_options;
    input.icmpTrailer = true;
    return tunnelwire::buildConnectHeader(input);
}

void TunnelICMPV2::connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& relay) {
    auto socket = std::make_shared<boost::asio::ip::udp::socket>(io);
    openFlowSocket(*socket, relay.protocol());
    m_socket = socket;
    if (auto local = localBindAddress()) {
        socket->bind(boost::asio::ip::udp::endpoint(*local, 0));
    }
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    socket->async_connect(relay, [self = shared_from_this(), socket](const boost::system::error_code& error) {
        self->onConnect(error, socket);
    });
}

void TunnelICMPV2::onConnect(const boost::system::error_code& error, SocketPtr socket) {
    if (error) {
        PLOG_DEBUG("icmp session connect to server failed, code:%d, message:%s", error.value(),
                   error.message().c_str());
        closeSession();
        return;
    }
    try {
        if (m_socket != socket) {
            return;  // replaced meanwhile
        }
        m_connected.store(true);
        m_retry.restart();
        sendConnectHeader();
        armConnectRetry();
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR("send icmp msg failed, message:%s", e.what());
        closeSession();
    }
}

void TunnelICMPV2::sendConnectHeader() {
    const std::vector<uint8_t> header = connectHeader();
    m_retry.count();
    m_socket->send(boost::asio::buffer(header));
}

void TunnelICMPV2::armConnectRetry() {
    if (!m_socket || m_acknowledged.load()) {
        return;
    }
    m_retry.arm(*m_socket, weak_from_this(), &TunnelICMPV2::onConnectRetry);
}

void TunnelICMPV2::onConnectRetry() {
    if (!m_socket || m_acknowledged.load() || !m_connected.load()) {
        m_retry.stop();
        return;
    }
    if (!m_retry.another("icmp tunnel")) {
        closeSession();
        return;
    }
    try {
        sendConnectHeader();
        armConnectRetry();
    } catch (const std::exception& e) {
        PLOG_ERROR("send icmp msg failed, message:%s", e.what());
        m_retry.stop();
        closeSession();
    }
}

uint64_t TunnelICMPV2::syncSend(const uint8_t* data, size_t size) {
    boost::system::error_code error;
    const size_t sent = sendDatagram(*m_socket, data, size, error);
    if (error) {
        throw boost::system::system_error(error);
    }
    return sent;
}

uint64_t TunnelICMPV2::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (!m_socket || !m_acknowledged.load() || !buffer) {
        PLOG_TRACE("send icmp message failed, udp socket is null");
        return 0;
    }
    try {
        tunnelwire::UdpHeader header;
        setHeaderAddress(m_remote, header);
        header.port = m_remote.getPort();
        const size_t payload = buffer->size();
        const size_t headerSize = header.size();
        const size_t addressLength = headerSize - 4;
        tunnelwire::writeUdpHeader(buffer->prepend(headerSize), header);
        if (payload <= m_mtu) {
            return syncSend(buffer->c_data(), buffer->size());
        }
        header.packetId = m_fragmentId.fetch_add(1);
        std::span<const uint8_t> rest(buffer->c_data() + headerSize, payload);
        std::vector<uint8_t> fragment(headerSize + m_mtu);
        uint64_t total = 0;
        while (!rest.empty()) {
            const size_t chunk = std::min<size_t>(rest.size(), m_mtu);
            header.flags = rest.size() <= m_mtu ? (tunnelwire::kFragment | tunnelwire::kLastFragment)
                                                : tunnelwire::kFragment;
            tunnelwire::writeUdpHeader(fragment.data(), header);
            std::memcpy(fragment.data() + headerSize, rest.data(), chunk);
            total += syncSend(fragment.data(), headerSize + chunk) - addressLength;
            rest = rest.subspan(chunk);
            header.index = static_cast<uint8_t>(header.index + 1);
        }
        return total;
    } catch (const std::exception& e) {
        PLOG_ERROR("send icmp msg failed, message:%s", e.what());
        closeSession();
        return 0;
    }
}

void TunnelICMPV2::startReceive(BufferPtr) {
    awaitReadable(*this, m_socket, m_readArmed, &TunnelICMPV2::onReadable);
}

void TunnelICMPV2::onReadable(const boost::system::error_code& error, const SocketPtr& socket) {
    if (socket != m_socket) {
        return;
    }
    m_readArmed = false;
    if (error || !m_connected.load()) {
        PLOG_DEBUG("tunnel icmp read message failed:%u, %s", static_cast<unsigned>(error.value()),
                   error.message().c_str());
        if (error && error != boost::asio::error::operation_aborted) {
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
        PLOG_ERROR("tunnel icmp read handling failed:%s", e.what());
        closeSession();
        return;
    }
    if (socket != m_socket) {
        return;
    }
    if (readOnAfterDrain(result, *this, socket, m_readArmed, &TunnelICMPV2::onReadable)) {
        PLOG_DEBUG("tunnel icmp read message failed:%u, %s", static_cast<unsigned>(readError.value()),
                   readError.message().c_str());
        closeSession();
    }
}

bool TunnelICMPV2::handleDatagram(BufferPtr& buffer) {
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("tunnel icmp shared session is nullptr");
        return false;
    }
    const bool ack = buffer->size() == tunnelwire::kAckSize && tunnelwire::parseAck(buffer->cspan());
    if (!m_acknowledged.load()) {
        if (!ack) {
            closeSession();
            return false;
        }
        m_retry.stop();
        m_acknowledged.store(true);
        std::memcpy(m_relaySession.data(), buffer->c_data() + 10, 4);
        session->flushInput();
    } else if (ack && m_retry.sent() > 1) {
        PLOG_DEBUG("icmp tunnel: acknowledgement of a repeated connect header ignored");
    } else if (parseDatagram(buffer) > 0) {
        session->sendToInput(buffer, nullptr);
    }
    return m_socket != nullptr && !session->isClosed();
}

int64_t TunnelICMPV2::parseDatagram(BufferPtr& buffer) {
    if (!m_acknowledged.load() || buffer->size() < tunnelwire::kIpv4UdpHeader) {
        PLOG_ERROR("recv icmp buffer error, size:%d", static_cast<int>(buffer->size()));
        return -1;
    }
    // The relay's close signal (05 03) fails this check too, which ends the
    // flow all the same.
    const tunnelwire::ParsedUdp parsed = tunnelwire::parseUdpHeader(buffer->cspan(), true);
    if (parsed.status != tunnelwire::UdpParse::kOk) {
        PLOG_DEBUG("wrong head, size:%d, flag:%d, headerlen:%d", static_cast<int>(buffer->size()),
                   parsed.flags, parsed.addressLength);
        closeSession();
        m_acknowledged.store(false);
        return 0;
    }
    const tunnelwire::UdpHeader& h = parsed.header;
    buffer->advance(parsed.headerSize);
    if ((h.flags & tunnelwire::kFragment) == 0) {
        return static_cast<int64_t>(buffer->size());
    }
    const auto whole = reassembleFragment(m_reassembly, m_reassemblyMutex, h, buffer);
    if (!whole) {
        PLOG_TRACE("(icmp): this fragment packet, waiting reassembly");
        return 0;
    }
    return *whole;
}

void TunnelICMPV2::switchBasicFlow(uint8_t) {
    if (!m_socket) {
        return;
    }
    try {
        const auto relay = m_socket->remote_endpoint();
        PLOG_DEBUG("tunnel icmp switch basic flow, remote:%s:%d", relay.address().to_string().c_str(),
                   relay.port());
        m_acknowledged.store(false);
        m_connected.store(false);
        m_retry.stop();
        m_retry.restart();
        auto& io = static_cast<boost::asio::io_context&>(m_socket->get_executor().context());
        boost::system::error_code ignored;
        m_socket->close(ignored);
        m_socket.reset();
        m_readArmed = false;
        auto socket = std::make_shared<boost::asio::ip::udp::socket>(io);
        openFlowSocket(*socket, boost::asio::ip::udp::v4());
        m_socket = socket;
        protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
        socket->async_connect(relay,
                              [self = shared_from_this(), socket](const boost::system::error_code& error) {
                                  self->onConnect(error, socket);
                              });
    } catch (const std::exception& e) {
        PLOG_ERROR("icmp switch basic flow failed, message:%s", e.what());
        closeSession();
    }
}

void TunnelICMPV2::cancel() {
    m_retry.stop();
    if (const auto error = transportsocket::cancel(m_socket)) {
        PLOG_ERROR("cancel icmp socket failed:%s", error.message().c_str());
    }
}

void TunnelICMPV2::close() {
    if (const auto error = sendCloseSignal(m_socket, m_acknowledged.load())) {
        PLOG_DEBUG("close icmp failed, message:%s", error.message().c_str());
    }
    m_retry.stop();
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
    m_acknowledged.store(false);
    m_connected.store(false);
}

uint64_t TunnelICMPV2::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv icmp message failed, udp socket is null");
        return 0;
    }
    return m_socket->receive(boost::asio::buffer(buffer->data(), buffer->max_size()));
}

void TunnelICMPV2::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async send icmp message failed, udp socket is null");
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void TunnelICMPV2::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async recv icmp message failed, udp socket is null");
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

int32_t TunnelICMPV2::socketHandle() {
    return transportsocket::handleOf(m_socket, true);
}

std::string TunnelICMPV2::describe() {
    return transportsocket::describe("udp", m_socket);
}

void TunnelICMPV2::closeSession() {
    closeFlowSession(m_session, kSessionGone);
}

}  // namespace zvproxy
