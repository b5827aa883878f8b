// A control session against the test relay node's control side, both inside
// a network namespace of the test's own, with the session's clock running 16
// times faster than the engine's (2 s ticks become 125 ms: room enough for a
// login's first answer on a loaded machine, which must come within a tick).

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/session/control/cn2ControlSession.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/controlSettings.h"
#include "testbed/relay-node/control/controlServer.h"
#include "tests/control/controlFixture.h"
#include "tests/control/testAccount.h"

namespace {

using namespace ctltest;
using zvproxy::ClientConfigure;
using zvproxy::ControlSession;
using zvtest::ControlServer;
using zvtest::ControlServerConfig;

// Drives a real ControlSession through login, keep-alive, reconnect, termination and fail-over
// against a relay whose faults each test chooses. The relay and the session run on separate loops
// in one namespace and are created and stopped through their own loop's call(). The test thread
// waits for delegate events and polls the relay's counters, so most tests check an outcome from
// both ends. The usual order is startRelay, startSession, a wait for the login, then the fault,
// and stopAll at the end. This set says which control ports exist, not their order: the session
// tries 2080, 7025, 9999 and then 2099.
const std::set<uint16_t> kAllPorts = {2080, 7025, 9999, 2099};
// The usual value is 1024, so 1024 / 64 = 16 gives the speed-up. Counted in milliseconds, a tick
// of two seconds is 2 * 64 = 128, the figure that the waiting time in the refused-login test is
// built from.
constexpr uint32_t kSecondTicks = 64;
constexpr const char* kAuthName = zvtest::kTestAccount;

class ControlSessionNet : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        m_ns = std::make_unique<Netns>();
        ASSERT_TRUE(m_ns->ok());
        m_relayLoop = std::make_unique<NsLoop>(m_ns->name());
        m_engine = std::make_unique<NsLoop>(m_ns->name());
        ASSERT_TRUE(m_relayLoop->ok() && m_engine->ok());
        // Set before any test creates a session, and put back to 1024 in TearDown because the
        // settings object outlives the test.
        zvproxy::ControlSettings::instance()->secondTicks = kSecondTicks;
        echoEngineLogWhenAsked();
        ClientConfigure* c = ClientConfigure::instance();
        zvtest::useTestAccount(*c);
        c->mode = 8;
        c->localAddress.clear();
        c->protectSocket = nullptr;
        // A login writes both the token and the port into this shared object. Clearing them makes
        // sure that a value found later comes from this test's login and not from an earlier one.
        c->authToken.clear();
        c->connectedServerPort = 0;
    }

    // Also runs after a skipped SetUp, when the loops are null; stopAll touches a loop only if
    // there is a session or relay on it. Session and relay must be gone before their loops, and
    // the loops before the namespace.
    void TearDown() override {
        stopAll();
        m_engine.reset();
        m_relayLoop.reset();
        m_ns.reset();
        zvproxy::ControlSettings::instance()->secondTicks = 1024;
    }

    // Each object is stopped and released on its own loop. The session holds a raw pointer to the
    // delegate, so the delegate is replaced only after the session is gone. The new one has no
    // recorded events, so a test that loops over several cases counts from zero each time.
    void stopAll() {
        if (m_session) {
            m_engine->call([this] {
                m_session->stop();
                m_session.reset();
            });
        }
        if (m_relay) {
            m_relayLoop->call([this] {
                m_relay->stop();
                m_relay.reset();
            });
        }
        m_delegate = std::make_unique<RecordingDelegate>();
    }

    // The caller's faults are kept, while address, users, data ports and heartbeat values are
    // overwritten. The tests read 3001, 3002, 5 and 1 back from the session to show that the login
    // delivered them. The second user, with its own secret, is for the dedicated-line and
    // fail-over tests.
    ControlServer& startRelay(ControlServerConfig config = {}, const char* address = "127.0.0.1") {
        config.bindAddress = address;
        config.users = {{kAuthName, zvtest::kTestSecret}, {kAuthName + std::string("-line"), "abcdef"}};
        config.tcpDataPort = 3001;
        config.udpDataPort = 3002;
        config.heartbeatInterval = 5;
        config.heartbeatMaxTimes = 1;
        m_relayLoop->call([&] {
            m_relay = std::make_unique<ControlServer>(*m_relayLoop->io, config);
            if (std::getenv("ZV_TEST_LOG") != nullptr) {
                // Installed before start() so that the relay's first lines are printed too. A
                // later setEventSink, as in the test of the node that never answers, takes its
                // place.
                m_relay->setEventSink(
                    [](const std::string& line) { fprintf(stderr, "relay: %s\n", line.c_str()); });
            }
            m_relay->start();
        });
        return *m_relay;
    }

    std::shared_ptr<ControlSession> startSession() {
        m_engine->call([this] {
            m_session = std::make_shared<ControlSession>(m_delegate.get(), m_engine->io, 1001, 0);
            // Port 5000 is not in kAllPorts; the tests expect the first connection at the relay to
            // be on 2080.
            m_session->start("127.0.0.1", 5000);
        });
        return m_session;
    }

    // Through the refused ports 2080 and 7025 to 9999.
    void authenticate(ControlServerConfig config = {}) {
        // Replaces any refused ports the caller set but keeps its other faults, such as split
        // writes.
        config.faults.refusedPorts = {2080, 7025};
        startRelay(config);
        startSession();
        Event connected;
        // An ASSERT here leaves only this helper, not the test that called it, so the caller
        // carries on after a failed login.
        ASSERT_TRUE(m_delegate->waitFor("sessionConnected", &connected)) << "no login";
        EXPECT_EQ(connected.message, "9999");
        // Waits for the state as well as for the event, so that callers start from a session that
        // is fully authenticated.
        ASSERT_TRUE(eventually([&] { return m_session->getState() == ControlSession::kAuthenticated; }));
    }

    // Needs a session made by startSession. The dedicated-line and fail-over tests hold their own
    // pointer and ask that instead.
    uint32_t state() { return m_session->getState(); }

    std::unique_ptr<Netns> m_ns;
    std::unique_ptr<NsLoop> m_relayLoop;
    std::unique_ptr<NsLoop> m_engine;
    std::unique_ptr<ControlServer> m_relay;
    std::shared_ptr<ControlSession> m_session;
    std::unique_ptr<RecordingDelegate> m_delegate = std::make_unique<RecordingDelegate>();
};

TEST_F(ControlSessionNet, EveryAuthKindLogsInThroughThePortRotationAndKeepsAlive) {
    for (uint32_t kind : {2u, 3u, 4u, 6u}) {
        SCOPED_TRACE("auth type " + std::to_string(kind));
        ClientConfigure::instance()->authType = kind;
        // The previous round left "relay-tunnel-token" here. Without clearing it, the check below
        // would pass even if this login delivered no token.
        ClientConfigure::instance()->authToken.clear();
        authenticate();
        // The relay records the login after its answer is on the wire, so the
        // client can be authenticated a moment before the relay has counted it.
        ASSERT_TRUE(eventually([&] { return m_relay->logins.load() == 1u; }));
        EXPECT_EQ(m_relay->lastAuthType.load(), kind);
        EXPECT_EQ(m_relay->logins.load(), 1u);
        EXPECT_EQ(m_relay->connections.load(), 1u);  // 2080 and 7025 were refused before any handshake
        EXPECT_EQ(ClientConfigure::instance()->connectedServerPort, 9999);
        EXPECT_EQ(ClientConfigure::instance()->authToken, "relay-tunnel-token");
        EXPECT_EQ(m_session->tcpDataPort(), 3001);
        EXPECT_EQ(m_session->udpDataPort(), 3002);
        EXPECT_EQ(m_session->heartBeatInterval(), 5u);
        EXPECT_EQ(m_session->heartBeatMaxTimes(), 1u);
        // The bytes are copied on the engine's loop, where the session lives, so the test thread
        // can compare them without reading the session's buffer itself.
        const auto token = m_engine->call([&] {
            return std::vector<uint8_t>(
                m_session->sessionToken()->c_data(),
                m_session->sessionToken()->c_data() + m_session->sessionToken()->size());
        });
        EXPECT_EQ(token.size(), 12u);
        EXPECT_TRUE(m_relay->tokenIssued(m_session->sessionTokenId(), token));
        // Heartbeats flow and are answered: the session stays up past its time-out.
        const uint64_t seen = m_relay->heartbeats.load();
        // Counted from a value taken after the login. Four more heartbeats go well beyond the
        // allowed maximum of one, so a session that missed the answers would have dropped the link
        // by then.
        EXPECT_TRUE(eventually([&] { return m_relay->heartbeats.load() >= seen + 4; }));
        EXPECT_EQ(state(), ControlSession::kAuthenticated);
        // Still one connection: the session stayed up without a silent reconnect in between.
        EXPECT_EQ(m_relay->connections.load(), 1u);
        stopAll();
    }
}

TEST_F(ControlSessionNet, WithheldHeartbeatsMakeTheSessionReconnectWithItsToken) {
    ControlServerConfig config;
    authenticate(config);
    m_relay->setWithholdHeartbeats(true);
    ASSERT_TRUE(eventually([&] { return m_relay->reconnects.load() >= 1; }));
    // Answers resume at once, since the link that was just re-established would otherwise be given
    // up for the same reason.
    m_relay->setWithholdHeartbeats(false);
    Event connected;
    ASSERT_TRUE(m_delegate->waitFor("CONNECTED", &connected));
    // A resumed link is announced through the error callback, where code 0 means success.
    EXPECT_EQ(connected.kind, "error");
    EXPECT_EQ(connected.code, 0);
    EXPECT_EQ(connected.second, -1);
    EXPECT_TRUE(eventually([&] { return state() == ControlSession::kAuthenticated; }));
    EXPECT_EQ(m_relay->logins.load(), 1u);  // resumed, not logged in again
    EXPECT_EQ(m_relay->refusedReconnects.load(), 0u);
}

TEST_F(ControlSessionNet, WithheldHeartbeatsWithTheNodeGoneReportConnectedTimeout) {
    authenticate();
    // The ports are closed before the heartbeats stop. In the other order the session could notice
    // the silence and reconnect while a port was still open. Refusing ports does not end the
    // existing connection, so withholding heartbeats is still needed.
    for (uint16_t port : kAllPorts) {
        m_relay->setPortRefused(port, true);
    }
    m_relay->setWithholdHeartbeats(true);
    Event timeout;
    ASSERT_TRUE(m_delegate->waitFor("CONNECTED_TIMEOUT", &timeout, 8s));
    EXPECT_EQ(timeout.code, 202012);
    EXPECT_EQ(timeout.second, -1);
    // The time-out is only a report: the session remains in the reconnecting state and does not
    // stop.
    EXPECT_EQ(state(), ControlSession::kReconnecting);
}

TEST_F(ControlSessionNet, UnreachableNodeReportsConnectingTimeoutAndResumeStillLogsInInFull) {
    ControlServerConfig config;
    config.faults.refusedPorts = kAllPorts;
    startRelay(config);
    startSession();
    Event timeout;
    ASSERT_TRUE(m_delegate->waitFor("CONNECTING_TIMEOUT", &timeout, 8s));
    EXPECT_EQ(timeout.code, 202010);
    EXPECT_EQ(state(), ControlSession::kConnecting);
    // Nothing to resume yet: the session must not wait for a token it never had.
    EXPECT_TRUE(m_engine->call([&] { return m_session->resume(""); }));
    // resume() returns true, yet the state must not become kReconnecting, because there was no
    // login and so no token to reconnect with. A network change is held to the same rule below.
    EXPECT_EQ(state(), ControlSession::kConnecting);
    m_engine->call([&] { m_session->networkChanged(1); });
    EXPECT_EQ(state(), ControlSession::kConnecting);
    // Only 2099 opens, the last port of the rotation, so a login there shows that the session went
    // on trying ports after it had reported the time-out.
    m_relay->setPortRefused(2099, false);
    Event connected;
    ASSERT_TRUE(m_delegate->waitFor("sessionConnected", &connected, 8s));
    EXPECT_EQ(connected.message, "2099");
}

// One termination cause and what it must lead to. With both flags false the session has to carry
// on as if no notice had come.
struct TerminateCase {
    uint16_t cause;
    bool offline;  // ends in "FORCE_OFFLINE" and state 0
    bool reauthenticates;
};

TEST_F(ControlSessionNet, TerminateCausesEndOrRenewTheSession) {
    // Causes 1 and 0 take the session offline for good, 5 and 4 lead to a second full login, and 3
    // changes nothing.
    const TerminateCase cases[] = {
        {1, true, false}, {0, true, false}, {5, false, true}, {4, false, true}, {3, false, false}};
    for (const TerminateCase& c : cases) {
        SCOPED_TRACE("cause " + std::to_string(c.cause));
        authenticate();
        // Taken before the notice goes out, so that the case with both flags false can show
        // heartbeats sent after it.
        const uint64_t heartbeats = m_relay->heartbeats.load();
        m_relay->terminateAll(c.cause, "bye");
        if (c.offline) {
            Event offline;
            ASSERT_TRUE(m_delegate->waitFor("FORCE_OFFLINE", &offline));
            EXPECT_EQ(offline.code, 303010);
            EXPECT_EQ(offline.second, -1);
            EXPECT_EQ(state(), ControlSession::kStopped);
            // An offline session stays down whatever the engine asks.
            EXPECT_FALSE(m_engine->call([&] { return m_session->resume(""); }));
            EXPECT_FALSE(m_engine->call([&] { return m_session->pause(); }));
            m_engine->call([&] { m_session->networkChanged(0); });
            EXPECT_EQ(state(), ControlSession::kStopped);
        } else if (c.reauthenticates) {
            EXPECT_TRUE(eventually([&] { return m_relay->logins.load() == 2; }));
            EXPECT_TRUE(eventually([&] { return state() == ControlSession::kAuthenticated; }));
            // The second login is not announced: the delegate still has only the event from the
            // first one.
            EXPECT_EQ(m_delegate->count("sessionConnected"), 1u);
            EXPECT_EQ(m_delegate->count("FORCE_OFFLINE"), 0u);
        } else {
            // Three more heartbeats with the login count still at one show that the old link was
            // kept and not quietly replaced.
            EXPECT_TRUE(eventually([&] { return m_relay->heartbeats.load() >= heartbeats + 3; }));
            EXPECT_EQ(state(), ControlSession::kAuthenticated);
            EXPECT_EQ(m_relay->logins.load(), 1u);
            EXPECT_EQ(m_delegate->count("FORCE_OFFLINE"), 0u);
        }
        // The next case needs a new relay and delegate, because the checks compare absolute counts
        // such as two logins or one event.
        stopAll();
    }
}

TEST_F(ControlSessionNet, RefusedLoginIsReportedAndFinal) {
    ClientConfigure::instance()->password = "wrong";
    ClientConfigure::instance()->authType = 3;
    startRelay();
    startSession();
    Event failed;
    ASSERT_TRUE(m_delegate->waitFor("AUTH_FAILED", &failed));
    EXPECT_EQ(failed.code, 203007);  // bad password
    EXPECT_EQ(failed.second, -1);
    EXPECT_EQ(state(), ControlSession::kStopped);
    // A refused login is final: neither resume() nor a change of network may start another
    // attempt.
    EXPECT_FALSE(m_engine->call([&] { return m_session->resume(""); }));
    m_engine->call([&] { m_session->networkChanged(1); });
    // Ten ticks later it still has not tried again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * 2 * kSecondTicks));
    EXPECT_EQ(state(), ControlSession::kStopped);
    EXPECT_EQ(m_relay->connections.load(), 1u);
    EXPECT_EQ(m_delegate->count("sessionConnected"), 0u);
}

TEST_F(ControlSessionNet, SlowSplitAnswersStillLogInOnTheFirstConnection) {
    ControlServerConfig config;
    config.faults.splitWrites = true;
    config.faults.splitGapMs = 150;  // the answer begins at once, the login spans several ticks
    authenticate(config);
    // One connection shows that a tick which finds the answer begun but incomplete does not move
    // the session to the next port. Only a port that has sent nothing is left, as the next test
    // shows.
    EXPECT_EQ(m_relay->connections.load(), 1u);
    EXPECT_EQ(m_relay->logins.load(), 1u);
    EXPECT_EQ(m_delegate->count("CONNECTING_TIMEOUT"), 0u);
}

// A control port that accepts and never answers is left at the next tick for
// the next port of the rotation, long before any time-out.
TEST_F(ControlSessionNet, SilentControlPortIsLeftForTheNextPortAtTheNextTick) {
    ControlServerConfig config;
    config.faults.silentPorts = {2080};
    startRelay(config);
    startSession();
    Event connected;
    ASSERT_TRUE(m_delegate->waitFor("sessionConnected", &connected, 8s)) << "no login";
    EXPECT_EQ(connected.message, "7025");
    EXPECT_EQ(m_delegate->count("CONNECTING_TIMEOUT"), 0u);
    // One connection to the silent port 2080 and one to 7025, where the login succeeded.
    EXPECT_EQ(m_relay->connections.load(), 2u);
    // The relay counts the login once its answer is on the wire.
    EXPECT_TRUE(eventually([&] { return m_relay->logins.load() == 1u; }));
    EXPECT_TRUE(eventually([&] { return state() == ControlSession::kAuthenticated; }));
}

// A node that accepts on every port and never answers: a new port at every
// tick, and "CONNECTING_TIMEOUT" as for an unreachable node, every seven ticks.
TEST_F(ControlSessionNet, NodeThatNeverAnswersRotatesEveryTickAndTimesOutAsUnreachable) {
    ControlServerConfig config;
    config.faults.silentPorts = kAllPorts;
    startRelay(config);
    // The relay's loop adds lines while the test thread reads them, hence the mutex. The struct is
    // shared because the sink keeps it until the relay is released in TearDown, after the test
    // body has returned.
    struct Connects {
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto connects = std::make_shared<Connects>();
    m_relayLoop->call([&] {
        // Set before the session starts, so that the first connection is recorded and the rotation
        // can be checked from its beginning.
        m_relay->setEventSink([connects](const std::string& line) {
            // With position 0, rfind can match only at the start of the line, which makes this a
            // prefix test.
            if (line.rfind("connect ", 0) == 0) {
                std::lock_guard<std::mutex> lock(connects->mutex);
                connects->lines.push_back(line);
            }
        });
    });
    startSession();
    Event timeout;
    ASSERT_TRUE(m_delegate->waitFor("CONNECTING_TIMEOUT", &timeout, 8s));
    EXPECT_EQ(timeout.code, 202010);
    // One time-out spans seven ticks with a new port at each, so about seven connections are
    // expected; five leaves room for a slow machine. After the second time-out the same reasoning
    // gives about fourteen, and twelve is required.
    EXPECT_GE(m_relay->connections.load(), 5u) << "the session waited on one port";
    // Starting from the present number of events makes this wait for a second time-out instead of
    // finding the first one again.
    ASSERT_TRUE(m_delegate->waitFor("CONNECTING_TIMEOUT", nullptr, 8s, m_delegate->size()));
    EXPECT_GE(m_relay->connections.load(), 12u);
    // The fifth entry is 2080 again, which shows that the rotation wraps round after its four
    // ports.
    const std::vector<std::string> rotation = {"connect 2080", "connect 7025", "connect 9999", "connect 2099",
                                               "connect 2080"};
    {
        std::lock_guard<std::mutex> lock(connects->mutex);
        // Must be an ASSERT: with fewer lines, begin() + 5 below would point past the end of the
        // vector.
        ASSERT_GE(connects->lines.size(), rotation.size());
        EXPECT_EQ(std::vector<std::string>(connects->lines.begin(), connects->lines.begin() + 5), rotation);
    }
    EXPECT_EQ(m_relay->logins.load(), 0u);
    // Read once, because the session moves between the two states as it changes ports, and two
    // separate reads could each miss the expected one.
    const uint32_t now = state();
    EXPECT_TRUE(now == ControlSession::kConnecting || now == ControlSession::kAuthenticating) << now;
}

TEST_F(ControlSessionNet, MalformedPacketDropsTheLinkAndTheTokenResumesIt) {
    authenticate();
    m_relay->sendMalformed();
    ASSERT_TRUE(eventually([&] { return m_relay->reconnects.load() == 1; }));
    EXPECT_TRUE(m_delegate->waitFor("CONNECTED"));
    EXPECT_TRUE(eventually([&] { return state() == ControlSession::kAuthenticated; }));
    EXPECT_EQ(m_relay->logins.load(), 1u);
    // The first link and the one that replaced it. With the login count still at one, the second
    // was resumed by token.
    EXPECT_EQ(m_relay->connections.load(), 2u);
}

TEST_F(ControlSessionNet, RefusedReconnectFallsBackToAFullLogin) {
    authenticate();
    // Refusal is switched on before the link is made to fail; otherwise the first reconnect might
    // still be accepted.
    m_relay->setRefuseReconnect(true);
    m_relay->setWithholdHeartbeats(true);
    ASSERT_TRUE(eventually([&] { return m_relay->refusedReconnects.load() >= 1; }));
    // Heartbeats are answered again from here, so that the session from the full login is not
    // dropped in its turn.
    m_relay->setWithholdHeartbeats(false);
    EXPECT_TRUE(eventually([&] { return m_relay->logins.load() == 2; }));
    EXPECT_TRUE(eventually([&] { return state() == ControlSession::kAuthenticated; }));
    EXPECT_EQ(m_delegate->count("sessionConnected"), 1u);
}

TEST_F(ControlSessionNet, TunnelsAreMadeOnlyWhileAuthenticated) {
    ControlServerConfig config;
    config.faults.refusedPorts = kAllPorts;
    startRelay(config);
    startSession();
    const zvproxy::EndPointAdapter destination(boost::asio::ip::make_address_v4("127.0.0.1"), 443, 6,
                                               "tunnel", 0, 0);
    const zvproxy::EndPointAdapter source(boost::asio::ip::make_address_v4("10.0.0.2"), 5555, 6, "tunnel", 0,
                                          0);
    // Every port is refused, so the session cannot have logged in, and the request must give null
    // instead of a tunnel that waits.
    EXPECT_FALSE(m_engine->call([&] { return m_session->createTcpSession(destination, source) != nullptr; }));
    m_relay->setPortRefused(9999, false);
    ASSERT_TRUE(m_delegate->waitFor("sessionConnected", nullptr, 8s));
    ASSERT_TRUE(eventually([&] { return state() == ControlSession::kAuthenticated; }));
    // The tunnels are made, inspected and closed within one call, so they never leave the engine's
    // loop.
    m_engine->call([&] {
        auto tcp = m_session->createTcpSession(destination, source);
        auto udp = m_session->createUdpSession(destination, source);
        EXPECT_TRUE(tcp != nullptr);
        EXPECT_TRUE(udp != nullptr);
        EXPECT_TRUE(m_session->createIcmpSession(destination, source) != nullptr);
        // EXPECT_TRUE does not stop the lambda, so the null check keeps a failed creation from
        // crashing the whole test run.
        if (tcp) {
            EXPECT_FALSE(tcp->getOptions().empty());
            // The tunnel carries the id of the session's token, which ties it to the login that
            // allowed it.
            EXPECT_EQ(tcp->getTunnelId(), m_session->sessionTokenId());
            tcp->close();
        }
        if (udp) {
            udp->close();
        }
    });
}

TEST_F(ControlSessionNet, DedicatedLineMovesToTheNextAddressAndUsesItsOwnSecret) {
    // The same secret that startRelay gives to the "-line" user; the ordinary account's secret
    // would not match that name.
    zvproxy::ControlSettings::instance()->dedicatedLineSecret = "abcdef";
    ClientConfigure::instance()->sn = "sn1-line";  // the relay knows this name with the line secret
    ClientConfigure::instance()->cn2Addrs = {"127.0.0.3"};
    ControlServerConfig config;
    startRelay(config, "127.0.0.3");
    std::shared_ptr<zvproxy::Cn2ControlSession> line;
    m_engine->call([&] {
        line = std::make_shared<zvproxy::Cn2ControlSession>(m_delegate.get(), m_engine->io, 1001, 13);
        line->start("127.0.0.2", 2080);  // nobody there: the next attempt goes to the list
    });
    Event report;
    ASSERT_TRUE(m_delegate->waitFor("ADDITIONAL_NODE_UPLOAD", &report, 8s));
    EXPECT_EQ(report.kind, "message");
    EXPECT_EQ(report.code, 0);
    // Compared as a whole string, so the order and spacing of the JSON fields are part of what is
    // checked.
    EXPECT_EQ(report.message,
              R"({"type":"cn2","eventName":"AUTH_SUCCESS","errorCode":0,"address":"127.0.0.3"})");
    EXPECT_TRUE(m_delegate->waitFor("sessionConnected"));
    EXPECT_TRUE(eventually([&] { return line->getState() == ControlSession::kAuthenticated; }));
    // stopAll knows only m_session, so this session has to be stopped here, while its loop and the
    // delegate it points to still exist.
    m_engine->call([&] {
        line->stop();
        line.reset();
    });
    // These settings live in objects shared by the whole process and would otherwise be seen by
    // later tests.
    ClientConfigure::instance()->cn2Addrs.clear();
    zvproxy::ControlSettings::instance()->dedicatedLineSecret.clear();
}

TEST_F(ControlSessionNet, FailOverSessionMovesOnAfterEachTimeout) {
    ClientConfigure::instance()->sn = "sn1-line";
    zvproxy::ControlSettings::instance()->dedicatedLineSecret = "abcdef";
    startRelay({}, "127.0.0.4");
    std::shared_ptr<zvproxy::HaProxyControlSession> hap;
    m_engine->call([&] {
        hap =
            std::make_shared<zvproxy::HaProxyControlSession>(m_delegate.get(), m_engine->io, 1001, "hap", 15);
        // An empty address list gives the session nothing to connect to. It must leave the session
        // usable, since the next start() on the same object supplies the real list.
        hap->start(std::vector<std::string>{}, std::vector<uint16_t>{9999});  // refused: stays idle
        EXPECT_EQ(hap->getState(), ControlSession::kConnecting);
        hap->start(std::vector<std::string>{"127.0.0.5", "127.0.0.4"}, std::vector<uint16_t>{9999});
    });
    // 127.0.0.5 twice (start, first fail-over), then 127.0.0.4.
    Event report;
    ASSERT_TRUE(m_delegate->waitFor("ADDITIONAL_NODE_UPLOAD", &report, 10s));
    // The type in the report is the "hap" tag given to the constructor. Only parts of the text are
    // matched here, unlike in the dedicated-line test.
    EXPECT_NE(report.message.find(R"("type":"hap")"), std::string::npos);
    EXPECT_NE(report.message.find("127.0.0.4"), std::string::npos);
    EXPECT_EQ(m_delegate->count("CONNECTING_TIMEOUT"), 0u);  // fail-over reports nothing in mode 15
    // The session keeps the address it finally reached and does not go back to the first one in
    // its list.
    EXPECT_EQ(hap->serverAddress(), "127.0.0.4");
    m_engine->call([&] {
        hap->stop();
        hap.reset();
    });
    zvproxy::ControlSettings::instance()->dedicatedLineSecret.clear();
}

}  // namespace
