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
#include "daemon/session/control/controlSettings.h"

namespace zvproxy {

class AsioTimer;
class AuthDelegator;

// One authenticated TCP control connection to a relay node for one outTag:
// connects over a rotation of control ports, authenticates through the
// handshake, keeps the link alive with heartbeats, resumes a broken link with
// its session token (or authenticates again), and, while authenticated, makes
// the data tunnels of new flows. Always held by a shared pointer; engine
// thread only. Stopped before its last owner lets go.
//
// States: 0 stopped/refused/offline, 1 connecting for a full authentication,
// 2 configure request sent, 3 authenticated, 5 reconnecting with the token,
// 6 paused, 8 reconnecting for a full authentication, 9 configure request sent
// again.
class ControlSession : public MessagePost,
                       public ControlBase,
                       public std::enable_shared_from_this<ControlSession> {
  public:
    using IoPtr = Session::IoPtr;
    enum State : uint32_t {
        kStopped = 0,
        kConnecting = 1,
        kAuthenticating = 2,
        kAuthenticated = 3,
        kReconnecting = 5,
        kPaused = 6,
        kReauthenticating = 8,
        kReauthConfigured = 9,
    };

    static constexpr uint32_t kSecondCodeNone = 0xFFFFFFFF;
    static constexpr uint32_t kNoToken = 0xFFFFFFFF;

    ControlSession(clientSessionDelegator* delegate, IoPtr io, uint32_t gameId, uint32_t mode);
    ~ControlSession() override;
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // ControlBase
    void start(const std::string& host, uint16_t port) override;
    void start(const std::string& host, const std::vector<uint16_t>& ports) override;
    void stop() override;
    bool pause() override;
    bool resume(const std::string& localAddress) override;
    void updateHeartBeat() override;
    void tunConnected(BufferPtr buffer) override;
    void tunError(BufferPtr buffer) override;
    void networkChanged(uint8_t networkType) override;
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
    virtual void reportEvent(uint32_t code, const std::string& eventName);
    virtual void requestReauthentication();

    void setHeartbeat(uint32_t interval, uint32_t maxTimes);
    void setDataPorts(uint16_t tcp, uint16_t udp);
    void setConnectionCounts(uint16_t tcp, uint16_t udp);
    void setDnsMasqPort(uint16_t port);
    void setSessionToken(uint32_t id, const uint8_t* bytes, size_t count);
    void onHeartbeat() { m_timeoutCounter = 0; }
    void onMtuResult(uint16_t value);

    // Writes the whole buffer on the control connection (blocking); the bytes
    // written, 0 without a connection or on error.
    size_t sendControlMessage(const BufferPtr& buffer);

    // Event text of the dedicated-line and fail-over variants.
    std::string uploadEvent(uint32_t code, const std::string& eventName, const std::string& type);
    virtual std::string buildAuthName();
    virtual void fillFlowOption(OptionInfo& options, EndPointAdapter& destination,
                                const EndPointAdapter& source);

    uint32_t getState() const { return m_state.load(); }
    uint32_t getMode() const { return m_mode; }
    uint32_t getGameId() const { return m_gameId; }
    uint32_t heartBeatInterval() const { return m_heartBeatInterval; }
    uint32_t heartBeatMaxTimes() const { return m_heartBeatMaxTimes; }
    uint32_t timeoutCounter() const { return m_timeoutCounter; }
    uint16_t tcpDataPort() const { return m_tcpDataPort; }
    uint16_t udpDataPort() const { return m_udpDataPort; }
    uint16_t getMtu() const { return m_mtu; }
    uint32_t dnsMasqPort() const { return m_dnsMasqPort; }
    uint32_t sessionTokenId() const { return m_sessionTokenId; }
    const BufferPtr& sessionToken() const { return m_sessionToken; }
    bool isConnected() const { return m_connected.load() != 0; }
    uint16_t serverPort() const;
    std::string serverAddress() const;
    const std::vector<uint16_t>& serverPorts() const { return m_serverPorts; }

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

    void composeFlowOption(OptionInfo& options, EndPointAdapter& destination, const EndPointAdapter& source,
                           bool kcp, bool scramble);
    void initServerPorts();
    void connectServer();
    void startTimer();
    void setServerEndpoint(const std::string& host, uint16_t port);
    void closeSocket(bool shutdown);
    // Lets the handshake go; deferred while the handshake is inside a call.
    void releaseAuthDelegator();
    void closeMtuSession();
    // Starts (or, after a reconnect, restarts) the ping lines toward the node.
    void startPingLines();
    bool hasToken() const {
        return m_sessionTokenId != kNoToken && m_sessionToken && m_sessionToken->size() > 0;
    }

    uint32_t m_mode;
    std::atomic<uint32_t> m_state{kConnecting};
    uint32_t m_gameId;
    uint32_t m_heartBeatInterval = 2;
    uint32_t m_heartBeatMaxTimes = 5;
    uint32_t m_timeoutCounter = 0;
    clientSessionDelegator* m_delegate;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> m_serverEndpoint;
    std::shared_ptr<AsioTimer> m_timer;
    std::shared_ptr<AuthDelegator> m_authDelegator;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
    IoPtr m_io;
    BufferPtr m_sessionToken;
    uint32_t m_sessionTokenId = kNoToken;
    std::atomic<uint8_t> m_connected{0};
    std::atomic<uint8_t> m_networkType{0};
    // Bytes of the node's answer came on the current connection.
    bool m_loginAnswered = false;
    uint16_t m_tcpDataPort = 0;
    uint16_t m_udpDataPort = 0;
    uint16_t m_tcpConnections = 0;
    uint16_t m_udpConnections = 0;
    uint16_t m_mtu;
    std::shared_ptr<Session> m_mtuSession;
    std::shared_ptr<PingLines> m_pingLines;
    std::vector<uint16_t> m_serverPorts;
    std::atomic<uint32_t> m_portIndex{0};
    uint32_t m_dnsMasqPort = 0;

  private:
    void onConnect(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket,
                   const boost::system::error_code& error);
    void startRead(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket);
    void onRead(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, BufferPtr buffer,
                const boost::system::error_code& error, std::size_t bytes);
    void handleBytes(const std::shared_ptr<boost::asio::ip::tcp::socket>& socket, const BufferPtr& buffer);
    void onTimerExpired();
    void onTimer();
    void armTimer(const std::shared_ptr<AsioTimer>& timer, uint64_t period);
    void reportConfigFailure(const char* what);
};

}  // namespace zvproxy
