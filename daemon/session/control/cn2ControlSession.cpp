/*
 * Keeps the control sessions of dedicated lines and of fail-over entries connected and logged in.
 * Both classes pick an address, call connectServer and then react to the handshake's outcome by
 * moving m_state, which decides whether the next attempt resumes or logs in afresh. They differ in
 * when they change address: the dedicated line does so in nextServerAddress, the fail-over session
 * in reportEvent before it reconnects. Events go to the delegator only if one is set, and some
 * only in certain modes. Download lines also share one flag in the settings, raised on login and
 * lowered on loss.
 */
#include "daemon/session/control/cn2ControlSession.h"

#include <algorithm>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlSettings.h"

namespace zvproxy {

namespace {

constexpr uint16_t kDefaultControlPort = 2080;

// Appends without comparing to what is there, so an address found in two sets is listed twice.
// Empty strings are dropped because each entry may later become the server endpoint.
void appendNonEmpty(std::vector<std::string>& out, const std::set<std::string>& addresses) {
    // std::set already holds them in ascending byte order.
    for (const std::string& address : addresses) {
        if (!address.empty()) {
            out.push_back(address);
        }
    }
}

}  // namespace

Cn2ControlSession::Cn2ControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId,
                                     uint32_t mode)
    : ControlSession(delegate, std::move(io), gameId, mode) {
    const ClientConfigure* config = ClientConfigure::instance();
    // The cn2 addresses come before the bgp ones, and this is the order of rotation. Other modes
    // start with an empty list, to which startAt adds its host.
    if (mode == 10 || mode == 13) {
        appendNonEmpty(m_serverList, config->cn2Addrs);
        appendNonEmpty(m_serverList, config->bgpAddrs);
    } else if (mode == 11 || mode == 14) {
        appendNonEmpty(m_serverList, config->cn2DownloadAddrs);
    }
}

void Cn2ControlSession::startAt(const std::string& host, uint16_t port) {
    initServerPorts();
    setServerEndpoint(host, port);
    // Adding an unlisted host lets the rotation come back to it later.
    if (std::find(m_serverList.begin(), m_serverList.end(), host) == m_serverList.end()) {
        m_serverList.push_back(host);
    }
    connectServer();
    startTimer();
}

void Cn2ControlSession::start(const std::string& host, uint16_t port) {
    PLOG_DEBUG("connect to server:%s, mode:%d, gameid:%d", host.c_str(), m_mode, m_gameId);
    startAt(host, port);
}

// The given ports are not read; the line connects to the default port, 2080.
void Cn2ControlSession::start(const std::string& host, const std::vector<uint16_t>&) {
    startAt(host, kDefaultControlPort);
}

void Cn2ControlSession::markDownloadLine(bool up) {
    if (isDownloadLine()) {
        ClientConfigure::instance()->cn2DownloadActive = up;
    }
}

// The first connection keeps the address that start() chose. Later ones walk the list from its
// head, whatever that address was: with a, b, c and a start at b, the order is b, a, b, c, a. The
// port stays the same, and a list of one address is left alone. The download flag drops each time,
// since the line is not up until it logs in.
void Cn2ControlSession::nextServerAddress() {
    if (!m_firstConnect && m_serverList.size() >= 2 && m_endpoint) {
        if (m_serverIndex >= m_serverList.size()) {
            m_serverIndex = 0;
        }
        setServerEndpoint(m_serverList[m_serverIndex], m_endpoint->port());
        ++m_serverIndex;
    }
    m_firstConnect = false;
    markDownloadLine(false);
}

void Cn2ControlSession::onAuthSuccess() {
    if (m_delegator != nullptr) {
        m_delegator->uploadMessage(0, "ADDITIONAL_NODE_UPLOAD", uploadEvent(0, "AUTH_SUCCESS", eventType()));
        // The exchange lets only the first login announce the session; later logins of the same
        // object still upload AUTH_SUCCESS but do not call sessionConnected again.
        if (!m_reported.exchange(true)) {
            m_delegator->sessionConnected(m_mode, m_gameId, serverPort());
        }
    }
    m_state = kAuthenticated;
    m_missCount = 0;
    startTimer();
    markDownloadLine(true);
    PLOG_DEBUG("user auth success, mode:%d, gameid:%d, state:%d", m_mode, m_gameId, m_state.load());
}

void Cn2ControlSession::tunConnected(BufferPtr) {
    PLOG_ERROR("cn2 has no tunConnected event");
}

void Cn2ControlSession::tunError(BufferPtr) {
    PLOG_ERROR("cn2 has no tunError event");
}

void Cn2ControlSession::onForceOffline() {
    // Only modes 10 and 11 report this; modes 13 and 14 stop without an upload.
    if (reportsEvents() && m_delegator != nullptr) {
        m_delegator->uploadMessage(303010, "FORCE_OFFLINE",
                                   uploadEvent(303010, "FORCE_OFFLINE", eventType()));
    }
    m_state = kStopped;
    stopChannel();
    markDownloadLine(false);
    PLOG_ERROR("cn2 force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void Cn2ControlSession::onReconnectFailed() {
    // The token was refused, so the state changes before connecting and the new connection starts
    // as a fresh login.
    m_state = kReauthenticating;
    connectServer();
    markDownloadLine(false);
    PLOG_WARN("cn2 token reconnect failed, control session reinit");
}

void Cn2ControlSession::onReconnectSuccess() {
    if (reportsEvents() && m_delegator != nullptr) {
        m_delegator->uploadMessage(0, "RECONNECT_SUCCESS", uploadEvent(0, "RECONNECT_SUCCESS", eventType()));
    }
    m_state = kAuthenticated;
    // A resumed session does not pass through onAuthSuccess, where the handshake supplies the
    // heartbeat figures, so fixed ones are set here.
    m_heartBeatInterval = 15;
    m_heartBeatMaxTimes = 4;
    m_missCount = 0;
    markDownloadLine(true);
    PLOG_DEBUG("user reconnect success, mode:%d, gameid:%d", m_mode, m_gameId);
}

// A refused login is final: the session stops without trying another address, and the code and
// text are not passed on.
void Cn2ControlSession::onAuthFailed(int32_t, const std::string&) {
    m_state = kStopped;
    stopChannel();
    markDownloadLine(false);
    PLOG_ERROR("cn2 auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void Cn2ControlSession::reportEvent(uint32_t code, const std::string& eventName) {
    if (reportsEvents() && m_delegator != nullptr) {
        m_delegator->uploadMessage(code, eventName, uploadEvent(code, eventName, eventType()));
    }
    // Only a session that was logged in may try to resume. If a second event arrives while it is
    // still kReconnecting, it falls to kReauthenticating and logs in anew.
    m_state = m_state == kAuthenticated ? kReconnecting : kReauthenticating;
    connectServer();
    if (m_mode == 14) {
        ClientConfigure::instance()->cn2DownloadActive = false;
    }
}

// Only marks the session for a new login; it opens no connection itself.
void Cn2ControlSession::requestReauthentication() {
    if (reportsEvents() && m_delegator != nullptr) {
        m_delegator->uploadMessage(303011, "CHANGE_SERVER",
                                   uploadEvent(303011, "CHANGE_SERVER", eventType()));
    }
    markDownloadLine(false);
    m_state = kReauthenticating;
}

void Cn2ControlSession::getAuthInfo(std::string& name, std::string& secret, uint16_t& authType,
                                    std::string& extra) {
    const ClientConfigure* config = ClientConfigure::instance();
    name = buildAuthName();
    secret = ControlSettings::instance()->dedicatedLineSecret;
    authType = static_cast<uint16_t>(config->authType);
    extra = config->gameArea;
}

void Cn2ControlSession::fillFlowOption(OptionInfo& options, EndPointAdapter& destination,
                                       const EndPointAdapter& source) {
    // The dedicated line runs no KCP and scrambles every flow.
    composeFlowOption(options, destination, source, false, true);
}

// ---- fail-over -------------------------------------------------------------

HaProxyControlSession::HaProxyControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId,
                                             const std::string& area, uint32_t mode)
    : ControlSession(delegate, std::move(io), gameId, mode), m_area(area) {
    // Starting values, in force until a successful login passes the handshake's own figures to
    // setHeartbeat.
    m_heartBeatInterval = 4;
    m_heartBeatMaxTimes = 5;
}

void HaProxyControlSession::start(const std::vector<std::string>& servers,
                                  const std::vector<uint16_t>& ports) {
    // Without an address or a port nothing is stored or started, and the caller learns of it only
    // through the log.
    if (servers.empty() || ports.empty()) {
        PLOG_ERROR("hap address is nullptr");
        return;
    }
    m_ports = ports;
    m_serverList = servers;
    // The index survives an earlier run, so it is checked against the new list: index 3 with two
    // servers falls back to 0.
    setServerEndpoint(m_serverList[m_serverIndex < m_serverList.size() ? m_serverIndex : 0],
                      kDefaultControlPort);
    connectServer();
    startTimer();
}

void HaProxyControlSession::onAuthSuccess() {
    if (m_delegator != nullptr) {
        m_delegator->uploadMessage(0, "ADDITIONAL_NODE_UPLOAD", uploadEvent(0, "AUTH_SUCCESS", "hap"));
        // Must be tested before the state changes below. A login after a loss arrives as
        // kReauthenticating and is therefore not announced again.
        if (m_state == kAuthenticating) {
            m_delegator->sessionConnected(m_mode, m_gameId, serverPort());
        }
    }
    m_state = kAuthenticated;
    m_missCount = 0;
    startTimer();
    PLOG_DEBUG("user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId, m_area.c_str(),
               serverAddress().c_str());
}

void HaProxyControlSession::tunConnected(BufferPtr) {
    PLOG_ERROR("ha proxy do not have tunConnected event");
}

void HaProxyControlSession::tunError(BufferPtr) {
    PLOG_ERROR("ha proxy do not have tunError event");
}

void HaProxyControlSession::onForceOffline() {
    // Modes other than 12 go offline without an upload.
    if (m_mode == 12 && m_delegator != nullptr) {
        m_delegator->uploadMessage(303010, "FORCE_OFFLINE", uploadEvent(303010, "FORCE_OFFLINE", "hap"));
    }
    m_state = kStopped;
    stopChannel();
    PLOG_ERROR("hap force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void HaProxyControlSession::onAuthFailed(int32_t code, const std::string& text) {
    m_state = kStopped;
    stopChannel();
    PLOG_ERROR("user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode, m_gameId, code,
               text.c_str());
}

void HaProxyControlSession::reportEvent(uint32_t code, const std::string& eventName) {
    if (m_mode == 12 && m_delegator != nullptr) {
        m_delegator->uploadMessage(code, "ADDITIONAL_NODE_UPLOAD", uploadEvent(code, eventName, "hap"));
    }
    // Code 0 reports no failure, so it is uploaded at most and the connection stays as it is.
    if (code == 0) {
        return;
    }
    m_state = m_state == kAuthenticated ? kReconnecting : kReauthenticating;
    // The address is changed here, before connectServer, and the port is kept. The index points to
    // the next entry to use and wraps on the following call: with two servers, index 2 becomes 0,
    // the first server is used and 1 is stored.
    if (!m_serverList.empty()) {
        if (m_serverIndex >= m_serverList.size()) {
            m_serverIndex = 0;
        }
        setServerEndpoint(m_serverList[m_serverIndex], serverPort());
        ++m_serverIndex;
    }
    PLOG_DEBUG("reconnect to ha proxy server:%s, mode:%d, gameid:%d", serverAddress().c_str(), m_mode,
               m_gameId);
    connectServer();
}

void HaProxyControlSession::requestReauthentication() {
    if (m_mode == 12 && m_delegator != nullptr) {
        m_delegator->uploadMessage(303011, "CHANGE_SERVER", uploadEvent(303011, "CHANGE_SERVER", "hap"));
    }
    m_state = kReauthenticating;
}

void HaProxyControlSession::getAuthInfo(std::string& name, std::string& secret, uint16_t& authType,
                                        std::string& extra) {
    name = buildAuthName();
    secret = ControlSettings::instance()->dedicatedLineSecret;
    authType = static_cast<uint16_t>(ClientConfigure::instance()->authType);
    // The entry's own area takes the place of the settings' game area that a dedicated line sends.
    extra = m_area;
}

}  // namespace zvproxy
