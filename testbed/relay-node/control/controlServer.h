#pragma once

// The control side of the test relay node: the answering end of the
// handshake on a set of control ports (authentication none, PAP, its
// auth-type-6 form and CHAP with MD5), session and tunnel tokens, heartbeat
// answers, reconnect with a presented token, terminate requests with any
// cause, and the data ports it announces. Faults can be switched on and off
// while it runs (from any thread): refused ports, silent ports (accepted,
// never answered), withheld heartbeat answers, packets split across writes,
// answers held back, a malformed packet.
//
// One io_context thread. Binds only the address it is given (loopback or an
// address inside a test namespace).

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace zvtest {

struct ControlFaults {
    std::set<uint16_t> refusedPorts;  // control ports left closed
    std::set<uint16_t> silentPorts;   // control ports that accept and never answer
    bool withholdHeartbeats = false;  // heartbeat requests get no answer
    bool splitWrites = false;         // every packet written in two parts, apart in time
    uint32_t splitGapMs = 30;         // the time between the two parts
    uint32_t answerDelayMs = 0;       // every packet held back this long before it is written
    bool refuseReconnect = false;     // reconnect requests refused whatever the token
};

struct ControlServerConfig {
    std::string bindAddress = "127.0.0.1";
    std::vector<uint16_t> ports = {2080, 7025, 9999, 2099};
    // Accepted accounts: name -> secret (PAP, its auth-type-6 form, CHAP).
    // Authentication "none" is always accepted.
    std::map<std::string, std::string> users;
    uint16_t tcpDataPort = 2082;
    uint16_t udpDataPort = 2082;
    uint16_t dnsMasqPort = 0;
    uint16_t heartbeatInterval = 15;
    uint16_t heartbeatMaxTimes = 3;
    uint8_t successVersion = 3;  // 3 also hands out the tunnel token
    uint8_t failureVersion = 2;
    uint16_t refusal = 0xEA03;  // result code of a refused login
    std::string tunnelToken = "relay-tunnel-token";
    ControlFaults faults;
};

class ControlServer {
  public:
    // Called on the server's thread for every notable step, one line each:
    // "listen <port>", "connect <port>", "login <authType> ok|refused",
    // "reconnect ok|refused", "heartbeat", "terminate <cause>", "closed <port>".
    using EventSink = std::function<void(const std::string&)>;

    ControlServer(boost::asio::io_context& io, ControlServerConfig config);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Opens the control ports that are not refused; raises system errors.
    // Call on the server's thread (or before it runs).
    void start();
    void stop();
    void setEventSink(EventSink sink) { m_sink = std::move(sink); }

    // Thread-safe: the work is posted to the server's thread.
    void setWithholdHeartbeats(bool on);
    void setSplitWrites(bool on);
    void setAnswerDelay(uint32_t ms);
    void setRefuseReconnect(bool on);
    // Closes (or reopens) one control port; open connections stay.
    void setPortRefused(uint16_t port, bool refused);
    void terminateAll(uint16_t cause, const std::string& message);
    void sendMalformed();
    void dropConnections();

    // The data side asks this whether a tunnel's token was issued here.
    bool tokenIssued(uint32_t tokenId, std::span<const uint8_t> token) const;

    std::atomic<uint64_t> logins{0};
    std::atomic<uint64_t> refusedLogins{0};
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> refusedReconnects{0};
    std::atomic<uint64_t> heartbeats{0};
    std::atomic<uint64_t> connections{0};
    std::atomic<uint32_t> lastAuthType{0};
    std::atomic<uint16_t> lastPort{0};

    struct Connection;

  private:
    friend struct Connection;
    void openPort(uint16_t port);
    void accept(uint16_t port);
    void emit(const std::string& line);
    void forget(Connection* connection);
    // Token id (little-endian value of the first four issued bytes) and the
    // token proper.
    void issue(std::array<uint8_t, 16>& session);

    boost::asio::io_context& m_io;
    ControlServerConfig m_config;
    std::map<uint16_t, std::unique_ptr<boost::asio::ip::tcp::acceptor>> m_acceptors;
    std::vector<std::shared_ptr<Connection>> m_connections;
    mutable std::mutex m_tokensMutex;
    std::map<uint32_t, std::vector<uint8_t>> m_tokens;
    EventSink m_sink;
    bool m_stopped = false;
};

}  // namespace zvtest
