#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/optionInfo.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/common/session.h"
#include "daemon/session/control/controlBase.h"
#include "daemon/session/control/controlLink.h"
#include "daemon/session/control/controlSettings.h"

namespace zvproxy {

class AsioTimer;
class AuthDelegator;

// One authenticated TCP control connection to a relay node for one outTag:
// its link (port rotation, heartbeat timer, reconnects) is the ControlLink's;
// this class speaks the handshake on it: logs in through the AuthDelegator,
// resumes a broken link with its session token (or authenticates again),
// and, while authenticated, makes the data tunnels of new flows. Always held
// by a shared pointer; engine thread only. Stopped before its last owner lets
// go.
//
// States: 0 stopped/refused/offline, 1 connecting for a full authentication,
// 2 configure request sent, 3 authenticated, 5 reconnecting with the token,
// 6 paused, 8 reconnecting for a full authentication, 9 configure request sent
// again.
class ControlSession : public ControlLink {
  public:
    // The handshake's names of the link's states.
    static constexpr State kAuthenticating = kLoggingIn;
    static constexpr State kReauthenticating = kReloginPending;
    static constexpr State kReauthConfigured = kReloginSent;

    static constexpr uint32_t kSecondCodeNone = 0xFFFFFFFF;
    static constexpr uint32_t kNoToken = 0xFFFFFFFF;

    ControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId, uint32_t mode);
    ~ControlSession() override;

    // ControlBase
    void start(const std::string& host, uint16_t port) override;
    void start(const std::string& host, const std::vector<uint16_t>& ports) override;
    void stop() override;
    void tunError(BufferPtr buffer) override;
    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter destination,
                                                          EndPointAdapter source) override;
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter destination,
                                                          EndPointAdapter source) override;
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter destination,
                                                           EndPointAdapter source) override;

    // Handshake events (through the AuthDelegator).
    virtual void onAuthSuccess();
    virtual void onForceOffline();
    virtual void onReconnectFailed();
    virtual void onReconnectSuccess();
    virtual void onAuthFailed(int32_t code, const std::string& text);
    virtual void requestReauthentication();

    void setHeartbeat(uint32_t interval, uint32_t maxTimes);
    void setDataPorts(uint16_t tcp, uint16_t udp);
    void setConnectionCounts(uint16_t tcp, uint16_t udp);
    void setDnsMasqPort(uint16_t port);
    void setSessionToken(uint32_t id, const uint8_t* bytes, size_t count);
    void onHeartbeat() { m_missCount = 0; }
    void onMtuResult(uint16_t value);

    // Writes the whole buffer on the control connection (blocking); the bytes
    // written, 0 without a connection or on error.
    size_t sendControlMessage(const BufferPtr& buffer);

    // Event text of the dedicated-line and fail-over variants.
    std::string uploadEvent(uint32_t code, const std::string& eventName, const std::string& type);
    virtual std::string buildAuthName();
    virtual void fillFlowOption(OptionInfo& options, EndPointAdapter& destination,
                                const EndPointAdapter& source);

    uint32_t timeoutCounter() const { return m_missCount; }
    uint16_t tcpDataPort() const { return m_tcpDataPort; }
    uint16_t udpDataPort() const { return m_udpDataPort; }
    uint32_t dnsMasqPort() const { return m_dnsMasqPort; }
    uint32_t sessionTokenId() const { return m_sessionTokenId; }
    const BufferPtr& sessionToken() const { return m_sessionToken; }
    bool isConnected() const { return m_connected.load(); }
    const std::vector<uint16_t>& serverPorts() const { return m_ports; }

  protected:
    virtual void getAuthInfo(std::string& name, std::string& secret, uint16_t& authType, std::string& extra);
    virtual void stopChannel();
    virtual void nextServerAddress() {}
    virtual void startMtuDetection();
    virtual std::shared_ptr<OutputTransportBase> createTcpTunnel(EndPointAdapter destination,
                                                                 EndPointAdapter source);
    virtual std::shared_ptr<OutputTransportBase> createUdpTunnel(EndPointAdapter destination,
                                                                 EndPointAdapter source);
    virtual std::shared_ptr<OutputTransportBase> createIcmpTunnel(EndPointAdapter destination,
                                                                  EndPointAdapter source);

    // ControlLink: the handshake's part of the link.
    void onLinkUp() override;
    void onLinkBytes(const SocketPtr& socket, const BufferPtr& buffer) override;
    void sendHeartbeat() override;
    bool loginGivenUp() override { return !m_loginAnswered; }
    void onLoginTimeout() override;
    bool canResume() const override { return m_authDelegator && hasToken(); }
    void onNewConnection() override { m_loginAnswered = false; }
    void onLinkSetupFailed(const char* what) override;
    void onNetworkMoved(uint8_t networkType) override;
    void beforeConnect() override { nextServerAddress(); }
    void logNote(Note note, const std::string& detail) override;

    void composeFlowOption(OptionInfo& options, EndPointAdapter& destination, const EndPointAdapter& source,
                           bool kcp, bool scramble);
    void initServerPorts();
    // Lets the handshake go; deferred while the handshake is inside a call.
    void releaseAuthDelegator();
    // Starts (or, after a reconnect, restarts) the ping lines toward the node.
    void startPingLines();
    bool hasToken() const {
        return m_sessionTokenId != kNoToken && m_sessionToken && m_sessionToken->size() > 0;
    }

    std::shared_ptr<AuthDelegator> m_authDelegator;
    BufferPtr m_sessionToken;
    uint32_t m_sessionTokenId = kNoToken;
    // Bytes of the node's answer came on the current connection.
    bool m_loginAnswered = false;
    uint16_t m_tcpDataPort = 0;
    uint16_t m_udpDataPort = 0;
    uint16_t m_tcpConnections = 0;
    uint16_t m_udpConnections = 0;
    std::shared_ptr<PingLines> m_pingLines;
    uint32_t m_dnsMasqPort = 0;
};

}  // namespace zvproxy
