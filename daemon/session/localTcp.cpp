#include "daemon/session/localTcp.h"

#include <exception>

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "tcp session is not exist.";
}

void LocalTcp::connect(boost::asio::io_context& io, const EndPointAdapter& destination) {
    m_remote = destination;
    const auto endpoint = m_remote.getTcpEndpoint();
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->open(endpoint.protocol());
    m_socket = socket;
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    if (m_remote.toHttpService() == 0) {
        if (auto local = localBindAddress()) {
            socket->bind(boost::asio::ip::tcp::endpoint(*local, 0));
        }
    }
    socket->async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& error) {
        self->onConnect(error);
    });
}

void LocalTcp::onConnect(const boost::system::error_code& error) {
    if (error) {
        PLOG_DEBUG("local tcp session connect to server failed, code:%d, message:%s", error.value(),
                   error.message().c_str());
        closeSession();
        return;
    }
    try {
        m_connected.store(true);
        if (auto session = m_session.lock()) {
            session->flushInput();
        }
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR("send local tcp msg failed, message:%s", e.what());
        closeSession();
    }
}

uint64_t LocalTcp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (!m_socket || !m_connected.load() || !m_writable.load() || !buffer) {
        return 0;
    }
    try {
        return writeStep(std::move(buffer));
    } catch (const std::exception& e) {
        PLOG_DEBUG("send tcp msg failed, message:%s", e.what());
        closeSession();
        return 0;
    }
}

uint64_t LocalTcp::writeStep(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_ERROR("local tcp async send message failed, share session is released");
        return 0;
    }
    m_writable.store(false);
    const uint64_t length = buffer->size();
    m_socket->async_write_some(
        boost::asio::buffer(buffer->c_data(), buffer->size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, std::size_t bytes) {
            self->onWrite(buffer, error, bytes);
        });
    return length;
}

void LocalTcp::onWrite(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        PLOG_DEBUG("local tcp async send message failed, error code:%d, message:%s, %p", error.value(),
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
        m_writable.store(true);
        if (transportsocket::finishShutdown(m_socket, m_shutdownWaits)) {
            return;
        }
        if (auto session = m_session.lock()) {
            session->flushInput();
        }
    } catch (const std::exception& e) {
        PLOG_DEBUG("send tcp msg failed, message:%s", e.what());
        closeSession();
    }
}

void LocalTcp::startReceive(BufferPtr buffer) {
    if (!m_socket || m_receiving.load()) {
        return;
    }
    try {
        buffer = buffer ? receiveBuffer(std::move(buffer)) : m_readSize.next();
        m_receiving.store(true);
        m_socket->async_read_some(
            boost::asio::buffer(buffer->data(), buffer->max_size()),
            [self = shared_from_this(), buffer](const boost::system::error_code& error, std::size_t bytes) {
                self->onRead(buffer, error, bytes);
            });
    } catch (const std::exception& e) {
        m_receiving.store(false);
        PLOG_ERROR("local tcp start receive failed:%s", e.what());
        closeSession();
    }
}

void LocalTcp::onRead(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes) {
    m_receiving.store(false);
    if (!error && m_connected.load()) {
        try {
            m_readSize.update(buffer->max_size(), bytes);
            buffer->set_size(bytes);
            if (auto session = m_session.lock()) {
                session->sendToInput(buffer, nullptr);
            } else {
                PLOG_ERROR("local tcp shared session is nullptr");
            }
        } catch (const std::exception& e) {
            PLOG_ERROR("local tcp read handling failed:%s", e.what());
            closeSession();
        }
        return;
    }
    PLOG_DEBUG("local tcp read message failed, error:%u message:%s", static_cast<unsigned>(error.value()),
               error.message().c_str());
    closeSession();
    if (m_remote.toHttpService() != 0 && m_localPortRelease && m_socket) {
        boost::system::error_code portError;
        const auto local = m_socket->local_endpoint(portError);
        if (portError || local.port() == 0) {
            return;
        }
        PLOG_DEBUG("get local tcp port:%u release", static_cast<unsigned>(local.port()));
        try {
            (*m_localPortRelease)(local.port(), true, nullptr);
        } catch (const std::exception& e) {
            PLOG_ERROR("local tcp port release failed:%s", e.what());
        }
    }
}

uint64_t LocalTcp::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv local message failed, tcp socket is null");
        return 0;
    }
    try {
        return m_socket->read_some(boost::asio::buffer(buffer->data(), buffer->max_size()));
    } catch (const std::exception& e) {
        PLOG_ERROR("recv tcp msg failed, message:%s", e.what());
        closeSession();
        return 0;
    }
}

void LocalTcp::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async send local message failed, tcp socket is null");
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void LocalTcp::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket) {
        PLOG_TRACE("async recv local message failed, tcp socket is null");
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void LocalTcp::cancel() {
    if (const auto error =
            transportsocket::shutdownAfterWrite(m_socket, !m_writable.load(), m_shutdownWaits)) {
        PLOG_DEBUG("local cancel tcp socket failed:%s", error.message().c_str());
    }
}

void LocalTcp::close() {
    transportsocket::closeAndRelease(m_socket);
    m_connected.store(false);
}

int32_t LocalTcp::socketHandle() {
    return transportsocket::handleOf(m_socket, false);
}

std::string LocalTcp::describe() {
    return transportsocket::describe("tcp", m_socket);
}

void LocalTcp::closeSession() {
    closeFlowSession(m_session, kSessionGone);
}

void LocalTcp::switchBasicFlow(uint8_t) {
    resetFlowOnPathChange(m_session, "local tcp");
}

}  // namespace zvproxy
