// The hop control session and its tunnels against a chain of three test hop
// nodes on loopback: the login through every hop, what it learns, the faults
// of the channel, time-outs and reconnects, and TCP, UDP, ICMP and DNS flows
// through the chain to real servers.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/multi_hop_session/hopTunnels.h"
#include "testbed/hop-node/hopNode.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/multi_hop_session/hopTestSupport.h"
#include "tests/session/logLines.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using hopnode::HopNode;
using hopnode::HopNodeOptions;
using hoptest::RecordingDelegator;
using zvtest::EngineThread;
using zvtest::waitUntil;

// The session, the nodes and the echo servers live on the engine thread. The test thread reaches
// them through m_engine.run, which hands back the lambda's result, so assertions see no half-made
// change. startChain has to come before startSession, which reads the entry node's ports from
// m_ports.
class HopChainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The password has to equal the one startChain gives the nodes, and 77 is the id
        // startSession passes to the session.
        hoptest::useLoginSettings("s3cret-hop-pass", 1000).gameId = 77;
        m_echo = std::make_unique<zvtest::EchoServers>(m_engine.io(), "127.0.0.1");
    }

    // Everything is stopped on the engine thread while that still runs. The engine is stopped
    // next, so no handler can be running when the session and the nodes are destroyed.
    void TearDown() override {
        m_engine.run([this] {
            // A test that failed before startSession leaves this null.
            if (m_session) {
                m_session->stop();
            }
            hoptest::stopNodes(m_nodes, *m_echo);
            return 0;
        });
        m_engine.stop();
        m_session.reset();
        m_nodes.clear();
        ClientConfigure::instance()->resetToDefaults();
    }

    // Three nodes, the last first, each pointing at the one behind it. The
    // ports of an earlier chain are kept, as a restarted node would.
    void startChain(const std::function<void(HopNodeOptions&, int)>& tweak = nullptr) {
        m_engine.run([&] {
            std::vector<std::unique_ptr<HopNode>> nodes(3);
            // A node's options need the ports of the node behind it, and those are known only once
            // that node exists, hence the count from 2 down to 0.
            for (int i = 2; i >= 0; --i) {
                HopNodeOptions options;
                options.password = "s3cret-hop-pass";
                options.nodeId = static_cast<uint32_t>(i + 1);
                options.dnsMasqPort = 5353;
                options.dnsServer = "127.0.0.1:" + std::to_string(m_echo->udpPort());
                // On a first start without reserved ports the options keep their own defaults, and
                // the ports really in use are read back below.
                if (!m_ports.empty()) {
                    options.controlPort = m_ports[static_cast<size_t>(i)][0];
                    options.tcpDataPort = m_ports[static_cast<size_t>(i)][1];
                    options.udpDataPort = m_ports[static_cast<size_t>(i)][2];
                }
                if (i < 2) {
                    options.nextAddress = "127.0.0.1";
                    options.nextControlPort = nodes[static_cast<size_t>(i) + 1]->controlPort();
                    options.nextTcpDataPort = nodes[static_cast<size_t>(i) + 1]->tcpDataPort();
                    options.nextUdpDataPort = nodes[static_cast<size_t>(i) + 1]->udpDataPort();
                }
                // Runs after the defaults are filled in, so a test can override whatever was set
                // above for the node with index i.
                if (tweak) {
                    tweak(options, i);
                }
                nodes[static_cast<size_t>(i)] = std::make_unique<HopNode>(m_engine.io(), options);
                nodes[static_cast<size_t>(i)]->start();
            }
            // The member is replaced once all three nodes have started; the ports are then
            // recorded anew in node order, entry node first.
            m_nodes = std::move(nodes);
            m_ports.clear();
            for (auto& node : m_nodes) {
                m_ports.push_back({node->controlPort(), node->tcpDataPort(), node->udpDataPort()});
            }
            return 0;
        });
    }

    // For a chain that is stopped and started again on the same ports: ports below the kernel's
    // ephemeral range, which no socket of a test running beside this one is given while the chain is
    // down (ports the kernel picks could be). A port something holds already is passed over. Without
    // room below the range, the chain's first ports are the kernel's as before.
    void keepPortsBelowTheEphemeralRange() {
        // Stays 0 when the file cannot be read, which takes the early return below.
        int low = 0;
        std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
        if (low < 12000) {
            return;
        }
        std::mt19937 random(std::random_device{}());
        // The start lies between low - 10000 and low - 2001, so with low = 32768 between 22768 and
        // 30767. That leaves at least 2001 candidates for nine ports, and the random start makes
        // it unlikely that tests running side by side probe the same ones.
        int port = low - 10000 + static_cast<int>(random() % 8000);
        m_ports.clear();
        for (int node = 0; node < 3; ++node) {
            std::array<uint16_t, 3> ports{};
            for (uint16_t& taken : ports) {
                while (port < low && !freeOnLoopback(static_cast<uint16_t>(port))) {
                    ++port;
                }
                // A fatal assertion leaves just this function, so the caller has to check for it
                // with ASSERT_NO_FATAL_FAILURE.
                ASSERT_LT(port, low) << "no free port below the ephemeral range";
                // Stepping past the port matters: the probe has closed its sockets again, so the
                // same port would be found free a second time.
                taken = static_cast<uint16_t>(port++);
            }
            m_ports.push_back(ports);
        }
    }

    // Whether TCP and UDP can both bind 127.0.0.1:port now.
    static bool freeOnLoopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool free = true;
        for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
            const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
            const int reuse = 1;
            // With the option, TCP connections lingering from an earlier run do not make the port
            // look taken. UDP goes without it, since on Linux two datagram sockets that both set
            // it can share a port, and a used port could pass as free.
            if (type == SOCK_STREAM) {
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            }
            // Once one check fails the later binds are skipped, but a descriptor that was opened
            // is still closed below.
            free = free && fd >= 0 &&
                   ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return free;
    }

    // Leaves m_ports alone, so the next startChain comes up on the same ports and a session that
    // is still running can find the chain again.
    void stopChain() {
        m_engine.run([&] {
            for (auto& node : m_nodes) {
                node->stop();
            }
            m_nodes.clear();
            return 0;
        });
    }

    void startSession() {
        HopPathEntry path;
        path.entry.set_ip("127.0.0.1");
        // The ids 1 to 3 match the nodeId values startChain hands out, entry node first.
        for (uint32_t id = 1; id <= 3; ++id) {
            auto* hop = path.hops.add_nodes();
            hop->set_ip("127.0.0.1");
            hop->set_node_id(id);
        }
        // The path names a TCP data port for the entry node alone, the hop that the client
        // connects to itself.
        path.hops.mutable_nodes(0)->add_tcp_ports(m_ports[0][1]);
        m_engine.run([&] {
            // A repeated call replaces the session, so tests that loop stop the old one first.
            m_session = std::make_shared<HopControlSession>(&m_delegator, m_engine.ioPtr(), 77, 0);
            m_session->setHopPaths({path});
            m_session->start("127.0.0.1", std::vector<uint16_t>{m_ports[0][0]});
            return 0;
        });
    }

    // Read on the engine thread, where the session changes it.
    uint32_t state() {
        return m_engine.run([&] { return m_session->getState(); });
    }
    // Polls, so a state that is entered and left again between two looks can be missed.
    bool waitState(uint32_t wanted, std::chrono::milliseconds limit = 20s) {
        return waitUntil([&] { return state() == wanted; }, limit);
    }

    // Makes the flow's tunnel and pairs it with a recording input in one go
    // on the engine thread, as the engine does, so no answer of the node can
    // come before the flow has its Session.
    zvtest::TestFlow openFlow(uint8_t protocol, const std::string& address, uint16_t port) {
        zvtest::TestFlow flow = m_engine.run([&] {
            zvtest::TestFlow made;
            EndPointAdapter destination(boost::asio::ip::make_address_v4(address), port, protocol, "tunnel",
                                        0, 0);
            EndPointAdapter source(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, protocol, "tunnel",
                                   0, 0);
            // These are IP protocol numbers, 6 for TCP and 17 for UDP; any other value makes an
            // ICMP tunnel.
            if (protocol == 6) {
                made.output = m_session->createTcpSession(destination, source);
            } else if (protocol == 17) {
                made.output = m_session->createUdpSession(destination, source);
            } else {
                made.output = m_session->createIcmpSession(destination, source);
            }
            // Without a tunnel the input and session stay null, and the expectation below reports
            // it on the test thread.
            if (made.output) {
                made.input = std::make_shared<zvtest::RecordingInput>();
                made.session = std::make_shared<Session>(m_engine.ioPtr(), made.input, made.output);
                // Both ends need the Session, since data has to pass through it in either
                // direction.
                made.input->setSession(made.session);
                made.output->setSession(made.session);
            }
            return made;
        });
        EXPECT_TRUE(flow.output);
        return flow;
    }

    // Members are destroyed in reverse order, so the log outlives everything below it, and the
    // engine outlives the echo servers and nodes built on its io context.
    zvtest::LogLines m_log;
    EngineThread m_engine;
    RecordingDelegator m_delegator;
    std::unique_ptr<zvtest::EchoServers> m_echo;
    std::vector<std::unique_ptr<HopNode>> m_nodes;
    // One row per node, entry node first, holding the control, TCP data and UDP data port in that
    // order.
    std::vector<std::array<uint16_t, 3>> m_ports;
    std::shared_ptr<HopControlSession> m_session;
};

TEST_F(HopChainTest, LogsInThroughEveryHopAndLearnsItsSettings) {
    startChain();
    startSession();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
    EXPECT_EQ(m_delegator.connected(), 1);
    m_engine.run([&] {
        // Equals the number of hops, so the last node of the chain is the way out.
        EXPECT_EQ(m_session->outIndex(), 3u);
        EXPECT_EQ(m_session->tcpDataPorts(), std::vector<uint16_t>{m_ports[0][1]});
        EXPECT_EQ(m_session->udpDataPorts(), std::vector<uint16_t>{m_ports[0][2]});
        EXPECT_EQ(m_session->heartBeatInterval(), 1u);
        EXPECT_EQ(m_session->heartBeatMaxTimes(), 3u);
        EXPECT_EQ(ClientConfigure::instance()->authToken, "hop-token");
        EXPECT_EQ(ClientConfigure::instance()->connectedServerPort, m_ports[0][0]);
        // One login by the client is passed along the chain and counted once at each node.
        for (auto& node : m_nodes) {
            EXPECT_EQ(node->logins(), 1u);
        }
        return 0;
    });
    // Heartbeats at the interval the node gave, answered, so the login holds.
    ASSERT_TRUE(waitUntil([&] { return m_engine.run([&] { return m_nodes[0]->heartbeats(); }) >= 3; }, 20s));
    // Checked after the third heartbeat, so the state has outlasted several intervals and not just
    // the login itself.
    EXPECT_EQ(state(), HopControlSession::kAuthenticated);
    EXPECT_FALSE(m_log.has("s3cret-hop-pass"));
}

TEST_F(HopChainTest, ChannelFaultsDoNotStopTheLogin) {
    struct Case {
        const char* name;
        std::function<void(HopNodeOptions&)> fault;
    };
    const std::vector<Case> cases = {
        {"frames split across writes", [](HopNodeOptions& o) { o.splitFrames = true; }},
        {"frames in one write", [](HopNodeOptions& o) { o.coalesceFrames = true; }},
        {"unknown frame type", [](HopNodeOptions& o) { o.unknownFrameFirst = true; }},
        {"garbled ConnectAck first", [](HopNodeOptions& o) { o.garbledAckFirst = true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startChain([&](HopNodeOptions& options, int i) {
            // The fault sits on the entry node, whose frames the session reads directly.
            if (i == 0) {
                c.fault(options);
            }
        });
        startSession();
        ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
        m_engine.run([&] {
            EXPECT_EQ(m_session->tcpDataPorts().size(), 1u);
            // The session goes before the chain; otherwise it would take the closing nodes for a
            // lost connection and begin to reconnect.
            m_session->stop();
            return 0;
        });
        stopChain();
    }
}

TEST_F(HopChainTest, AWrongKeyNeverLogsIn) {
    // All three nodes get the setting, whatever their place in the chain.
    startChain([](HopNodeOptions& options, int) { options.wrongReplyKey = true; });
    startSession();
    // The state is already kLoggingIn before any answer arrives, so the test first waits for proof
    // that a reply was received and failed to decrypt.
    ASSERT_TRUE(waitUntil([&] { return m_log.has("decrypt data failed."); }, 20s));
    EXPECT_EQ(state(), HopControlSession::kLoggingIn);
    m_engine.run([&] {
        EXPECT_FALSE(m_session->connectAck());
        return 0;
    });
}

TEST_F(HopChainTest, ARefusedLoginStopsTrying) {
    // The last node refuses, so the answer has to travel back through the two before it.
    startChain([](HopNodeOptions& options, int i) { options.refuseLogin = i == 2; });
    startSession();
    ASSERT_TRUE(waitUntil([&] { return m_delegator.has(203007, "AUTH_FAILED"); }, 20s));
    // A refusal is final: the session stops instead of retrying, and the delegator is never told
    // of a connection.
    EXPECT_EQ(state(), HopControlSession::kStopped);
    EXPECT_EQ(m_delegator.connected(), 0);
}

TEST_F(HopChainTest, ForcedOfflineFromTheLastHop) {
    startChain();
    startSession();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
    m_engine.run([&] {
        m_nodes[2]->forceOffline();
        return 0;
    });
    // Spelt with a blank: the app gives its forced-logout alert only to the underscore spelling.
    ASSERT_TRUE(waitUntil([&] { return m_delegator.has(303010, "FORCE OFFLINE"); }, 20s));
    EXPECT_FALSE(m_delegator.has(303010, "FORCE_OFFLINE"));
    EXPECT_EQ(state(), HopControlSession::kStopped);
}

TEST_F(HopChainTest, WithheldHeartbeatAcksReconnectWithTheKeptLogin) {
    // The entry node swallows the acknowledgements, so with an interval of 1 second and a maximum
    // of 3 the keep-alive runs out within a few seconds.
    startChain([](HopNodeOptions& options, int i) { options.withholdHeartbeatAck = i == 0; });
    startSession();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
    ASSERT_TRUE(waitUntil([&] { return m_log.has("keep alive timeout"); }, 30s));
    ASSERT_TRUE(
        waitUntil([&] { return m_engine.run([&] { return m_nodes[0]->reconnectLogins(); }) >= 1; }, 30s));
    // The node keeps withholding acknowledgements, so the test asks that the login is reached
    // again, not that it lasts.
    EXPECT_TRUE(waitState(HopControlSession::kAuthenticated));
}

TEST_F(HopChainTest, ASlowReconnectAnswerIsWaitedForNotStartedOver) {
    // The entry node answers a reconnect after more than two ticks (the
    // node's interval is one second); the session keeps that connection.
    startChain([](HopNodeOptions& options, int i) { options.reconnectAnswerDelayMs = i == 0 ? 2500 : 0; });
    startSession();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
    m_engine.run([&] { return m_session->resume(""); });
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated, 30s));
    // A count of exactly one shows that the slow answer was awaited; giving up and starting over
    // would have raised it.
    EXPECT_EQ(m_engine.run([&] { return m_nodes[0]->reconnectLogins(); }), 1u);
    EXPECT_FALSE(m_log.has("reconnect login timeout"));
}

TEST_F(HopChainTest, AGoneChainTimesOutAndARestartedOneCarriesNewFlows) {
    // The ports have to be chosen before the first startChain, because that call uses whatever
    // m_ports already holds.
    ASSERT_NO_FATAL_FAILURE(keepPortsBelowTheEphemeralRange());
    startChain();
    startSession();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
    stopChain();
    ASSERT_TRUE(waitUntil([&] { return m_delegator.has(202012, "CONNECTED_TIMEOUT"); }, 60s));
    // startSession is not called again: the same session has to find the restarted nodes by itself
    // on the kept ports.
    startChain();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated, 60s));
    auto flow = openFlow(6, "127.0.0.1", m_echo->tcpPort());
    m_engine.run([&] {
        flow.input->offer({'a', 'g', 'a', 'i', 'n'});
        return 0;
    });
    EXPECT_TRUE(flow.input->waitStream(5, 20s));
    zvtest::releaseFlow(m_engine, flow);
}

TEST_F(HopChainTest, TcpFlowsCrossTheChainPlainAndScrambled) {
    for (uint32_t confuse : {0u, 1u}) {
        SCOPED_TRACE(confuse);
        // Set before the session starts, so the login and the flow both run under the same value.
        ClientConfigure::instance()->confuse = confuse;
        startChain();
        startSession();
        ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));
        auto flow = openFlow(6, "127.0.0.1", m_echo->tcpPort());
        std::vector<uint8_t> sent(20000);
        for (size_t i = 0; i < sent.size(); ++i) {
            // The bytes run through all 256 values before repeating, since 7 is odd, so a piece
            // lost or swapped in transit is likely to show in the comparison.
            sent[i] = static_cast<uint8_t>(i * 7);
        }
        m_engine.run([&] {
            flow.input->offer(sent);
            return 0;
        });
        ASSERT_TRUE(flow.input->waitStream(sent.size(), 20s))
            << flow.input->stream().size() << " kept " << flow.input->kept() << " echo saw "
            << m_echo->tcpSeen().size();
        EXPECT_EQ(flow.input->stream(), sent);
        zvtest::releaseFlow(m_engine, flow);
        // The next round builds a new session on the same ports, so this one has to be stopped
        // before its chain goes away.
        m_engine.run([&] {
            m_session->stop();
            return 0;
        });
        stopChain();
    }
}

TEST_F(HopChainTest, UdpIcmpAndDnsFlowsCrossTheChain) {
    startChain();
    startSession();
    ASSERT_TRUE(waitState(HopControlSession::kAuthenticated));

    // A datagram larger than the MTU goes in pieces and comes back whole.
    auto udp = openFlow(17, "127.0.0.1", m_echo->udpPort());
    std::vector<uint8_t> datagram(2500);
    for (size_t i = 0; i < datagram.size(); ++i) {
        datagram[i] = static_cast<uint8_t>(i);
    }
    m_engine.run([&] {
        udp.input->offer(datagram);
        return 0;
    });
    ASSERT_TRUE(udp.input->waitFor([&](const auto& d) { return !d.empty(); }, 20s));
    // The first delivery has to hold all 2500 bytes, which shows that the pieces were joined and
    // not handed on one by one.
    const auto reply = udp.input->deliveries().front();
    EXPECT_EQ(reply.bytes, datagram);
    ASSERT_TRUE(reply.from);
    EXPECT_EQ(reply.from->getPort(), m_echo->udpPort());
    zvtest::releaseFlow(m_engine, udp);

    // DNS goes to the node's masquerade port with the area prefix, which the
    // node takes off before the query reaches the server.
    auto dns = openFlow(17, "8.8.8.8", 53);
    // Just a 12-byte DNS header: id 0x1234, recursion desired, one question announced but none
    // attached. That suffices because startChain points the nodes' DNS server at the UDP echo
    // server, so nothing is sent to 8.8.8.8.
    const std::vector<uint8_t> query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    m_engine.run([&] {
        dns.input->offer(query, std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("8.8.8.8"),
                                                                  53, 17, "tunnel", 0, 0));
        return 0;
    });
    ASSERT_TRUE(dns.input->waitFor([&](const auto& d) { return !d.empty(); }, 20s));
    // The echo server returns what it received, so equality also proves that the area prefix was
    // gone by then.
    EXPECT_EQ(dns.input->deliveries().front().bytes, query);
    zvtest::releaseFlow(m_engine, dns);

    // An echo request to the loopback address comes back as a reply.
    auto icmp = openFlow(1, "127.0.0.1", 0);
    // An ICMP echo request with type 8, a zero checksum for now, id 0x1234, sequence 1 and four
    // bytes of text. The even length lets the loop below read whole 16-bit words.
    std::vector<uint8_t> echo = {8, 0, 0, 0, 0x12, 0x34, 0, 1, 'h', 'o', 'p', '!'};
    uint32_t sum = 0;
    for (size_t i = 0; i < echo.size(); i += 2) {
        sum += static_cast<uint32_t>(echo[i] << 8 | echo[i + 1]);
    }
    // Folds the carries back into 16 bits, twice because the first fold can carry again. Here the
    // words add up to 0xF2C5 without a carry, and the complement 0x0D3A gives the bytes 0x0D and
    // 0x3A.
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    echo[2] = static_cast<uint8_t>(~sum >> 8);
    echo[3] = static_cast<uint8_t>(~sum & 0xFF);
    ASSERT_TRUE(waitUntil([&] { return icmp.output->isConnected(); }, 20s));
    m_engine.run([&] {
        icmp.input->offer(echo);
        return 0;
    });
    ASSERT_TRUE(icmp.input->waitFor([&](const auto& d) { return !d.empty(); }, 20s));
    const auto pong = icmp.input->deliveries().front().bytes;
    ASSERT_EQ(pong.size(), echo.size());
    EXPECT_EQ(pong[0], 0);
    // Compared from byte 8 on, because the type and with it the checksum differ between request
    // and reply.
    EXPECT_EQ(std::vector<uint8_t>(pong.begin() + 8, pong.end()),
              std::vector<uint8_t>(echo.begin() + 8, echo.end()));
    zvtest::releaseFlow(m_engine, icmp);
}

}  // namespace
}  // namespace zvproxy
