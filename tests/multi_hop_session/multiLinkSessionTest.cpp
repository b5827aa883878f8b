// Multi-link and multi-area sessions against test hop nodes on loopback: three
// entry nodes (127.0.0.1 to 127.0.0.3) in front of one last node
// (127.0.0.4). The owner's children join its login; every datagram of a
// flow takes every link and arrives once; a dead link is only probed and
// comes back when it answers; a multi-area session reports per area and is
// not stopped for good by a passing time-out or pause.

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/client/engineDefaults.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/multi_hop_session/multiAreaHopControlSession.h"
#include "daemon/multi_hop_session/multiLinkControlSession.h"
#include "daemon/multi_hop_session/multiLinkTunnels.h"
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

// The position in this array is also the index of the node in m_nodes and of its control port in
// m_ports. The owner logs in at the first entry, and its children take the others.
constexpr const char* kEntries[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
constexpr const char* kLast = "127.0.0.4";

// Nodes, echo servers and sessions live on the thread of m_engine. The tests reach them through
// m_engine.run, which hands its result back, so lambdas may capture locals by reference. Polling
// is done from the test thread, which leaves the engine free to make progress between two looks.
class MultiLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The settings come before the nodes and sessions that depend on them. The password has to
        // match the one given to the nodes in startNodes, and the 1000 is expected again as the
        // fragment limit of a flow.
        ClientConfigure& settings = hoptest::useLoginSettings("s3cret-hop-pass", 1000);
        settings.gameId = 77;
        settings.authToken = "main-token";
        m_echo = std::make_unique<zvtest::EchoServers>(m_engine.io(), "127.0.0.1");
        startNodes();
    }

    void TearDown() override {
        // These limits are shared by all sockets of the process, and one test shortens them.
        // Restoring them here keeps the short values from reaching the tests that follow.
        MultiLinkUdpSocket::silenceLimit() = 1500ms;
        MultiLinkUdpSocket::probeInterval() = 500ms;
        // Flows are closed before the owner they were created from is stopped, and both before the
        // nodes. A flow whose tunnel could not be created has no session, hence the check.
        m_engine.run([this] {
            for (auto& flow : m_flows) {
                if (flow.session) {
                    flow.session->close();
                }
            }
            m_flows.clear();
            if (m_owner) {
                m_owner->stop();
            }
            hoptest::stopNodes(m_nodes, *m_echo);
            return 0;
        });
        // The engine stops before the owner and the nodes are destroyed, because those are
        // released on the test thread and no engine handler should still be using them.
        m_engine.stop();
        m_owner.reset();
        m_nodes.clear();
        ClientConfigure::instance()->resetToDefaults();
    }

    // m_nodes[0..2] the entry nodes, m_nodes[3] the last node.
    void startNodes(const std::function<void(HopNodeOptions&, int)>& tweak = nullptr) {
        // The last node is started first because each entry node needs its control, TCP and UDP
        // ports. The function can be called again after the nodes were stopped, and then replaces
        // them all.
        m_engine.run([&] {
            HopNodeOptions last;
            last.listenAddress = kLast;
            last.password = "s3cret-hop-pass";
            last.nodeId = 2;
            if (tweak) {
                tweak(last, 3);
            }
            auto lastNode = std::make_unique<HopNode>(m_engine.io(), last);
            lastNode->start();
            // The old nodes go before new entry nodes are made, since the new ones may ask for the
            // same ports.
            m_nodes.clear();
            for (int i = 0; i < 3; ++i) {
                HopNodeOptions options;
                options.listenAddress = kEntries[i];
                options.password = "s3cret-hop-pass";
                options.nodeId = 1;
                options.nextAddress = kLast;
                options.nextControlPort = lastNode->controlPort();
                options.nextTcpDataPort = lastNode->tcpDataPort();
                options.nextUdpDataPort = lastNode->udpDataPort();
                // On the first call m_ports is empty and the entry nodes keep the default port
                // option. On a later call they take their earlier control ports, so path tables
                // already handed to a session still lead to them.
                if (!m_ports.empty()) {
                    options.controlPort = m_ports[static_cast<size_t>(i)];
                }
                // Running the tweak after the ordinary options are filled in lets a test override
                // them. It receives 0 to 2 for the entry nodes and 3 for the last node.
                if (tweak) {
                    tweak(options, i);
                }
                m_nodes.push_back(std::make_unique<HopNode>(m_engine.io(), options));
                m_nodes.back()->start();
            }
            // Although started first, the last node is added at the end so that it keeps index 3.
            m_nodes.push_back(std::move(lastNode));
            m_ports.clear();
            for (int i = 0; i < 3; ++i) {
                m_ports.push_back(m_nodes[static_cast<size_t>(i)]->controlPort());
            }
            return 0;
        });
    }

    // Each path has two hops, the entry node with its control port and the shared last node
    // without one, which is why the reported paths below have size 2. The count may not exceed the
    // three entries, and startNodes must have filled m_ports.
    std::vector<HopPathEntry> table(int entries = 3) {
        std::vector<HopPathEntry> paths;
        for (int i = 0; i < entries; ++i) {
            HopPathEntry path;
            path.entry.set_ip(kEntries[i]);
            auto* first = path.hops.add_nodes();
            first->set_ip(kEntries[i]);
            first->set_node_id(1);
            first->add_tcp_ports(m_ports[static_cast<size_t>(i)]);
            auto* last = path.hops.add_nodes();
            last->set_ip(kLast);
            last->set_node_id(2);
            paths.push_back(path);
        }
        return paths;
    }

    // The paths are set before the start, so that they are in place when the login completes. The
    // login goes to the first entry whatever the table holds, even with an empty one. A previous
    // owner must already be stopped, because the assignment drops this fixture's reference to it.
    void startOwner(std::shared_ptr<HopControlSession> session, const std::vector<HopPathEntry>& paths) {
        m_engine.run([&] {
            m_owner = std::move(session);
            m_owner->setHopPaths(paths);
            m_owner->start(kEntries[0], std::vector<uint16_t>{m_ports[0]});
            return 0;
        });
    }

    // The table is given both to the shared settings and to the session. With n entries the owner
    // gets n - 1 children, since its own entry needs none.
    void startMainOwner(int entries = 3) {
        ClientConfigure::instance()->hopPaths = table(entries);
        startOwner(std::make_shared<HopControlSession>(&m_delegator, m_engine.ioPtr(), 77, 0),
                   table(entries));
    }

    // Owner and every child logged in.
    bool waitAllLoggedIn(size_t children, std::chrono::milliseconds limit = 30s) {
        // The number of children must match exactly, so an owner that has logged in but not yet
        // created its children does not pass. With zero expected, the owner's own login is enough.
        return waitUntil(
            [&] {
                return m_engine.run([&] {
                    if (m_owner->getState() != HopControlSession::kAuthenticated ||
                        m_owner->children().size() != children) {
                        return false;
                    }
                    for (const auto& child : m_owner->children()) {
                        if (child->getState() != HopControlSession::kAuthenticated) {
                            return false;
                        }
                    }
                    return true;
                });
            },
            limit);
    }

    // Port 0 stands for the echo server's UDP port. The returned reference points into m_flows, so
    // opening another flow can invalidate it; finish with one flow before opening the next.
    zvtest::TestFlow& openUdpFlow(const std::string& address = "127.0.0.1", uint16_t port = 0) {
        m_flows.push_back(m_engine.run([&] {
            zvtest::TestFlow made;
            EndPointAdapter destination(boost::asio::ip::make_address_v4(address),
                                        port != 0 ? port : m_echo->udpPort(), 17, "tunnel", 0, 0);
            EndPointAdapter source(boost::asio::ip::make_address_v4("10.10.10.2"), 40000, 17, "tunnel", 0, 0);
            made.output = m_owner->createUdpSession(destination, source);
            // Without a tunnel the input and session stay empty. The failure is recorded by the
            // EXPECT below, as a fatal assertion cannot be used in a function that returns a
            // value.
            if (made.output) {
                made.input = std::make_shared<zvtest::RecordingInput>();
                made.session = std::make_shared<Session>(m_engine.ioPtr(), made.input, made.output);
                // Both ends are tied to the session before the flow leaves the engine thread, so
                // the first offered datagram already finds its way.
                made.input->setSession(made.session);
                made.output->setSession(made.session);
            }
            return made;
        }));
        EXPECT_TRUE(m_flows.back().output);
        return m_flows.back();
    }

    // The number goes big-endian into the last four bytes, 1000 becoming 00 00 03 e8. Different
    // numbers thus give different payloads, which lets distinct() recognise a second delivery.
    void offer(zvtest::TestFlow& flow, uint32_t n) {
        std::vector<uint8_t> datagram = {'g',
                                         'a',
                                         'm',
                                         'e',
                                         static_cast<uint8_t>(n >> 24),
                                         static_cast<uint8_t>(n >> 16),
                                         static_cast<uint8_t>(n >> 8),
                                         static_cast<uint8_t>(n)};
        m_engine.run([&] {
            flow.input->offer(datagram);
            return 0;
        });
    }

    // Every delivery of the flow, by payload; fails on a payload seen twice.
    static std::set<std::vector<uint8_t>> distinct(const zvtest::TestFlow& flow) {
        std::set<std::vector<uint8_t>> seen;
        for (const auto& d : flow.input->deliveries()) {
            EXPECT_TRUE(seen.insert(d.bytes).second) << "delivered twice";
        }
        return seen;
    }

    // The counter is read on the engine thread, where the node changes it.
    uint32_t nodeCount(size_t node, uint32_t (HopNode::*counter)() const) {
        return m_engine.run([&] { return ((*m_nodes[node]).*counter)(); });
    }

    zvtest::LogLines m_log;
    EngineThread m_engine;
    // Sessions hold a plain pointer to the delegator. It is declared before m_owner and m_flows
    // and so is destroyed after them; the engine, whose io the nodes and echo servers use, is
    // declared earlier still.
    RecordingDelegator m_delegator;
    std::unique_ptr<zvtest::EchoServers> m_echo;
    std::vector<std::unique_ptr<HopNode>> m_nodes;
    // Kept when the nodes are stopped, as a restart reads the ports from here.
    std::vector<uint16_t> m_ports;
    std::shared_ptr<HopControlSession> m_owner;
    std::vector<zvtest::TestFlow> m_flows;
};

// A child logs in under the owner's connect id, which is what lets the last node treat three links
// as one flow. The test follows that id from the login messages through the entry nodes to the
// option of each link, then counts copies at the last node.
TEST_F(MultiLinkTest, ChildrenJoinTheOwnersLoginAndEveryDatagramTakesEveryLink) {
    startMainOwner();
    ASSERT_TRUE(waitAllLoggedIn(2));
    m_engine.run([&] {
        const std::string ownerId = m_owner->connectAck()->connect_id();
        std::vector<std::string> addresses;
        for (const auto& child : m_owner->children()) {
            addresses.push_back(child->serverAddress());
            EXPECT_EQ(child->ownerConnectId(), ownerId);
            const auto& user = child->connectMessage()->user_info();
            // The token the main session took from its node at its login.
            EXPECT_EQ(user.auth_token(), "hop-token");
            EXPECT_EQ(child->connectMessage()->connect_info().connect_id(), ownerId);
        }
        // The order of the children is not part of what is tested, so the addresses are sorted
        // before they are compared.
        std::sort(addresses.begin(), addresses.end());
        EXPECT_EQ(addresses, (std::vector<std::string>{kEntries[1], kEntries[2]}));
        // The owner's own login carries no auth token.
        EXPECT_EQ(m_owner->connectMessage()->user_info().auth_token(), "");
        EXPECT_EQ(m_nodes[1]->lastConnectId(), ownerId);
        EXPECT_EQ(m_nodes[2]->lastConnectId(), ownerId);
        return 0;
    });
    // Each child's login is one try record for the app.
    const auto logins = m_delegator.tries(0, "AUTH_SUCCESS");
    // Two records for three logins: a plain owner's own success is not reported as a try.
    ASSERT_EQ(logins.size(), 2u);
    for (const auto& doc : logins) {
        EXPECT_STREQ(doc["type"].GetString(), "multiLink");
        EXPECT_EQ(doc["path"].Size(), 2u);
    }

    // Read before the flow is opened, because opening it advances the counter. All three links
    // must carry this one number, and the counter moves by one per flow, not per link.
    const uint32_t counter = m_engine.run([&] { return m_owner->multiLinkFlowCounter(); });
    auto& flow = openUdpFlow();
    auto* tunnel = dynamic_cast<MultiLinkTunnelUdp*>(flow.output.get());
    ASSERT_NE(tunnel, nullptr);
    m_engine.run([&] {
        EXPECT_EQ(tunnel->linkCount(), 3u);
        EXPECT_EQ(tunnel->fragmentLimit(), 1000u);
        for (const auto& link : tunnel->links()) {
            EXPECT_EQ(link->option().option().client_session_id(), counter);
            EXPECT_EQ(link->option().option().connect_id(), m_owner->connectAck()->connect_id());
        }
        EXPECT_EQ(m_owner->multiLinkFlowCounter(), counter + 1);
        return 0;
    });
    // Sixty datagrams over three links make 180 copies at the last node, of which 60 are sent on
    // and 120 counted as repeats.
    constexpr uint32_t kDatagrams = 60;
    for (uint32_t n = 0; n < kDatagrams; ++n) {
        offer(flow, n);
    }
    // Every copy reached the last node; it sent each payload on once and
    // dropped the other two copies.
    ASSERT_TRUE(waitUntil([&] { return nodeCount(3, &HopNode::linkedRepeats) >= 2 * kDatagrams; }, 20s))
        << nodeCount(3, &HopNode::linkedRepeats);
    // By now the 120 repeats have been seen, so this count has settled and can be compared
    // exactly. Joins are counted per link.
    EXPECT_EQ(nodeCount(3, &HopNode::linkedPayloads), kDatagrams);
    EXPECT_EQ(nodeCount(3, &HopNode::linkedJoins), 3u);
    ASSERT_TRUE(flow.input->waitFor([&](const auto& all) { return all.size() >= kDatagrams; }, 20s));
    // The last reply's copies come after the first on every link: one more
    // round trip flushes them all.
    offer(flow, 1000);
    // The extra datagram has number 1000, outside 0 to 59, so it adds one new payload and the
    // totals become 61.
    ASSERT_TRUE(flow.input->waitFor([&](const auto& all) { return all.size() >= kDatagrams + 1; }, 20s));
    EXPECT_EQ(distinct(flow).size(), kDatagrams + 1);
    EXPECT_EQ(flow.input->deliveries().size(), kDatagrams + 1);
    EXPECT_TRUE(tunnel->acked());
}

// A link that has been silent for the limit counts as dead and gets probes in place of the game
// traffic. The other two keep the flow complete meanwhile, which the final count confirms.
TEST_F(MultiLinkTest, ADeadLinkIsOnlyProbedAndComesBackWhenItAnswers) {
    // Shortened before the flow exists, so that a link dies and is probed within the short spans
    // played below.
    MultiLinkUdpSocket::silenceLimit() = 300ms;
    MultiLinkUdpSocket::probeInterval() = 250ms;
    startMainOwner();
    ASSERT_TRUE(waitAllLoggedIn(2));
    auto& flow = openUdpFlow();
    auto* tunnel = dynamic_cast<MultiLinkTunnelUdp*>(flow.output.get());
    ASSERT_NE(tunnel, nullptr);
    // Counts the datagrams offered so far and is also the next payload number, so no number is
    // used twice across the phases.
    uint32_t n = 0;
    auto play = [&](std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
            offer(flow, n++);
            std::this_thread::sleep_for(10ms);  // a game's send rate, not a wait for anything
        }
    };
    auto deadLinks = [&] {
        return m_engine.run([&] {
            int dead = 0;
            for (const auto& link : tunnel->links()) {
                dead += link->isDead(MultiLinkUdpSocket::Clock::now()) ? 1 : 0;
            }
            return dead;
        });
    };
    play(300ms);
    EXPECT_EQ(deadLinks(), 0);

    // The third path goes dead mid-game.
    m_engine.run([&] { return m_nodes[2]->options().dropUdp = true; });
    // Well past the silence limit of 300 ms, so the third link is dead by the end of this span
    // while the others still answer.
    play(800ms);
    EXPECT_EQ(deadLinks(), 1);
    const uint32_t before = nodeCount(2, &HopNode::udpDatagrams);
    const uint32_t sentBefore = n;
    // A second at one probe every 250 ms gives about four probes of two datagrams, so roughly 8;
    // the bound of 12 leaves room for timing. A live link would get every datagram of this span,
    // close to a hundred at the 10 ms pace.
    play(1000ms);
    const uint32_t reached = nodeCount(2, &HopNode::udpDatagrams) - before;
    // Only probes (a connect record and a datagram every 250 ms) reach it.
    EXPECT_LE(reached, 12u) << "of " << (n - sentBefore);
    // Makes the bound meaningful: if hardly anything had been offered, few arrivals would prove
    // nothing about the dead link.
    EXPECT_GT(n - sentBefore, 20u);

    // The path comes back: the next probe is answered and the link carries
    // every datagram again.
    m_engine.run([&] { return m_nodes[2]->options().dropUdp = false; });
    // A datagram is offered at each look, so the flow stays busy until the link recovers. These
    // count in n like the others and must be delivered too.
    ASSERT_TRUE(waitUntil(
        [&] {
            offer(flow, n++);
            return deadLinks() == 0;
        },
        20s));
    EXPECT_TRUE(m_log.has("answers again"));
    const uint32_t again = nodeCount(2, &HopNode::udpDatagrams);
    const uint32_t sentAgain = n;
    play(300ms);
    // At least one arrival per offered datagram shows full traffic again; connect records may push
    // the count higher.
    EXPECT_GE(nodeCount(2, &HopNode::udpDatagrams) - again, n - sentAgain);

    // Nothing was lost on the way, and nothing came twice.
    offer(flow, 0xFFFFFF);
    // Numbers 0 to n - 1 plus the closing datagram, which did not advance n, make n + 1 payloads.
    ASSERT_TRUE(flow.input->waitFor([&](const auto& all) { return all.size() >= n + 1; }, 20s))
        << flow.input->deliveries().size() << " of " << n + 1;
    EXPECT_EQ(distinct(flow).size(), n + 1);
}

TEST_F(MultiLinkTest, EachLinkFillsItsOptionFromItsOwnNodeAndItsOwnCopyOfTheDestination) {
    // The nodes from SetUp are stopped first because their replacements reuse the same control
    // ports.
    m_engine.run([&] {
        for (auto& node : m_nodes) {
            node->stop();
        }
        return 0;
    });
    // Entry nodes get 5301 to 5303 and the last node 5304. With all four different, a link that
    // took its port from another node would show up.
    startNodes([](HopNodeOptions& options, int i) { options.dnsMasqPort = 5301 + static_cast<uint32_t>(i); });
    ClientConfigure::instance()->enableKcp = true;
    startMainOwner();
    ASSERT_TRUE(waitAllLoggedIn(2));
    // Options are copied out on the engine thread and keyed by the remote address, so the checks
    // can run on the test thread. The cast is to a reference and throws if the flow is not a
    // multi-link one.
    auto optionsOf = [&](zvtest::TestFlow& flow) {
        std::map<std::string, PbOptionInfo> options;
        m_engine.run([&] {
            for (const auto& link : dynamic_cast<MultiLinkTunnelUdp&>(*flow.output).links()) {
                options[link->remote().address().to_string()] = link->option();
            }
            return 0;
        });
        return options;
    };
    // A DNS flow: every node's own masquerade port, and no KCP on any link.
    auto& dns = openUdpFlow("8.8.8.8", 53);
    auto options = optionsOf(dns);
    // Three keys mean three different remotes. It also guards the lookups below, since the map's
    // index operator would quietly add an empty option for a missing address.
    ASSERT_EQ(options.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(kEntries[i]);
        EXPECT_EQ(options[kEntries[i]].getDnsMasqPort(), 5301 + i);
        EXPECT_FALSE(options[kEntries[i]].isKcp());
    }
    // A game flow runs KCP on every link.
    auto& game = openUdpFlow();
    for (auto& [address, option] : optionsOf(game)) {
        EXPECT_TRUE(option.isKcp()) << address;
        // The masquerade port belongs to DNS flows, so a game flow through the same nodes must
        // keep 0.
        EXPECT_EQ(option.getDnsMasqPort(), 0) << address;
    }
}

TEST_F(MultiLinkTest, WithoutOtherEntriesTheOwnerUsesSingleTunnelsAndItsStopEndsItsChildren) {
    // The table names just the owner's own entry, so there is nothing for a child to connect to.
    startMainOwner(1);
    ASSERT_TRUE(waitAllLoggedIn(0));
    auto& single = openUdpFlow();
    // The tunnel exists, as openUdpFlow has checked, but is of another type.
    EXPECT_EQ(dynamic_cast<MultiLinkTunnelUdp*>(single.output.get()), nullptr);
    // This owner has to be stopped before startMainOwner puts a new one in its place.
    m_engine.run([&] {
        m_owner->stop();
        return 0;
    });

    startMainOwner();
    ASSERT_TRUE(waitAllLoggedIn(2));
    // Holding the children here keeps them alive after the owner has emptied its own list, so
    // their final state can still be read.
    std::vector<std::shared_ptr<MultiLinkControlSession>> children;
    m_engine.run([&] {
        children.assign(m_owner->children().begin(), m_owner->children().end());
        // The states are checked in the same engine call, so the children must be stopped by the
        // time stop() returns and not by some later event.
        m_owner->stop();
        for (const auto& child : children) {
            EXPECT_EQ(child->getState(), HopControlSession::kStopped);
        }
        EXPECT_TRUE(m_owner->children().empty());
        return 0;
    });
    // Node 1 is an entry at which just a child logs in, so the notice must come from that child.
    // It travels over the network and is therefore waited for.
    ASSERT_TRUE(waitUntil([&] { return nodeCount(1, &HopNode::stopNotices) >= 1; }, 10s));
}

// Unlike a plain owner, an area session logs in with the main token, reports its own success as a
// try record and names its area in each. Time-outs and pauses leave it able to log in again. The
// phases build on each other, so record counts are compared with what came before.
TEST_F(MultiLinkTest, AnAreaSessionReportsPerAreaAndOutlivesATimeOutAndAPause) {
    auto area = std::make_shared<MultiAreaHopControlSession>(&m_delegator, m_engine.ioPtr(), 77, "eu-west");
    startOwner(area, table(2));
    ASSERT_TRUE(waitAllLoggedIn(1));
    EXPECT_EQ(m_delegator.connected(), 1);  // its child's; the area session does not announce itself
    m_engine.run([&] {
        const auto& user = m_owner->connectMessage()->user_info();
        EXPECT_EQ(user.shunt_identifier(), "eu-west");
        EXPECT_EQ(user.auth_token(), "main-token");
        EXPECT_EQ(ClientConfigure::instance()->authToken, "main-token");  // nothing written back
        for (const auto& child : m_owner->children()) {
            EXPECT_EQ(child->connectMessage()->user_info().shunt_identifier(), "eu-west");
        }
        // Tunnel events are meant for the main session. They are sent here to check that this one
        // takes them and leaves a log line, which is looked for below.
        m_owner->tunConnected(BufferPtr());
        m_owner->tunError(BufferPtr());
        return 0;
    });
    auto logins = m_delegator.tries(0, "AUTH_SUCCESS");
    ASSERT_EQ(logins.size(), 2u);  // the area's and its child's
    std::set<std::string> addresses;
    for (const auto& doc : logins) {
        EXPECT_STREQ(doc["area"].GetString(), "eu-west");
        addresses.insert(doc["address"].GetString());
    }
    EXPECT_EQ(addresses, (std::set<std::string>{kEntries[0], kEntries[1]}));
    EXPECT_TRUE(m_log.has("multi area hop do not have tunConnected event"));

    // A pause that outlasts the miss limit is reported under the connected
    // time-out's own code; a resume logs in again.
    m_engine.run([&] { return m_owner->pause(); });
    // The two codes are told apart on purpose: the record must be there under 202012 and absent
    // under 202010.
    ASSERT_TRUE(waitUntil([&] { return !m_delegator.tries(202012, "CONNECTED_TIMEOUT").empty(); }, 30s));
    EXPECT_TRUE(m_delegator.tries(202010, "CONNECTED_TIMEOUT").empty());
    // Missing heartbeats during the pause must leave the session paused, for a stopped one could
    // not be resumed.
    EXPECT_EQ(m_engine.run([&] { return m_owner->getState(); }), HopControlSession::kPaused);
    m_engine.run([&] { return m_owner->resume(""); });
    ASSERT_TRUE(waitUntil([&] { return m_engine.run([&] { return m_owner->isConnected(); }); }, 30s));

    // The area's nodes go away long enough for a reconnect time-out, then
    // come back: the session logs in again by itself.
    const size_t timeoutsBefore = m_delegator.tries(202012, "CONNECTED_TIMEOUT").size();
    m_engine.run([&] {
        for (auto& node : m_nodes) {
            node->stop();
        }
        return 0;
    });
    // The pause has already left records with this code, so a new one is recognised by the count
    // growing.
    ASSERT_TRUE(waitUntil(
        [&] { return m_delegator.tries(202012, "CONNECTED_TIMEOUT").size() > timeoutsBefore; }, 60s));
    EXPECT_NE(m_engine.run([&] { return m_owner->getState(); }), HopControlSession::kStopped);
    // Taken while the nodes are still away. Exceeding this count by more than one requires two new
    // logins, enough for the area session and its child.
    const size_t before = m_delegator.tries(0, "AUTH_SUCCESS").size();
    // The nodes return on their earlier control ports, so the session needs no new path table to
    // find them.
    startNodes();
    ASSERT_TRUE(waitUntil([&] { return m_delegator.tries(0, "AUTH_SUCCESS").size() > before + 1; }, 60s));
}

// The last node forces every login off. The app tells the forced-logout
// alert by the exact name, so each kind of session keeps its own spelling: a
// plain or multi-area owner says "FORCE OFFLINE" with a blank; a multi-link
// child reports it only in the reporting mode (12), as a try record named
// "FORCE_OFFLINE" with an underscore.
TEST_F(MultiLinkTest, AForcedLogoutIsNamedByTheKindOfSession) {
    struct Case {
        const char* name;
        bool area;
        // Handed to the plain owner's constructor; the multi-area branch does not use it.
        uint32_t mode;
        size_t childTries;  // "FORCE_OFFLINE" try records
    };
    // The reporting mode expects 2 because the three-entry table gives two children and each
    // reports once. The other rows expect none, even though they have children as well.
    const Case cases[] = {
        {"a plain owner", false, 0, 0},
        {"a plain owner in the reporting mode", false, 12, 2},
        {"a multi-area owner", true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The delegator is shared by the cases, so records of the previous one must not be counted
        // in this one.
        m_delegator.clear();
        if (c.area) {
            startOwner(std::make_shared<MultiAreaHopControlSession>(&m_delegator, m_engine.ioPtr(), 77, "eu"),
                       table(2));
        } else {
            ClientConfigure::instance()->hopPaths = table(3);
            startOwner(std::make_shared<HopControlSession>(&m_delegator, m_engine.ioPtr(), 77, c.mode),
                       table(3));
        }
        // Everyone must be logged in before the last node acts, or a child without a login would
        // have nothing to be forced off from. Two entries give one child and three give two.
        ASSERT_TRUE(waitAllLoggedIn(c.area ? 1 : 2));
        m_engine.run([&] {
            m_nodes[3]->forceOffline();
            return 0;
        });
        auto stopped = [&] {
            return m_engine.run([&] { return m_owner->getState(); }) == HopControlSession::kStopped;
        };
        // No one has called stop() yet, so the owner reaches this state through the forced logout
        // itself.
        ASSERT_TRUE(waitUntil(stopped, 20s));
        if (c.area) {
            EXPECT_EQ(m_delegator.tries(303010, "FORCE OFFLINE").size(), 1u);
        } else {
            // A plain owner raises this as an ordinary event and leaves no try record, whereas the
            // area session above reports exactly one.
            EXPECT_TRUE(m_delegator.has(303010, "FORCE OFFLINE"));
            EXPECT_TRUE(m_delegator.tries(303010, "FORCE OFFLINE").empty());
        }
        EXPECT_TRUE(
            waitUntil([&] { return m_delegator.tries(303010, "FORCE_OFFLINE").size() == c.childTries; }, 5s));
        EXPECT_FALSE(m_delegator.has(303010, "FORCE_OFFLINE")) << "no owner uses the underscore";
        // The next case replaces m_owner and needs the old one stopped. Nodes and ports stay as
        // they are for all cases.
        m_engine.run([&] {
            m_owner->stop();
            return 0;
        });
    }
}

TEST_F(MultiLinkTest, TwoAreasRunASessionEachWithTheirOwnRecords) {
    // These sessions are not kept in m_owner, so TearDown does not know them and the test has to
    // stop them itself.
    std::vector<std::shared_ptr<MultiAreaHopControlSession>> areas;
    const auto paths = table(2);
    m_engine.run([&] {
        for (int i = 0; i < 2; ++i) {
            auto area = std::make_shared<MultiAreaHopControlSession>(&m_delegator, m_engine.ioPtr(), 77,
                                                                     i == 0 ? "eu" : "us");
            // Each session gets one row of the table, the one for its own entry, and so has no
            // other entry to open a child to.
            area->setHopPaths({paths[static_cast<size_t>(i)]});
            area->start(kEntries[i], std::vector<uint16_t>{m_ports[static_cast<size_t>(i)]});
            areas.push_back(area);
        }
        return 0;
    });
    ASSERT_TRUE(waitUntil([&] { return m_delegator.tries(0, "AUTH_SUCCESS").size() >= 2; }, 30s));
    // Keyed by area, the map shows which address each session reported; had the two mixed up their
    // records, a pair would differ.
    std::map<std::string, std::string> addressOfArea;
    for (const auto& doc : m_delegator.tries(0, "AUTH_SUCCESS")) {
        addressOfArea[doc["area"].GetString()] = doc["address"].GetString();
        EXPECT_EQ(doc["path"].Size(), 2u);
    }
    EXPECT_EQ(addressOfArea, (std::map<std::string, std::string>{{"eu", kEntries[0]}, {"us", kEntries[1]}}));
    m_engine.run([&] {
        for (const auto& area : areas) {
            EXPECT_TRUE(area->isConnected());
            EXPECT_TRUE(area->children().empty());  // each table names only its own entry
            area->stop();
        }
        return 0;
    });
}

// A refusal is final, unlike the time-outs of the earlier area test, after which the session logs
// in again by itself.
TEST_F(MultiLinkTest, ARefusedAreaLoginStopsTheAreaForGood) {
    m_engine.run([&] {
        for (auto& node : m_nodes) {
            node->options().refuseLogin = true;
        }
        return 0;
    });
    auto area = std::make_shared<MultiAreaHopControlSession>(&m_delegator, m_engine.ioPtr(), 77, "ap-east");
    // Even without paths the session has a server to log in to, because startOwner passes the
    // first entry separately.
    startOwner(area, {});
    ASSERT_TRUE(waitUntil([&] { return !m_delegator.tries(203007, "AUTH_FAILED").empty(); }, 20s));
    // The state is read as soon as the record appears, so the session must have stopped by the
    // time the refusal is seen here.
    EXPECT_EQ(m_engine.run([&] { return m_owner->getState(); }), HopControlSession::kStopped);
    const auto refused = m_delegator.tries(203007, "AUTH_FAILED");
    EXPECT_FALSE(refused.front().HasMember("path"));  // an empty table gives no path
    EXPECT_STREQ(refused.front()["area"].GetString(), "ap-east");
}

// The session comes from the factory in the default engine parts and is never started. Its io
// context is not run either, so the test covers just what construction sets.
TEST(EngineParts, AreaHopSessionsAreMultiAreaSessionsWithTheirAreasPaths) {
    RecordingDelegator delegator;
    auto io = std::make_shared<boost::asio::io_context>();
    AreaLink area;
    area.area = "us-east";
    area.server = "127.0.0.9";
    // The first entry matches the server but lists no hop nodes, and the second stays blank.
    area.hopPath.resize(2);
    area.hopPath[0].entry.set_ip("127.0.0.9");
    const EngineParts parts = defaultEngineParts();
    // Checked before the call, since an unset factory could not be invoked.
    ASSERT_TRUE(parts.areaHopSession);
    auto session = parts.areaHopSession(delegator, io, 5, area);
    auto* hop = dynamic_cast<MultiAreaHopControlSession*>(session.get());
    ASSERT_NE(hop, nullptr);
    EXPECT_EQ(hop->area(), "us-east");
    EXPECT_EQ(hop->heartBeatInterval(), 4u);
    // The JSON is compared as text, so the order of the keys counts as well. The address is empty
    // because the session has not been started, and a table entry without hop nodes yields an
    // empty path array, while the empty table of the refused login left the member out.
    EXPECT_EQ(
        hop->uploadEvent(0, "AUTH_SUCCESS", "multiLink"),
        R"({"type":"multiLink","eventName":"AUTH_SUCCESS","errorCode":0,"address":"","area":"us-east","path":[]})");
}

}  // namespace
}  // namespace zvproxy
