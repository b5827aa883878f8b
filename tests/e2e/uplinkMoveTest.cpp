// A running acceleration follows the network, in the acceleration test
// network with the helper daemon in its client namespace: the default route
// moved to a second uplink while the first stays up, the uplink's address
// changed, the old uplink removed under a second one, the route moved back,
// and the only uplink down for 5 s. In every case a game's UDP echo every
// 20 ms through the relay node answers again after the change (how soon is
// the benchmark's figure, bench/e2e/uplinkBench.sh), a TCP flow that was open either carries
// on byte for byte or is reset (never left hanging), a new TCP flow goes
// through the relay node, the daemon says connected all along and tells of
// the line when it stayed dead, the relay sockets end up bound to the new
// uplink, and the stop leaves routes, addresses and DNS as they were. And a
// line that goes silent under a connected status is told to the app.
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

using Steps = std::vector<std::vector<std::string>>;

struct MoveCase {
    const char* name;
    Steps setup;         // before the acceleration starts
    Steps before;        // after it started, before the watched change (a first move)
    Steps change;        // the watched change; {"sleep", "5"} waits
    const char* device;  // the uplink the relay sockets are bound to at the end
    bool pathChange;     // the engine moves its flows (a new uplink, gateway or address)
};

void PrintTo(const MoveCase& c, std::ostream* out) {
    *out << c.name;
}

// `ip -o addr` with the interface indexes taken out: an uplink that was
// removed and made again has another index, nothing else.
std::string withoutIndexes(const std::string& text) {
    return std::regex_replace(text, std::regex("(^|\n)[0-9]+: "), "$1");
}

// A TCP connection to the game server's echo through the tunnel, from the
// client namespace, that the test exchanges numbered chunks over.
class EchoFlow {
  public:
    enum class Outcome { Echoed, Reset, Silent };

    bool open() {
        m_fd = zvtest::TestNet::socket_in(m_client, AF_INET, SOCK_STREAM);
        if (m_fd < 0) {
            return false;
        }
        timeval wait{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(7007);
        ::inet_pton(AF_INET, AccelRig::kGameIp, &to.sin_addr);
        return ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    }
    // One chunk out and its echo back within 2 s, byte for byte.
    Outcome exchange() {
        std::string chunk(4096, '\0');
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<char>('a' + (m_sent + i) % 26);
        }
        if (::send(m_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
            return errno == EAGAIN ? Outcome::Silent : Outcome::Reset;
        }
        m_sent += chunk.size();
        std::string back;
        while (back.size() < chunk.size()) {
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                return Outcome::Reset;
            }
            if (n < 0) {
                return back.empty() ? Outcome::Silent : Outcome::Reset;
            }
            back.append(buffer, static_cast<size_t>(n));
        }
        // A chunk echoed short or other than sent is a broken stream, never
        // an echo.
        return back == chunk ? Outcome::Echoed : Outcome::Reset;
    }
    ~EchoFlow() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    explicit EchoFlow(std::string client) : m_client(std::move(client)) {}

  private:
    std::string m_client;
    int m_fd = -1;
    size_t m_sent = 0;
};

class NetworkChangeE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces and TUN devices";
        }
        for (const char* tool : {"/usr/sbin/dnsmasq", "/usr/bin/curl", "/usr/bin/ss"}) {
            if (access(tool, X_OK) != 0) {
                GTEST_SKIP() << tool << " is missing (./pondrake deps installs it)";
            }
        }
        rig = std::make_unique<AccelRig>("zvm" + std::to_string(getpid() % 100000));
        const Result up = rig->up();
        ASSERT_TRUE(up.ok()) << up.output;
        const Result daemon = rig->startDaemon();
        ASSERT_TRUE(daemon.ok()) << daemon.output << rig->logs();
        before = rig->snapshot();
    }
    void TearDown() override {
        if (!rig) {
            return;
        }
        if (HasFailure()) {
            std::cout << rig->logs() << std::endl;
        }
        rig->stopDaemon();
        const std::string log = readText(rig->daemonLog());
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << zvtest::lastLines(log, 60);
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << zvtest::lastLines(log, 60);
        rig->down();
    }

    void run(const Steps& steps) {
        for (const auto& step : steps) {
            if (step.at(0) == "sleep") {
                std::this_thread::sleep_for(std::chrono::seconds(std::stoi(step.at(1))));
                continue;
            }
            const Result r = rig->net(step);
            ASSERT_TRUE(r.ok()) << step.at(0) << ": " << r.output;
        }
    }
    bool accelerate() {
        const std::string start =
            rig->writeDocument("start.json", zvtest::startDocument(zvtest::StartVariant::Plain));
        const std::string divert =
            rig->writeDocument("divert.json", zvtest::divertDocument(rig->stagingDir()));
        if (AccelRig::trimmed(rig->ctl({"start", start, divert}).output) != "start" ||
            !rig->waitStatus(1, 20s)) {
            return false;
        }
        for (int i = 0; i < 50 && !rig->utunUp(); ++i) {
            std::this_thread::sleep_for(100ms);
        }
        return rig->utunUp();
    }
    // The game's UDP echo every 20 ms; the change is made once it answers.
    std::unique_ptr<zvtest::Child> watchEcho(const std::string& go) {
        std::filesystem::remove(go);
        auto probe = std::make_unique<zvtest::Child>(std::vector<std::string>{
            "/sbin/ip", "netns", "exec", rig->client(), AccelRig::tool("testbed/accel/zv-udp-probe"), "watch",
            AccelRig::kGameIp, "27015", "--interval-ms", "20", "--seconds", "60", "--go", go});
        return probe;
    }
    // The devices of the daemon's TCP connections to the relay node.
    std::string relayDevices() {
        const Result r =
            rig->inClient({"/usr/bin/ss", "-tnH", "state", "established", "dst", AccelRig::kRelayIp});
        return r.output;
    }
    std::string whoamiSoon() {
        std::string seen;
        for (int i = 0; i < 15 && seen != AccelRig::kRelayIp; ++i) {
            const Result r =
                rig->inClient({"/usr/bin/curl", "-sS", "-m", "3", "http://game.example/whoami"}, 10s);
            seen = AccelRig::trimmed(r.output);
            if (seen != AccelRig::kRelayIp) {
                std::this_thread::sleep_for(1s);
            }
        }
        return seen;
    }

    std::unique_ptr<AccelRig> rig;
    zvtest::SystemSnapshot before;
};

class UplinkMove : public NetworkChangeE2E, public ::testing::WithParamInterface<MoveCase> {};

// The line goes silent (every packet between the client and the relay node
// lost) while the status says connected: the app is told within 10 s, and
// told again when the line answers.
TEST_F(NetworkChangeE2E, ALineThatStopsAnsweringIsToldWithinTenSeconds) {
    ASSERT_TRUE(accelerate()) << rig->logs();
    ASSERT_EQ(whoamiSoon(), AccelRig::kRelayIp);
    const size_t logBefore = readText(rig->daemonLog()).size();
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(rig->impair("loss 1").ok());
    std::string told;
    while (std::chrono::steady_clock::now() - silent < 15s) {
        told = readText(rig->daemonLog()).substr(logBefore);
        if (told.find("\"eventName\":\"NETWORK_UNREACHABLE\"") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const auto toldAfter =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silent);
    std::cout << "the app was told of the silent line after " << toldAfter.count() << " ms" << std::endl;
    EXPECT_NE(told.find("\"status\":1,\"eventName\":\"NETWORK_UNREACHABLE\""), std::string::npos)
        << zvtest::lastLines(told, 30);
    EXPECT_LE(toldAfter, 10s);
    ASSERT_TRUE(rig->impair("clear").ok());
    EXPECT_TRUE(AccelRig::waitForText(rig->daemonLog(), "\"eventName\":\"NETWORK_REACHABLE\"", 15s));
    EXPECT_EQ(whoamiSoon(), AccelRig::kRelayIp);
    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
    EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
    const zvtest::SystemSnapshot after = rig->snapshot();
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.addresses, before.addresses);
    EXPECT_EQ(after.resolver, before.resolver);
}

TEST_P(UplinkMove, TheGameCarriesOnThroughTheRelayNode) {
    const MoveCase& c = GetParam();
    run(c.setup);
    ASSERT_TRUE(accelerate()) << rig->logs();
    ASSERT_EQ(whoamiSoon(), AccelRig::kRelayIp);

    if (!c.before.empty()) {
        const std::string go = rig->stateDir() + "/docs/go-first";
        auto first = watchEcho(go);
        ASSERT_NE(first->wait_line("warm", 20s), "") << first->transcript();
        run(c.before);
        std::ofstream(go) << "go\n";
        ASSERT_NE(first->wait_line("again ", 30s), "") << first->transcript() << rig->logs();
        first->wait_exit(10s);
    }
    EchoFlow old(rig->client());
    ASSERT_TRUE(old.open()) << "the TCP echo through the tunnel";
    ASSERT_EQ(old.exchange(), EchoFlow::Outcome::Echoed);

    const std::string go = rig->stateDir() + "/docs/go";
    auto probe = watchEcho(go);
    ASSERT_NE(probe->wait_line("warm", 20s), "") << probe->transcript();
    const size_t logBefore = readText(rig->daemonLog()).size();
    // The time counts from the new route (or the uplink back): the mark
    // comes once the change is made.
    run(c.change);
    std::ofstream(go) << "go\n";
    ASSERT_NE(probe->wait_line("mark", 5s), "") << probe->transcript();
    const std::string again = probe->wait_line("again ", 40s);
    ASSERT_NE(again, "") << "the game's UDP flow never answered again\n"
                         << probe->transcript() << rig->logs();
    const std::string summary = probe->wait_line("watch ", 10s);
    EXPECT_EQ(probe->wait_exit(10s), 0) << probe->transcript();
    const long againMs = fieldOf(again, "again_ms");
    // The longest the game went without an answer, change included.
    const long deadMs = fieldOf(summary, "longest_gap_ms");
    std::cout << c.name << ": answered again " << againMs << " ms after the change; " << summary << std::endl;

    // The open TCP flow: on byte for byte, or reset; never silent.
    EchoFlow::Outcome outcome = EchoFlow::Outcome::Silent;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (outcome == EchoFlow::Outcome::Silent && std::chrono::steady_clock::now() < until) {
        outcome = old.exchange();
    }
    EXPECT_NE(outcome, EchoFlow::Outcome::Silent) << "the open TCP flow hangs";
    std::cout << c.name << ": the open TCP flow "
              << (outcome == EchoFlow::Outcome::Echoed ? "carried on" : "was reset") << std::endl;
    if (c.pathChange) {
        EXPECT_EQ(outcome, EchoFlow::Outcome::Reset) << "its connection is the old path's";
    }

    EXPECT_EQ(whoamiSoon(), AccelRig::kRelayIp) << "a new TCP flow through the relay node";
    EchoFlow fresh(rig->client());
    ASSERT_TRUE(fresh.open());
    EXPECT_EQ(fresh.exchange(), EchoFlow::Outcome::Echoed);

    // Connected all along; a line dead for more than 10 s was told.
    EXPECT_EQ(AccelRig::trimmed(rig->status()).find("\"status\":1"), 1u) << rig->status();
    const std::string told = readText(rig->daemonLog()).substr(logBefore);
    if (deadMs > 10'000) {
        EXPECT_TRUE(told.find("NETWORK_UNREACHABLE") != std::string::npos ||
                    told.find("NETWORK_CHANGED") != std::string::npos)
            << "the line was dead for " << deadMs << " ms and the app was not told";
    }
    if (c.pathChange) {
        EXPECT_NE(told.find("\"eventName\":\"NETWORK_CHANGED\""), std::string::npos)
            << zvtest::lastLines(told, 40);
        EXPECT_NE(told.find("uplink moved from"), std::string::npos) << zvtest::lastLines(told, 40);
        EXPECT_TRUE(AccelRig::waitForText(rig->logOf("relay"), "reconnect ok", 20s))
            << "the control session resumed with its token";
    } else {
        EXPECT_EQ(told.find("uplink moved from"), std::string::npos) << "the same uplink came back";
    }
    std::string devices;
    for (int i = 0; i < 50; ++i) {
        devices = relayDevices();
        if (devices.find(std::string("%") + c.device + ":") != std::string::npos) {
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(devices.find(std::string("%") + c.device + ":"), std::string::npos) << devices;

    EXPECT_EQ(AccelRig::trimmed(rig->ctl({"stop"}).output), "disconnect");
    EXPECT_TRUE(rig->waitStatus(2, 20s)) << rig->status();
    const zvtest::SystemSnapshot stopped = rig->snapshot();
    EXPECT_EQ(stopped.resolver, before.resolver);
    EXPECT_EQ(stopped.routes.find("utun"), std::string::npos) << stopped.routes;
    // With the test's own changes undone, everything is as it was.
    run({{"uplink", "restore"}});
    const zvtest::SystemSnapshot after = rig->snapshot();
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(withoutIndexes(after.addresses), withoutIndexes(before.addresses));
    EXPECT_EQ(after.resolver, before.resolver);
}

INSTANTIATE_TEST_SUITE_P(
    Network, UplinkMove,
    ::testing::Values(
        MoveCase{
            "SecondUplinkTakesTheRoute", {{"second-uplink"}}, {}, {{"uplink", "move", "c1"}}, "c1", true},
        MoveCase{"AddressChanged", {}, {}, {{"uplink", "readdress", "10.201.1.22"}}, "c0", true},
        MoveCase{"OldUplinkRemoved", {{"second-uplink", "200"}}, {}, {{"uplink", "remove"}}, "c1", true},
        MoveCase{"RouteMovedBack",
                 {{"second-uplink"}},
                 {{"uplink", "move", "c1"}},
                 {{"uplink", "move", "c0"}},
                 "c0",
                 true},
        MoveCase{"OnlyUplinkDownFiveSeconds",
                 {},
                 {},
                 {{"uplink", "down"}, {"sleep", "5"}, {"uplink", "up"}},
                 "c0",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zvproxy
