#include "daemon/session/control/controlSession.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <boost/asio/post.hpp>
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

namespace {

constexpr size_t kTokenSize = 12;
constexpr uint16_t kDefaultControlPort = 2080;
constexpr uint16_t kControlPorts[] = {2080, 7025, 9999, 2099};

}  // namespace

ControlSession::ControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId, uint32_t mode)
    : ControlLink(delegate, std::move(io), gameId, mode, 2,
                  {.fallbackInterval = 10, .pauseTimeoutCode = 202010}),
      m_sessionToken(newSizedBuffer(BufferManager::getFrame(), kTokenSize)) {}

ControlSession::~ControlSession() {
    try {
        // The goodbye to the node still finds the connection here.
        m_authDelegator.reset();
        closeSocket(false);
        haltTimer(false);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session release error:%s, mode:%d", e.what(), m_mode);
    }
}

// ---- connection ------------------------------------------------------------

void ControlSession::initServerPorts() {
    m_ports.insert(m_ports.end(), std::begin(kControlPorts), std::end(kControlPorts));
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

void ControlSession::logNote(Note note, const std::string& detail) {
    switch (note) {
        case Note::kConnecting:
            PLOG_INFO("connect to server:%s:%d, mode:%d, gameid:%d",
                      m_endpoint->address().to_string().c_str(), m_endpoint->port(), m_mode, m_gameId);
            break;
        case Note::kNoEndpoint:
            PLOG_ERROR("connect to server failed, server addres is nullptr.");
            break;
        case Note::kConnectError:
            PLOG_ERROR("connect to server failed:%s, mode:%d", detail.c_str(), m_mode);
            break;
        case Note::kKeepAliveTimeout:
            PLOG_ERROR("keep alive timeout, mode:%d", m_mode);
            break;
        case Note::kReconnectTimeout:
            PLOG_ERROR("reconnect to server timeout, mode:%d", m_mode);
            break;
        case Note::kPauseTimeout:
            PLOG_ERROR("pause timeout, mode:%d", m_mode);
            break;
    }
}

void ControlSession::onLinkUp() {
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
            m_authDelegator->reconnect(m_sessionTokenId, m_sessionToken->c_data(), m_sessionToken->size());
            break;
        case kReauthenticating:
            m_authDelegator->configure(name, secret, extra, authType);
            m_state = kReauthConfigured;
            m_missCount = 0;
            break;
        default:
            break;
    }
}

void ControlSession::onLinkSetupFailed(const char* what) {
    PLOG_ERROR("control session setup failed:%s, mode:%d, gameid:%d", what, m_mode, m_gameId);
    closeSocket(false);
    m_connected = false;
    m_state = kStopped;
    if (m_delegator != nullptr) {
        m_delegator->uploadError(201017, "CONFIG_VPN_FAILED", -1, "");
    }
}

void ControlSession::onLinkBytes(const SocketPtr& socket, const BufferPtr& buffer) {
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
        m_missCount = 0;
    }
    if (m_authDelegator->input(bytes, size) < 0 && socket == m_socket) {
        // The stream can no longer be framed: drop this connection and let
        // the timer start a new one in the matching state.
        PLOG_ERROR("control message malformed, connection dropped, state:%d, mode:%d", m_state.load(),
                   m_mode);
        closeSocket(false);
        m_connected = false;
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
    if (!buffer) {
        PLOG_DEBUG("send control message failed, tcp socket is null");
        return 0;
    }
    return sendOnLink(buffer->c_data(), buffer->size());
}

void ControlSession::sendHeartbeat() {
    if (m_authDelegator) {
        m_authDelegator->heartbeat();
    }
}

void ControlSession::onLoginTimeout() {
    PLOG_ERROR("login timeout, mode:%d", m_mode);
    m_state = kConnecting;
    reportEvent(202010, "CONNECTING_TIMEOUT");
    if (m_state == kConnecting) {
        connectServer();
    }
}

// ---- control operations ----------------------------------------------------

void ControlSession::onNetworkMoved(uint8_t networkType) {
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
        boost::asio::post(*m_ioContext, [keep] {});
        return;
    }
    m_authDelegator.reset();
}

void ControlSession::startPingLines() {
    if (!m_pingLines) {
        std::shared_ptr<PingLinesMaker> maker = PingLinesMaker::installed();
        if (!maker || !m_endpoint) {
            return;
        }
        m_pingLines = maker->make(m_delegator, m_ioContext);
    }
    if (m_pingLines) {
        m_pingLines->start(serverAddress(), m_udpDataPort, m_sessionTokenId, m_sessionToken);
    }
}

void ControlSession::stop() {
    try {
        releaseAuthDelegator();
        closeSocket(true);
        haltTimer(true);
        m_target.reset();
        closeMtuSession();
        if (m_pingLines) {
            m_pingLines->stop();
        }
        m_ports.clear();
        m_connected = false;
        m_state = kStopped;
        PLOG_DEBUG("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
}

void ControlSession::stopChannel() {
    closeSocket(false);
    haltTimer(false);
    m_target.reset();
    closeMtuSession();
    m_ports.clear();
    m_connected = false;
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

// ---- events ----------------------------------------------------------------

void ControlSession::onAuthSuccess() {
    const uint16_t port = serverPort();
    ClientConfigure::instance()->connectedServerPort = port;
    if (m_state == kAuthenticating && m_delegator != nullptr) {
        m_delegator->sessionConnected(m_mode, m_gameId, port);
    }
    m_state = kAuthenticated;
    m_missCount = 0;
    startTimer();
    startMtuDetection();
    startPingLines();
    PLOG_INFO("user auth success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::onAuthFailed(int32_t code, const std::string&) {
    m_state = kStopped;
    if (m_delegator != nullptr) {
        m_delegator->uploadError(code, "AUTH_FAILED", -1, "");
    }
    PLOG_ERROR("user auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::onForceOffline() {
    m_state = kStopped;
    if (m_delegator != nullptr) {
        m_delegator->uploadError(303010, "FORCE_OFFLINE", -1, "");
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
    m_missCount = 0;
    if (m_mode <= 9 && m_delegator != nullptr) {
        m_delegator->uploadError(0, "CONNECTED", -1, "");
    }
    if (m_pingLines) {
        m_pingLines->stopPingLines();
        startPingLines();
    }
    PLOG_INFO("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void ControlSession::tunError(BufferPtr buffer) {
    static constexpr TunnelErrorCode kCodes[] = {{-62, 201027}, {18, 201004}, {19, 201023}, {-10, 201028}};
    reportTunnelError(buffer, kCodes);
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
