// What every control session's link does, whatever its protocol: the relay
// session against the test relay node's control side and the hop session
// against a test hop node, each row of the table on the session's own
// rotation of control ports inside a network namespace of the test's own,
// with the control clock eight times faster than the engine's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/controlSettings.h"
#include "testbed/hop-node/hopNode.h"
#include "testbed/relay-node/control/controlServer.h"
#include "tests/control/controlFixture.h"
#include "tests/control/testAccount.h"

namespace {

using namespace ctltest;
using boost::asio::ip::tcp;
using zvproxy::ClientConfigure;
using zvproxy::ControlLink;

constexpr uint32_t kSecondTicks = 128;  // 1 s of the control timers is 125 ms
// Given to both the client settings and the node's options, which must agree for a login to
// succeed.
constexpr const char* kHopPassword = "s3cret-hop-pass";

// A control port that takes every connection and never says a word.
class SilentPorts {
  public:
    // Asio's acceptor constructor opens, binds and listens at once and throws if a port is taken.
    // Built inside NsLoop::call(), such an exception reaches the test thread through the future.
    // The object has no lock, so construction and close() belong on the loop that runs the
    // io_context.
    SilentPorts(boost::asio::io_context& io, const std::vector<uint16_t>& ports) {
        for (uint16_t port : ports) {
            auto acceptor = std::make_shared<tcp::acceptor>(
                io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
            m_acceptors.push_back(acceptor);
            accept(acceptor);
        }
    }
    void close() {
        boost::system::error_code ignored;
        for (auto& acceptor : m_acceptors) {
            acceptor->close(ignored);
        }
        for (auto& socket : m_held) {
            socket->close(ignored);
        }
        m_acceptors.clear();
        m_held.clear();
    }
    // Atomic because the test thread reads it directly while the loop's thread counts.
    std::atomic<uint64_t> accepted{0};

  private:
    void accept(const std::shared_ptr<tcp::acceptor>& acceptor) {
        auto socket = std::make_shared<tcp::socket>(acceptor->get_executor());
        // The handler owns the acceptor and the socket, which keeps both alive while the accept is
        // pending.
        acceptor->async_accept(*socket, [this, acceptor, socket](const boost::system::error_code& error) {
            // Closing the acceptor completes its pending accept with an error. Returning here ends
            // the chain and touches no member, which matters because the tests destroy the object
            // right after close().
            if (error) {
                return;
            }
            ++accepted;
            // The socket must be kept: releasing it would close the connection, and the session
            // would see a disconnect instead of silence.
            m_held.push_back(socket);
            accept(acceptor);
        });
    }
    std::vector<std::shared_ptr<tcp::acceptor>> m_acceptors;
    std::vector<std::shared_ptr<tcp::socket>> m_held;
};

// One kind of control session and the node it logs in to. Every node call
// runs on the node's loop, every session call on the engine's.
class LinkKind {
  public:
    virtual ~LinkKind() = default;
    virtual std::string name() const = 0;
    // The control ports the session tries in turn from its start.
    virtual std::vector<uint16_t> rotation() const = 0;
    // The engine's settings that log in to the node.
    virtual void useSettings() = 0;
    // The node listens on the ports of open that it can (a hop node has one
    // control port: the first); refuse: it refuses every login.
    virtual void startNode(boost::asio::io_context& io, const std::vector<uint16_t>& open, bool refuse) = 0;
    virtual void stopNode() = 0;
    virtual void withholdHeartbeats(bool on) = 0;
    virtual uint64_t fullLogins() = 0;  // accepted or refused
    virtual uint64_t resumes() = 0;     // reconnects with the kept login
    virtual uint64_t attempts() = 0;    // every login or reconnect request
    virtual std::shared_ptr<ControlLink> makeSession(zvproxy::clientSessionDelegator* delegate,
                                                     const ControlLink::IoPtr& io) = 0;
    // Asks the session for a fresh login.
    virtual void relogin(ControlLink& session) = 0;
};

// The counters here live inside the server object, so they need a running node and start from zero
// with each new one.
class RelayKind : public LinkKind {
  public:
    std::string name() const override { return "relay"; }
    std::vector<uint16_t> rotation() const override { return {2080, 7025, 9999, 2099}; }
    void useSettings() override {
        ClientConfigure* c = ClientConfigure::instance();
        c->resetToDefaults();
        zvtest::useTestAccount(*c);
    }
    void startNode(boost::asio::io_context& io, const std::vector<uint16_t>& open, bool refuse) override {
        // The refusal is provoked from the client's side, by spoiling the shared settings instead
        // of telling the server to refuse. It works because the tests start the node before they
        // create the session; TearDown() restores the defaults.
        if (refuse) {
            ClientConfigure::instance()->password = "wrong";
            ClientConfigure::instance()->authType = 3;
        }
        zvtest::ControlServerConfig config;
        config.ports = rotation();
        // The server is given the whole rotation, and the ports outside open are marked as
        // refusing. With open = {7025}, the refused ports are 2080, 9999 and 2099.
        for (uint16_t port : rotation()) {
            if (std::find(open.begin(), open.end(), port) == open.end()) {
                config.faults.refusedPorts.insert(port);
            }
        }
        config.users = {{zvtest::kTestAccount, zvtest::kTestSecret}};
        config.tcpDataPort = 3001;
        config.udpDataPort = 3002;
        config.heartbeatInterval = 5;
        config.heartbeatMaxTimes = 3;
        m_relay = std::make_unique<zvtest::ControlServer>(io, config);
        m_relay->start();
    }
    void stopNode() override {
        // Teardown calls this even when no node was started or the test has already stopped it.
        if (m_relay) {
            m_relay->stop();
            m_relay.reset();
        }
    }
    void withholdHeartbeats(bool on) override { m_relay->setWithholdHeartbeats(on); }
    uint64_t fullLogins() override { return m_relay->logins.load() + m_relay->refusedLogins.load(); }
    uint64_t resumes() override { return m_relay->reconnects.load(); }
    uint64_t attempts() override {
        // Adds the reconnects, accepted or refused, to the full logins, so an unchanged value
        // means that the node saw no new request of either sort.
        return fullLogins() + m_relay->reconnects.load() + m_relay->refusedReconnects.load();
    }
    std::shared_ptr<ControlLink> makeSession(zvproxy::clientSessionDelegator* delegate,
                                             const ControlLink::IoPtr& io) override {
        return std::make_shared<zvproxy::ControlSession>(delegate, io, 1001, 0);
    }
    void relogin(ControlLink& session) override {
        // The cast holds because makeSession() of this same kind created the session.
        static_cast<zvproxy::ControlSession&>(session).requestReauthentication();
    }

  private:
    std::unique_ptr<zvtest::ControlServer> m_relay;
};

// Counts logins by reading the node's log lines. The lines are kept outside the node, so the
// counts outlast stopNode() and add up across restarts within a test.
class HopKind : public LinkKind {
  public:
    std::string name() const override { return "hop"; }
    std::vector<uint16_t> rotation() const override { return {2080, 8888, 3080}; }
    void useSettings() override {
        ClientConfigure* c = ClientConfigure::instance();
        c->resetToDefaults();
        c->username = "hopuser";
        c->password = kHopPassword;
        c->confuse = 0;
    }
    void startNode(boost::asio::io_context& io, const std::vector<uint16_t>& open, bool refuse) override {
        zvproxy::hopnode::HopNodeOptions options;
        // Only the first entry is used, so open must not be empty. The other rotation ports have
        // no listener, and the kernel refuses connections to them.
        options.controlPort = open.front();
        options.password = kHopPassword;
        options.nodeId = 1;
        options.heartbeatInterval = 2;
        options.heartbeatMaxTimes = 3;
        options.refuseLogin = refuse;
        // Captures the shared pointer by value, so the node's logger holds the line store itself
        // and does not depend on this object.
        options.log = [lines = m_lines](const std::string& line) {
            std::lock_guard<std::mutex> lock(lines->mutex);
            lines->all.push_back(line);
        };
        m_node = std::make_unique<zvproxy::hopnode::HopNode>(io, options);
        m_node->start();
    }
    void stopNode() override {
        if (m_node) {
            m_node->stop();
            m_node.reset();
        }
    }
    void withholdHeartbeats(bool on) override { m_node->options().withholdHeartbeatAck = on; }
    // Both specific prefixes begin with "login ", so a first login or a reconnect is also counted
    // by attempts(). A change to the node's log wording would break these counts.
    uint64_t fullLogins() override { return countLines("login first "); }
    uint64_t resumes() override { return countLines("login reconnect "); }
    uint64_t attempts() override { return countLines("login "); }
    std::shared_ptr<ControlLink> makeSession(zvproxy::clientSessionDelegator* delegate,
                                             const ControlLink::IoPtr& io) override {
        auto session = std::make_shared<zvproxy::HopControlSession>(delegate, io, 77, 0);
        // The path has a single hop, which shares the loopback address with the entry. Its node id
        // 1 has to match the nodeId set in startNode(), and the paths are set before the session
        // is started.
        zvproxy::HopPathEntry path;
        path.entry.set_ip("127.0.0.1");
        auto* hop = path.hops.add_nodes();
        hop->set_ip("127.0.0.1");
        hop->set_node_id(1);
        session->setHopPaths({path});
        return session;
    }
    void relogin(ControlLink& session) override {
        static_cast<zvproxy::HopControlSession&>(session).scheduleRelogin();
    }

  private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
    };
    uint64_t countLines(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_lines->mutex);
        uint64_t n = 0;
        for (const std::string& line : m_lines->all) {
            // Searching backwards from position 0 can match only at the start of the line, so this
            // is a prefix test.
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::shared_ptr<Lines> m_lines = std::make_shared<Lines>();
    std::unique_ptr<zvproxy::hopnode::HopNode> m_node;
};

class ControlLinkNet : public ::testing::TestWithParam<std::string> {
  protected:
    // GoogleTest runs TearDown() even when this skips or fails an assertion, so any of the
    // pointers set below may still be null there.
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        if (GetParam() == "relay") {
            m_kind = std::make_unique<RelayKind>();
        } else {
            m_kind = std::make_unique<HopKind>();
        }
        m_kind->useSettings();
        m_ns = std::make_unique<Netns>();
        ASSERT_TRUE(m_ns->ok());
        // The node and the engine get separate threads in one namespace, so they reach each other
        // over its loopback while neither can block the other's handlers.
        m_nodeLoop = std::make_unique<NsLoop>(m_ns->name());
        m_engine = std::make_unique<NsLoop>(m_ns->name());
        ASSERT_TRUE(m_nodeLoop->ok() && m_engine->ok());
        zvproxy::ControlSettings::instance()->secondTicks = kSecondTicks;
        echoEngineLogWhenAsked();
    }

    void TearDown() override {
        // The session goes first, on the engine's thread where its handlers run, while its loop
        // still works. It holds a raw pointer to m_delegate, so it must not outlive the fixture.
        if (m_session) {
            m_engine->call([this] {
                m_session->stop();
                m_session.reset();
            });
        }
        if (m_nodeLoop) {
            m_nodeLoop->call([this] {
                m_kind->stopNode();
                if (m_silent) {
                    m_silent->close();
                    m_silent.reset();
                }
            });
        }
        // Destroying a loop stops it and joins its thread. Both go before the namespace their
        // threads live in is deleted.
        m_engine.reset();
        m_nodeLoop.reset();
        m_ns.reset();
        // Settings are process-wide singletons, so the next test would inherit anything left
        // changed here.
        zvproxy::ControlSettings::instance()->secondTicks = 1024;
        ClientConfigure::instance()->resetToDefaults();
    }

    void startNode(const std::vector<uint16_t>& open, bool refuse = false) {
        m_nodeLoop->call([&] { m_kind->startNode(*m_nodeLoop->io, open, refuse); });
    }
    template <typename F>
    auto onNode(F&& f) {
        return m_nodeLoop->call(std::forward<F>(f));
    }
    template <typename F>
    auto onEngine(F&& f) {
        return m_engine->call(std::forward<F>(f));
    }

    void startSession() {
        onEngine([this] {
            m_session = m_kind->makeSession(&m_delegate, m_engine->io);
            // Passes no ports of the test's own, for either kind; the tests rely on the session
            // then using its built-in rotation.
            m_session->start("127.0.0.1", std::vector<uint16_t>{});
        });
    }
    uint32_t state() {
        return onEngine([this] { return m_session->getState(); });
    }
    bool waitState(uint32_t wanted, std::chrono::milliseconds limit = 10s) {
        // Each poll is a round trip to the engine's thread with a 5 ms pause between, so a state
        // held only briefly can be missed. Wait only for states that last.
        return eventually([&] { return state() == wanted; }, limit);
    }
    // Logged in on the first port of the rotation.
    void logIn() {
        startNode(m_kind->rotation());
        startSession();
        // A failed ASSERT leaves only this helper, which is why the tests wrap logIn() in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(m_delegate.waitFor("sessionConnected", nullptr, 10s)) << "no login";
        ASSERT_TRUE(waitState(ControlLink::kAuthenticated));
    }
    uint64_t onNodeCount(uint64_t (LinkKind::*counter)()) {
        // Calling a virtual function through a member pointer still picks the override, so
        // &LinkKind::resumes works for both kinds.
        return onNode([&] { return (m_kind.get()->*counter)(); });
    }

    std::unique_ptr<LinkKind> m_kind;
    std::unique_ptr<Netns> m_ns;
    std::unique_ptr<NsLoop> m_nodeLoop;
    std::unique_ptr<NsLoop> m_engine;
    std::unique_ptr<SilentPorts> m_silent;
    std::shared_ptr<ControlLink> m_session;
    // Collects events for the whole test, so a count of 1 for sessionConnected means that no later
    // reconnect announced itself again.
    RecordingDelegate m_delegate;
};

TEST_P(ControlLinkNet, ARefusedControlPortIsLeftForTheNextOneAtOnce) {
    // 7025 for the relay and 8888 for the hop; the first port, 2080, refuses in both cases.
    const uint16_t second = m_kind->rotation()[1];
    startNode({second});
    startSession();
    Event connected;
    ASSERT_TRUE(m_delegate.waitFor("sessionConnected", &connected, 10s)) << "no login";
    // RecordingDelegate stores the control port as text in the message field.
    EXPECT_EQ(connected.message, std::to_string(second));
    EXPECT_EQ(ClientConfigure::instance()->connectedServerPort, second);
    EXPECT_EQ(onNodeCount(&LinkKind::fullLogins), 1u);
    // No timeout was reported, so the refusal itself moved the session on, not an expired timer.
    EXPECT_EQ(m_delegate.count("CONNECTING_TIMEOUT"), 0u);
    EXPECT_TRUE(waitState(ControlLink::kAuthenticated));
}

TEST_P(ControlLinkNet, MissedHeartbeatsReconnectWithTheKeptLogin) {
    ASSERT_NO_FATAL_FAILURE(logIn());
    onNode([&] { m_kind->withholdHeartbeats(true); });
    ASSERT_TRUE(eventually([&] { return onNodeCount(&LinkKind::resumes) >= 1; }, 15s));
    // Heartbeats must flow again, or the resumed link would miss them too and drop once more.
    onNode([&] { m_kind->withholdHeartbeats(false); });
    EXPECT_TRUE(waitState(ControlLink::kAuthenticated));
    // Still one full login: the return to kAuthenticated came from the reconnect, not from a new
    // login.
    EXPECT_EQ(onNodeCount(&LinkKind::fullLogins), 1u);
    EXPECT_EQ(m_delegate.count("sessionConnected"), 1u);
}

TEST_P(ControlLinkNet, ANetworkChangeMovesTheLinkAtOnceAndResumesIt) {
    ASSERT_NO_FATAL_FAILURE(logIn());
    const uint64_t resumes = onNodeCount(&LinkKind::resumes);
    // Both calls share one task on the engine's thread, so no handler can run between them and the
    // state read is the direct effect of networkChanged().
    const uint32_t right = onEngine([this] {
        m_session->networkChanged(1);
        return m_session->getState();
    });
    EXPECT_EQ(right, ControlLink::kReconnecting);
    ASSERT_TRUE(eventually([&] { return onNodeCount(&LinkKind::resumes) == resumes + 1; }));
    EXPECT_TRUE(waitState(ControlLink::kAuthenticated));
    EXPECT_EQ(onNodeCount(&LinkKind::fullLogins), 1u);
    EXPECT_EQ(m_delegate.count("sessionConnected"), 1u);
    EXPECT_EQ(m_delegate.count("CONNECTED_TIMEOUT"), 0u);
}

// The path changes while the node has not yet answered the first login: the
// session starts that login over on the new path and still announces it.
TEST_P(ControlLinkNet, ANetworkChangeDuringTheFirstLoginStartsItOverAndAnnouncesIt) {
    // The connection succeeds but the login gets no answer, which holds the session in kLoggingIn
    // long enough to be observed.
    onNode([&] { m_silent = std::make_unique<SilentPorts>(*m_nodeLoop->io, m_kind->rotation()); });
    startSession();
    ASSERT_TRUE(waitState(ControlLink::kLoggingIn));
    const uint32_t right = onEngine([this] {
        m_session->networkChanged(1);
        return m_session->getState();
    });
    // Here the state is kConnecting, not kReconnecting as after a completed login: there is no
    // login to resume yet.
    EXPECT_EQ(right, ControlLink::kConnecting);
    // The silent listeners must release the ports before the real node can bind the same ones.
    onNode([&] {
        m_silent->close();
        m_silent.reset();
    });
    startNode(m_kind->rotation());
    Event connected;
    ASSERT_TRUE(m_delegate.waitFor("sessionConnected", &connected, 15s)) << "the login was never announced";
    EXPECT_TRUE(waitState(ControlLink::kAuthenticated));
    EXPECT_EQ(m_delegate.count("sessionConnected"), 1u);
}

TEST_P(ControlLinkNet, ARefusedLoginStaysDownThroughPauseResumeAndANetworkChange) {
    startNode(m_kind->rotation(), true);
    startSession();
    ASSERT_TRUE(m_delegate.waitFor("AUTH_FAILED", nullptr, 10s));
    ASSERT_TRUE(waitState(ControlLink::kStopped));
    const uint64_t attempts = onNodeCount(&LinkKind::attempts);
    EXPECT_EQ(attempts, 1u);
    onEngine([this] {
        EXPECT_FALSE(m_session->pause());
        EXPECT_FALSE(m_session->resume(""));
        m_session->networkChanged(1);
        EXPECT_EQ(m_session->getState(), ControlLink::kStopped);
    });
    // A session brought back would have sent its login by now.
    std::this_thread::sleep_for(400ms);
    // At 125 ms for each control second, the 400 ms pause covers 3.2 seconds of the session's
    // timers.
    EXPECT_EQ(onNodeCount(&LinkKind::attempts), attempts);
    EXPECT_EQ(state(), ControlLink::kStopped);
    EXPECT_EQ(m_delegate.count("sessionConnected"), 0u);
}

// A node that takes the fresh login's connection and never answers: once the
// miss limit passes, the session connects anew rather than wait for ever.
TEST_P(ControlLinkNet, AFreshLoginNeverAnsweredIsTriedAgain) {
    ASSERT_NO_FATAL_FAILURE(logIn());
    // The node is stopped first because SilentPorts binds the ports it was using.
    onNode([&] {
        m_kind->stopNode();
        m_silent = std::make_unique<SilentPorts>(*m_nodeLoop->io, m_kind->rotation());
    });
    onEngine([this] { m_kind->relogin(*m_session); });
    ASSERT_TRUE(waitState(ControlLink::kReloginSent));
    const uint64_t taken = m_silent->accepted.load();
    // Passing the current event count as the start index makes the wait ignore any timeout
    // reported before this point.
    ASSERT_TRUE(m_delegate.waitFor("CONNECTED_TIMEOUT", nullptr, 10s, m_delegate.size()));
    // A count above the earlier reading proves that a new connection was made, not just that the
    // timeout was reported.
    EXPECT_TRUE(eventually([&] { return m_silent->accepted.load() > taken; }))
        << "still waiting on one login";
    EXPECT_EQ(m_delegate.count("sessionConnected"), 1u);
}

// The strings select the kind in SetUp(), where anything but "relay" means the hop kind, and also
// serve as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Kinds, ControlLinkNet, ::testing::Values("relay", "hop"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
