#include "daemon/session/tunnelTcp.h"

#include <boost/asio/write.hpp>
#include <cstring>
#include <exception>

#include "daemon/common/bufferManager.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "tcp session is not exist.";
}

TunnelTcp::TunnelTcp(const OptionInfo& options, const EndPointAdapter& destination, uint32_t tokenId,
                     BufferPtr token)
    : OutputTransportBase(destination) {
    setTunnelType();
    m_tunnelId = tokenId;
    m_token = std::move(token);
    holdOptions({options.data(), options.size()});
    OptionInfo::forEachRecord(getOptions(), [this](uint8_t type, std::span<const uint8_t> value) {
        if (type == OptionInfo::kScrambleKey && value.size() == 8) {
            std::memcpy(m_scrambleKey.data(), value.data(), 8);
            m_scramble = true;
        }
    });
}

TunnelTcp::~TunnelTcp() {
    PLOG_DEBUG("m_scrambleSentPos: %ld, m_scrambleRecvPos: %ld", static_cast<long>(m_scrambleSentPos),
               static_cast<long>(m_scrambleRecvPos));
}

uint32_t TunnelTcp::relaySessionNumber() const {
    uint32_t value = 0;
    std::memcpy(&value, m_relaySession.data(), 4);
    return value;
}

std::vector<uint8_t> TunnelTcp::connectHeader() const {
    tunnelwire::ConnectHeaderInput input;
    input.tokenId = m_tunnelId;
    if (m_token) {
        input.token = std::span<const uint8_t>(m_token->c_data(), std::min<size_t>(m_token->size(), 12));
    }
    // The connect header names an IPv4 destination only; an IPv6 one is
    // carried as the no-address value 255.255.255.255 (the node refuses it).
    input.destination = std::make_pair(m_remote.getNetworkProtocol() == 0 ? m_remote.getAddressString() : "",
                                       m_remote.getPort());
    input.options = getOptions();
    return tunnelwire::buildConnectHeader(input);
}

void TunnelTcp::connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& relay) {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->open(relay.protocol());
    m_socket = socket;
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    if (auto local = localBindAddress()) {
        socket->bind(boost::asio::ip::tcp::endpoint(*local, 0));
    }
    if (m_remote.isTunnelType()) {
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
    }
    socket->async_connect(relay, [self = shared_from_this()](const boost::system::error_code& error) {
        self->onConnect(error);
    });
}

void TunnelTcp::onConnect(const boost::system::error_code& error) {
    if (error) {
        PLOG_DEBUG("tcp session connect to server failed, code:%d, message:%s", error.value(),
                   error.message().c_str());
        closeSession();
        return;
    }
    try {
        if (!m_socket) {
            return;
        }
        m_connected.store(true);
        const std::vector<uint8_t> header = connectHeader();
        boost::asio::write(*m_socket, boost::asio::buffer(header));
        if (auto session = m_session.lock()) {
            session->flushInput();
        }
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR("send tcp msg failed, message:%s", e.what());
        closeSession();
    }
}

void TunnelTcp::startReceive(BufferPtr buffer) {
    if (!m_socket || m_reading.exchange(true)) {
        return;
    }
    try {
        if (!buffer) {
            buffer = m_readSize.next();
        }
        auto room = boost::asio::buffer(buffer->data(), buffer->max_size());
        m_socket->async_read_some(room, [self = shared_from_this(), buffer](
                                            const boost::system::error_code& error, std::size_t bytes) {
            self->onRead(buffer, error, bytes);
        });
    } catch (const std::exception& e) {
        m_reading.store(false);
        PLOG_ERROR("tunnel tcp start receive failed:%s", e.what());
        closeSession();
    }
}

void TunnelTcp::onRead(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes) {
    if (error || !m_connected.load()) {
        PLOG_DEBUG("tunnel tcp read message failed, error:%u message:%s, this:%p",
                   static_cast<unsigned>(error.value()), error.message().c_str(), static_cast<void*>(this));
        m_reading.store(false);
        closeSession();
        return;
    }
    m_reading.store(false);
    try {
        handleRead(std::move(buffer), bytes);
    } catch (const std::exception& e) {
        PLOG_ERROR("tunnel tcp read handling failed:%s", e.what());
        closeSession();
    }
}

void TunnelTcp::handleRead(BufferPtr buffer, std::size_t bytes) {
    m_readSize.update(buffer->max_size(), bytes);
    buffer->set_size(bytes);
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("tunnel tcp shared session is nullptr");
        return;
    }
    if (!m_acknowledged.load()) {
        // Gather the acknowledgement, which TCP may split over reads; never
        // look past what has arrived.
        const size_t take = std::min(tunnelwire::kAckSize - m_ackHave, buffer->size());
        std::memcpy(m_ack.data() + m_ackHave, buffer->c_data(), take);
        m_ackHave += take;
        buffer->advance(take);
        if ((m_ackHave >= 1 && m_ack[0] != 5) || (m_ackHave >= 2 && m_ack[1] != 0)) {
            closeFlowSession(m_session, kSessionGone);
            return;
        }
        if (m_ackHave < tunnelwire::kAckSize) {
            startReceive(BufferPtr());
            return;
        }
        std::memcpy(m_relaySession.data(), m_ack.data() + 10, 4);
        m_acknowledged.store(true);
        session->flushInput();
        if (buffer->empty()) {
            startReceive(BufferPtr());
            return;
        }
        if (session->isClosed()) {
            return;
        }
    }
    const size_t length = buffer->size();
    if (m_scramble) {
        tunnelwire::scramble(buffer->span(), m_scrambleKey, m_scrambleRecvPos);
    }
    const uint64_t taken = session->sendToInput(buffer, nullptr);
    if (taken == length) {
        startReceive(BufferPtr());
    }
}

uint64_t TunnelTcp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (!m_socket || !m_acknowledged.load() || !m_sendIdle.load() || !buffer) {
        return 0;
    }
    try {
        if (m_scramble) {
            tunnelwire::scramble(buffer->span(), m_scrambleKey, m_scrambleSentPos);
        }
        m_sendIdle.store(false);
        return writeStep(std::move(buffer));
    } catch (const std::exception& e) {
        PLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), 0);
        closeSession();
        return 0;
    }
}

uint64_t TunnelTcp::writeStep(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_ERROR("tunnel tcp async send message failed, share session is released");
        return 0;
    }
    const uint64_t length = buffer->size();
    m_socket->async_write_some(
        boost::asio::buffer(buffer->c_data(), buffer->size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, std::size_t bytes) {
            self->onWrite(buffer, error, bytes);
        });
    return length;
}

void TunnelTcp::onWrite(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        PLOG_DEBUG("tunnel tcp async send message failed, error code:%d, message:%s, %p", error.value(),
                   error.message().c_str(), static_cast<void*>(this));
        transportsocket::finishShutdown(m_socket, m_shutdownWaits);
        closeSession();
        return;
    }
    try {
        if (bytes < buffer->size()) {
            buffer->advance(bytes);
            if (writeStep(buffer) == 0) {
                closeSession();
            }
            return;
        }
        m_sendIdle.store(true);
        if (transportsocket::finishShutdown(m_socket, m_shutdownWaits)) {
            return;
        }
        if (auto session = m_session.lock()) {
            session->flushInput();
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), 0);
        closeSession();
    }
}

uint64_t TunnelTcp::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv message failed, tcp socket is null");
        return 0;
    }
    const size_t n = m_socket->read_some(boost::asio::buffer(buffer->data(), buffer->max_size()));
    if (m_scramble) {
        tunnelwire::scramble(std::span<uint8_t>(buffer->data(), n), m_scrambleKey, m_scrambleRecvPos);
    }
    return n;
}

void TunnelTcp::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket || !m_acknowledged.load()) {
        PLOG_TRACE("async send message failed, tcp socket is null");
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void TunnelTcp::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket || !m_connected.load()) {
        PLOG_TRACE("async recv message failed, tcp socket is null");
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void TunnelTcp::cancel() {
    if (const auto error =
            transportsocket::shutdownAfterWrite(m_socket, !m_sendIdle.load(), m_shutdownWaits)) {
        PLOG_DEBUG("cancel tcp socket failed:%s", error.message().c_str());
    }
}

void TunnelTcp::close() {
    transportsocket::closeAndRelease(m_socket);
    m_connected.store(false);
}

int32_t TunnelTcp::socketHandle() {
    return transportsocket::handleOf(m_socket, false);
}

std::string TunnelTcp::describe() {
    return transportsocket::describe("tcp", m_socket);
}

void TunnelTcp::closeSession() {
    closeFlowSession(m_session, kSessionGone);
}

void TunnelTcp::switchBasicFlow(uint8_t) {
    resetFlowOnPathChange(m_session, "tunnel tcp");
}

}  // namespace zvproxy
