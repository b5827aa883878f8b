#include "daemon/session/control/controlSession.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/authDelegator.h"
#include "daemon/session/control/controlSettings.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

using boost::asio::ip::tcp;

namespace {

constexpr size_t kTokenSize = 12;
constexpr uint16_t kDefaultControlPort = 2080;
constexpr uint16_t kControlPorts[] = {2080, 7025, 9999, 2099};

uint64_t ticksOf(uint32_t seconds) {
    return static_cast<uint64_t>(seconds) * ControlSettings::instance()->secondTicks;
}

}  // namespace

ControlSession::ControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId, uint32_t mode)
    : m_mode(mode),
      m_gameId(gameId),
      m_delegate(delegate),
      m_io(std::move(io)),
      m_sessionToken(newSizedBuffer(BufferManager::getFrame(), kTokenSize)),
      m_mtu(ClientConfigure::instance()->mtu) {}

ControlSession::~ControlSession() {
    try {
        // The goodbye to the node still finds the connection here.
        m_authDelegator.reset();
        closeSocket(false);
        if (m_timer) {
            m_timer->setHalted(true);
            m_timer->cancel();
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("control session release error:%s, mode:%d", e.what(), m_mode);
    }
}

// ---- connection ------------------------------------------------------------

void ControlSession::initServerPorts() {
    m_serverPorts.insert(m_serverPorts.end(), std::begin(kControlPorts), std::end(kControlPorts));
}

void ControlSession::setServerEndpoint(const std::string& host, uint16_t port) {
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        PLOG_ERROR("invalid server address:%s, mode:%d", host.c_str(), m_mode);
        m_serverEndpoint.reset();
        return;
    }
    m_serverEndpoint = std::make_shared<tcp::endpoint>(address, port);
}

void ControlSession::start(const std::string& host, uint16_t port) {
    initServerPorts();
    setServerEndpoint(host, port);
    connectServer();
    startTimer();
}

void ControlSession::start(const std::string& host, const std::vector<uint16_t>&) {
    start(host, kDefaultControlPort);
}

void ControlSession::closeSocket(bool shutdown) {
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

void ControlSession::connectServer() {
    closeSocket(false);
    if (!m_serverEndpoint) {
        PLOG_ERROR("connect to server failed, server addres is nullptr.");
        return;
    }
    m_connected = 0;
    m_loginAnswered = false;
    try {
        auto socket = std::make_shared<tcp::socket>(*m_io);
        socket->open(m_serverEndpoint->protocol());
        if (auto local = localBindAddress()) {
            socket->bind(tcp::endpoint(*local, 0));
        }
        protectNewSocket(socket->native_handle(), (m_networkType.load() & 1) != 0);
        if (!m_serverPorts.empty()) {
            uint32_t index = m_portIndex.load();
            if (index >= m_serverPorts.size()) {
                index = 0;
            }
            m_serverEndpoint->port(m_serverPorts[index]);
            m_portIndex.store(index + 1 >= m_serverPorts.size() ? 0 : index + 1);
        }
        nextServerAddress();
        m_socket = socket;
        // The session holds the io_context; a completion that held the session
        // would keep both alive once the loop stops with it still queued.
        std::weak_ptr<ControlSession> weak = weak_from_this();
        socket->async_connect(*m_serverEndpoint, [weak, socket](const boost::system::error_code& error) {
            if (auto self = weak.lock()) {
                self->onConnect(socket, error);
            }
        });
        PLOG_INFO("connect to server:%s:%d, mode:%d, gameid:%d",
                  m_serverEndpoint->address().to_string().c_str(), m_serverEndpoint->port(), m_mode,
                  m_gameId);
    } catch (const std::exception& e) {
        // Counts as a failed attempt: the timer tries again.
        PLOG_ERROR("connect to server failed:%s, mode:%d", e.what(), m_mode);
        closeSocket(false);
    }
}

void ControlSession::onConnect(const std::shared_ptr<tcp::socket>& socket,
                               const boost::system::error_code& error) {
    if (socket != m_socket) {
        return;  // an attempt that a later one replaced
    }
    if (error) {
        PLOG_ERROR("connect to server failed, error code:%d, messgge:%s", error.value(),
                   error.message().c_str());
        return;
    }
    try {
        startRead(socket);
        if (m_state == kReconnecting && (!m_authDelegator || !hasToken())) {
            // Nothing to resume yet: this connection authenticates in full.
            m_state = kConnecting;
        }
        if (!m_authDelegator) {
            m_authDelegator = std::make_shared<AuthDelegator>(this);
        } else {
            // Bytes of an earlier connection must not run into this one.
            m_authDelegator->reset();
        }
        m_connected = 1;
        std::string name, secret, extra;
        uint16_t authType = 0;
        getAuthInfo(name, secret, authType, extra);
        switch (m_state.load()) {
            case kConnecting:
                // The time-out counter runs on from the attempts before: a
                // node that accepts and never answers is reported as any
                // unreachable one.
                m_authDelegator->configure(name, secret, extra, authType);
                m_state = kAuthenticating;
                break;
            case kReconnecting:
                m_authDelegator->reconnect(m_sessionTokenId, m_sessionToken->c_data(),
                                           m_sessionToken->size());
                break;
            case kReauthenticating:
                m_authDelegator->configure(name, secret, extra, authType);
                m_state = kReauthConfigured;
                m_timeoutCounter = 0;
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        reportConfigFailure(e.what());
    }
}

void ControlSession::reportConfigFailure(const char* what) {
    PLOG_ERROR("control session setup failed:%s, mode:%d, gameid:%d", what, m_mode, m_gameId);
    closeSocket(false);
    m_connected = 0;
    m_state = kStopped;
    if (m_delegate != nullptr) {
        m_delegate->uploadError(201017, "CONFIG_VPN_FAILED", -1, "");
    }
}

void ControlSession::startRead(const std::shared_ptr<tcp::socket>& socket) {
    BufferPtr buffer = newFrameBuffer(BufferManager::getFrame());
    std::weak_ptr<ControlSession> weak = weak_from_this();
    socket->async_read_some(
        boost::asio::buffer(buffer->data() + buffer->size(), buffer->tailroom()),
        [weak, socket, buffer](const boost::system::error_code& error, std::size_t bytes) {
            if (auto self = weak.lock()) {
                self->onRead(socket, buffer, error, bytes);
            }
        });
}

void ControlSession::onRead(const std::shared_ptr<tcp::socket>& socket, BufferPtr buffer,
                            const boost::system::error_code& error, std::size_t bytes) {
    if (socket != m_socket) {
        return;
    }
    if (error) {
        PLOG_DEBUG("control session read message failed:%u. message:%s", static_cast<unsigned>(error.value()),
                   error.message().c_str());
        return;
    }
    try {
        buffer->set_size(buffer->size() + bytes);
        startRead(socket);
        handleBytes(socket, buffer);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session read handling failed:%s, mode:%d", e.what(), m_mode);
        closeSocket(false);
        m_connected = 0;
    }
}

void ControlSession::handleBytes(const std::shared_ptr<tcp::socket>& socket, const BufferPtr& buffer) {
    const uint32_t state = m_state.load();
    if (state != kAuthenticating && state != kAuthenticated && state != kReconnecting &&
        state != kReauthConfigured) {
        return;
    }
    const uint8_t* bytes = buffer->c_data();
    const size_t size = buffer->size();
    if (size >= 14 && bytes[0] == 5 && bytes[2] == 0 && (bytes[3] == 2 || bytes[3] == 9)) {
        PLOG_ERROR("connect server fail! out of service, stop connect");
        m_state = kStopped;
        return;
    }
    if (!m_authDelegator) {
        return;
    }
    if (state == kAuthenticating && !m_loginAnswered && socket == m_socket) {
        // The node has begun to answer: its login may run across ticks and
        // gets a whole time-out from here.
        m_loginAnswered = true;
        m_timeoutCounter = 0;
    }
    if (m_authDelegator->input(bytes, size) < 0 && socket == m_socket) {
        // The stream can no longer be framed: drop this connection and let
        // the timer start a new one in the matching state.
        PLOG_ERROR("control message malformed, connection dropped, state:%d, mode:%d", m_state.load(),
                   m_mode);
        closeSocket(false);
        m_connected = 0;
        switch (m_state.load()) {
            case kAuthenticated:
                m_state = kReconnecting;
                break;
            case kAuthenticating:
                m_state = kConnecting;
                break;
            case kReauthConfigured:
                m_state = kReauthenticating;
                break;
            default:
                break;
        }
    }
}

size_t ControlSession::sendControlMessage(const BufferPtr& buffer) {
    if (!m_socket || m_connected.load() != 1 || !buffer) {
        PLOG_DEBUG("send control message failed, tcp socket is null");
        return 0;
    }
    boost::system::error_code ec;
    const size_t sent =
        boost::asio::write(*m_socket, boost::asio::buffer(buffer->c_data(), buffer->size()), ec);
    if (ec) {
        const uint32_t state = m_state.load();
        PLOG_ERROR("send control message failed:%s, state:%d, mode:%d", ec.message().c_str(), state, m_mode);
        m_heartBeatInterval = 10;
        m_heartBeatMaxTimes = 5;
        // A refused or offline session (state 0) stays where it is.
        if (state != kStopped && state != kConnecting && state != kAuthenticating &&
            state != kReauthenticating) {
            m_state = kReconnecting;
        }
        return 0;
    }
    return sent;
}

// ---- timer -----------------------------------------------------------------

void ControlSession::startTimer() {
    if (m_timer) {
        m_timer->setHalted(true);
        m_timer->cancel();
    }
    m_timer = std::make_shared<AsioTimer>(*m_io);
    m_timeoutCounter = 0;
    armTimer(m_timer, ticksOf(m_heartBeatInterval));
}

void ControlSession::armTimer(const std::shared_ptr<AsioTimer>& timer, uint64_t period) {
    std::weak_ptr<ControlSession> weak = weak_from_this();
    std::weak_ptr<AsioTimer> weakTimer = timer;
    timer->async_wait_times(period, [weak, weakTimer, period] {
        auto self = weak.lock();
        auto timer = weakTimer.lock();
        if (!self || !timer || self->m_timer != timer) {
            return;
        }
        try {
            self->onTimerExpired();
        } catch (const std::exception& e) {
            PLOG_ERROR("control timer failed:%s, mode:%d", e.what(), self->m_mode);
        }
        if (self->m_timer == timer && !timer->isHalted()) {
            self->armTimer(timer, period);
        }
    });
}

void ControlSession::onTimerExpired() {
    switch (m_state.load()) {
        case kConnecting:
        case kReauthenticating:
            connectServer();
            break;
        case kAuthenticating:
            // A connection that has had no answer by this tick is given up
            // for the next control port; a login that is receiving its
            // answer keeps its connection until the time-out below.
            if (!m_loginAnswered) {
                m_state = kConnecting;
                connectServer();
            }
            break;
        case kAuthenticated:
            if (m_authDelegator) {
                m_authDelegator->heartbeat();
            }
            break;
        case kReconnecting:
            m_heartBeatInterval = 10;
            m_heartBeatMaxTimes = 5;
            connectServer();
            break;
        default:
            break;
    }
    onTimer();
    if (m_mtuSession && m_mtuSession->isExpired(sessionClock.load())) {
        if (!m_mtuSession->isClosed()) {
            m_mtuSession->close();
        } else {
            m_mtuSession.reset();
        }
    }
}

void ControlSession::onTimer() {
    if (m_timeoutCounter <= m_heartBeatMaxTimes) {
        ++m_timeoutCounter;
        return;
    }
    m_timeoutCounter = 0;
    switch (m_state.load()) {
        case kConnecting:
            reportEvent(202010, "CONNECTING_TIMEOUT");
            break;
        case kAuthenticating:
            PLOG_ERROR("login timeout, mode:%d", m_mode);
            m_state = kConnecting;
            reportEvent(202010, "CONNECTING_TIMEOUT");
            if (m_state == kConnecting) {
                connectServer();
            }
            break;
        case kAuthenticated:
            PLOG_ERROR("keep alive timeout, mode:%d", m_mode);
            m_state = kReconnecting;
            break;
        case kReconnecting:
        case kReauthenticating:
            PLOG_ERROR("reconnect to server timeout, mode:%d", m_mode);
            reportEvent(202012, "CONNECTED_TIMEOUT");
            break;
        case kReauthConfigured:
            PLOG_ERROR("reconnect to server timeout, mode:%d", m_mode);
            // The node never finished the login: the next tick connects anew.
            m_state = kReauthenticating;
            reportEvent(202012, "CONNECTED_TIMEOUT");
            break;
        case kPaused:
            PLOG_ERROR("pause timeout, mode:%d", m_mode);
            reportEvent(202010, "CONNECTED_TIMEOUT");
            break;
        default:
            break;
    }
}

// ---- control operations ----------------------------------------------------

bool ControlSession::pause() {
    if (m_state == kStopped) {
        return false;
    }
    m_state = kPaused;
    return true;
}

bool ControlSession::resume(const std::string&) {
    // A refused, offline or stopped session stays down.
    if (m_state == kStopped) {
        return false;
    }
    m_state = (m_authDelegator && hasToken()) ? kReconnecting : kConnecting;
    connectServer();
    return true;
}

void ControlSession::updateHeartBeat() {
    m_timeoutCounter = 0;
}

void ControlSession::networkChanged(uint8_t networkType) {
    if (m_state == kStopped || !m_serverEndpoint) {
        return;
    }
    m_networkType = networkType;
    m_state = (m_authDelegator && hasToken()) ? kReconnecting : kConnecting;
    connectServer();
    if (m_pingLines) {
        m_pingLines->setNetworkType(networkType);
    }
}

void ControlSession::requestReauthentication() {
    m_state = kReauthenticating;
}

void ControlSession::releaseAuthDelegator() {
    if (!m_authDelegator) {
        return;
    }
    if (m_authDelegator->inInput()) {
        // The handshake is still inside a call on this stack: say goodbye now,
        // free it once the call has returned.
        m_authDelegator->terminate();
        std::shared_ptr<AuthDelegator> keep = std::move(m_authDelegator);
        boost::asio::post(*m_io, [keep] {});
        return;
    }
    m_authDelegator.reset();
}

void ControlSession::closeMtuSession() {
    if (m_mtuSession) {
        m_mtuSession->close();
        m_mtuSession.reset();
    }
}

void ControlSession::startPingLines() {
    if (!m_pingLines) {
        std::shared_ptr<PingLinesMaker> maker = PingLinesMaker::installed();
        if (!maker || !m_serverEndpoint) {
            return;
        }
        m_pingLines = maker->make(m_delegate, m_io);
    }
    if (m_pingLines) {
        m_pingLines->start(serverAddress(), m_udpDataPort, m_sessionTokenId, m_sessionToken);
    }
}

void ControlSession::stop() {
    try {
        releaseAuthDelegator();
        closeSocket(true);
        if (m_timer) {
            m_timer->setHalted(true);
            m_timer->cancel();
            m_timer.reset();
        }
        m_target.reset();
        closeMtuSession();
        if (m_pingLines) {
            m_pingLines->stop();
        }
        m_serverPorts.clear();
        m_connected = 0;
        m_state = kStopped;
        PLOG_DEBUG("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
}

void ControlSession::stopChannel() {
    closeSocket(false);
    if (m_timer) {
        m_timer->setHalted(true);
        m_timer->cancel();
    }
    m_target.reset();
    closeMtuSession();
    m_serverPorts.clear();
    m_connected = 0;
    m_state = kStopped;
    PLOG_DEBUG("control channel stop, mode:%d, gameid:%d", m_mode, m_gameId);
}

// ---- handshake values --------------------------------------------------------

void ControlSession::setHeartbeat(uint32_t interval, uint32_t maxTimes) {
    m_heartBeatInterval = interval;
    m_heartBeatMaxTimes = maxTimes;
}

void ControlSession::setDataPorts(uint16_t tcp, uint16_t udp) {
    m_tcpDataPort = tcp;
    m_udpDataPort = udp;
}

void ControlSession::setConnectionCounts(uint16_t tcp, uint16_t udp) {
    m_tcpConnections = tcp;
    m_udpConnections = udp;
}

void ControlSession::setDnsMasqPort(uint16_t port) {
    m_dnsMasqPort = port;
}

void ControlSession::setSessionToken(uint32_t id, const uint8_t* bytes, size_t count) {
    m_sessionToken->clear();
    m_sessionToken->append(bytes, std::min(count, kTokenSize));
    m_sessionTokenId = id;
}

uint16_t ControlSession::serverPort() const {
    return m_serverEndpoint ? m_serverEndpoint->port() : 0;
}

std::string ControlSession::serverAddress() const {
    return m_serverEndpoint ? m_serverEndpoint->address().to_string() : std::string();
}

// ---- events ----------------------------------------------------------------

void ControlSession::onAuthSuccess() {
    const uint16_t port = serverPort();
    ClientConfigure::instance()->connectedServerPort = port;
    if (m_state == kAuthenticating && m_delegate != nullptr) {
        m_delegate->sessionConnected(m_mode, m_gameId, port);
    }
    m_state = kAuthenticated;
    m_timeoutCounter = 0;
    startTimer();
    startMtuDetection();
    startPingLines();
    PLOG_INFO("user auth success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::onAuthFailed(int32_t code, const std::string&) {
    m_state = kStopped;
    if (m_delegate != nullptr) {
        m_delegate->uploadError(code, "AUTH_FAILED", -1, "");
    }
    PLOG_ERROR("user auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::onForceOffline() {
    m_state = kStopped;
    if (m_delegate != nullptr) {
        m_delegate->uploadError(303010, "FORCE_OFFLINE", -1, "");
    }
    PLOG_ERROR("user force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::onReconnectFailed() {
    m_state = kStopped;
    connectServer();
    m_state = kReauthenticating;
    PLOG_ERROR("user reconnect fauled, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::onReconnectSuccess() {
    m_state = kAuthenticated;
    m_heartBeatInterval = 15;
    m_heartBeatMaxTimes = 4;
    m_timeoutCounter = 0;
    if (m_mode <= 9 && m_delegate != nullptr) {
        m_delegate->uploadError(0, "CONNECTED", -1, "");
    }
    if (m_pingLines) {
        m_pingLines->stopPingLines();
        startPingLines();
    }
    PLOG_INFO("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::tunConnected(BufferPtr) {
    if (m_delegate != nullptr) {
        m_delegate->uploadError(0, "CONNECTED", -1, "");
    }
}

void ControlSession::tunError(BufferPtr buffer) {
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
                switch (it->value.GetInt()) {
                    case -62:
                        code = 201027;
                        break;
                    case 18:
                        code = 201004;
                        break;
                    case 19:
                        code = 201023;
                        break;
                    case -10:
                        code = 201028;
                        break;
                    default:
                        break;
                }
            }
        }
    }
    if (m_delegate != nullptr) {
        m_delegate->uploadMessage(code, "CONFIG_VPN_FAILED", text);
    }
}

void ControlSession::reportEvent(uint32_t code, const std::string& eventName) {
    if (m_delegate != nullptr) {
        m_delegate->uploadError(static_cast<int32_t>(code), eventName, -1, "");
    }
}

void ControlSession::getAuthInfo(std::string& name, std::string& secret, uint16_t& authType,
                                 std::string& extra) {
    const ClientConfigure* config = ClientConfigure::instance();
    name = buildAuthName();
    secret = config->password;
    authType = static_cast<uint16_t>(config->authType);
    extra = config->gameArea;
}

std::string ControlSession::buildAuthName() {
    const ClientConfigure* config = ClientConfigure::instance();
    return config->username + "&" + std::to_string(config->clientType) + "&" +
           std::to_string(config->gameId) + "&" + config->sn;
}

void ControlSession::onMtuResult(uint16_t value) {
    m_mtu = value;
    PLOG_DEBUG("mtu detection:%d, mode:%d", value, m_mode);
}

std::string ControlSession::uploadEvent(uint32_t code, const std::string& eventName,
                                        const std::string& type) {
    const std::string kind = (m_mode == 11 || m_mode == 14) ? std::string("cn2Download") : type;
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    const std::string address = serverAddress();
    writer.StartObject();
    writer.Key("type");
    writer.String(kind.c_str(), static_cast<rapidjson::SizeType>(kind.size()));
    writer.Key("eventName");
    writer.String(eventName.c_str(), static_cast<rapidjson::SizeType>(eventName.size()));
    writer.Key("errorCode");
    writer.Int(static_cast<int32_t>(code));
    writer.Key("address");
    writer.String(address.c_str(), static_cast<rapidjson::SizeType>(address.size()));
    writer.EndObject();
    return out.GetString();
}

}  // namespace zvproxy
