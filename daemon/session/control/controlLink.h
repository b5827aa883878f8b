#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/session.h"
#include "daemon/session/control/controlBase.h"

namespace zvproxy {

class AsioTimer;

// The TCP control link to a relay node that every control session keeps,
// whatever it speaks on it: connects over a rotation of the node's control
// ports, ticks a timer of the heartbeat's period, counts the ticks without a
// sign of life, reconnects after a lost link, a pause or a network change,
// and keeps the session's state. What goes on the wire (the login, the
// reconnect with what the node gave, the heartbeat), what an answer means and
// the texts of its log lines are the protocol's: the derived session gives
// them through the hooks below. Always held by a shared pointer; engine
// thread only; every timer tick and completion holds the link weakly.
//
// States: 0 stopped/refused/offline, 1 connecting for a full login, 2 login
// sent, 3 authenticated, 5 reconnecting with the kept login, 6 paused, 8 fresh
// login pending, 9 fresh login sent.
class ControlLink : public MessagePost, public ControlBase, public std::enable_shared_from_this<ControlLink> {
  public:
    using IoPtr = Session::IoPtr;
    using SocketPtr = std::shared_ptr<boost::asio::ip::tcp::socket>;
    enum State : uint32_t {
        kStopped = 0,
        kConnecting = 1,
        kLoggingIn = 2,
        kAuthenticated = 3,
        kReconnecting = 5,
        kPaused = 6,
        kReloginPending = 8,
        kReloginSent = 9,
    };

    static constexpr uint32_t kConnectingTimeoutCode = 202010;
    static constexpr uint32_t kConnectedTimeoutCode = 202012;
    static constexpr uint32_t kForceOfflineCode = 303010;

    ~ControlLink() override = default;
    ControlLink(const ControlLink&) = delete;
    ControlLink& operator=(const ControlLink&) = delete;

    // A refused, offline or stopped link stays down through a pause and a
    // resume; any other one resumes with its kept login when it has one.
    bool pause() override;
    bool resume(const std::string& localAddress) override;
    void updateHeartBeat() override { m_missCount = 0; }
    // The old uplink's connection is dropped at once for one on the new path.
    void networkChanged(uint8_t networkType) override;

    // The device is up: "CONNECTED" to the engine client.
    void tunConnected(BufferPtr buffer) override;
    virtual void reportEvent(uint32_t code, const std::string& eventName);

    uint32_t getState() const { return m_state.load(); }
    uint32_t getMode() const { return m_mode; }
    uint32_t getGameId() const { return m_gameId; }
    uint32_t heartBeatInterval() const { return m_heartBeatInterval; }
    uint32_t heartBeatMaxTimes() const { return m_heartBeatMaxTimes; }
    uint32_t missCount() const { return m_missCount; }
    uint16_t getMtu() const { return m_mtu; }
    uint16_t serverPort() const;
    std::string serverAddress() const;

  protected:
    // What a protocol keeps the same way: the heartbeat interval a failed
    // send or a reconnect falls back to, and the code a pause that outlasts
    // the miss limit is reported with.
    struct Timings {
        uint32_t fallbackInterval;
        uint32_t pauseTimeoutCode;
    };
    // The lines the link logs, each protocol in its own words.
    enum class Note {
        kConnecting,        // a connect started (the endpoint is set)
        kNoEndpoint,        // nothing to connect to
        kConnectError,      // the socket could not be opened or bound
        kKeepAliveTimeout,  // authenticated, the miss limit passed
        kReconnectTimeout,  // reconnecting, the miss limit passed
        kPauseTimeout,      // paused, the miss limit passed
    };

    ControlLink(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId, uint32_t mode,
                uint32_t heartBeatInterval, Timings timings);

    // ---- the protocol's part
    // The connection is up: send what the state asks for (login, reconnect).
    virtual void onLinkUp() = 0;
    // Bytes read on the current connection, in a buffer of their own.
    virtual void onLinkBytes(const SocketPtr& socket, const BufferPtr& buffer) = 0;
    // A tick in state 3.
    virtual void sendHeartbeat() = 0;
    // A tick in state 2: true when the login is given up for the next port.
    virtual bool loginGivenUp() = 0;
    // The miss limit passed in state 2.
    virtual void onLoginTimeout() {}
    // A tick in state 5: true while a reconnect sent on this connection may
    // still be answered (no new connection then).
    virtual bool awaitsReconnectAnswer() { return false; }
    // There is a kept login to reconnect with (state 5 rather than 1).
    virtual bool canResume() const = 0;
    // A new connection is being made; no answer of the old one counts.
    virtual void onNewConnection() {}
    // The current connection can no longer answer (read ended, send failed,
    // keep-alive lost).
    virtual void onLinkLost() {}
    // Setting the new connection up threw.
    virtual void onLinkSetupFailed(const char* what);
    // After the network changed and the link reconnects.
    virtual void onNetworkMoved(uint8_t networkType) { (void)networkType; }
    // Right before a connect, after the port rotation: a protocol may move
    // the endpoint to its next address.
    virtual void beforeConnect() {}
    virtual void logNote(Note note, const std::string& detail) = 0;

    // A device failure's text reported as "CONFIG_VPN_FAILED", with the code
    // its JSON "errno" has in codes (201009 for any other, or no errno).
    struct TunnelErrorCode {
        int errnoValue;
        uint32_t code;
    };
    void reportTunnelError(const BufferPtr& text, std::span<const TunnelErrorCode> codes);

    // ---- the link
    // Parses host; an address that does not parse leaves no endpoint.
    bool setServerEndpoint(const std::string& host, uint16_t port);
    // The control ports tried in turn, from the first.
    void usePorts(const std::vector<uint16_t>& ports);
    void connectServer();
    void closeSocket(bool shutdown);
    // Writes the whole frame on the connection (blocking); the bytes written,
    // 0 without a connection or on error (the link then reconnects).
    size_t sendOnLink(const uint8_t* bytes, size_t size);
    void startTimer();
    // The timer stops ticking; release also lets it go.
    void haltTimer(bool release);
    void onTimer();
    void checkTimeout();
    void sweepMtuSession();
    void closeMtuSession();
    // The session as its own kind, held weakly (empty once its owners let go).
    template <class Self>
    std::weak_ptr<Self> weakAs() {
        return std::static_pointer_cast<Self>(weak_from_this().lock());
    }

    uint32_t m_mode;
    std::atomic<uint32_t> m_state{kConnecting};
    uint32_t m_gameId;
    uint32_t m_heartBeatInterval;
    uint32_t m_heartBeatMaxTimes = 5;
    uint32_t m_missCount = 0;
    clientSessionDelegator* m_delegator;
    IoPtr m_ioContext;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> m_endpoint;
    std::shared_ptr<AsioTimer> m_timer;
    SocketPtr m_socket;
    std::atomic<bool> m_connected{false};
    std::atomic<uint8_t> m_networkType{0};
    uint16_t m_mtu;
    std::shared_ptr<Session> m_mtuSession;
    std::vector<uint16_t> m_ports;
    std::atomic<uint32_t> m_portIndex{0};

  private:
    void onConnect(const SocketPtr& socket, const boost::system::error_code& error);
    void startRead(const SocketPtr& socket);
    void onRead(const SocketPtr& socket, BufferPtr buffer, const boost::system::error_code& error,
                std::size_t bytes);
    void armTimer(const std::shared_ptr<AsioTimer>& timer, uint64_t period);

    Timings m_timings;
};

}  // namespace zvproxy
