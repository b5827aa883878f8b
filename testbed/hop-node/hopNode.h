#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/multi_hop_session/hopControlFrame.h"
#include "daemon/proto/dataChannel.pb.h"

namespace zvproxy::hopnode {

// What one hop node of the test chain does. A node with a next hop relays
// the login, the data connections and the datagrams to it; the last node
// (no next hop) authenticates and opens the flows to the real servers.
struct HopNodeOptions {
    std::string listenAddress = "127.0.0.1";  // loopback or a test namespace only
    uint16_t controlPort = 0;                 // 0: any free port
    uint16_t tcpDataPort = 0;
    uint16_t udpDataPort = 0;
    // The UDP data port offered in the ConnectAck when it is not the node's
    // own (an impairment relay in front of it); 0: the node's own.
    uint16_t advertisedUdpDataPort = 0;
    uint32_t nodeId = 1;
    // The next hop: its address and ports, empty for the last node.
    std::string nextAddress;
    uint16_t nextControlPort = 0;
    uint16_t nextTcpDataPort = 0;
    uint16_t nextUdpDataPort = 0;

    HopChannelKeys keys = HopChannelKeys::defaults();
    std::string username = "hopuser";
    std::string password = "hoppass";
    uint32_t heartbeatInterval = 1;
    uint32_t heartbeatMaxTimes = 3;
    uint32_t dnsMasqPort = 0;  // offered in the ConnectAck; 0 = none
    std::string dnsServer;     // where masqueraded DNS goes (ip:port)
    std::string authToken = "hop-token";

    // Scriptable faults.
    bool refuseLogin = false;  // ConnectAck CONN_FAILED with an error message
    bool withholdHeartbeatAck = false;
    bool splitFrames = false;        // every frame in two writes
    bool coalesceFrames = false;     // ConnectAck and pushes in one write
    bool unknownFrameFirst = false;  // a frame of type 9 before the ConnectAck
    bool garbledAckFirst = false;    // a ConnectAck that does not parse first
    bool refuseFlows = false;        // DataAck with code 1
    bool wrongReplyKey = false;      // answers sealed under another key
    // The answer to a reconnect (Connect status 5) comes this late; 0 = at once.
    uint32_t reconnectAnswerDelayMs = 0;
    // Multi-link: the last node starts the reply sequence of every linked
    // flow over at 0 after this many replies (0 = never), as a restarted
    // node would.
    uint32_t restartReplySequenceAfter = 0;
    // Drops every datagram on the UDP data port (counted all the same) and
    // sends none back: a path that has gone dead; may be changed while the
    // node runs.
    bool dropUdp = false;
    // Told one line for each login and flow request and how it ended (the
    // password never); none by default.
    std::function<void(const std::string&)> log;
};

class HopNode {
  public:
    HopNode(boost::asio::io_context& io, HopNodeOptions options);
    ~HopNode();
    HopNode(const HopNode&) = delete;
    HopNode& operator=(const HopNode&) = delete;

    // Binds every listener; throws when a port is taken.
    void start();
    void stop();

    uint16_t controlPort() const;
    uint16_t tcpDataPort() const;
    uint16_t udpDataPort() const;
    const HopNodeOptions& options() const { return m_options; }
    HopNodeOptions& options() { return m_options; }

    // Pushes a forced logout to every logged-in client of this node; relayed
    // up the chain by the nodes in front of it.
    void forceOffline();

    // Counters for tests.
    uint32_t logins() const { return m_logins; }
    uint32_t heartbeats() const { return m_heartbeats; }
    uint32_t reconnectLogins() const { return m_reconnectLogins; }
    uint32_t tcpFlows() const { return m_tcpFlows; }
    uint32_t udpFlows() const { return m_udpFlows; }
    uint32_t stopNotices() const { return m_stopNotices; }
    // Multi-link flows at the last node: payloads sent on to the servers
    // (each once, whatever the number of links), copies dropped by the
    // duplicate window, and the links that joined linked flows.
    uint32_t linkedPayloads() const { return m_linkedPayloads; }
    uint32_t linkedRepeats() const { return m_linkedRepeats; }
    uint32_t linkedJoins() const { return m_linkedJoins; }
    // Datagrams received on the UDP data port.
    uint32_t udpDatagrams() const { return m_udpDatagrams; }
    // The last Connect received (its password included, for the login check).
    const std::string& lastConnectId() const { return m_lastConnectId; }

    struct ControlPeer;
    struct TcpFlow;
    struct UdpFlow;
    struct LinkedFlow;

  private:
    friend struct ControlPeer;
    friend struct TcpFlow;
    friend struct UdpFlow;
    friend struct LinkedFlow;
    // The linked flow of (connect id, link flow id), made at its first link.
    std::shared_ptr<LinkedFlow> joinLinked(const DataChannelProtocol::DataOption& option,
                                           const boost::asio::ip::udp::endpoint& peer);
    void note(const std::string& line) const {
        if (m_options.log) {
            m_options.log(line);
        }
    }
    void acceptControl();
    void acceptData();
    void receiveUdp();

    boost::asio::io_context& m_io;
    HopNodeOptions m_options;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_control;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_data;
    std::unique_ptr<boost::asio::ip::udp::socket> m_udp;
    std::vector<uint8_t> m_udpBuffer;
    std::set<std::shared_ptr<ControlPeer>> m_peers;
    std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<UdpFlow>> m_udpPeers;
    std::set<std::shared_ptr<TcpFlow>> m_tcp;
    uint32_t m_logins = 0;
    uint32_t m_heartbeats = 0;
    uint32_t m_reconnectLogins = 0;
    uint32_t m_tcpFlows = 0;
    uint32_t m_udpFlows = 0;
    uint32_t m_stopNotices = 0;
    uint32_t m_linkedPayloads = 0;
    uint32_t m_linkedRepeats = 0;
    uint32_t m_linkedJoins = 0;
    uint32_t m_udpDatagrams = 0;
    std::map<std::pair<std::string, uint32_t>, std::shared_ptr<LinkedFlow>> m_linked;
    uint32_t m_connectSeq = 0;
    std::string m_lastConnectId;
};

}  // namespace zvproxy::hopnode
