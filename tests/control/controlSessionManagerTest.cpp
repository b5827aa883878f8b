// outTag resolution with its fallbacks, the manager's fan-outs, and the
// direct sockets of the "local" session.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/session/control/controlSessionManager.h"
#include "daemon/session/control/controlSettings.h"
#include "daemon/session/control/localControlSession.h"
#include "daemon/session/localTcp.h"
#include "daemon/session/localUdp.h"
#include "tests/control/controlFixture.h"

namespace {

using namespace zvproxy;
using namespace ctltest;

// Tests which session a flow ends up with and in what order the manager asks its sessions.
// FakeControl writes "name:call" for each call into one log that the fixture owns, and a serving
// session returns a StubOutput whose describe() gives that session's name. The manager tests can
// therefore compare both the answer and the whole sequence of calls. The later tests use a real
// LocalControlSession on a loop inside a network namespace. They hand work that touches its
// sockets to that loop through call() and wait for the outcome on the test thread.
class StubOutput : public OutputTransportBase {
  public:
    StubOutput(const EndPointAdapter& remote, std::string by)
        : OutputTransportBase(remote), servedBy(std::move(by)) {}
    uint64_t send(BufferPtr, std::shared_ptr<EndPointAdapter>) override { return 0; }
    uint64_t recv(BufferPtr) override { return 0; }
    void asyncSend(BufferPtr, AsyncIoHandler) override {}
    void asyncRecv(BufferPtr, AsyncIoHandler) override {}
    void startReceive(BufferPtr) override {}
    void idle() override {}
    void switchBasicFlow(uint8_t) override {}
    void cancel() override {}
    void close() override {}
    int32_t socketHandle() override { return -1; }
    std::string describe() override { return servedBy; }
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }
    std::string servedBy;
};

// A session that answers (or refuses) and writes every call into a shared log.
class FakeControl : public ControlBase {
  public:
    // The log is borrowed, not owned, so it must outlive every FakeControl that points at it.
    FakeControl(std::string name, bool serves, std::vector<std::string>* log)
        : m_name(std::move(name)), m_serves(serves), m_log(log) {}
    void start(const std::string&, uint16_t) override { note("start"); }
    void start(const std::string&, const std::vector<uint16_t>&) override { note("start"); }
    // The call is noted before the throw, so the log shows that a session was asked to stop even
    // when it failed.
    void stop() override {
        note("stop");
        if (throwOnStop) {
            throw std::runtime_error(m_name + " refuses to stop");
        }
    }
    bool pause() override {
        note("pause");
        return true;
    }
    bool resume(const std::string&) override {
        note("resume");
        return true;
    }
    void updateHeartBeat() override { note("heartbeat"); }
    void tunConnected(BufferPtr) override { note("tunConnected"); }
    void tunError(BufferPtr) override { note("tunError"); }
    // std::to_string widens the uint8_t to an int, so type 1 is logged as "network1" and not as a
    // control character.
    void networkChanged(uint8_t type) override { note("network" + std::to_string(type)); }
    // The second end point is ignored here and in the UDP and ICMP versions. Only the destination
    // reaches the stub, which is why the tests may pass one flow for both arguments.
    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter d, EndPointAdapter) override {
        return answer("tcp", d);
    }
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter d, EndPointAdapter) override {
        return answer("udp", d);
    }
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter d, EndPointAdapter) override {
        return answer("icmp", d);
    }

    bool throwOnStop = false;

  private:
    void note(const std::string& what) { m_log->push_back(m_name + ":" + what); }
    // Notes the request before deciding, so a refusal leaves its trace in the log as well. The
    // null pointer is how a session refuses, and it makes the manager go on to its next candidate.
    std::shared_ptr<OutputTransportBase> answer(const std::string& kind, const EndPointAdapter& d) {
        note(kind);
        return m_serves ? std::make_shared<StubOutput>(d, m_name) : nullptr;
    }
    std::string m_name;
    bool m_serves;
    std::vector<std::string>* m_log;
};

// The defaults give a TCP flow (protocol 6), so most tests name only the outTag. Protocol 17
// stands for UDP and 1 for ICMP.
EndPointAdapter flow(const char* outTag, uint8_t protocol = 6, const char* address = "1.2.3.4",
                     uint16_t port = 443) {
    return EndPointAdapter(boost::asio::ip::make_address_v4(address), port, protocol, outTag, 0, 0);
}

// Turns an empty result into "none", so a flow that nobody served fails as a readable string
// comparison instead of dereferencing null.
std::string servedBy(const std::shared_ptr<OutputTransportBase>& out) {
    return out ? out->describe() : "none";
}

class ManagerTest : public ::testing::Test {
  protected:
    // The session's log name equals its tag. The pointer is returned so that a test can still set
    // throwOnStop once the session is registered. Adding under a tag already in use replaces the
    // session there.
    std::shared_ptr<FakeControl> add(const std::string& tag, bool serves) {
        auto s = std::make_shared<FakeControl>(tag, serves, &log);
        manager.addControlSession(tag, s);
        return s;
    }
    // Declared before the manager and so destroyed after it: the sessions in the manager's table
    // hold a raw pointer to this vector.
    std::vector<std::string> log;
    ControlSessionManager manager{1001};
};

// All three sessions serve, so each result shows the manager's first choice for that tag and
// protocol, with no refusal in the way.
TEST_F(ManagerTest, OwnSessionThenFallbackThenAnyThatServes) {
    struct Case {
        const char* outTag;
        uint8_t protocol;
        const char* expected;
    };
    add("local", true);
    add("tunnel", true);
    add("cn2", true);
    // "default" and "hap" have no session of their own here and fall to "tunnel". "cn2_download"
    // has none either, but goes to "local" for TCP and UDP and to "tunnel" for ICMP. The last row
    // shows that the manager does offer ICMP to a session tagged "local"; refusing it is up to
    // that session.
    const Case cases[] = {
        {"cn2", 6, "cn2"},
        {"local", 17, "local"},
        {"default", 6, "tunnel"},
        {"hap", 17, "tunnel"},
        {"cn2_download", 6, "local"},
        {"cn2_download", 17, "local"},
        {"cn2_download", 1, "tunnel"},
        {"local", 1, "local"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.outTag) + "/" + std::to_string(c.protocol));
        const EndPointAdapter f = flow(c.outTag, c.protocol);
        // The protocol inside the flow does not pick the call. The manager has one entry point for
        // each kind, so the test chooses it from the same number.
        std::shared_ptr<OutputTransportBase> out = c.protocol == 6    ? manager.createTcpSession(f, f)
                                                   : c.protocol == 17 ? manager.createUdpSession(f, f)
                                                                      : manager.createIcmpSession(f, f);
        EXPECT_EQ(servedBy(out), c.expected);
    }
}

TEST_F(ManagerTest, RefusingSessionsAreWalkedInTagOrder) {
    auto tunnel = add("tunnel", false);
    add("cn2", true);
    const EndPointAdapter f = flow("default");
    EXPECT_EQ(servedBy(manager.createTcpSession(f, f)), "cn2");
    // "tunnel" is asked as the fallback and refuses. The walk then starts at "cn2", the first tag
    // in order, which serves, so the walk never gets back to "tunnel".
    EXPECT_EQ(log, (std::vector<std::string>{"tunnel:tcp", "cn2:tcp"}));

    // The local session refuses ICMP: an ICMP flow tagged "local" goes on to
    // the fallback and then the walk.
    log.clear();
    auto local = add("local", false);
    const EndPointAdapter ping = flow("local", 1);
    EXPECT_EQ(servedBy(manager.createIcmpSession(ping, ping)), "cn2");
    EXPECT_EQ(log, (std::vector<std::string>{"local:icmp", "tunnel:icmp", "cn2:icmp"}));

    log.clear();
    EXPECT_EQ(manager.createTcpSession(flow("tunnel"), flow("tunnel")) != nullptr, true);
    // "tunnel" appears twice because it is asked once as the flow's own session and once more as
    // the fallback. Only then does the walk reach "cn2".
    EXPECT_EQ(log, (std::vector<std::string>{"tunnel:tcp", "tunnel:tcp", "cn2:tcp"}));
}

TEST_F(ManagerTest, NothingServesGivesEmptyAndStopEmptiesTheTable) {
    add("tunnel", false);
    const EndPointAdapter f = flow("missing", 17);
    EXPECT_EQ(manager.createUdpSession(f, f), nullptr);
    // Takes the place of the refusing session under the same tag, so the next UDP flow is served.
    add("tunnel", true);
    manager.addControlSession("tunnel", nullptr);  // ignored: the serving session stays
    EXPECT_EQ(servedBy(manager.createUdpSession(f, f)), "tunnel");
    manager.stop();
    // Replacing the first session logged a "tunnel:stop" too, but "tunnel:udp" came after it. A
    // stop at the end of the log can therefore only come from manager.stop().
    EXPECT_EQ(log.back(), "tunnel:stop");
    EXPECT_EQ(manager.createTcpSession(f, f), nullptr);
    EXPECT_EQ(manager.getSession("tunnel"), nullptr);
}

TEST_F(ManagerTest, FanOutsReachTheSessionsInTheirOrder) {
    add("tunnel", true);
    add("cn2", true);
    manager.pause();
    manager.resume();
    manager.networkChanged(1);
    manager.updateHeartBeat();
    // The fake ignores the buffer, so its contents do not matter; only the forwarding is checked.
    BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), 4);
    manager.tunConnected(buffer);
    manager.tunError(buffer);
    // Pause and resume go to "tunnel" first and then to all sessions in tag order, so "tunnel"
    // gets each of them twice and a session has to bear the repeat. A network change visits each
    // session once, in tag order. Heartbeat, tunConnected and tunError reach "tunnel" alone.
    EXPECT_EQ(log, (std::vector<std::string>{"tunnel:pause", "cn2:pause", "tunnel:pause", "tunnel:resume",
                                             "cn2:resume", "tunnel:resume", "cn2:network1", "tunnel:network1",
                                             "tunnel:heartbeat", "tunnel:tunConnected", "tunnel:tunError"}));

    // Without a "tunnel" session nothing is forwarded and each session is paused once.
    ControlSessionManager bare(7);
    auto only = std::make_shared<FakeControl>("cn2", true, &log);
    bare.addControlSession("cn2", only);
    log.clear();
    bare.pause();
    bare.tunConnected(buffer);
    bare.updateHeartBeat();
    EXPECT_EQ(log, (std::vector<std::string>{"cn2:pause"}));
}

TEST_F(ManagerTest, ReplacedSessionIsStoppedTheSameOneKeepsRunning) {
    auto first = add("cn2", true);
    manager.addControlSession("cn2", first);  // the same session again
    // Adding the session that already holds the tag must not stop it; otherwise a repeated
    // registration would end a running session.
    EXPECT_EQ(log, std::vector<std::string>{});
    // The name differs from the tag so that the log tells the new session's calls from those of
    // the one it replaces.
    auto second = std::make_shared<FakeControl>("cn2-new", true, &log);
    manager.addControlSession("cn2", second);
    EXPECT_EQ(log, std::vector<std::string>{"cn2:stop"});
    EXPECT_EQ(manager.getSession("cn2"), second);
    EXPECT_EQ(manager.size(), 1u);

    // A replaced session that throws on stop still gives way.
    auto stubborn = std::make_shared<FakeControl>("hap", true, &log);
    stubborn->throwOnStop = true;
    // The exception from stop() must stay inside the second addControlSession below: if it
    // escaped, the test would fail there and "hap" would not be shown to change hands.
    manager.addControlSession("hap", stubborn);
    auto next = std::make_shared<FakeControl>("hap-new", true, &log);
    manager.addControlSession("hap", next);
    EXPECT_EQ(manager.getSession("hap"), next);
    EXPECT_EQ(log.back(), "hap:stop");
}

// Two of the three sessions throw. The sessions after a failure are still asked, and the error
// that comes out is the first one in tag order, from "cn2", not the later one from "tunnel".
TEST_F(ManagerTest, StopAsksEverySessionEvenWhenOneThrows) {
    add("cn2", true)->throwOnStop = true;
    add("local", true);
    add("tunnel", true)->throwOnStop = true;
    try {
        manager.stop();
        ADD_FAILURE() << "the first failure is rethrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cn2 refuses to stop");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"cn2:stop", "local:stop", "tunnel:stop"}));
    // The table is emptied even though stop() threw, so the second stop() neither throws nor logs
    // anything.
    EXPECT_EQ(manager.size(), 0u);
    manager.stop();  // nothing left to ask
    EXPECT_EQ(log.size(), 3u);
}

// ---- direct sockets ------------------------------------------------------------

class LocalSessionNet : public ::testing::Test {
  protected:
    // A skip here keeps the test body from running, but TearDown still runs. ClientConfigure is
    // one object for the whole process, so values left by earlier tests are cleared first.
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        m_ns = std::make_unique<Netns>();
        ASSERT_TRUE(m_ns->ok());
        m_engine = std::make_unique<NsLoop>(m_ns->name());
        ASSERT_TRUE(m_engine->ok());
        ClientConfigure::instance()->localAddress.clear();
        ClientConfigure::instance()->localDnsServers.clear();
        ClientConfigure::instance()->protectSocket = nullptr;
    }
    // Must cope with null pointers, since a skipped SetUp creates neither object. The loop goes
    // before the namespace it runs in.
    void TearDown() override {
        m_engine.reset();
        m_ns.reset();
        ClientConfigure::instance()->localDnsServers.clear();
    }
    std::unique_ptr<Netns> m_ns;
    std::unique_ptr<NsLoop> m_engine;
    std::future<bool> m_result;
    // Keeps objects of different types alive after the lambda that made them has returned. A
    // shared_ptr<void> still destroys each one through its real type.
    std::vector<std::shared_ptr<void>> m_keep;
};

TEST_F(LocalSessionNet, LocalFlowsGetDirectSockets) {
    auto local = std::make_shared<LocalControlSession>(m_engine->io);
    ControlSessionManager manager(1001);
    manager.addControlSession("local", local);

    m_engine->call([&] {
        // A TCP server inside the namespace, reached by a "local" flow's own socket.
        auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(
            *m_engine->io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
        // Shared, because the accept handler runs after this lambda has returned and still needs
        // the promise.
        auto accepted = std::make_shared<std::promise<bool>>();
        acceptor->async_accept([accepted](const boost::system::error_code& e, boost::asio::ip::tcp::socket) {
            accepted->set_value(!e);
        });
        const EndPointAdapter f = flow("local", 6, "127.0.0.1", acceptor->local_endpoint().port());
        // Creating the session must be enough to open the connection: nothing else in the test
        // starts it, and the acceptor is what proves that it arrived.
        auto out = manager.createTcpSession(f, f);
        EXPECT_NE(std::dynamic_pointer_cast<LocalTcp>(out), nullptr);
        m_result = accepted->get_future();
        m_keep = {acceptor, out};
    });
    ASSERT_EQ(m_result.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(m_result.get());

    // ICMP has no direct path here, and the manager has nothing else.
    const EndPointAdapter ping = flow("local", 1);
    EXPECT_EQ(m_engine->call([&] { return manager.createIcmpSession(ping, ping); }), nullptr);
    // Drops the sockets on the loop while it still exists, before TearDown destroys it.
    m_engine->call([&] { m_keep.clear(); });
}

TEST_F(LocalSessionNet, DirectDnsGoesToTheSystemResolverBeforeThePublicOne) {
    auto local = std::make_shared<LocalControlSession>(m_engine->io);
    // The settings learn the system resolver after the session was made: the
    // first DNS flow reloads them and uses it.
    ClientConfigure::instance()->localDnsServers = {"127.0.0.53", "127.0.0.54"};
    // UDP to port 53 marks the flow as DNS. Its address is neither of the configured resolvers, so
    // the remote end point read back below shows that the flow was redirected.
    const EndPointAdapter dns = flow("local", 17, "10.9.9.9", 53);
    auto first = m_engine->call([&] { return local->createUdpSession(dns, dns); });
    EXPECT_NE(std::dynamic_pointer_cast<LocalUdp>(first), nullptr);
    EXPECT_EQ(local->localDnsServers(), (std::vector<std::string>{"127.0.0.53", "127.0.0.54"}));
    // A DNS flow is sent to the resolver the session chose.
    EXPECT_EQ(m_engine->call([&] { return first->getRemoteEndPoint().getAddressString(); }), "127.0.0.53");

    // Without any system resolver the public one from the settings serves.
    ClientConfigure::instance()->localDnsServers.clear();
    zvproxy::ControlSettings::instance()->publicDnsResolver = "127.0.0.99";
    // A fresh session is needed because the first one has already taken over the two system
    // resolvers.
    auto bare = std::make_shared<LocalControlSession>(m_engine->io);
    auto second = m_engine->call([&] { return bare->createUdpSession(dns, dns); });
    EXPECT_EQ(m_engine->call([&] { return second->getRemoteEndPoint().getAddressString(); }), "127.0.0.99");
    // TearDown does not touch this setting, so the test has to set it again itself before other
    // tests run.
    zvproxy::ControlSettings::instance()->publicDnsResolver = "119.29.29.29";
    m_engine->call([&] {
        first->close();
        second->close();
    });
}

}  // namespace
