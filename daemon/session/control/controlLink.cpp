#include "daemon/session/control/controlLink.h"

#include <rapidjson/document.h>

#include <boost/asio/write.hpp>
#include <exception>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlSettings.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

using boost::asio::ip::tcp;

ControlLink::ControlLink(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId, uint32_t mode,
                         uint32_t heartBeatInterval, Timings timings)
    : m_mode(mode),
      m_gameId(gameId),
      m_heartBeatInterval(heartBeatInterval),
      m_delegator(delegator),
      m_ioContext(std::move(io)),
      m_mtu(ClientConfigure::instance()->mtu),
      m_timings(timings) {}

// ---- connection ------------------------------------------------------------

bool ControlLink::setServerEndpoint(const std::string& host, uint16_t port) {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(host, error);
    if (error) {
        PLOG_ERROR("invalid server address:%s, mode:%d", host.c_str(), m_mode);
        m_endpoint.reset();
        return false;
    }
    m_endpoint = std::make_shared<tcp::endpoint>(address, port);
    return true;
}

void ControlLink::usePorts(const std::vector<uint16_t>& ports) {
    m_ports = ports;
    m_portIndex = 0;
}

uint16_t ControlLink::serverPort() const {
    return m_endpoint ? m_endpoint->port() : 0;
}

std::string ControlLink::serverAddress() const {
    return m_endpoint ? m_endpoint->address().to_string() : std::string();
}

void ControlLink::closeSocket(bool shutdown) {
    if (!m_socket) {
        return;
    }
    boost::system::error_code ignored;
    if (shutdown) {
        m_socket->shutdown(tcp::socket::shutdown_both, ignored);
    }
    m_socket->close(ignored);
    m_socket.reset();
}

void ControlLink::connectServer() {
    closeSocket(false);
    m_connected = false;
    onNewConnection();
    if (!m_endpoint) {
        logNote(Note::kNoEndpoint, {});
        return;
    }
    try {
        auto socket = std::make_shared<tcp::socket>(*m_ioContext);
        socket->open(m_endpoint->protocol());
        if (auto local = localBindAddress()) {
            socket->bind(tcp::endpoint(*local, 0));
        }
        protectNewSocket(socket->native_handle(), (m_networkType.load() & 1) != 0);
        if (!m_ports.empty()) {
            uint32_t index = m_portIndex.load();
            if (index >= m_ports.size()) {
                index = 0;
            }
            m_endpoint->port(m_ports[index]);
            m_portIndex.store(index + 1 >= m_ports.size() ? 0 : index + 1);
        }
        beforeConnect();
        m_socket = socket;
        // The link holds the io_context; a completion that held the link
        // would keep both alive once the loop stops with it still queued.
        std::weak_ptr<ControlLink> weak = weak_from_this();
        socket->async_connect(*m_endpoint, [weak, socket](const boost::system::error_code& error) {
            if (auto self = weak.lock()) {
                self->onConnect(socket, error);
            }
        });
        logNote(Note::kConnecting, {});
    } catch (const std::exception& e) {
        // Counts as a failed attempt: the timer tries again.
        logNote(Note::kConnectError, e.what());
        closeSocket(false);
    }
}

void ControlLink::onConnect(const SocketPtr& socket, const boost::system::error_code& error) {
    if (socket != m_socket) {
        return;  // an attempt that a later one replaced
    }
    if (error) {
        PLOG_ERROR("connect to server failed, error code:%d, messgge:%s", error.value(),
                   error.message().c_str());
        return;
    }
    try {
        m_connected = true;
        startRead(socket);
        onLinkUp();
    } catch (const std::exception& e) {
        onLinkSetupFailed(e.what());
    }
}

void ControlLink::onLinkSetupFailed(const char* what) {
    PLOG_ERROR("control session setup failed:%s, mode:%d, gameid:%d", what, m_mode, m_gameId);
    closeSocket(false);
    m_connected = false;
}

void ControlLink::startRead(const SocketPtr& socket) {
    BufferPtr buffer = newFrameBuffer(BufferManager::getFrame());
    std::weak_ptr<ControlLink> weak = weak_from_this();
    socket->async_read_some(
        boost::asio::buffer(buffer->data() + buffer->size(), buffer->tailroom()),
        [weak, socket, buffer](const boost::system::error_code& error, std::size_t bytes) {
            if (auto self = weak.lock()) {
                self->onRead(socket, buffer, error, bytes);
            }
        });
}

void ControlLink::onRead(const SocketPtr& socket, BufferPtr buffer, const boost::system::error_code& error,
                         std::size_t bytes) {
    if (socket != m_socket) {
        return;
    }
    if (error) {
        PLOG_DEBUG("control session read message failed:%u. message:%s", static_cast<unsigned>(error.value()),
                   error.message().c_str());
        onLinkLost();  // no answer can come on this connection
        return;
    }
    try {
        buffer->set_size(buffer->size() + bytes);
        startRead(socket);
        onLinkBytes(socket, buffer);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session read handling failed:%s, mode:%d", e.what(), m_mode);
        closeSocket(false);
        m_connected = false;
    }
}

size_t ControlLink::sendOnLink(const uint8_t* bytes, size_t size) {
    if (!m_socket || !m_connected.load()) {
        PLOG_DEBUG("send control message failed, tcp socket is null");
        return 0;
    }
    boost::system::error_code error;
    const size_t sent = boost::asio::write(*m_socket, boost::asio::buffer(bytes, size), error);
    if (error) {
        const uint32_t state = m_state.load();
        PLOG_ERROR("send control message failed:%s, state:%d, mode:%d", error.message().c_str(), state,
                   m_mode);
        m_heartBeatInterval = m_timings.fallbackInterval;
        m_heartBeatMaxTimes = 5;
        // A link still logging in keeps its state; a refused or offline one
        // (state 0) stays where it is.
        if (state != kStopped && state != kConnecting && state != kLoggingIn && state != kReloginPending) {
            m_state = kReconnecting;
        }
        onLinkLost();
        return 0;
    }
    return sent;
}

// ---- timer -----------------------------------------------------------------

void ControlLink::startTimer() {
    haltTimer(false);
    auto timer = std::make_shared<AsioTimer>(*m_ioContext);
    m_timer = timer;
    m_missCount = 0;
    armTimer(timer, static_cast<uint64_t>(m_heartBeatInterval) * ControlSettings::instance()->secondTicks);
}

void ControlLink::haltTimer(bool release) {
    if (m_timer) {
        m_timer->setHalted(true);
        m_timer->cancel();
        if (release) {
            m_timer.reset();
        }
    }
}

void ControlLink::armTimer(const std::shared_ptr<AsioTimer>& timer, uint64_t period) {
    // The timer holds the link weakly: a link whose owners let go is not
    // kept alive, nor touched, by its own ticks.
    std::weak_ptr<ControlLink> weak = weak_from_this();
    std::weak_ptr<AsioTimer> weakTimer = timer;
    timer->async_wait_times(period, [weak, weakTimer, period] {
        auto self = weak.lock();
        auto timer = weakTimer.lock();
        if (!self || !timer || self->m_timer != timer) {
            return;
        }
        try {
            self->onTimer();
        } catch (const std::exception& e) {
            PLOG_ERROR("control timer failed:%s, mode:%d", e.what(), self->m_mode);
        }
        if (self->m_timer == timer && !timer->isHalted()) {
            self->armTimer(timer, period);
        }
    });
}

void ControlLink::onTimer() {
    switch (m_state.load()) {
        case kConnecting:
        case kReloginPending:
            connectServer();
            break;
        case kLoggingIn:
            if (loginGivenUp()) {
                m_state = kConnecting;
                connectServer();
            }
            break;
        case kAuthenticated:
            sendHeartbeat();
            break;
        case kReconnecting:
            m_heartBeatInterval = m_timings.fallbackInterval;
            m_heartBeatMaxTimes = 5;
            if (!awaitsReconnectAnswer()) {
                connectServer();
            }
            break;
        default:
            break;
    }
    checkTimeout();
    sweepMtuSession();
}

void ControlLink::checkTimeout() {
    if (m_missCount <= m_heartBeatMaxTimes) {
        ++m_missCount;
        return;
    }
    m_missCount = 0;
    switch (m_state.load()) {
        case kConnecting:
            reportEvent(kConnectingTimeoutCode, "CONNECTING_TIMEOUT");
            break;
        case kLoggingIn:
            onLoginTimeout();
            break;
        case kAuthenticated:
            logNote(Note::kKeepAliveTimeout, {});
            m_state = kReconnecting;
            onLinkLost();
            break;
        case kReconnecting:
        case kReloginPending:
            logNote(Note::kReconnectTimeout, {});
            reportEvent(kConnectedTimeoutCode, "CONNECTED_TIMEOUT");
            break;
        case kReloginSent:
            logNote(Note::kReconnectTimeout, {});
            // The node never finished the login: the next tick connects anew.
            m_state = kReloginPending;
            reportEvent(kConnectedTimeoutCode, "CONNECTED_TIMEOUT");
            break;
        case kPaused:
            logNote(Note::kPauseTimeout, {});
            reportEvent(m_timings.pauseTimeoutCode, "CONNECTED_TIMEOUT");
            break;
        default:
            break;
    }
}

void ControlLink::sweepMtuSession() {
    if (!m_mtuSession || !m_mtuSession->isExpired(sessionClock.load())) {
        return;
    }
    if (m_mtuSession->isClosed()) {
        m_mtuSession.reset();
    } else {
        m_mtuSession->close();
    }
}

void ControlLink::closeMtuSession() {
    if (m_mtuSession) {
        m_mtuSession->close();
        m_mtuSession.reset();
    }
}

// ---- control operations ----------------------------------------------------

bool ControlLink::pause() {
    if (m_state == kStopped) {
        return false;
    }
    m_state = kPaused;
    return true;
}

bool ControlLink::resume(const std::string&) {
    if (m_state == kStopped) {
        return false;
    }
    m_state = canResume() ? kReconnecting : kConnecting;
    connectServer();
    return true;
}

void ControlLink::networkChanged(uint8_t networkType) {
    if (m_state == kStopped || !m_endpoint) {
        return;
    }
    m_networkType = networkType;
    m_state = canResume() ? kReconnecting : kConnecting;
    connectServer();
    onNetworkMoved(networkType);
}

void ControlLink::tunConnected(BufferPtr) {
    if (m_delegator != nullptr) {
        m_delegator->uploadError(0, "CONNECTED", -1, "");
    }
}

void ControlLink::reportTunnelError(const BufferPtr& buffer, std::span<const TunnelErrorCode> codes) {
    uint32_t code = 201009;
    std::string text;
    if (buffer) {
        text.assign(reinterpret_cast<const char*>(buffer->c_data()), buffer->size());
        std::string json = text;
        if (json.size() >= 3 && static_cast<uint8_t>(json[0]) == 0xEF &&
            static_cast<uint8_t>(json[1]) == 0xBB && static_cast<uint8_t>(json[2]) == 0xBF) {
            json.erase(0, 3);
        }
        rapidjson::Document document;
        document.Parse(json.c_str(), json.size());
        if (!document.HasParseError() && document.IsObject()) {
            auto it = document.FindMember("errno");
            if (it != document.MemberEnd() && it->value.IsInt()) {
                for (const TunnelErrorCode& known : codes) {
                    if (known.errnoValue == it->value.GetInt()) {
                        code = known.code;
                    }
                }
            }
        }
    }
    if (m_delegator != nullptr) {
        m_delegator->uploadMessage(code, "CONFIG_VPN_FAILED", text);
    }
}

void ControlLink::reportEvent(uint32_t code, const std::string& eventName) {
    if (m_delegator != nullptr) {
        m_delegator->uploadError(static_cast<int32_t>(code), eventName, -1, "");
    }
}

}  // namespace zvproxy
