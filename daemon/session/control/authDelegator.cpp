/*
 * Runs the login exchange of one control session through the handshake library. Calls such as
 * configure, reconnect and heartbeat make the library build a request, whose bytes come back
 * through onSend to the session. Bytes from the node go in through input, and what the library
 * reads from them reaches the session through the other callbacks. These are static, so the
 * session pointer given to handshake_create travels as their user argument. The context is created
 * before the handle and freed after it, and the session must outlast both because destruction may
 * still send a packet through it.
 */
#include "daemon/session/control/authDelegator.h"

#include <cstring>
#include <stdexcept>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/clientMode.h"
#include "daemon/common/plumoLog.h"
#include "daemon/session/control/controlSession.h"

namespace zvproxy {

namespace {

ControlSession* sessionOf(void* user) {
    return static_cast<ControlSession*>(user);
}

// Callbacks run inside handshake calls made from the engine thread's handlers;
// nothing may unwind through the library.
template <typename F>
void guarded(const char* what, F&& f) {
    // The library sees a normal return after a throw, so a callback that owes a result must preset
    // it outside the lambda, as onSend does with 0.
    try {
        f();
    } catch (const std::exception& e) {
        PLOG_ERROR("handshake callback %s failed:%s", what, e.what());
    } catch (...) {
        PLOG_ERROR("handshake callback %s failed", what);
    }
}

}  // namespace

AuthDelegator::AuthDelegator(ControlSession* owner) : m_owner(owner) {
    createContext();
    createHandshake();
}

AuthDelegator::~AuthDelegator() {
    if (m_context != nullptr) {
        // The goodbye needs a live handle, so it is sent before anything is freed.
        if (!m_terminated) {
            terminate();
        }
        // The handle goes first: freeing it may still log through the context.
        m_handshake.reset();
        handshake_ctx_free(m_context);
        m_context = nullptr;
    }
}

// The callbacks are matched by position, so a new one must go in its exact slot; the nullptr
// leaves one notice unhandled. The port callback and the log level are set between create and
// init.
void AuthDelegator::createContext() {
    m_context = handshake_ctx_create(
        &AuthDelegator::onSend, &AuthDelegator::onLog, &AuthDelegator::onAuthSuccess,
        &AuthDelegator::onAuthFailed, &AuthDelegator::onOffline, &AuthDelegator::onSessionToken,
        &AuthDelegator::onTunnelToken, &AuthDelegator::onHeartbeat, &AuthDelegator::onDataPorts,
        &AuthDelegator::onConnectionCounts, &AuthDelegator::onGameAreaDns, nullptr,
        &AuthDelegator::onReconnectAck, &AuthDelegator::onReconnectNak);
    if (m_context == nullptr) {
        throw std::runtime_error("handshake ctx crate failed.");
    }
    handshake_ctx_set_dns_masq_port_callback(m_context, &AuthDelegator::onDnsMasqPort);
    handshake_ctx_add_int_option(m_context, "log_level",
                                 handshakeLogLevel(ClientConfigure::instance()->logLevel));
    if (handshake_ctx_init(m_context) != 0) {
        // A constructor that throws never reaches the destructor, so the context is freed here by
        // hand.
        handshake_ctx_free(m_context);
        m_context = nullptr;
        throw std::runtime_error("handshake ctx init failed.");
    }
}

// Needs the context from createContext and frees it on failure for the same reason. The handle
// sits in a shared_ptr with the library's own free function, which lets input() hold a second
// reference during a call.
void AuthDelegator::createHandshake() {
    handshake* hs = handshake_create(m_context, m_owner);
    if (hs == nullptr) {
        handshake_ctx_free(m_context);
        m_context = nullptr;
        throw std::runtime_error("handshake_create failed. Out of memory.");
    }
    m_handshake = std::shared_ptr<handshake>(hs, [](handshake* h) { handshake_free(h); });
}

uint32_t AuthDelegator::handshakeLogLevel(uint32_t engineLevel) {
    switch (engineLevel) {
        case 1:
            return HS_LOG_DEBUG;
        case 2:
            return HS_LOG_INFO;
        case 3:
            return HS_LOG_WARN;
        case 4:
            return HS_LOG_ERROR;
        default:
            return HS_LOG_WARN;
    }
}

// Folds several results into one event code: an unknown name and a bad password both give 203007,
// so the user is not told which was wrong. A result without a case gives 999, and only 0 means
// success.
int32_t AuthDelegator::mapAuthError(uint16_t resultCode) {
    switch (resultCode) {
        case 0:
            return 0;
        case HS_RESULT_VERSION:
            return 203005;
        case HS_RESULT_AUTH_METHOD:
            return 203006;
        case HS_RESULT_CONFIGURE_METHOD:
            return 203002;
        case HS_RESULT_AUTH_FAILED:
        case HS_RESULT_NOT_FOUND:
        case HS_RESULT_BAD_PASSWORD:
            return 203007;
        case HS_RESULT_FORBIDDEN:
        case HS_RESULT_EXPIRATION:
            return 203009;
        case HS_RESULT_ENGAGED:
            return 203008;
        default:
            return 999;
    }
}

// The credentials go in first, so a refusal throws before anything is sent. The setters must all
// precede the send at the end. `extra` serves as both game area and shunt identifier, while the
// tunnel name and client mode are left unset when the settings have no value for them.
void AuthDelegator::configure(const std::string& name, const std::string& secret, const std::string& extra,
                              uint32_t authType) {
    handshake* hs = m_handshake.get();
    if (handshake_configure(hs, authType, name.c_str(), secret.c_str()) != 0) {
        throw std::runtime_error("handshake configure failed.");
    }
    const ClientConfigure* config = ClientConfigure::instance();
    handshake_set_game_area(hs, extra.c_str());
    handshake_set_shunt_identifier(hs, extra.c_str());
    handshake_set_mtu(hs, config->mtu);
    if (!config->handshakeTunId.empty()) {
        handshake_set_tunnel_name(hs, config->handshakeTunId.c_str());
    }
    if (const char* modeName = modeTypeName(static_cast<int32_t>(config->mode)); modeName != nullptr) {
        handshake_set_client_mode(hs, modeName);
    }
    handshake_set_product_line(hs, config->productType.c_str());
    handshake_set_client_version(hs, config->productVersion.c_str());
    handshake_set_acce_area_id(hs, config->serverId);
    handshake_set_acce_identifier(hs, config->selectZoneFlag.c_str());
    handshake_send_configure_request(hs, kPrefix, sizeof(kPrefix));
}

// Takes the id and token in the split form that onSessionToken hands to the session, and uses the
// same prefix as configure().
void AuthDelegator::reconnect(uint32_t tokenId, const uint8_t* token, size_t length) {
    handshake_recover(m_handshake.get());
    handshake_send_reconnect_request(m_handshake.get(), kPrefix, sizeof(kPrefix), tokenId, token, length);
}

int AuthDelegator::input(const uint8_t* bytes, size_t count) {
    if (!m_handshake) {
        return 0;
    }
    // The handle outlives the call even when a callback lets this go.
    std::shared_ptr<handshake> keep = m_handshake;
    // A counter rather than a flag, so that inInput() stays true until the outermost of nested
    // calls has returned.
    ++m_inputDepth;
    int result = handshark_input(keep.get(), bytes, count);
    --m_inputDepth;
    return result;
}

void AuthDelegator::heartbeat() {
    handshake_send_heartbeat(m_handshake.get());
}

// Clearing the flag makes the destructor say goodbye again for the new exchange. The owner is
// passed once more so that callbacks keep reaching the same session.
void AuthDelegator::reset() {
    m_terminated = false;
    handshake_reset(m_handshake.get(), m_context, m_owner);
}

void AuthDelegator::terminate() {
    // Set before the send and even without a handle, so the destructor does not repeat the
    // request.
    m_terminated = true;
    if (m_handshake) {
        handshake_send_terminate_request(m_handshake.get(), 0, nullptr);
    }
}

int AuthDelegator::onSend(handshake*, const uint8_t* bytes, size_t count, void* user) {
    // Stays 0 when getting the buffer or sending throws, so the library sees that nothing was
    // sent.
    int sent = 0;
    guarded("send", [&] {
        BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(count));
        buffer->append(bytes, count);
        sent = static_cast<int>(sessionOf(user)->sendControlMessage(buffer));
    });
    return sent;
}

void AuthDelegator::onLog(handshake*, const char* text, uint32_t level, void*) {
    switch (level) {
        case HS_LOG_TRACE:
            PLOG_TRACE("%s", text);
            break;
        case HS_LOG_DEBUG:
            PLOG_DEBUG("%s", text);
            break;
        case HS_LOG_INFO:
            PLOG_INFO("%s", text);
            break;
        case HS_LOG_WARN:
            PLOG_WARN("%s", text);
            break;
        case HS_LOG_ERROR:
            PLOG_ERROR("%s", text);
            break;
        default:
            break;
    }
}

void AuthDelegator::onAuthSuccess(handshake* hs, void* user) {
    guarded("auth_success", [&] {
        ControlSession* session = sessionOf(user);
        // The heartbeat figures must be in place first, because the session's onAuthSuccess may
        // start its timer.
        session->setHeartbeat(handshake_heartbeat_interval(hs), handshake_heartbeat_maxtimes(hs));
        session->onAuthSuccess();
    });
}

void AuthDelegator::onAuthFailed(handshake* hs, void* user) {
    guarded("auth_failed", [&] {
        const uint16_t result = handshake_result_code(hs);
        const char* text = handshake_result_text(hs);
        // The library may have no text, and a std::string must not be built from null.
        sessionOf(user)->onAuthFailed(mapAuthError(result), text != nullptr ? text : "");
    });
}

void AuthDelegator::onOffline(handshake* hs, void* user) {
    guarded("offline", [&] {
        const uint16_t cause = handshake_terminate_cause(hs);
        PLOG_INFO("handshake_force_offline:%d", cause);
        // Causes 0 and 1 end the session for good, 4 to 6 ask for a new login, and others such as
        // 2 or 3 are only logged.
        if (cause == 0 || cause == 1) {
            sessionOf(user)->onForceOffline();
        } else if (cause >= 4 && cause <= 6) {
            sessionOf(user)->requestReauthentication();
        }
    });
}

void AuthDelegator::onSessionToken(handshake*, const uint8_t* bytes, size_t count, void* user) {
    guarded("session_token", [&] {
        // Four bytes of id come first; anything shorter carries no token.
        if (count < 4) {
            PLOG_WARN("session token too short (%zu bytes), ignored", count);
            return;
        }
        // The id is little-endian whatever the host's byte order: bytes 01 02 00 00 give 1 + 2 *
        // 256 = 513. The casts come before the shifts so that a high fourth byte does not shift
        // into the sign bit of an int.
        const uint32_t id = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                            (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
        PLOG_DEBUG("read token, length:%zu", count);
        // With exactly four bytes the id is still stored, with a token of length 0.
        sessionOf(user)->setSessionToken(id, bytes + 4, count - 4);
    });
}

void AuthDelegator::onTunnelToken(handshake*, const uint8_t* bytes, size_t count, void*) {
    guarded("tunnel_token", [&] {
        // Goes to the shared settings, not to the session. The explicit length keeps zero bytes
        // inside the token.
        ClientConfigure::instance()->authToken.assign(reinterpret_cast<const char*>(bytes), count);
    });
}

void AuthDelegator::onHeartbeat(handshake*, void* user) {
    sessionOf(user)->onHeartbeat();
}

void AuthDelegator::onDataPorts(handshake*, uint16_t tcp, uint16_t udp, void* user) {
    sessionOf(user)->setDataPorts(tcp, udp);
    PLOG_DEBUG("tcp data port: %d, udp data port: %d", tcp, udp);
}

void AuthDelegator::onConnectionCounts(handshake*, uint16_t tcp, uint16_t udp, void* user) {
    PLOG_DEBUG("tcp_connections: %d, udp_connections: %d", tcp, udp);
    sessionOf(user)->setConnectionCounts(tcp, udp);
}

void AuthDelegator::onGameAreaDns(handshake*, const uint8_t* bytes, size_t count, void*) {
    guarded("game_area_dns", [&] {
        // The bytes need not end in a zero, so the search stops at count. The logged len is the
        // full count: 7 characters padded to 16 bytes show as 16.
        std::string text(reinterpret_cast<const char*>(bytes),
                         strnlen(reinterpret_cast<const char*>(bytes), count));
        PLOG_DEBUG("game area dns: %s len: %d", text.c_str(), static_cast<int>(count));
    });
}

void AuthDelegator::onReconnectAck(handshake*, void* user) {
    guarded("reconnect_ack", [&] { sessionOf(user)->onReconnectSuccess(); });
}

void AuthDelegator::onReconnectNak(handshake*, void* user) {
    guarded("reconnect_nak", [&] { sessionOf(user)->onReconnectFailed(); });
}

void AuthDelegator::onDnsMasqPort(handshake*, uint16_t port, void* user) {
    sessionOf(user)->setDnsMasqPort(port);
    PLOG_DEBUG("fetch dns masq port: %u", port);
}

}  // namespace zvproxy
