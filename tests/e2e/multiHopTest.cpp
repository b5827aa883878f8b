// End to end through a chain of three test hop nodes (testbed/hop-node) in the
// relay node's namespace of the acceleration test network: the daemon logs in
// through every hop, and the game's TCP, UDP, ICMP and DNS traffic crosses the
// chain; a forced logout from the last hop ends the acceleration.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testbed/netns/testNet.h"
#include "tests/client/startDocument.h"
#include "tests/e2e/accelDocuments.h"
#include "tests/e2e/accelRig.h"

namespace {

using namespace std::chrono_literals;
using zvtest::AccelRig;
using zvtest::Result;

class MultiHopE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
        rig = std::make_unique<AccelRig>("zvh" + std::to_string(getpid() % 100000));
        const Result up = rig->up();
        ASSERT_TRUE(up.ok()) << up.output;
        // The first hop takes the relay node's address and control port.
        ASSERT_TRUE(rig->net({"stop-relay"}).ok());
        const std::string ns = rig->prefix() + "-n";
        const std::string program = AccelRig::tool("testbed/hop-node/hop-node");
        auto node = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv = {"/sbin/ip",
                                             "netns",
                                             "exec",
                                             ns,
                                             program,
                                             "--user",
                                             "zvdemo-player",
                                             "--password",
                                             "zvdemo-pass-2048",
                                             "--dns-masq",
                                             "5353",
                                             "--dns",
                                             "10.201.2.54:53"};
            argv.insert(argv.end(), args.begin(), args.end());
            auto child = std::make_unique<zvtest::Child>(argv);
            EXPECT_NE(child->wait_line("hop-node ", 20s), "") << child->transcript();
            return child;
        };
        nodes.push_back(node(
            {"--listen", "127.0.0.1", "--control", "5080", "--tcp", "5081", "--udp", "5082", "--id", "3"}));
        nodes.push_back(node({"--listen", "127.0.0.1", "--control", "4080", "--tcp", "4081", "--udp", "4082",
                              "--id", "2", "--next", "127.0.0.1", "--next-control", "5080", "--next-tcp",
                              "5081", "--next-udp", "5082"}));
        nodes.push_back(node({"--listen", AccelRig::kRelayIp, "--control", "2080", "--tcp", "2081", "--udp",
                              "2082", "--id", "1", "--next", "127.0.0.1", "--next-control", "4080",
                              "--next-tcp", "4081", "--next-udp", "4082"}));
        const Result daemon = rig->startDaemon();
        ASSERT_TRUE(daemon.ok()) << daemon.output << rig->logs();
    }

    void TearDown() override {
        if (!rig) {
            return;
        }
        if (HasFailure()) {
            std::cout << rig->logs() << std::endl;
            for (auto& node : nodes) {
                std::cout << node->transcript() << std::endl;
            }
        }
        rig->stopDaemon();
        nodes.clear();
        rig->down();
    }

    bool accelerate() {
        std::string start = zvtest::startDocument(zvtest::StartVariant::Plain);
        start = zvproxy::testing::withValue(
            start, "/multiLink",
            R"([{"server":"10.201.4.2","path":[{"ip":"10.201.4.2","tcp_port":[2080],"udp_port":[2082]},)"
            R"({"ip":"127.0.0.1","tcp_port":[4081],"udp_port":[4082]},)"
            R"({"ip":"127.0.0.1","tcp_port":[5081],"udp_port":[5082]}]}])");
        const std::string startPath = rig->writeDocument("start.json", start);
        const std::string divert =
            rig->writeDocument("divert.json", zvtest::divertDocument(rig->stagingDir()));
        const Result r = rig->ctl({"start", startPath, divert});
        EXPECT_EQ(AccelRig::trimmed(r.output), "start");
        if (!rig->waitStatus(1, 30s)) {
            return false;
        }
        for (int i = 0; i < 50 && !rig->utunUp(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return rig->utunUp();
    }

    Result curl(const std::string& url) {
        return rig->inClient({"/usr/bin/curl", "-sS", "-m", "10", url}, 20s);
    }

    std::unique_ptr<AccelRig> rig;
    std::vector<std::unique_ptr<zvtest::Child>> nodes;
};

TEST_F(MultiHopE2E, GameTrafficCrossesThreeHopsUntilTheLastForcesALogout) {
    ASSERT_TRUE(accelerate()) << rig->status();

    // TCP: the game's server sees the chain's exit, in the relay namespace.
    EXPECT_EQ(AccelRig::trimmed(curl("http://game.example/whoami").output), AccelRig::kRelayIp);

    // UDP: a datagram larger than the MTU goes in pieces and comes back whole.
    const Result udp = rig->inClient({AccelRig::tool("testbed/accel/zv-udp-probe"), "rtt", AccelRig::kGameIp,
                                      "27015", "--count", "5", "--size", "3000", "--timeout-ms", "2000"},
                                     60s);
    EXPECT_NE(udp.output.find("received=5"), std::string::npos) << udp.output;

    // ICMP through the hop tunnel.
    const Result ping =
        rig->inClient({"/bin/ping", "-n", "-c", "3", "-i", "0.3", "-W", "5", AccelRig::kGameIp}, 30s);
    EXPECT_NE(ping.output.find("3 packets transmitted, 3 received"), std::string::npos) << ping.output;

    // DNS through the masquerade port reaches the relay side's resolver.
    const Result dig = rig->inClient({"/usr/bin/dig", "+short", "+time=3", "+tries=2", "whoami.example"});
    EXPECT_EQ(AccelRig::trimmed(dig.output), "10.201.2.202") << dig.output;

    // A forced logout pushed by the last hop reaches the engine.
    ASSERT_TRUE(nodes[0]->send_line("offline"));
    EXPECT_TRUE(AccelRig::waitForText(rig->daemonLog(), "user force offline", 20s));
}

}  // namespace
