// Single-node acceleration end to end: the helper daemon in the client
// namespace of the acceleration test network (testbed/accel), started and
// stopped with helperctl and the sample game's documents, game traffic relayed
// through the test relay node and split by the divert rules, and every system
// change reverted at stop and after a crash.
//
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "testbed/netns/testNet.h"
#include "tests/e2e/accelDocuments.h"
#include "tests/e2e/accelRig.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using zvtest::AccelRig;
using zvtest::fieldOf;
using zvtest::readText;
using zvtest::Result;
using zvtest::StartVariant;

}  // namespace
}  // namespace zvproxy

namespace zvtest {
// Case names of the parameterised cases.
void PrintTo(StartVariant variant, std::ostream* out) {
    switch (variant) {
        case StartVariant::Scrambled:
            *out << "scrambled";
            break;
        case StartVariant::Plain:
            *out << "plain";
            break;
        case StartVariant::KcpDuplicate:
            *out << "kcp-duplicate";
            break;
        case StartVariant::BadKey:
            *out << "bad-key";
            break;
    }
}
}  // namespace zvtest

namespace zvproxy {
namespace {

bool haveTool(const char* path) {
    return access(path, X_OK) == 0;
}

// The highest value the relay node reported for a flow counter ("tcp", "udp", "kcp", "icmp").
long relayCounter(const AccelRig& rig, const std::string& name) {
    const std::string text = readText(rig.logOf("relay"));
    long best = 0;
    std::smatch match;
    const std::regex pattern(" " + name + "=([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it) {
        best = std::max(best, std::stol((*it)[1].str()));
    }
    return best;
}

bool waitRelayCounter(const AccelRig& rig, const std::string& name, long atLeast) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (relayCounter(rig, name) < atLeast) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Status numbers of the status records the daemon wrote, in order (from its
// log: the message channel keeps only the latest, so a watcher can miss one
// that was replaced at once).
std::vector<int> watchedStatuses(const AccelRig& rig) {
    const std::string text = readText(rig.daemonLog());
    std::vector<int> out;
    const std::regex pattern("status: \\{\"status\":([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it) {
        out.push_back(std::stoi((*it)[1].str()));
    }
    return out;
}

// Every TCP connection the daemon holds to the relay node must be bound to the
// uplink (ss shows the device after the address): an unbound one follows
// utun0's routes back into the engine and loops.
std::string unprotectedRelayConnections(AccelRig& rig) {
    const Result r = rig.inClient({"/usr/bin/ss", "-tnH", "state", "established", "dst", AccelRig::kRelayIp});
    std::istringstream lines(r.output);
    std::string unbound, line;
    bool any = false;
    while (std::getline(lines, line)) {
        if (line.find(AccelRig::kRelayIp) == std::string::npos) {
            continue;
        }
        any = true;
        if (line.find("%c0:") == std::string::npos) {
            unbound += line + "\n";
        }
    }
    return any ? unbound : std::string("no connection to the relay node at all\n");
}

class AccelE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
        for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/curl", "/usr/bin/dig", "/bin/ping"}) {
            if (!haveTool(tool)) {
                GTEST_SKIP() << tool << " is missing (./pondrake deps installs it)";
            }
        }
        rig = std::make_unique<AccelRig>("zve" + std::to_string(getpid() % 100000));
        const Result up = rig->up(networkOptions());
        ASSERT_TRUE(up.ok()) << up.output;
        const Result daemon = rig->startDaemon();
        ASSERT_TRUE(daemon.ok()) << daemon.output << rig->logs();
        before = rig->snapshot();
        ASSERT_FALSE(before.routes.empty());
    }

    // Options of accelnet.sh up for the case's network.
    virtual std::vector<std::string> networkOptions() const { return {}; }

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
        // Every run ends in the order the engine expects: its de-initialisation
        // comes after the run, never while it runs.
        EXPECT_EQ(log.find("while the engine runs, ignored"), std::string::npos)
            << zvtest::lastLines(log, 60);
        rig->down();
    }

    // Starts the acceleration with the variant's start document and the
    // divert document; true once the daemon reports status 1 with utun0 up.
    bool accelerate(StartVariant variant = StartVariant::Scrambled) {
        const std::string start = rig->writeDocument("start.json", zvtest::startDocument(variant));
        const std::string divert =
            rig->writeDocument("divert.json", zvtest::divertDocument(rig->stagingDir()));
        const Result r = rig->ctl({"start", start, divert});
        EXPECT_EQ(AccelRig::trimmed(r.output), "start");
        if (!rig->waitStatus(1, 20s)) {
            return false;
        }
        for (int i = 0; i < 50 && !rig->utunUp(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return rig->utunUp();
    }

    void stopAndExpectRestored() {
        EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
        EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
        const zvtest::SystemSnapshot after = rig->snapshot();
        EXPECT_EQ(after.routes, before.routes);
        EXPECT_EQ(after.addresses, before.addresses);
        EXPECT_EQ(after.resolver, before.resolver);
    }

    Result curl(const std::string& url, int seconds = 10) {
        return rig->inClient({"/usr/bin/curl", "-sS", "-m", std::to_string(seconds), url},
                             std::chrono::seconds(seconds + 10));
    }
    std::string whoami(const std::string& host) {
        return AccelRig::trimmed(curl("http://" + host + "/whoami").output);
    }

    std::unique_ptr<AccelRig> rig;
    zvtest::SystemSnapshot before;
};

// Runs the acceleration step once and stops the case when it failed; checks
// that the daemon's relay sockets are bound to the uplink.
#define ACCELERATE_OR_STOP(accelerateStep)                                                          \
    do {                                                                                            \
        const bool accelerated_ = (accelerateStep);                                                 \
        ASSERT_TRUE(accelerated_) << rig->logs();                                                   \
        const std::string unbound_ = unprotectedRelayConnections(*rig);                             \
        ASSERT_EQ(unbound_, "")                                                                     \
            << "the daemon's relay sockets are not bound to the uplink (no socket-protect hook?); " \
               "their traffic would loop through utun0";                                            \
    } while (0)

// The daemon and helperctl in the client namespace, against the relay node:
// statuses, the divert document the engine got, the system's changes and
// their revert, and the daemon's files in its own directories. The daemon
// runs with only the rights its systemd unit gives it.
TEST_F(AccelE2E, DaemonAcceleratesAndStopRestoresTheSystem) {
    const Result held = rig->daemonHeld();
    EXPECT_TRUE(held.ok()) << held.output;
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"version"}).output), "0.0.11");
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"gateway"}).output), "");
    ASSERT_TRUE(accelerate()) << rig->logs();

    const std::vector<int> up = watchedStatuses(*rig);
    ASSERT_FALSE(up.empty());
    EXPECT_EQ(up.front(), 3) << "connecting first";
    EXPECT_EQ(up.back(), 1);
    EXPECT_NE(readText(rig->logOf("relay")).find("login 4 ok"), std::string::npos)
        << "the relay node accepts the sample game's account";
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"gateway"}).output), "10.10.10.1");

    const zvtest::SystemSnapshot during = rig->snapshot();
    EXPECT_NE(during.routes.find("8.0.0.0/5 via 10.10.10.1 dev utun0"), std::string::npos) << during.routes;
    EXPECT_NE(during.addresses.find("inet 10.10.10.2/24"), std::string::npos) << during.addresses;
    EXPECT_NE(during.resolver, before.resolver);
    EXPECT_EQ(during.resolver.find("nameserver 10.201.2.53"), std::string::npos) << during.resolver;

    // The divert document reached the engine at "CONNECTED", completed with
    // the uplink's address and the DNS servers the system had before the
    // engine pointed the resolver into the tunnel.
    const std::string params = rig->ctl({"message", "kAccConfigParamsNotification"}).output;
    EXPECT_NE(params.find("cn2Params:"), std::string::npos) << params;
    EXPECT_NE(params.find("localaddress\\\": \\\"10.201.1.2"), std::string::npos) << params;
    EXPECT_NE(params.find("localdnsservers\\\": [\\n        \\\"10.201.2.53\\\"\\n      ]"),
              std::string::npos)
        << params;
    EXPECT_NE(params.find("localdnsserver\\\": \\\"10.201.2.53"), std::string::npos) << params;
    EXPECT_NE(params.find(rig->stagingDir() + "/zvaccel-geo.mmdb"), std::string::npos) << params;
    // What the engine read out of the document it got.
    EXPECT_EQ(readText(rig->daemonLog()).find("init mmdb failed"), std::string::npos);

    // The engine's files are the daemon's: its management socket and saved
    // state in the run directory, nothing in the built-in defaults.
    EXPECT_TRUE(std::filesystem::exists(rig->managementSocket()));
    EXPECT_TRUE(std::filesystem::exists(rig->savedStateDir() + "/resolver-restore.json"));

    const size_t mark = watchedStatuses(*rig).size();
    stopAndExpectRestored();
    const std::vector<int> all = watchedStatuses(*rig);
    ASSERT_GE(all.size(), mark + 2);
    EXPECT_EQ(all[mark], 4) << "disconnecting first";
    EXPECT_EQ(all.back(), 2);
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"gateway"}).output), "");

    // No secret of the documents anywhere the daemon writes.
    const std::string written = readText(rig->daemonLog()) + readText(rig->watchLog());
    EXPECT_EQ(written.find("zvdemo-pass-2048"), std::string::npos);
}

TEST_F(AccelE2E, BadStartKeyFailsAndChangesNothing) {
    const std::string start = rig->writeDocument("bad.json", zvtest::startDocument(StartVariant::BadKey));
    const std::string divert = rig->writeDocument("divert.json", zvtest::divertDocument(rig->stagingDir()));
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"start", start, divert}).output), "start")
        << "the daemon takes the request; the engine refuses the document";
    std::string status;
    for (int i = 0; i < 100 && status.find("CONFIG_VPN_FAILED") == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
        status = rig->status();
    }
    EXPECT_EQ(status, R"({"status":2,"eventName":"CONFIG_VPN_FAILED","code":201010})");
    EXPECT_NE(readText(rig->daemonLog()).find("vpn config don't have eventId"), std::string::npos);
    EXPECT_FALSE(rig->utunUp());
    const zvtest::SystemSnapshot after = rig->snapshot();
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.addresses, before.addresses);
    EXPECT_EQ(after.resolver, before.resolver);
    EXPECT_EQ(readText(rig->logOf("relay")).find("connect "), std::string::npos)
        << "no control connection for a refused document";

    // The app's stop of the failed start: "disconnecting", then "off", though
    // no run is left to report "IDLE".
    const size_t mark = watchedStatuses(*rig).size();
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
    EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
    EXPECT_EQ(rig->status(), R"({"status":2,"eventName":"IDLE"})");
    const std::vector<int> all = watchedStatuses(*rig);
    ASSERT_EQ(all.size(), mark + 2);
    EXPECT_EQ(all[mark], 4);
    EXPECT_EQ(all[mark + 1], 2);
}

class TcpTunnel : public AccelE2E, public ::testing::WithParamInterface<StartVariant> {};

TEST_P(TcpTunnel, CurlAndALargeTransferByteForByte) {
    ACCELERATE_OR_STOP(accelerate(GetParam()));
    EXPECT_EQ(whoami("game.example"), AccelRig::kRelayIp)
        << "tunnelled flows reach the game from the relay node";

    std::vector<char> bytes(24 << 20);
    std::mt19937 random(20480);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    const std::string served = rig->stateDir() + "/www/big.bin";
    std::ofstream(served, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const std::string fetched = rig->stateDir() + "/docs/big.out";
    const Result r = rig->inClient(
        {"/usr/bin/curl", "-sS", "-m", "90", "-o", fetched, "http://game.example/files/big.bin"}, 120s);
    ASSERT_TRUE(r.ok()) << r.output;
    const std::string got = readText(fetched);
    ASSERT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin())) << "the transfer differs from the file";
    EXPECT_NE(readText(rig->logOf("game")).find("http 10.201.4.2 GET /files/big.bin 200 25165824"),
              std::string::npos);
    EXPECT_TRUE(waitRelayCounter(*rig, "tcp", 2));
    stopAndExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Scrambling, TcpTunnel,
                         ::testing::Values(StartVariant::Scrambled, StartVariant::Plain),
                         [](const auto& info) {
                             return info.param == StartVariant::Scrambled ? std::string("Scrambled")
                                                                          : std::string("Plain");
                         });

class UdpTunnel : public AccelE2E, public ::testing::WithParamInterface<StartVariant> {};

// Game datagrams under 5 % loss each way on the line to the relay node: the
// UDP tunnel loses some, KCP with every datagram sent twice none. The flow is
// up before the line turns lossy (the probe waits for the go file), so the
// count measures the transport, not the flow's start.
TEST_P(UdpTunnel, GameEchoUnderFivePercentLoss) {
    const bool kcp = GetParam() == StartVariant::KcpDuplicate;
    ACCELERATE_OR_STOP(accelerate(GetParam()));
    const Result who = rig->inClient(
        {AccelRig::tool("testbed/accel/zv-udp-probe"), "say", AccelRig::kGameIp, "27016", "who"});
    EXPECT_EQ(who.output.rfind(std::string(AccelRig::kRelayIp) + ":", 0), 0u) << who.output;

    const std::string go = rig->stateDir() + "/docs/go";
    zvtest::Child probe({"/sbin/ip", "netns", "exec", rig->client(),
                         AccelRig::tool("testbed/accel/zv-udp-probe"), "rtt", AccelRig::kGameIp, "27015",
                         "--count", "300", "--interval-ms", "2", "--timeout-ms", kcp ? "3000" : "300",
                         "--warmup", "1", "--go", go});
    const std::string warm = probe.wait_line("warm ", 30s);
    ASSERT_NE(warm, "") << probe.transcript();
    ASSERT_GE(fieldOf(warm, "warmup_ms"), 0) << "the game's first datagrams were never answered";
    const Result lossy = rig->impair("loss 0.05");
    std::ofstream(go) << "go\n";
    const std::string line = probe.wait_line("rtt ", 150s);
    EXPECT_EQ(probe.wait_exit(10s), 0) << probe.transcript();
    ASSERT_TRUE(lossy.ok()) << lossy.output;
    ASSERT_TRUE(rig->impair("clear").ok());
    const long received = fieldOf(line, "received");
    if (kcp) {
        EXPECT_EQ(received, 300) << line << " (KCP retransmits what the line lost)";
        EXPECT_TRUE(waitRelayCounter(*rig, "kcp", 1)) << "the flow ran under KCP";
    } else {
        EXPECT_GE(received, 210) << line << " (about one in ten lost on the round trip)";
        EXPECT_EQ(relayCounter(*rig, "kcp"), 0);
        EXPECT_TRUE(waitRelayCounter(*rig, "udp", 1));
    }
    stopAndExpectRestored();
}

INSTANTIATE_TEST_SUITE_P(Transport, UdpTunnel,
                         ::testing::Values(StartVariant::Plain, StartVariant::KcpDuplicate),
                         [](const auto& info) {
                             return info.param == StartVariant::KcpDuplicate ? std::string("KcpDuplicate")
                                                                             : std::string("Udp");
                         });

TEST_F(AccelE2E, IcmpEchoThroughTheTunnel) {
    ACCELERATE_OR_STOP(accelerate());
    const Result ping =
        rig->inClient({"/bin/ping", "-n", "-c", "3", "-i", "0.3", "-W", "5", AccelRig::kGameIp}, 30s);
    EXPECT_NE(ping.output.find("3 packets transmitted, 3 received"), std::string::npos) << ping.output;
    EXPECT_TRUE(waitRelayCounter(*rig, "icmp", 3)) << "the echoes went through the relay node";
    stopAndExpectRestored();
}

// Lookups of the "local"-routed domain go to the client's own resolver
// directly; every other name through the relay node to its resolver. The two
// resolvers answer "whoami" names differently, so the answer shows the path.
TEST_F(AccelE2E, DnsSplitByTheDivertRules) {
    ACCELERATE_OR_STOP(accelerate());
    auto lookup = [&](const char* name) {
        return AccelRig::trimmed(
            rig->inClient({"/usr/bin/dig", "+short", "+time=3", "+tries=2", name}).output);
    };
    EXPECT_EQ(lookup("whoami.example"), "10.201.2.202");
    EXPECT_EQ(lookup("whoami.lan.example"), "10.201.2.201");
    EXPECT_EQ(lookup("game.example"), AccelRig::kGameIp);
    EXPECT_NE(readText(rig->logOf("dns-relay")).find("query[A] whoami.example from 10.201.4.2"),
              std::string::npos);
    EXPECT_NE(readText(rig->logOf("dns-home")).find("query[A] whoami.lan.example from 10.201.1.2"),
              std::string::npos);
    // The daemon completed the divert document with the DNS servers the
    // system had before the acceleration, not the engine's own.
    const std::string params = rig->ctl({"message", "kAccConfigParamsNotification"}).output;
    EXPECT_NE(params.find("localdnsserver\\\": \\\"10.201.2.53"), std::string::npos) << params;
    stopAndExpectRestored();
}

TEST_F(AccelE2E, LocalFlowsGoDirect) {
    ACCELERATE_OR_STOP(accelerate());
    EXPECT_EQ(whoami("direct.lan.example"), AccelRig::kClientIp) << "the \"local\"-routed domain";
    // The geolocation rule decides for addresses no DNS answer has tagged (an
    // answer carries its name's outTag, "tunnel" by default), so it is
    // reached by its address.
    EXPECT_EQ(whoami(AccelRig::kNearIp), AccelRig::kClientIp) << "the geolocation rule";
    EXPECT_EQ(whoami("game.example"), AccelRig::kRelayIp) << "everything else through the relay node";
    for (const char* address : {AccelRig::kNearIp, AccelRig::kLanIp}) {
        SCOPED_TRACE(address);
        const Result who =
            rig->inClient({AccelRig::tool("testbed/accel/zv-udp-probe"), "say", address, "27016", "who"});
        EXPECT_EQ(who.output.rfind(std::string(AccelRig::kClientIp) + ":", 0), 0u) << who.output;
    }
    stopAndExpectRestored();
}

// A state folder the daemon cannot record its restore in (full, or
// read-only) refuses the start before anything changes: the app gets
// "CONFIG_VPN_FAILED" 201004 with the reason, the daemon's log says it, and
// the system is as it was.
TEST_F(AccelE2E, StartThatCannotRecordItsRestoreIsRefusedWithTheReason) {
    struct Case {
        const char* name;
        bool readOnly;
        const char* reason;
    };
    const Case cases[] = {
        {"full", false, "No space left on device"},
        {"read-only", true, "Read-only file system"},
    };
    const std::string state = rig->savedStateDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig->stopDaemon().ok());
        // The test runs in a mount namespace of its own (the isolated run's).
        if (c.readOnly) {
            ASSERT_EQ(::mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            ASSERT_EQ(::mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << strerror(errno);
        } else {
            ASSERT_EQ(::mount("tmpfs", state.c_str(), "tmpfs", 0, "size=64k,mode=0700"), 0)
                << strerror(errno);
            std::ofstream filler(state + "/filler", std::ios::binary);
            const std::string page(4096, 'x');
            while (filler.write(page.data(), static_cast<std::streamsize>(page.size())) << std::flush) {
            }
        }
        struct Unmount {
            std::string path;
            ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
        } unmount{state};
        const Result daemon = rig->startDaemon();
        ASSERT_TRUE(daemon.ok()) << daemon.output << rig->logs();

        const std::string start =
            rig->writeDocument("start.json", zvtest::startDocument(StartVariant::Scrambled));
        const std::string divert =
            rig->writeDocument("divert.json", zvtest::divertDocument(rig->stagingDir()));
        const size_t watched = readText(rig->watchLog()).size();
        EXPECT_EQ(AccelRig::trimmed(rig->ctl({"start", start, divert}).output), "start");
        // The engine reports the failure, then its end ("IDLE"): the app
        // gets both; the watcher's record keeps every report.
        std::string status;
        const std::string failed = R"({"status":2,"eventName":"CONFIG_VPN_FAILED","code":201004,"message":)";
        for (int i = 0; i < 100 && status.empty(); ++i) {
            std::istringstream lines(readText(rig->watchLog()).substr(watched));
            for (std::string line; std::getline(lines, line);) {
                const size_t at = line.find(failed);
                if (at != std::string::npos) {
                    status = line.substr(at);
                }
            }
            if (status.empty()) {
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_FALSE(status.empty()) << readText(rig->watchLog());
        EXPECT_NE(status.find("the DNS settings of utun0 were not changed"), std::string::npos) << status;
        EXPECT_NE(status.find(c.reason), std::string::npos) << status;
        const std::string log = readText(rig->daemonLog());
        EXPECT_NE(log.find("DNS settings not changed"), std::string::npos) << zvtest::lastLines(log, 40);
        EXPECT_NE(log.find("cannot save the restore marker"), std::string::npos)
            << zvtest::lastLines(log, 40);
        EXPECT_NE(log.find(c.reason), std::string::npos) << zvtest::lastLines(log, 40);
        EXPECT_FALSE(rig->utunUp());
        const zvtest::SystemSnapshot after = rig->snapshot();
        EXPECT_EQ(after.routes, before.routes);
        EXPECT_EQ(after.addresses, before.addresses);
        EXPECT_EQ(after.resolver, before.resolver);
        for (const auto& entry : std::filesystem::directory_iterator(state)) {
            EXPECT_EQ(entry.path().filename(), "filler") << "nothing saved";
        }
        EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
        EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
        EXPECT_TRUE(rig->stopDaemon().ok());
    }
    // With room again, the next start accelerates.
    ASSERT_TRUE(rig->startDaemon().ok());
    ACCELERATE_OR_STOP(accelerate());
    stopAndExpectRestored();
}

// A crash takes the device and its routes with the process but leaves the
// resolver as the engine set it. The daemon puts back what the killed run
// saved as soon as it starts again, before it serves a call and with no new
// acceleration; a new acceleration then works and its stop leaves the system
// as it was at first.
TEST_F(AccelE2E, DaemonKilledMidAccelerationThenStartedAgain) {
    ACCELERATE_OR_STOP(accelerate());
    EXPECT_EQ(whoami("game.example"), AccelRig::kRelayIp);
    ASSERT_TRUE(rig->killDaemon().ok());
    for (int i = 0; i < 100 && rig->utunUp(); ++i) {
        std::this_thread::sleep_for(100ms);
    }
    const zvtest::SystemSnapshot crashed = rig->snapshot();
    EXPECT_EQ(crashed.routes, before.routes) << "the device and its routes went with the process";
    EXPECT_EQ(crashed.addresses, before.addresses);
    EXPECT_NE(crashed.resolver, before.resolver) << "a crash leaves the resolver file as the engine set it";

    // The daemon makes its socket only after the restore: once helperd.sh
    // has seen the socket, the system must be back.
    const Result again = rig->startDaemon();
    ASSERT_TRUE(again.ok()) << again.output;
    const zvtest::SystemSnapshot restarted = rig->snapshot();
    EXPECT_EQ(restarted.routes, before.routes);
    EXPECT_EQ(restarted.addresses, before.addresses);
    EXPECT_EQ(restarted.resolver, before.resolver) << "restored at the daemon's start";
    EXPECT_NE(readText(rig->daemonLog()).find("restored DNS settings saved by an earlier run"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(rig->savedStateDir() + "/resolver-restore.json"))
        << "nothing is left to restore";
    EXPECT_EQ(whoami("direct.lan.example"), AccelRig::kClientIp) << "names resolve again, without the engine";

    ACCELERATE_OR_STOP(accelerate());
    EXPECT_EQ(whoami("game.example"), AccelRig::kRelayIp);
    stopAndExpectRestored();
}

// The relay node goes away and comes back on the same address and ports: the
// control session connects again and new flows go through it. The session
// notices a dead node by its keep-alive: the node offers the shortest
// heartbeat the engine takes (5 s, instead of 15), so the case waits for one
// reconnection of about 15 s rather than 45.
class RelayRestart : public AccelE2E {
  protected:
    std::vector<std::string> networkOptions() const override { return {"--heartbeat", "5:2"}; }
};

TEST_F(RelayRestart, SessionReconnectsAndNewFlowsGoThroughTheNode) {
    ACCELERATE_OR_STOP(accelerate());
    EXPECT_EQ(whoami("game.example"), AccelRig::kRelayIp);
    const Result restarted = rig->net({"restart-relay"});
    ASSERT_TRUE(restarted.ok()) << restarted.output;
    EXPECT_TRUE(AccelRig::waitForText(rig->logOf("relay"), " ok", 60s))
        << "the session logged in (or reconnected) to the new node";
    std::string seen;
    for (int i = 0; i < 30 && seen != AccelRig::kRelayIp; ++i) {
        seen = whoami("game.example");
        if (seen != AccelRig::kRelayIp) {
            std::this_thread::sleep_for(1s);
        }
    }
    EXPECT_EQ(seen, AccelRig::kRelayIp) << "new flows through the node after it came back";
    EXPECT_TRUE(rig->waitStatus(1, 20s)) << rig->status();
    stopAndExpectRestored();
}

}  // namespace
}  // namespace zvproxy
