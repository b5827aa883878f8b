// Wi-Fi and cellular path comparison on two real uplinks: a client namespace
// with wlan0 (the default route, so the socket-protect hook binds the Wi-Fi
// probes to it) and wwan0 (the cellular interface setting), each uplink's
// packets through an impairment TUN of its own in the router, the relay node
// and a public check point behind it. The engine clock runs 8 times faster.
// Wi-Fi degraded: the manager moves to cellular after the set number of
// comparisons; then cellular degraded: back to Wi-Fi. Each switch is reported.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/network/networkDetectionManager.h"
#include "daemon/session/control/controlBase.h"
#include "platform/protect/socketProtect.h"
#include "testbed/impair/impairRelay.h"
#include "testbed/netns/impairedPaths.h"
#include "testbed/relay-node/relayDataPlane.h"
#include "testbed/relay-node/tunnelHarness.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;

// What the manager tells the engine: switch reports, network-change posts and
// its comparison log lines, from the engine thread.
class Observed : public clientSessionDelegator, public IntermediaryBase {
  public:
    void sessionConnected(uint32_t, uint32_t, uint16_t) override {}
    void sessionClosed() override {}
    void uploadError(int32_t, const std::string&, int32_t, const std::string&) override {}
    // Runs on the engine thread while the test thread waits, so the list grows under the mutex
    // that waitSwitches holds when it checks the size. An upload with another code or event name
    // fails the test but is still counted as a switch.
    void uploadMessage(uint32_t code, const std::string& event, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(event, "UPLOAD_SWITCH");
        switches.push_back(text);
        changed.notify_all();
    }
    void onTunMessage(uint32_t type, BufferPtr&) override {
        std::lock_guard<std::mutex> lock(mutex);
        posts.push_back(type);
    }
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter, EndPointAdapter, uint32_t) override {
        return nullptr;
    }
    // Cuts off whatever the logger puts before the marker, so each kept line starts with "is use
    // 4G:" and trailingRun can match it from position 0. Lines without the marker are dropped.
    void log(const std::string& line) {
        const size_t at = line.find("is use 4G:");
        if (at != std::string::npos) {
            std::lock_guard<std::mutex> lock(mutex);
            comparisons.push_back(line.substr(at));
        }
    }
    // n is the total since the start, not the number of new reports, so the second wait asks for
    // 2. A report that came in before the call counts at once, as the size is checked before
    // sleeping. The 90 seconds are real time, which ProbeClock does not shorten; false means they
    // ran out.
    bool waitSwitches(size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 90s, [&] { return switches.size() >= n; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> switches;
    std::vector<uint32_t> posts;
    std::vector<std::string> comparisons;
};

// The run of comparisons that ended on the given path, counted back from the
// last comparison made on the other one.
int trailingRun(const std::vector<std::string>& lines, const std::string& onPath, const std::string& better) {
    int run = 0;
    for (const std::string& line : lines) {
        // rfind with position 0 is a prefix test, and the comma closes the value. Lines made on
        // the other path are passed over and leave the run as it is.
        if (line.rfind("is use 4G:" + onPath + ",", 0) != 0) {
            continue;
        }
        // A result for the other link sets the run back to zero. With onPath "0" and better "4g",
        // the results wifi, 4g, 4g, 4g give 0, 1, 2, 3.
        run = line.find("optimal link type: " + better) != std::string::npos ? run + 1 : 0;
    }
    return run;
}

// Reads one average out of the report text: for networkWifiToNode, a report holding
// "networkWifiToNode":{"min":40,"max":90,"avg":62, gives 62. The three fields must stand in this
// order without spaces. The name goes into the pattern unescaped, so it must hold no regex signs.
// No match gives -1000.
int average(const std::string& report, const std::string& summary) {
    std::smatch m;
    const std::regex pattern("\"" + summary + "\":\\{\"min\":\\d+,\"max\":\\d+,\"avg\":(-?\\d+),");
    return std::regex_search(report, m, pattern) ? std::stoi(m[1]) : -1000;
}

TEST(UplinkSwitchNs, MovesToTheBetterUplinkAfterTheSetComparisonsAndBack) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    // The process number keeps parallel runs apart, and the modulo holds the name to ten
    // characters at most.
    zvtest::UplinkNet net("zvpsw" + std::to_string(::getpid() % 100000));
    ASSERT_TRUE(net.ok()) << net.error();
    zvtest::EngineThread router(net.router());
    zvtest::EngineThread host(net.host());
    zvtest::EngineThread client(net.client());
    ASSERT_TRUE(router.ok() && host.ok() && client.ok());

    // One impairment TUN per uplink in the router.
    std::unique_ptr<zvtest::ImpairTun> wifiLink;
    std::unique_ptr<zvtest::ImpairTun> cellularLink;
    router.run([&] {
        zvtest::ImpairTunConfig wifi;
        wifi.device = "impw";
        wifi.clientNet = zvtest::UplinkNet::wifiNet();
        wifi.clientPrefix = 24;
        wifiLink = std::make_unique<zvtest::ImpairTun>(router.io(), wifi);
        wifiLink->start();
        // The copy carries the prefix length over; the device, the client net and the seed are
        // then set for this link.
        zvtest::ImpairTunConfig cellular = wifi;
        cellular.device = "impc";
        cellular.clientNet = zvtest::UplinkNet::cellularNet();
        cellular.seed = 11;
        cellularLink = std::make_unique<zvtest::ImpairTun>(router.io(), cellular);
        cellularLink->start();
        return 0;
    });
    std::string error;
    // The route names the device started above, so this step comes after the TUNs are running.
    ASSERT_TRUE(zvtest::routeThroughTun(net.router(), "impw", zvtest::UplinkNet::routerWifi(),
                                        zvtest::UplinkNet::routerHost(), zvtest::UplinkNet::wifiNet(), 101,
                                        &error))
        << error;
    ASSERT_TRUE(zvtest::routeThroughTun(net.router(), "impc", zvtest::UplinkNet::routerCellular(),
                                        zvtest::UplinkNet::routerHost(), zvtest::UplinkNet::cellularNet(),
                                        102, &error))
        << error;

    // The relay node is the node check point; a listener on the second
    // address stands for the public one.
    std::unique_ptr<zvtest::RelayDataPlane> node;
    std::shared_ptr<zvtest::EchoServers> checkPoint;
    host.run([&] {
        zvtest::RelayConfig config;
        config.bindAddress = zvtest::UplinkNet::nodeIp();
        node = std::make_unique<zvtest::RelayDataPlane>(host.io(), config);
        node->start();
        checkPoint = std::make_shared<zvtest::EchoServers>(host.io(), zvtest::UplinkNet::publicIp());
        return 0;
    });

    Observed observed;
    Singleton<PlumoLog>::instance()->shutdown();
    // The sink holds a reference to a local object, so the logger has to be shut down again before
    // this test returns.
    Singleton<PlumoLog>::instance()->init([&](const std::string& line) { observed.log(line); });
    Singleton<PlumoLog>::instance()->setLevel(1);
    ProbeClock::setSpeedUp(8);
    // The setting is shared by the whole process; the old value is kept to be put back at the end.
    const std::string savedCellular = ping::ProbeSettings::cellularInterface();
    ping::ProbeSettings::cellularInterface() = zvtest::UplinkNet::cellular();
    // Used both in the engine's settings and as the expected run length below, so the two cannot
    // drift apart.
    const int compareTimes = 3;
    // The ports come from the listeners already running on the host thread, so this text can only
    // be built after them. The gateway check is off, which leaves the public and the node check to
    // compare the uplinks.
    ClientConfigure::instance()->networkDetectionConfig =
        std::string("{\"nodeAddress\":\"") + zvtest::UplinkNet::nodeIp() +
        "\",\"multiNetLink\":{\"enable\":true,\"networkSwitch\":{\"enable\":true,\"compareTimes\":" +
        std::to_string(compareTimes) +
        ",\"compareInterval\":4,\"packetLossVSdelay\":\"5:5\",\"wifiVS4G\":\"5:5\"},\"networkCheck\":{"
        "\"gatewayCheckPoint\":{\"enable\":false,\"method\":\"tcp\",\"port\":80},"
        "\"publicCheckPoint\":{\"enable\":true,\"method\":\"tcp\",\"address\":[\"" +
        zvtest::UplinkNet::publicIp() + ":" + std::to_string(checkPoint->tcpPort()) +
        "\"]},\"nodeCheckPoint\":{\"enable\":true,\"method\":\"tcp\",\"port\":" +
        std::to_string(node->tcpPort()) + "}}}}";

    // Switching off passes a default Impairment, which replaces the loss and jitter set earlier.
    auto degrade = [&](zvtest::ImpairTun& link, bool on) {
        zvtest::Impairment how;
        if (on) {
            how.loss = 0.5;
            how.jitterMs = 30;
        }
        link.setImpairment(how, how);
    };
    // Set before the manager exists, so its first comparison already meets a bad Wi-Fi link.
    degrade(*wifiLink, true);
    degrade(*cellularLink, false);

    // The engine's side: the Wi-Fi probes through the protect hook, which
    // binds to the interface of the default route.
    auto manager = client.run([&] {
        // Asked on the client thread, so that the answer is the client namespace's default route
        // and not the one of the machine running the test.
        const std::string uplink = default_route_interface();
        EXPECT_EQ(uplink, zvtest::UplinkNet::wifi());
        socket_protector().set_interface(uplink);
        ClientConfigure::instance()->protectSocket = make_protect_hook();
        // The deleter frees nothing; its captured copy of the client's pointer keeps the
        // io_context alive for as long as the manager holds this one.
        auto io =
            std::shared_ptr<boost::asio::io_context>(client.ioPtr().get(), [keep = client.ioPtr()](auto*) {});
        auto m = std::make_shared<NetworkDetectionManager>(io, &observed);
        // The empty deleter leaves the stack object alone, so the manager must be gone before
        // observed is.
        m->setTarget(std::shared_ptr<IntermediaryBase>(&observed, [](IntermediaryBase*) {}));
        m->onMessage(0);
        return m;
    });

    ASSERT_TRUE(observed.waitSwitches(1)) << "never moved to cellular";
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        // The run must be exactly 3: a switch after 2 comparisons fails as much as one after 4.
        EXPECT_EQ(trailingRun(observed.comparisons, "0", "4g"), compareTimes);
        EXPECT_NE(observed.switches[0].find("{\"networkSwtichTo\":\"4g\",\"timeStamp\":"), std::string::npos)
            << observed.switches[0];
        EXPECT_GT(average(observed.switches[0], "networkWifiToNode"),
                  average(observed.switches[0], "network4gToNode"))
            << observed.switches[0];
        // Comparing the whole list also catches a repeated or an extra post.
        EXPECT_EQ(observed.posts, (std::vector<uint32_t>{NETWORK_TO_CELLULAR}));
    }
    // Asked on the manager's own thread, and only after the lock is released: a callback waiting
    // there for the mutex would keep this call from ever running.
    EXPECT_TRUE(client.run([&] { return manager->usingCellular(); }));

    degrade(*wifiLink, false);
    degrade(*cellularLink, true);
    ASSERT_TRUE(observed.waitSwitches(2)) << "never moved back to Wi-Fi";
    {
        std::lock_guard<std::mutex> lock(observed.mutex);
        // Only lines made on cellular count here, so the comparisons before the first switch do
        // not add to this run.
        EXPECT_EQ(trailingRun(observed.comparisons, "1", "wifi"), compareTimes);
        EXPECT_NE(observed.switches[1].find("{\"networkSwtichTo\":\"wifi\",\"timeStamp\":"),
                  std::string::npos)
            << observed.switches[1];
        EXPECT_GT(average(observed.switches[1], "network4gToNode"),
                  average(observed.switches[1], "networkWifiToNode"))
            << observed.switches[1];
        EXPECT_EQ(observed.posts, (std::vector<uint32_t>{NETWORK_TO_CELLULAR, NETWORK_TO_WIFI}));
    }
    EXPECT_FALSE(client.run([&] { return manager->usingCellular(); }));
    // Shows that packets really crossed both TUNs, without which the impairments would have had no
    // effect.
    EXPECT_GT(wifiLink->forwarded.load(), 0u);
    EXPECT_GT(cellularLink->forwarded.load(), 0u);

    // The manager goes first, on its own thread, while the objects it reports to and the servers
    // it probes still exist.
    client.run([&] {
        manager->stop();
        manager.reset();
        return 0;
    });
    Singleton<PlumoLog>::instance()->setLevel(2);
    Singleton<PlumoLog>::instance()->shutdown();
    host.run([&] {
        node->stop();
        checkPoint->stop();
        return 0;
    });
    router.run([&] {
        wifiLink->stop();
        cellularLink->stop();
        return 0;
    });
    // The threads stop last, since the clean-up steps above run on them.
    client.stop();
    host.stop();
    router.stop();
    // These settings outlive the test, so they are cleared or put back for whatever runs next in
    // the process.
    ClientConfigure::instance()->protectSocket = nullptr;
    ClientConfigure::instance()->networkDetectionConfig.clear();
    ping::ProbeSettings::cellularInterface() = savedCellular;
    ProbeClock::setSpeedUp(1);
}

}  // namespace
}  // namespace zvproxy
