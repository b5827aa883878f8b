// End to end in the acceleration test network: the engine in divert mode takes
// the flows of our diverting peer (testbed/divert-peer) over loopback, splits
// them by the game's tables and carries them through the relay node or
// directly; and in TUN mode the redirect listeners relay a local client.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/e2e/accelDocuments.h"
#include "tests/e2e/accelRig.h"

namespace {

using namespace std::chrono_literals;
using zvtest::AccelRig;
using zvtest::readText;
using zvtest::Result;

constexpr const char* kRpc = "127.0.0.1:2300";
constexpr uint16_t kRedirectPort = 2400;

bool haveTool(const char* path) {
    return access(path, X_OK) == 0;
}

class DivertE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/dig", "/usr/bin/setpriv", "/usr/sbin/nft"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is missing (./pondrake deps installs it)";
            }
        }
        rig = std::make_unique<AccelRig>("zvd" + std::to_string(getpid() % 100000));
        const Result up = rig->up();
        ASSERT_TRUE(up.ok()) << up.output;
        const Result daemon = rig->startDaemon();
        ASSERT_TRUE(daemon.ok()) << daemon.output << rig->logs();
    }
    void TearDown() override {
        if (!rig) {
            return;
        }
        if (HasFailure()) {
            std::cout << rig->logs() << std::endl;
        }
        const Result stopped = rig->stopDaemon();
        EXPECT_TRUE(stopped.ok()) << "the daemon had to be forced to quit: " << stopped.output;
        const std::string log = readText(rig->daemonLog());
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << zvtest::lastLines(log, 60);
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << zvtest::lastLines(log, 60);
        rig->down();
    }

    bool start(const std::string& startDocument) {
        const std::string start = rig->writeDocument("start.json", startDocument);
        const std::string divert =
            rig->writeDocument("divert.json", zvtest::divertDocument(rig->stagingDir()));
        const Result r = rig->ctl({"start", start, divert});
        EXPECT_EQ(AccelRig::trimmed(r.output), "start");
        return rig->waitStatus(1, 20s);
    }

    // The diverting peer in the client namespace, as the given user.
    Result peer(const std::vector<std::string>& command, const std::string& asUser = "") {
        std::vector<std::string> argv;
        if (!asUser.empty()) {
            argv = {"/usr/bin/setpriv", "--reuid=" + asUser, "--regid=" + asUser, "--clear-groups"};
        }
        argv.push_back(AccelRig::tool("testbed/divert-peer/zv-divert-peer"));
        argv.push_back(kRpc);
        argv.push_back("--game");
        argv.push_back("2048");
        argv.insert(argv.end(), command.begin(), command.end());
        return rig->inClient(argv, 30s);
    }

    std::unique_ptr<AccelRig> rig;
};

TEST_F(DivertE2E, DivertingPeerFlowsAreSplitByTheGameTables) {
    using zvproxy::testing::withValue;
    const std::string base = readText(AccelRig::accelDir() + "/start.json");
    ASSERT_TRUE(start(
        withValue(withValue(base, "/client/mode", "7"), "/rpc", R"({"address": "127.0.0.1", "port": 2300})")))
        << rig->logs();
    EXPECT_FALSE(rig->utunUp()) << "divert mode has no TUN device";

    const std::string http = "GET /whoami HTTP/1.0\r\nHost: game.example\r\nConnection: close\r\n\r\n";
    // The game server goes through the relay node, the server at home (the
    // location rule) directly.
    Result r = peer({"tcp", "whole", "10.201.2.2", "80", http});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("10.201.4.2"), std::string::npos) << r.output;
    r = peer({"tcp", "whole", "10.201.2.4", "80", http});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("10.201.1.2"), std::string::npos) << r.output;

    // Every way of binding a TCP flow, against the game's TCP echo.
    for (const char* mode : {"exact", "split", "bad", "announce"}) {
        const std::string text = std::string("echo-") + mode;
        r = peer({"tcp", mode, "10.201.2.2", "7007", text});
        ASSERT_TRUE(r.ok()) << mode << ": " << r.output;
        EXPECT_NE(r.output.find("tcp reply: " + text), std::string::npos) << mode << ": " << r.output;
    }

    // UDP: the addressed reply's header names the server; who-am-i says the path.
    r = peer({"udp", "addressed", "10.201.2.2", "27016", "who"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("udp reply: 10.201.4.2"), std::string::npos) << r.output;
    r = peer({"udp", "bound", "10.201.2.4", "27016", "who"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("udp reply: 10.201.1.2"), std::string::npos) << r.output;
    r = peer({"udp", "bound", "10.201.2.2", "27015", "game-echo"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("udp reply: game-echo"), std::string::npos) << r.output;

    // DNS by the name's rules: the relay node's resolver, or the one at home.
    r = peer({"dns", "10.201.2.53", "whoami.example"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("dns answer: 10.201.2.202"), std::string::npos) << r.output;
    r = peer({"dns", "10.201.2.53", "whoami.lan.example"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("dns answer: 10.201.2.201"), std::string::npos) << r.output;

    // Pings always go through the relay node.
    r = peer({"ping", "10.201.2.2"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("ping reply:"), std::string::npos) << r.output;

    // Another user's program binds nothing.
    r = peer({"tcp-refused", "10.201.2.2", "7007"}, "65534");
    EXPECT_TRUE(r.ok()) << r.output;
    EXPECT_TRUE(AccelRig::waitForText(rig->daemonLog(), "refused, owner uid:65534", 10s));

    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
    EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
}

TEST_F(DivertE2E, RedirectListenersRelayALocalClient) {
    using zvproxy::testing::withValue;
    const std::string base = readText(AccelRig::accelDir() + "/start.json");
    ASSERT_TRUE(start(withValue(base, "/redirect", R"({"address": "127.0.0.1", "port": 2400})")))
        << rig->logs();

    // DNS through the UDP listener follows the name's rules.
    Result r = rig->inClient({"/usr/bin/dig", "+short", "+time=3", "+tries=2", "-p",
                              std::to_string(kRedirectPort), "@127.0.0.1", "whoami.example"});
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_EQ(AccelRig::trimmed(r.output), "10.201.2.202");

    // A TCP connection that the host's packet filter redirects to the listener
    // reaches its original destination through the relay node.
    const std::string rules =
        "add table ip zvredirect; "
        "add chain ip zvredirect out { type nat hook output priority -100; }; "
        "add rule ip zvredirect out ip daddr 10.201.2.2 tcp dport 80 counter redirect to :2400";
    r = rig->inClient({"/usr/sbin/nft", rules});
    ASSERT_TRUE(r.ok()) << r.output;
    r = rig->inClient({"/usr/bin/curl", "-sS", "-m", "10", "http://10.201.2.2/whoami"}, 20s);
    ASSERT_TRUE(r.ok()) << r.output;
    EXPECT_NE(r.output.find("10.201.4.2"), std::string::npos) << r.output;
    // The connection went to the listener (the rule counted it), not into utun0.
    r = rig->inClient({"/usr/sbin/nft", "list", "table", "ip", "zvredirect"});
    EXPECT_EQ(r.output.find("counter packets 0 "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("counter packets "), std::string::npos) << r.output;

    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
    EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
}

}  // namespace
