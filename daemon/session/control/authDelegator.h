#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/handshake/handshake.h"

namespace zvproxy {

class ControlSession;

// Joins one control session to the handshake library: owns the library's
// context and handle, turns the library's callbacks into calls on the
// session, fills the configure request from the settings and maps result
// codes to event codes. Engine thread only; every packet leaves through the
// session's blocking send.
class AuthDelegator {
  public:
    static constexpr uint8_t kPrefix[4] = {0xAE, 0xDB, 0xCB, 0x43};

    // Throws std::runtime_error when the library cannot be set up.
    explicit AuthDelegator(ControlSession* owner);
    // Says goodbye to the node (terminate, cause 0) unless terminate() did.
    ~AuthDelegator();
    AuthDelegator(const AuthDelegator&) = delete;
    AuthDelegator& operator=(const AuthDelegator&) = delete;

    // Sends the configure request; throws std::runtime_error when the
    // library refuses the auth type or both texts are missing.
    void configure(const std::string& name, const std::string& secret, const std::string& extra,
                   uint32_t authType);
    void reconnect(uint32_t tokenId, const uint8_t* token, size_t length);
    // -1 when the handshake abandoned the input (the caller drops the link).
    int input(const uint8_t* bytes, size_t count);
    void heartbeat();
    void reset();
    // The terminate request the destructor would send, sent now.
    void terminate();

    bool inInput() const { return m_inputDepth > 0; }
    handshake* handle() const { return m_handshake.get(); }

    static int32_t mapAuthError(uint16_t resultCode);
    // The handshake's own level for the engine's log level.
    static uint32_t handshakeLogLevel(uint32_t engineLevel);

  private:
    void createContext();
    void createHandshake();

    static int onSend(handshake* hs, const uint8_t* bytes, size_t count, void* user);
    static void onLog(handshake* hs, const char* text, uint32_t level, void* user);
    static void onAuthSuccess(handshake* hs, void* user);
    static void onAuthFailed(handshake* hs, void* user);
    static void onOffline(handshake* hs, void* user);
    static void onSessionToken(handshake* hs, const uint8_t* bytes, size_t count, void* user);
    static void onTunnelToken(handshake* hs, const uint8_t* bytes, size_t count, void* user);
    static void onHeartbeat(handshake* hs, void* user);
    static void onDataPorts(handshake* hs, uint16_t tcp, uint16_t udp, void* user);
    static void onConnectionCounts(handshake* hs, uint16_t tcp, uint16_t udp, void* user);
    static void onGameAreaDns(handshake* hs, const uint8_t* bytes, size_t count, void* user);
    static void onReconnectAck(handshake* hs, void* user);
    static void onReconnectNak(handshake* hs, void* user);
    static void onDnsMasqPort(handshake* hs, uint16_t port, void* user);

    std::shared_ptr<handshake> m_handshake;
    handshake_ctx* m_context = nullptr;
    ControlSession* m_owner;
    bool m_terminated = false;
    int m_inputDepth = 0;
};

}  // namespace zvproxy
