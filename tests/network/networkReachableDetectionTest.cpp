// The reachability watch: its state rule with results fed by hand, probes on
// a timer the test fires, probes at once on change notices (fake source), and
// the kernel's notices in a namespace when the uplink goes down and up and the
// default route moves.

#include "daemon/network/networkReachableDetection.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/network/manualProbeTimer.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::udp;

using zvtest::ManualTimer;

// Counts what reaches it and answers unless told to keep quiet.
class UdpEcho {
  public:
    // Port 0 lets the kernel choose a free port, which port() then reports. The first receive is
    // queued here, but nothing is answered until the test runs the context.
    explicit UdpEcho(boost::asio::io_context& io)
        : m_socket(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)) {
        read();
    }
    uint16_t port() const { return m_socket.local_endpoint().port(); }
    int received = 0;
    bool answer = true;

  private:
    void read() {
        m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_from, [this](auto error, size_t n) {
            // Destroying the socket ends the pending receive with an error, and the handler then
            // returns without touching the object that is gone.
            if (error) {
                return;
            }
            // Counted before the answer is decided, so a test can tell a probe that arrived and
            // got no reply from one that was never sent.
            ++received;
            if (answer) {
                m_socket.send_to(boost::asio::buffer(m_buffer.data(), n), m_from);
            }
            // The next receive is queued only after the blocking send has finished, so one buffer
            // and one sender address are enough.
            read();
        });
    }
    udp::socket m_socket;
    udp::endpoint m_from;
    std::array<uint8_t, 64> m_buffer{};
};

class ReachableWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The watch needs a protect hook to send at all; this one allows every socket.
        ClientConfigure::instance()->protectSocket = [](int, bool) { return true; };
    }
    // The watch is stopped before the hook it uses is taken away. Hook and time-out are
    // process-wide and would otherwise carry over into the next test.
    void TearDown() override {
        if (watch) {
            watch->stop();
        }
        ClientConfigure::instance()->protectSocket = nullptr;
        ping::ProbeSettings::timeoutTicks() = 0;
    }
    // The watch takes the timer held in `timer` at this moment, so a test that wants a fresh one
    // has to replace it before calling this. Reports are added to `reports` while the context runs
    // on the test's own thread, so no lock is needed.
    void make(std::shared_ptr<NetworkChangeSource> changes = nullptr) {
        watch = std::make_shared<NetworkReachableDetection>(
            io, [this](bool reachable) { reports.push_back(reachable); }, timer, std::move(changes));
    }
    // Runs the context in slices of 5 ms until the condition holds. After 10 seconds it returns
    // without a failure of its own, so the check behind each call is what finds a missing event.
    void runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io->run_for(5ms);
        }
    }

    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
    std::shared_ptr<NetworkReachableDetection> watch;
    std::vector<bool> reports;
};

// A new watch takes the end point as reachable, so a first success reports nothing and a first
// failure reports false. Results count only in the order of their probes: after the failure of
// probe 3 the success of probe 2 is ignored, and probe 4 brings the true. Index -1 is the largest
// unsigned value, so 0 comes right after it and must count as newer.
TEST_F(ReachableWatchTest, ReportsOnlyChangesAndNeverLetsAnOlderProbeUndoANewer) {
    using ping::PING_FAILED;
    using ping::PING_SOCKET_CREATED;
    using ping::PING_SUCCESS;
    struct Result {
        int index;
        ping::PINGCALLBACKTYPE kind;
    };
    struct Case {
        const char* name;
        std::vector<Result> results;
        std::vector<bool> reports;
    };
    const std::vector<Case> cases = {
        {"two failures", {{0, PING_FAILED}, {1, PING_FAILED}}, {false}},
        {"success while answering", {{0, PING_SUCCESS}}, {}},
        {"failure then success", {{0, PING_FAILED}, {1, PING_SUCCESS}}, {false, true}},
        {"socket notice changes nothing", {{0, PING_SOCKET_CREATED}}, {}},
        // Probe 1 answered; probe 0 (sent before a change) times out later.
        {"late failure of an older probe", {{1, PING_SUCCESS}, {0, PING_FAILED}}, {}},
        {"older success after a newer failure",
         {{3, PING_FAILED}, {2, PING_SUCCESS}, {4, PING_SUCCESS}},
         {false, true}},
        {"indexes wrap", {{-1, PING_FAILED}, {0, PING_SUCCESS}}, {false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        timer = std::make_shared<ManualTimer>();
        // The state and the newest index seen belong to the watch, so each case gets its own.
        make();
        for (const Result& r : c.results) {
            // The result is true for ignored results too; whether one counted shows only in
            // `reports`.
            EXPECT_TRUE(watch->onPingResult(r.index, r.kind, ping::PING_UDP, 0));
        }
        EXPECT_EQ(reports, c.reports);
        watch->stop();
    }
}

TEST_F(ReachableWatchTest, ProbesOnItsTimerWithIndexesInTurn) {
    UdpEcho echo(*io);
    make();
    // Stopping is final: a later start on the same watch must not bring the timer back to life.
    watch->stop();
    watch->start("127.0.0.1", echo.port(), "");
    timer->fire();
    io->run_for(50ms);
    EXPECT_EQ(echo.received, 0) << "a stopped watch probed";

    // The old timer belongs to the stopped watch, so the second part gets a new pair.
    timer = std::make_shared<ManualTimer>();
    make();
    watch->start("127.0.0.1", echo.port(), "extra text");
    EXPECT_EQ(timer->armedTicks, NetworkReachableDetection::kProbeTicks);
    io->run_for(20ms);
    EXPECT_EQ(echo.received, 0) << "the first probe leaves one interval after the start";
    for (int i = 1; i <= 3; ++i) {
        // One firing sends one probe. Waiting for its arrival before the next keeps the index
        // comparable: after the third probe the next index is 3.
        timer->fire();
        runUntil([&] { return echo.received == i; });
        EXPECT_EQ(watch->nextIndex(), static_cast<uint32_t>(i));
    }
    EXPECT_TRUE(reports.empty());

    // The end point falls silent: the probe times out, which is a failure.
    ping::ProbeSettings::timeoutTicks() = 50;
    // The echo still receives the probe but stays silent, so the failure can only come from the
    // time-out, shortened above to keep the wait brief.
    echo.answer = false;
    timer->fire();
    runUntil([&] { return !reports.empty(); });
    EXPECT_EQ(reports, (std::vector<bool>{false}));
    echo.answer = true;
    // The watch has to go on probing after a failure, or it could not notice the return of the end
    // point.
    timer->fire();
    runUntil([&] { return reports.size() == 2; });
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
}

// Without the hook a probe fails before anything is sent, which the echo's count of zero shows.
// The second start uses a name instead of an address: this fails too, but as the state is already
// unreachable no second false is reported. The third start, on the same watch, recovers.
TEST_F(ReachableWatchTest, WithoutProtectHookTheEndPointCountsAsUnreachable) {
    UdpEcho echo(*io);
    ClientConfigure::instance()->protectSocket = nullptr;
    make();
    watch->start("127.0.0.1", echo.port(), "");
    timer->fire();
    runUntil([&] { return !reports.empty(); });
    EXPECT_EQ(reports, (std::vector<bool>{false}));
    EXPECT_EQ(echo.received, 0);
    // Not a numeric address: a failure, and the watch keeps probing.
    ClientConfigure::instance()->protectSocket = [](int, bool) { return true; };
    watch->start("node.example", echo.port(), "");
    timer->fire();
    io->run_for(20ms);
    EXPECT_EQ(reports, (std::vector<bool>{false}));
    watch->start("127.0.0.1", echo.port(), "");
    timer->fire();
    runUntil([&] { return reports.size() == 2; });
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
}

TEST_F(ReachableWatchTest, ChangeNoticesProbeAtOnceOncePerBurst) {
    UdpEcho echo(*io);
    auto changes = std::make_shared<FakeNetworkChangeSource>();
    make(changes);
    watch->start("127.0.0.1", echo.port(), "");
    ASSERT_TRUE(watch->watchingChanges());

    // Neither notice can move an IPv4 path: one is about the local routing table, number 255, the
    // other about an IPv6 address.
    NetworkChange localTable;
    localTable.kind = NetworkChange::Kind::Route;
    localTable.family = AF_INET;
    localTable.table = 255;
    NetworkChange ipv6Address;
    ipv6Address.kind = NetworkChange::Kind::Address;
    ipv6Address.family = AF_INET6;
    changes->push(localTable);
    changes->push(ipv6Address);
    // Waits until the source has really been read; otherwise the zero probes below could just mean
    // that the notices were still queued.
    runUntil([&] { return changes->reads() >= 1; });
    io->run_for(20ms);
    EXPECT_EQ(echo.received, 0) << "changes that cannot move an IPv4 path probed";
    EXPECT_EQ(watch->changeProbes(), 0u);

    NetworkChange linkDown;
    linkDown.kind = NetworkChange::Kind::Link;
    linkDown.ifName = "wlan0";
    NetworkChange route;
    route.kind = NetworkChange::Kind::Route;
    route.family = AF_INET;
    route.table = 254;
    route.defaultRoute = true;
    route.removed = true;
    // All three are queued before the context runs, so the watch reads them as one burst and sends
    // one probe. The timer is never fired in this test, so the packet can only come from the
    // notices.
    changes->push(linkDown);
    changes->push(route);
    changes->push(NetworkChange{});  // an overrun counts as well
    runUntil([&] { return echo.received == 1; });
    io->run_for(20ms);
    EXPECT_EQ(echo.received, 1);
    EXPECT_EQ(watch->changeProbes(), 1u);
    // The extra probe takes its index from the same sequence as the timed ones, which lets its
    // result be ordered against theirs.
    EXPECT_EQ(watch->nextIndex(), 1u);

    watch->stop();
    // After the stop the source is no longer watched, so a further push has no effect.
    EXPECT_FALSE(watch->watchingChanges());
    changes->push(linkDown);
    io->run_for(20ms);
    EXPECT_EQ(echo.received, 1);
}

// The real kernel: an echo behind the router of a test network, the watch on
// a thread inside the client namespace with the kernel's change notices.
TEST(ReachableWatchNs, FollowsTheUplinkAndTheDefaultRoute) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    zvtest::TestNet net("zvprw" + std::to_string(::getpid() % 100000));
    ASSERT_TRUE(net.ok()) << net.error();
    zvtest::EngineThread host(net.host());
    zvtest::EngineThread client(net.client());
    ASSERT_TRUE(host.ok() && client.ok());
    auto echo = host.run(
        [&] { return std::make_shared<zvtest::EchoServers>(host.io(), zvtest::TestNet::host_ip()); });
    ClientConfigure::instance()->protectSocket = [](int, bool) { return true; };
    // Two probes a second and a time-out of half a second.
    ProbeClock::setSpeedUp(4);
    // Divided by the speed of 4 this is 512 ms.
    ping::ProbeSettings::timeoutTicks() = 2048;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> reports;
    // This pointer never deletes the context; its deleter only holds a copy of the client's own
    // pointer, which stays alive as long as the watch uses it.
    auto io =
        std::shared_ptr<boost::asio::io_context>(client.ioPtr().get(), [keep = client.ioPtr()](auto*) {});
    // Created and started on the client's thread, so that its probe and netlink sockets belong to
    // the client's namespace. The callback runs on that thread too, while the test waits on
    // another, hence the lock around `reports`.
    auto watch = client.run([&] {
        auto w = std::make_shared<NetworkReachableDetection>(io, [&](bool reachable) {
            std::lock_guard<std::mutex> lock(mutex);
            reports.push_back(reachable);
            changed.notify_all();
        });
        w->start(zvtest::TestNet::host_ip(), echo->udpPort(), "");
        return w;
    });
    EXPECT_TRUE(client.run([&] { return watch->watchingChanges(); }));
    // Waits for at least n reports in total, not for n new ones, so a report that arrived before
    // the call is not missed.
    auto waitReports = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return reports.size() >= n; });
    };
    // The watch is used on the client's thread and has no lock here, so its counter is read there
    // as well.
    auto changeProbes = [&] { return client.run([&] { return watch->changeProbes(); }); };
    auto ip = [&](std::vector<std::string> argv) {
        std::string out;
        EXPECT_EQ(zvtest::TestNet::exec(net.client(), argv, &out), 0) << out;
    };

    // Answering: nothing is told.
    ASSERT_TRUE(zvtest::waitUntil([&] { return client.run([&] { return watch->nextIndex(); }) >= 3; }, 30s));
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(reports.empty());
    }
    const std::string uplink = net.client_uplink();
    // The timer probes as well, so a report alone would not prove that the change was noticed. The
    // count taken before and after shows that a notice caused a probe of its own.
    uint64_t before = changeProbes();
    ip({"ip", "link", "set", uplink, "down"});
    ASSERT_TRUE(waitReports(1));
    EXPECT_GT(changeProbes(), before);

    before = changeProbes();
    // Setting the link down removed the default route, so the link alone does not restore the
    // path. "replace" works whether or not a default route is left.
    ip({"ip", "link", "set", uplink, "up"});
    ip({"ip", "route", "replace", "default", "via", "10.200.1.1"});
    ASSERT_TRUE(waitReports(2));
    EXPECT_GT(changeProbes(), before);

    // The default route moves to a neighbour that is not there.
    before = changeProbes();
    // The link stays up and a default route exists, but nobody answers at this gateway, so only a
    // probe can tell that the path is broken.
    ip({"ip", "route", "replace", "default", "via", "10.200.1.77"});
    ASSERT_TRUE(waitReports(3));
    EXPECT_GT(changeProbes(), before);
    before = changeProbes();
    ip({"ip", "route", "replace", "default", "via", "10.200.1.1"});
    ASSERT_TRUE(waitReports(4));
    EXPECT_GT(changeProbes(), before);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Compared as a whole, so a repeated or extra report between the steps would show up here.
        EXPECT_EQ(reports, (std::vector<bool>{false, true, false, true}));
    }
    // The watch is stopped and released on the thread that runs it, while that thread is still
    // going.
    client.run([&] {
        watch->stop();
        watch.reset();
        return 0;
    });
    host.run([&] {
        echo->stop();
        return 0;
    });
    // Both threads end before the hook, the clock and the time-out are reset, so nothing reads
    // these shared settings while they change.
    client.stop();
    host.stop();
    ClientConfigure::instance()->protectSocket = nullptr;
    ProbeClock::setSpeedUp(1);
    ping::ProbeSettings::timeoutTicks() = 0;
}

}  // namespace
}  // namespace zvproxy
