#pragma once

// The data side of the test relay node: what the engine's relay data tunnels
// talk to. TCP: connect header, 14-byte acknowledgement, then the flow's
// stream to its destination with the flow's XOR scrambling. UDP: connect
// header and acknowledgement per client socket, then tunnel datagrams with
// their header (fragments reassembled, replies fragmented above the MTU),
// relayed as UDP (DNS through the masquerade port) or ICMP echo, optionally
// inside KCP with the duplication commands.
//
// It also answers the engine's probes as a node does: UDP echo ports on its
// address for the direct ping line, and inside a UDP tunnel an echo at
// 127.0.0.1:9995 for the tunnel ping line and the MTU echo at 127.0.0.1 port 0.
//
// Runs on the io_context it is given (one thread). The control side (handshake
// server, control port rotation) is a separate module that hands tokens to
// acceptToken.

#include <netinet/in.h>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zvtest {

// Scriptable faults, for the tunnels' error paths.
struct RelayFaults {
    bool splitAck = false;            // TCP acknowledgement written in two parts, apart in time
    bool refuseFlows = false;         // TCP: close at once; UDP: answer 05 01 instead of an acknowledgement
    bool reorderFragments = false;    // reply fragments sent last first
    bool duplicateFragments = false;  // every reply fragment sent twice
};

struct RelayConfig {
    std::string bindAddress = "127.0.0.1";
    uint16_t tcpPort = 0;  // 0: any free port
    uint16_t udpPort = 0;
    uint16_t dnsMasqPort = 0;  // 0: no DNS masquerade
    boost::asio::ip::udp::endpoint dnsUpstream;
    uint16_t replyMtu = 1400;  // reply payloads above this go as fragments (option 7 overrides)
    uint32_t relaySessionNumber = 0x44332211;
    RelayFaults faults;
    // Who may open data connections; empty accepts every token.
    std::function<bool(uint32_t tokenId, std::span<const uint8_t> token)> acceptToken;
    // Direct ping echo: UDP ports on bindAddress whose datagrams go back
    // unchanged (a node serves 9995, 9993 and 9997). None by default, so
    // that nodes on loopback do not collide.
    std::vector<uint16_t> echoPorts;
    // Tunnel flows to 127.0.0.1 at this port are echoed by the node itself
    // (the tunnel ping line); 0 relays them like any flow.
    uint16_t tunnelEchoPort = 9995;
    // Tunnel flows to 127.0.0.1 port 0 (the MTU probe) get back a datagram
    // of the probe's length.
    bool mtuEcho = true;
};

// What the node uses of one connect header (read with the engine's codec).
struct ConnectRecords {
    uint32_t tokenId = 0;
    std::array<uint8_t, 12> token{};
    bool hasDestination = false;
    boost::asio::ip::address_v4 destination;
    uint16_t destinationPort = 0;
    bool hasKey = false;
    std::array<uint8_t, 8> key{};
    bool hasRelaySession = false;
    std::array<uint8_t, 4> relaySession{};
    uint16_t mtu = 0;
    bool kcp = false;
    bool icmp = false;
};

// Reads a whole connect header with the engine's codec; false (with the
// reason on stderr) for a malformed one.
bool parseConnectHeader(std::span<const uint8_t> bytes, ConnectRecords& out);

class RelayDataPlane {
  public:
    RelayDataPlane(boost::asio::io_context& io, RelayConfig config);
    ~RelayDataPlane();
    RelayDataPlane(const RelayDataPlane&) = delete;
    RelayDataPlane& operator=(const RelayDataPlane&) = delete;

    // Binds the ports and starts serving; raises system errors.
    void start();
    // Closes every socket; call on the io_context's thread or after it stopped.
    void stop();

    uint16_t tcpPort() const { return m_tcpPort; }
    uint16_t udpPort() const { return m_udpPort; }

    // Counters, readable from any thread.
    std::atomic<uint64_t> tcpFlows{0};
    std::atomic<uint64_t> udpFlows{0};
    std::atomic<uint64_t> kcpFlows{0};
    std::atomic<uint64_t> closeSignals{0};
    // Connect headers from a socket whose flow exists already (answered again).
    std::atomic<uint64_t> repeatedHeaders{0};
    std::atomic<uint64_t> badDatagrams{0};
    std::atomic<uint64_t> icmpEchoes{0};
    std::atomic<int> lastPeerDup{0};
    std::atomic<uint64_t> tunnelEchoes{0};
    std::atomic<uint64_t> mtuEchoes{0};
    // Datagrams echoed on one direct ping port.
    uint64_t directEchoes(uint16_t port) const;
    // Every connect header seen, in arrival order.
    std::vector<std::vector<uint8_t>> connectHeaders() const;

    struct TcpFlow;
    struct UdpClient;
    struct EchoPort;

  private:
    friend struct TcpFlow;
    friend struct UdpClient;
    friend struct EchoPort;
    void acceptTcp();
    void receiveUdp();
    void onUdpReadable();
    void onUdpDatagram(const boost::asio::ip::udp::endpoint& from, std::span<const uint8_t> bytes);
    // Reads the datagrams the socket holds, many per system call, into
    // m_batch; true when it stopped with more perhaps waiting.
    bool drain(int fd, const std::function<bool(const sockaddr_in&, std::span<const uint8_t>)>& deliver);
    static void setBuffers(int fd);
    void recordHeader(std::span<const uint8_t> bytes);
    bool tokenAccepted(const ConnectRecords& records) const;
    std::array<uint8_t, 14> ack() const;

    boost::asio::io_context& m_io;
    RelayConfig m_config;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;
    std::shared_ptr<boost::asio::ip::udp::socket> m_udp;
    static constexpr size_t kBatch = 32;
    std::vector<uint8_t> m_batch;  // kBatch datagrams of up to 64 KiB, shared by every socket of the node
    std::vector<uint8_t> m_replyBuffer;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // held by nothing else: gone with the node
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<UdpClient>> m_udpClients;
    std::vector<std::weak_ptr<TcpFlow>> m_tcpFlows;
    std::vector<std::shared_ptr<EchoPort>> m_echoPorts;
    uint16_t m_tcpPort = 0;
    uint16_t m_udpPort = 0;
    mutable std::mutex m_headersMutex;
    std::vector<std::vector<uint8_t>> m_headers;
    bool m_stopped = false;
};

}  // namespace zvtest
