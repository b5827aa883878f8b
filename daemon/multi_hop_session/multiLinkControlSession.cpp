/*
 * Keeps one child link to an entry node logged in on behalf of its owner. startLink stores the
 * owner's connect id and the endpoint and then connects; the compose overrides put that id, the
 * area and the token into the login message. Success moves the session to kAuthenticated and
 * starts the heartbeat and MTU detection, whose result goes back through the owner's callback.
 * Failures passed to reportEvent connect again at once, while a refused login or forced logout
 * stops the channel.
 */
#include "daemon/multi_hop_session/multiLinkControlSession.h"

#include "daemon/common/plumoLog.h"

namespace zvproxy {

namespace {

constexpr uint32_t kChangeServerCode = 303011;
constexpr uint32_t kReportingMode = 12;

}  // namespace

MultiLinkControlSession::MultiLinkControlSession(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId,
                                                 uint32_t mode, const std::string& area)
    : HopControlSession(delegator, std::move(io), gameId, mode) {
    m_area = area;
}

MultiLinkControlSession::~MultiLinkControlSession() {
    m_mtuCallback = nullptr;
    m_ownerConnectId.clear();
}

void MultiLinkControlSession::startLink(const std::string& address, const std::vector<uint16_t>& ports,
                                        const std::string& ownerConnectId) {
    // Also guards ports.front() below, which is undefined on an empty vector.
    if (address.empty() || ports.empty()) {
        PLOG_ERROR("multilink address is nullptr");
        return;
    }
    // The overload taking an error code reports a malformed address here instead of throwing.
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    if (error) {
        PLOG_ERROR("multilink address is nullptr");
        return;
    }
    // Everything the login needs is stored before connectServer, because composeConnectInfo reads
    // the connect id from this member.
    m_ownerConnectId = ownerConnectId;
    m_ports = ports;
    m_portIndex = 0;
    m_endpoint = std::make_shared<boost::asio::ip::tcp::endpoint>(parsed, ports.front());
    connectServer();
    startTimer();
}

void MultiLinkControlSession::record(uint32_t code, const std::string& eventName) {
    if (m_delegator != nullptr) {
        m_delegator->uploadMessage(code, kEventName, uploadEvent(code, eventName, "multiLink"));
    }
}

void MultiLinkControlSession::onAuthSuccess() {
    // Tested before m_state is overwritten below, so the delegator hears of a login from
    // kLoggingIn but not of a later one made after a reconnect.
    if (m_state.load() == kLoggingIn && m_delegator != nullptr) {
        // No control port: the one the engine client keeps is the main session's.
        m_delegator->sessionConnected(m_mode, m_gameId, 0);
    }
    m_state = kAuthenticated;
    m_missCount = 0;
    applyHeartbeatConfig();
    startTimer();
    startMtuDetection();
    record(0, "AUTH_SUCCESS");
    PLOG_DEBUG("multilink user auth success, mode:%d, gameid:%d, server:%s, area:%s", m_mode, m_gameId,
               serverAddress().c_str(), m_area.c_str());
}

void MultiLinkControlSession::tunConnected(BufferPtr) {
    PLOG_ERROR("multilink do not have tunConnected event");
}

void MultiLinkControlSession::tunError(BufferPtr) {
    PLOG_ERROR("multilink do not have tunError event");
}

void MultiLinkControlSession::onForceOffline() {
    // Only a session in kReportingMode records a forced logout; in other modes it is just logged.
    if (m_mode == kReportingMode) {
        record(kForceOfflineCode, "FORCE_OFFLINE");
    }
    m_state = kStopped;
    stopChannel();
    PLOG_ERROR("multilink force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiLinkControlSession::onAuthFailed(uint32_t code, const std::string& message) {
    m_state = kStopped;
    stopChannel();
    record(code, "AUTH_FAILED");
    PLOG_ERROR("multilink user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode, m_gameId,
               code, message.c_str());
}

void MultiLinkControlSession::reportEvent(uint32_t code, const std::string& eventName) {
    record(code, eventName);
    if (code == 0) {
        return;
    }
    // The next state depends on how far the session had got. A failure while kAuthenticated gives
    // kReconnecting; if that attempt fails too, the state is no longer kAuthenticated and becomes
    // kReloginPending.
    m_state = m_state.load() == kAuthenticated ? kReconnecting : kReloginPending;
    PLOG_DEBUG("reconnect to multilink proxy server:%s, mode:%d, gameid:%d", serverAddress().c_str(), m_mode,
               m_gameId);
    connectServer();
}

void MultiLinkControlSession::scheduleRelogin() {
    if (m_mode == kReportingMode) {
        record(kChangeServerCode, "CHANGE_SERVER");
    }
    // Only marks the relogin as due; unlike reportEvent, no connection is opened here.
    m_state = kReloginPending;
}

void MultiLinkControlSession::onMtuResult(uint16_t mtu) {
    // The callback is optional, and it runs before m_mtu takes the new value, so an owner that
    // reads this session's MTU inside it still sees the old one.
    if (m_mtuCallback) {
        m_mtuCallback(mtu);
    }
    m_mtu = mtu;
    PLOG_DEBUG("mtu detection:%d, mode:%d", m_mtu, m_mode);
}

void MultiLinkControlSession::composeConnectInfo() {
    if (!m_connect) {
        PLOG_ERROR("compose connect info failed.");
        return;
    }
    auto* info = m_connect->mutable_connect_info();
    // Carries the owner's connect id rather than one of this session's own, which is how the node
    // can match the link to the owner's login.
    info->set_connect_id(m_ownerConnectId);
    info->set_connect_flag(false);
    info->set_connect_param(1800);
}

void MultiLinkControlSession::composeShuntIdentifier() {
    if (m_connect) {
        m_connect->mutable_user_info()->set_shunt_identifier(m_area);
    }
}

void MultiLinkControlSession::composeAuthToken() {
    if (m_connect) {
        m_connect->mutable_user_info()->set_auth_token(ClientConfigure::instance()->authToken);
    }
}

}  // namespace zvproxy
