/*
 * Implements two control sessions that differ in how they authenticate and report, while the base
 * class runs the channel. getAuthInfo supplies the credentials; the answer arrives in
 * onAuthSuccess, onAuthFailed or onForceOffline, which set m_state and then go through
 * reportEvent. There the code decides what follows: zero is only reported, anything else also
 * stops the channel. Both classes read the shared ClientConfigure when they authenticate and
 * report through m_delegator, which may be null.
 */
#include "daemon/session/control/multiAreaControlSession.h"

#include "daemon/common/asioTimer.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/authDelegator.h"

namespace zvproxy {

namespace {
// Both sessions send this as their authType. It is not the mode number 6 passed to the base below,
// as the mode 5 session sends it too.
constexpr uint16_t kTokenAuth = 6;
}

MultiAreaControlSession::MultiAreaControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId,
                                                 const std::string& area)
    : ControlSession(delegate, std::move(io), gameId, 6), m_area(area) {
    // These are inherited members, which an initializer list cannot set, so they are assigned once
    // the base is constructed.
    m_heartBeatInterval = 4;
    m_heartBeatMaxTimes = 5;
}

void MultiAreaControlSession::onAuthSuccess() {
    // The state is tested before it is overwritten: a second success finds kAuthenticated and does
    // not announce the session again, though the steps below still run.
    if (m_state == kAuthenticating && m_delegator != nullptr) {
        m_delegator->sessionConnected(m_mode, m_gameId, serverPort());
    }
    m_state = kAuthenticated;
    // Misses counted before the success must not count against the new connection, so the counter
    // is cleared before the timer starts.
    m_missCount = 0;
    startTimer();
    reportEvent(0, "AUTH_SUCCESS");
    startMtuDetection();
    PLOG_DEBUG("user auth success, mode:%d, gameid:%d, area:%s, server:%s", m_mode, m_gameId, m_area.c_str(),
               serverAddress().c_str());
}

void MultiAreaControlSession::tunConnected(BufferPtr) {
    PLOG_ERROR("multi area do not have tunConnected event");
}

void MultiAreaControlSession::tunError(BufferPtr) {
    PLOG_ERROR("multi area do not have tunError event");
}

void MultiAreaControlSession::onForceOffline() {
    // The state is already kStopped when reportEvent, given a non-zero code, stops the channel.
    m_state = kStopped;
    reportEvent(303010, "FORCE_OFFLINE");
    PLOG_ERROR("user force offline, mode:%d, gameid:%d, area:%s", m_mode, m_gameId, m_area.c_str());
}

void MultiAreaControlSession::onAuthFailed(int32_t code, const std::string& text) {
    m_state = kStopped;
    // The cast is undone in reportEvent: -1 becomes 4294967295, which is non-zero and stops the
    // channel, and is uploaded as -1 again.
    reportEvent(static_cast<uint32_t>(code), "AUTH_FAILED");
    PLOG_ERROR("user auth failed, mode:%d, gameid:%d, errorCode:%d, message:%s", m_mode, m_gameId, code,
               text.c_str());
}

void MultiAreaControlSession::reportEvent(uint32_t code, const std::string&) {
    const int32_t gameId = static_cast<int32_t>(m_gameId);
    // This code is uploaded under its own event name. It returns early so that the same failure is
    // not uploaded a second time as a quality event.
    if (code == 202010) {
        if (m_delegator != nullptr) {
            m_delegator->uploadError(202010, "MULTI_AREA_TRYACC_EVENT", gameId, serverAddress());
        }
        stopChannel();
        return;
    }
    if (m_delegator != nullptr) {
        m_delegator->uploadError(static_cast<int32_t>(code), "MULTI_AREA_QUALITY_EVENT", gameId,
                                 serverAddress());
    }
    if (code != 0) {
        stopChannel();
    }
}

void MultiAreaControlSession::getAuthInfo(std::string& name, std::string& secret, uint16_t& authType,
                                          std::string& extra) {
    // The name is the base class's, as this class does not override buildAuthName; the area
    // travels in extra. The token is read at each call, so a later authentication uses the token
    // then in the settings.
    name = buildAuthName();
    secret = ClientConfigure::instance()->authToken;
    authType = kTokenAuth;
    extra = m_area;
}

// ---- per-game process divert ------------------------------------------------

MultiProcessControlSession::MultiProcessControlSession(clientSessionDelegator* delegate, IoPtr io,
                                                       uint32_t gameId)
    : ControlSession(delegate, std::move(io), gameId, 5) {}

MultiProcessControlSession::~MultiProcessControlSession() {
    // The delegate is used here, so it must outlive the session unless m_delegator is null by
    // then.
    reportDisconnected();
}

void MultiProcessControlSession::reportDisconnected() {
    if (m_delegator != nullptr) {
        m_delegator->uploadError(0, "DISCONNECTED", static_cast<int32_t>(m_gameId), "");
    }
}

void MultiProcessControlSession::reportEvent(uint32_t code, const std::string& eventName) {
    if (m_delegator != nullptr) {
        m_delegator->uploadError(static_cast<int32_t>(code), eventName, static_cast<int32_t>(m_gameId), "");
    }
    // A failure gives two uploads around the stop. For 303010 they are 303010 with
    // "FORCE_OFFLINE", then 0 with "DISCONNECTED". Without a delegate nothing is uploaded, but the
    // channel still stops.
    if (code != 0) {
        stopChannel();
        reportDisconnected();
    }
}

void MultiProcessControlSession::onAuthSuccess() {
    if (m_state == kAuthenticating && m_delegator != nullptr) {
        m_delegator->sessionConnected(m_mode, m_gameId, serverPort());
    }
    m_state = kAuthenticated;
    m_missCount = 0;
    startTimer();
    startMtuDetection();
    reportEvent(0, "CONNECTED");
    PLOG_DEBUG("user auth success, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiProcessControlSession::tunConnected(BufferPtr) {
    PLOG_ERROR("multi process has no tunConnected event");
}

void MultiProcessControlSession::tunError(BufferPtr) {
    PLOG_ERROR("multi process has no tunError event");
}

void MultiProcessControlSession::onForceOffline() {
    m_state = kStopped;
    reportEvent(303010, "FORCE_OFFLINE");
    PLOG_ERROR("user force offline, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiProcessControlSession::onAuthFailed(int32_t code, const std::string&) {
    m_state = kStopped;
    reportEvent(static_cast<uint32_t>(code), "AUTH_FAILED");
    PLOG_ERROR("user auth failed, mode:%d, gameid:%d", m_mode, m_gameId);
}

void MultiProcessControlSession::stop() {
    try {
        releaseAuthDelegator();
        closeSocket(false);
        haltTimer(true);
        m_target.reset();
        m_connected = false;
        m_state = kStopped;
        // Code 0 makes this a pure report: reportEvent does not go on to stop the channel that the
        // steps above have just taken down.
        reportEvent(0, "DISCONNECTED");
        PLOG_DEBUG("control session stop, mode:%d, gameid:%d", m_mode, m_gameId);
    } catch (const std::exception& e) {
        PLOG_ERROR("control session stop error:%s, mode:%d", e.what(), m_mode);
    }
}

std::string MultiProcessControlSession::buildAuthName() {
    // Joins four fields with "&". For username "u", client type 2, game 1001 and sn "s" the name
    // is "u&2&1001&s". The game id is this session's own, not one from the settings.
    const ClientConfigure* config = ClientConfigure::instance();
    return config->username + "&" + std::to_string(config->clientType) + "&" + std::to_string(m_gameId) +
           "&" + config->sn;
}

void MultiProcessControlSession::getAuthInfo(std::string& name, std::string& secret, uint16_t& authType,
                                             std::string& extra) {
    name = buildAuthName();
    secret = ClientConfigure::instance()->authToken;
    authType = kTokenAuth;
    // The area comes from the shared settings here, whereas the area session sends the one it was
    // constructed with.
    extra = ClientConfigure::instance()->gameArea;
}

}  // namespace zvproxy
