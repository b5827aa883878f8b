/*
 * Handles the login outcomes of one area's session on top of HopControlSession. The compose
 * overrides fill the login message from m_area and the shared ClientConfigure, and the event
 * handlers turn each outcome into a change of m_state and a record for the delegator. Refusals,
 * forced logouts and time-outs meet in reportEvent, which decides whether the session carries on
 * or its channel is stopped.
 */
#include "daemon/multi_hop_session/multiAreaHopControlSession.h"

#include "daemon/common/plumoLog.h"
#include "daemon/multi_hop_session/multiLinkControlSession.h"

namespace zvproxy {

MultiAreaHopControlSession::MultiAreaHopControlSession(clientSessionDelegator* delegator, IoPtr io,
                                                       uint32_t gameId, const std::string& area)
    : HopControlSession(delegator, std::move(io), gameId, 0) {
    // The base is built with mode 0, and the real mode is set only once its constructor has run.
    m_mode = kMultiAreaMode;
    m_area = area;
    m_heartBeatInterval = 4;
    m_heartBeatMaxTimes = 5;
}

MultiAreaHopControlSession::~MultiAreaHopControlSession() = default;

void MultiAreaHopControlSession::record(uint32_t code, const std::string& eventName) {
    if (m_delegator != nullptr) {
        m_delegator->uploadMessage(code, MultiLinkControlSession::kEventName,
                                   uploadEvent(code, eventName, "multiLink"));
    }
}

void MultiAreaHopControlSession::onAuthSuccess() {
    m_missCount = 0;
    applyHeartbeatConfig();
    startTimer();
    // Must be read before m_state becomes kAuthenticated below. Only a login that began in
    // kLoggingIn starts the MTU detection and the link children; a success from another state,
    // such as a repeated login, just restarts the heartbeat side and does not start them a second
    // time.
    if (m_state.load() == kLoggingIn) {
        startMtuDetection();
        startMultiLink();
    }
    m_state = kAuthenticated;
    reportEvent(0, "AUTH_SUCCESS");
    PLOG_DEBUG("hop multi area user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId,
               m_area.c_str(), serverAddress().c_str());
}

void MultiAreaHopControlSession::tunConnected(BufferPtr) {
    PLOG_ERROR("multi area hop do not have tunConnected event");
}

void MultiAreaHopControlSession::tunError(BufferPtr) {
    PLOG_ERROR("multi area hop do not have tunError event");
}

void MultiAreaHopControlSession::onForceOffline() {
    // Set before reportEvent, so the session already counts as stopped when that call goes on to
    // stop the channel.
    m_state = kStopped;
    reportEvent(kForceOfflineCode, "FORCE OFFLINE");
    PLOG_ERROR("hop multi area user force offline, mode:%d, gameid:%d, area:%s", m_mode, m_gameId,
               m_area.c_str());
}

void MultiAreaHopControlSession::onAuthFailed(uint32_t code, const std::string& message) {
    m_state = kStopped;
    reportEvent(code, "AUTH_FAILED");
    PLOG_ERROR("hop multi area user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode,
               m_gameId, code, message.c_str());
}

void MultiAreaHopControlSession::reportEvent(uint32_t code, const std::string& eventName) {
    record(code, eventName);
    if (code == 0) {
        return;
    }
    // A time-out is passing: the area's node may come back, and nothing
    // else would start the session again. The session keeps trying, as it
    // does after a keep-alive time-out; only a refused login or a forced
    // logout ends it.
    if (code == kConnectingTimeoutCode || code == kConnectedTimeoutCode) {
        const uint32_t state = m_state.load();
        // Only an unanswered relogin is moved back to pending. Other states are kept: a time-out
        // that arrives in kAuthenticated, for example, leaves it at kAuthenticated.
        if (state == kReloginSent) {
            m_state = kReloginPending;
        }
        PLOG_INFO("multi area session goes on after %s, area:%s, state:%d", eventName.c_str(), m_area.c_str(),
                  m_state.load());
        return;
    }
    stopChannel();
}

void MultiAreaHopControlSession::startMultiLink() {
    startLinkChildren(m_hopPaths, "startMultiAreaLinkSession:%s", "multiAreaLink hop info:%s");
}

void MultiAreaHopControlSession::composeShuntIdentifier() {
    // The login message may not exist yet, in which case there is nothing to fill in.
    if (m_connect) {
        m_connect->mutable_user_info()->set_shunt_identifier(m_area);
    }
}

void MultiAreaHopControlSession::composeAuthToken() {
    if (m_connect) {
        m_connect->mutable_user_info()->set_auth_token(ClientConfigure::instance()->authToken);
    }
}

}  // namespace zvproxy
