/*
 * Checks how the manager chooses between Wi-Fi and cellular, and how the probes produce the
 * figures it compares. In the fixture a factory hands the manager fake probes, keyed 0 and 1 for
 * cellular and 2 and 3 for Wi-Fi, with the node first and the public check point second. A test
 * scripts their summaries, calls reportResult, and reads the outcome from the recording target and
 * the upload callback. Ratios, scores and summaries are tested without a manager, and one test
 * runs real probes over loopback. Configuration, callbacks, clock speed and interface name are
 * process-wide, so whoever changes them has to put them back.
 */
#include "daemon/network/networkDetectionManager.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/eventUpLoad.h"
#include "tests/network/recordingTarget.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using zvtest::RecordingTarget;

// A prober whose table the test fills by hand.
class TableProbe : public NetworkPathProbe {
  public:
    using NetworkPathProbe::NetworkPathProbe;
    // Writes straight into the sample table, so a summary can be tested without a socket or a
    // clock. The index takes the place of the probe's number and sets the order of the samples.
    void put(uint32_t index, uint32_t value) { m_delays[index] = value; }
};

// A prober that answers scripted summaries and records how it was used.
class FakeProbe : public NetworkPathProbe {
  public:
    using NetworkPathProbe::NetworkPathProbe;
    // Only notes where it was sent. No timer or socket is started, so the figures change only when
    // a test sets `next`.
    void start(const std::string& address, uint16_t port) override {
        startedAddress = address;
        startedPort = port;
    }
    void stop() override { stopped = true; }
    // Ignores the window and returns the same figures on each call. The real summary uses up
    // samples, so a test that scripts `next` once can compare several times without filling
    // anything again.
    NetworkStatistics statistics(int count) override {
        ++statisticsCalls;
        return next;
    }
    void clearResults() override { ++clears; }

    NetworkStatistics next;
    std::string startedAddress;
    uint16_t startedPort = 0;
    bool stopped = false;
    int statisticsCalls = 0;
    int clears = 0;
};

// A path without loss whose deviation alone varies, so in a comparison of two such paths `mdev`
// decides which one scores higher.
NetworkStatistics live(int mdev) {
    NetworkStatistics s;
    s.max = 30;
    s.min = 10;
    s.avg = 20;
    s.mdev = mdev;
    s.lost = 0.0F;
    s.answered = 5;
    return s;
}

// The figures of a path where no probe was answered; 299 is also the average SummaryWindows
// expects when all samples are lost.
NetworkStatistics dead() {
    NetworkStatistics s;
    s.avg = 299;
    s.lost = 1.0F;
    s.answered = 0;
    return s;
}

// The text starts with a UTF-8 byte order mark, which the loader has to accept or no test here
// would get its probes. The gateway check is off, so two check points over two networks make the
// four probes the tests wait for. `publicList` is pasted in as it is and must bring its own quotes
// and commas.
std::string settings(int compareTimes, int compareInterval, const std::string& publicList) {
    return "\xEF\xBB\xBF{\"nodeAddress\":\"127.0.0.1\",\"multiNetLink\":{\"enable\":true,\"networkSwitch\":{"
           "\"enable\":true,\"compareTimes\":" +
           std::to_string(compareTimes) + ",\"compareInterval\":" + std::to_string(compareInterval) +
           ",\"packetLossVSdelay\":\"5:5\",\"wifiVS4G\":\"5:5\"},\"networkCheck\":{"
           "\"gatewayCheckPoint\":{\"enable\":false,\"method\":\"tcp\",\"port\":80},"
           "\"publicCheckPoint\":{\"enable\":true,\"method\":\"tcp\",\"address\":[" +
           publicList +
           "]},"
           "\"nodeCheckPoint\":{\"enable\":true,\"method\":\"tcp\",\"port\":9000}}}}";
}

class ManagerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        io = std::make_shared<boost::asio::io_context>();
        target = std::make_shared<RecordingTarget>();
        // The callback captures the fixture, which is why TearDown replaces it before the fixture
        // is destroyed.
        EventUpLoad::instance()->setCallbacks(
            [this](uint32_t, const std::string& name, const std::string& text) {
                events.push_back(name);
                texts.push_back(text);
            },
            {});
    }
    // The manager is stopped first, while the target, the callbacks and the configuration it works
    // with are still in place.
    void TearDown() override {
        if (manager) {
            manager->stop();
        }
        EventUpLoad::instance()->setCallbacks({}, {});
        ClientConfigure::instance()->networkDetectionConfig.clear();
        ProbeClock::setSpeedUp(1);
    }

    // The configuration has to be set before onMessage(0) starts the detection. The loop then
    // turns the context at most 200 times for up to 10 ms, about two seconds, and returns even if
    // fewer than four probes appeared. Callers therefore assert the count before they index
    // `probes`.
    void makeManager(int compareTimes, int compareInterval,
                     const std::string& publicList = "\"127.0.0.1:80\"") {
        ClientConfigure::instance()->networkDetectionConfig =
            settings(compareTimes, compareInterval, publicList);
        // Test and manager share each probe, so a test can change `next` while the manager holds
        // it. A later manager overwrites the entries under the same keys.
        manager = std::make_shared<NetworkDetectionManager>(io, [this](int key) {
            auto probe = std::make_shared<FakeProbe>(io, nullptr);
            probes[key] = probe;
            return probe;
        });
        manager->setTarget(target);
        manager->onMessage(0);
        // Numeric check points start at once; names once resolved.
        for (int i = 0; i < 200 && probes.size() < 4; ++i) {
            io->run_for(10ms);
        }
    }

    // One comparison with the given paths: 'c' cellular better, 'w' Wi-Fi
    // better, '=' both alike.
    void compare(char better) {
        // For 'c' the cellular pair gets a deviation of 10 and the Wi-Fi pair 80, for 'w' the
        // other way round. Node and public check point of one network are always alike, so their
        // relative weight does not matter.
        NetworkStatistics good = live(10);
        NetworkStatistics poor = live(80);
        probes[0]->next = probes[1]->next = (better == 'c') ? good : poor;
        probes[2]->next = probes[3]->next = (better == 'w') ? good : poor;
        if (better == '=') {
            probes[2]->next = probes[3]->next = poor;
        }
        // Called directly instead of waiting for the manager's interval, so one call is exactly
        // one step of the streak.
        manager->reportResult();
    }

    std::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<RecordingTarget> target;
    std::shared_ptr<NetworkDetectionManager> manager;
    std::map<int, std::shared_ptr<FakeProbe>> probes;
    std::vector<std::string> events;
    std::vector<std::string> texts;
};

// A ratio is scaled to a sum of one, so "7:3" gives 0.7 and 0.3. A missing side, text that is no
// number, a number too large or a sum of zero gives even weights. A single zero is valid: "0:4"
// puts all the weight on the second part.
TEST(PathProbeTest, RatiosFallBackToEvenWeights) {
    struct Case {
        const char* text;
        float first;
        float second;
    } cases[] = {{"7:3", 0.7F, 0.3F}, {"", 0.5F, 0.5F},    {"7", 0.5F, 0.5F},   {"7:", 0.5F, 0.5F},
                 {":3", 0.5F, 0.5F},  {"x:3", 0.5F, 0.5F}, {"0:0", 0.5F, 0.5F}, {"99999999999:1", 0.5F, 0.5F},
                 {"0:4", 0.0F, 1.0F}};
    for (const auto& c : cases) {
        auto [a, b] = NetworkDetectionManager::parseRatio(c.text);
        EXPECT_FLOAT_EQ(a, c.first) << c.text;
        EXPECT_FLOAT_EQ(b, c.second) << c.text;
    }
}

// With even weights the expected values fit two halves of 50 points, one for loss and one for
// deviation. A deviation of 10 costs 5 points and leaves 95; one of 150 uses up its half but no
// more, leaving the 50 for having lost nothing.
TEST(PathProbeTest, ScoresAndADeadPathScoresNothing) {
    simpleNetworkEvaluation even;
    EXPECT_EQ(NetworkDetectionManager::score(live(10), even), 95);
    EXPECT_EQ(NetworkDetectionManager::score(live(150), even), 50);
    EXPECT_EQ(NetworkDetectionManager::score(dead(), even), 0);
    // A summary without samples reports no loss, so it has to be recognised by its missing
    // answers; otherwise a path never measured would score like a good one.
    NetworkStatistics empty;  // no samples at all
    EXPECT_EQ(NetworkDetectionManager::score(empty, even), 0);
    // Even the worst live path beats a silent one.
    NetworkStatistics barely = live(100);
    barely.lost = 0.9F;
    EXPECT_GT(NetworkDetectionManager::score(barely, even), 0);
}

// A summary takes count + 1 samples from the front of the table and removes them: a count of 0
// uses the 10 and leaves two, a negative count takes none. A lost sample enters the average as
// 299, so 20, lost, 30 gives 349 / 3 = 116 and a loss of one third. With no samples, max stays 0
// and min 1000.
TEST(PathProbeTest, SummaryWindows) {
    auto io = std::make_shared<boost::asio::io_context>();
    constexpr uint32_t L = NetworkPathProbe::kLost;
    struct Case {
        std::vector<uint32_t> samples;
        int count;
        uint32_t max, min;
        int32_t avg;
        float lost;
        size_t left;
    } cases[] = {
        {{}, 5, 0, 1000, 0, 0.0F, 0},        {{20, L, 30}, 2, 30, 30, 116, 1.0F / 3.0F, 0},
        {{L, L}, 1, 0, 1000, 299, 1.0F, 0},  {{10, 20, 30}, 0, 10, 10, 10, 0.0F, 2},
        {{10, 20}, -3, 0, 1000, 0, 0.0F, 2},
    };
    for (const auto& c : cases) {
        // Each case needs its own probe because the summary removes what it reads, and the last
        // check counts what is left.
        TableProbe probe(io, nullptr);
        for (uint32_t i = 0; i < c.samples.size(); ++i) {
            probe.put(i, c.samples[i]);
        }
        NetworkStatistics s = probe.statistics(c.count);
        EXPECT_EQ(s.max, c.max);
        EXPECT_EQ(s.min, c.min);
        EXPECT_EQ(s.avg, c.avg);
        EXPECT_FLOAT_EQ(s.lost, c.lost);
        EXPECT_EQ(probe.delays().size(), c.left);
    }
    TableProbe probe(io, nullptr);
    probe.put(0, 10);
    probe.put(1, 30);
    // The window of 1 covers both samples; each lies 10 away from their average of 20.
    EXPECT_EQ(probe.statistics(1).mdev, 10);
}

// The manager starts on Wi-Fi and switches once the other network has won `compareTimes`
// comparisons in a row. In "ccwccc" with 3, the 'w' breaks the first run and only the last three
// count. In "cccwcww" with 2, the second 'c' switches, the third repeats nothing, and only the
// final "ww" leads back. A setting of 0 acts like 1, and ties never switch.
TEST_F(ManagerFixture, SwitchesAfterTheSetStreakAndBack) {
    struct Case {
        int compareTimes;
        std::string comparisons;
        std::vector<uint32_t> posted;
    } cases[] = {
        {3, "ccwccc", {NETWORK_TO_CELLULAR}},
        {3, "cc", {}},
        {1, "cw", {NETWORK_TO_CELLULAR, NETWORK_TO_WIFI}},
        {0, "c", {NETWORK_TO_CELLULAR}},
        {2, "====", {}},
        {2, "cccwcww", {NETWORK_TO_CELLULAR, NETWORK_TO_WIFI}},
    };
    for (const auto& c : cases) {
        target->types.clear();
        events.clear();
        // Emptied so that makeManager waits for the new manager's probes and the clears below
        // start from zero.
        probes.clear();
        makeManager(c.compareTimes, 60);
        ASSERT_EQ(probes.size(), 4U);
        for (char step : c.comparisons) {
            compare(step);
        }
        EXPECT_EQ(target->types, c.posted) << c.comparisons;
        EXPECT_EQ(events.size(), c.posted.size()) << c.comparisons;
        for (const auto& name : events) {
            EXPECT_EQ(name, "UPLOAD_SWITCH");
        }
        // Each switch discards the collected samples once, so the next comparison is not fed with
        // figures from before it.
        EXPECT_EQ(probes[0]->clears, static_cast<int>(c.posted.size()));
        manager->stop();
        for (auto& [key, probe] : probes) {
            EXPECT_TRUE(probe->stopped);
        }
    }
}

// One win is enough here, so a single wrong preference would be posted at once. Wi-Fi with 90
// percent loss still beats a cellular path that does not answer, and the manager stays where it
// is.
TEST_F(ManagerFixture, SilentPathNeverWinsAndReportShape) {
    makeManager(1, 60);
    ASSERT_EQ(probes.size(), 4U);
    // Wi-Fi answers badly, cellular not at all.
    probes[0]->next = probes[1]->next = dead();
    probes[2]->next = probes[3]->next = live(100);
    probes[2]->next.lost = 0.9F;
    probes[3]->next.lost = 0.9F;
    manager->reportResult();
    EXPECT_FALSE(manager->usingCellular());
    EXPECT_TRUE(target->types.empty());

    compare('c');
    ASSERT_EQ(texts.size(), 1U);
    const std::string& text = texts[0];
    // Only the beginning is compared because a changing time stamp follows. The key is matched
    // letter for letter, since a reader of the report depends on that exact spelling.
    EXPECT_EQ(text.rfind("{\"networkSwtichTo\":\"4g\",\"timeStamp\":", 0), 0U) << text;
    EXPECT_NE(text.find("\"network4gDetection\":{\"network4gToNode\":{\"min\":10,\"max\":30,\"avg\":20,"
                        "\"standardDeviation\":10},\"network4gToPublic\":"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"networkWifiDetection\":{\"networkWifiToNode\":{\"min\":10,\"max\":30,\"avg\":20,"
                        "\"standardDeviation\":80},\"networkWifiToPublic\":"),
              std::string::npos)
        << text;
    // Ties the keys to the configuration: 0 is the node with port 9000, 1 the public check point
    // with port 80.
    EXPECT_EQ(probes[0]->startedAddress, "127.0.0.1");
    EXPECT_EQ(probes[0]->startedPort, 9000);
    EXPECT_EQ(probes[1]->startedPort, 80);
}

// The entry without a port is passed over and the next one is used. Resolving the name takes time,
// which is what the loop in makeManager waits for; both networks then get the same resolved
// address.
TEST_F(ManagerFixture, PublicNamesResolveOffThreadAndSkipBadEntries) {
    makeManager(1, 60, "\"no-colon-here\",\"localhost:8080\"");
    ASSERT_EQ(probes.size(), 4U);
    EXPECT_EQ(probes[1]->startedAddress, "127.0.0.1");  // IPv4 only
    EXPECT_EQ(probes[1]->startedPort, 8080);
    EXPECT_EQ(probes[3]->startedPort, 8080);
}

// Without a public check point the node probes do not start either, although the node's own
// address is valid.
TEST_F(ManagerFixture, NoUsablePublicCheckPointStartsNothing) {
    makeManager(1, 60, "\"no-colon-here\"");
    EXPECT_TRUE(probes.empty());
    manager->onMessage(1);  // logged, harmless
    manager->onMessage(2);
    ClientConfigure::instance()->networkDetectionConfig = "not json";
    NetworkDetectionManager other(io);
    EXPECT_FALSE(other.loadConfig());
}

// At this speed 700 ms hold about five intervals of 128 ms, so at most 8 summaries leaves some
// slack. If zero meant no wait at all, the count would run far beyond that.
TEST_F(ManagerFixture, IntervalZeroDoesNotSpin) {
    ProbeClock::setSpeedUp(8);  // one second becomes 128 ms
    makeManager(1, 0);
    ASSERT_EQ(probes.size(), 4U);
    for (auto& [key, probe] : probes) {
        probe->next = live(10);
    }
    auto until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < until) {
        io->run_for(50ms);
    }
    EXPECT_GE(probes[0]->statisticsCalls, 1);
    EXPECT_LE(probes[0]->statisticsCalls, 8);
}

// Real probes over loopback: the Wi-Fi prober through the protect hook, the
// cellular one bound by name and never falling back when its interface is gone.
TEST(PathProbeLoopbackTest, CellularProbeNeedsItsInterface) {
    auto io = std::make_shared<boost::asio::io_context>();
    boost::asio::ip::tcp::acceptor acceptor(
        *io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    uint16_t port = acceptor.local_endpoint().port();
    // Accepts one connection after another and drops each at once; completing the handshake is all
    // a TCP probe needs. The lambda calls itself by reference, so it has to stay alive while the
    // context runs.
    std::function<void()> accept = [&]() {
        acceptor.async_accept([&](const boost::system::error_code& error, boost::asio::ip::tcp::socket) {
            if (!error) {
                accept();
            }
        });
    };
    accept();
    ProbeClock::setSpeedUp(16);
    std::string saved = ping::ProbeSettings::cellularInterface();

    struct Case {
        const char* cellular;
        bool protectAllows;
        bool cellularAnswers;
        bool wifiAnswers;
    } cases[] = {{"zvnoiface0", true, false, true}, {"lo", false, true, false}};
    // The first case names an interface that does not exist: cellular fails although the hook
    // allows everything, and Wi-Fi works. The second binds to "lo" and lets the hook refuse:
    // cellular answers, which shows it does not depend on the hook, and Wi-Fi gets nothing.
    for (const auto& c : cases) {
        ping::ProbeSettings::cellularInterface() = c.cellular;
        int protectCalls = 0;
        auto protect = [&](int, bool flag) {
            ++protectCalls;
            EXPECT_FALSE(flag);
            return c.protectAllows;
        };
        auto cellular = std::make_shared<MobileNetworkDetection>(io, protect);
        auto wifi = std::make_shared<WifiNetworkDetection>(io, protect);
        cellular->start("127.0.0.1", port);
        wifi->start("127.0.0.1", port);
        auto until = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < until) {
            io->run_for(20ms);
        }
        NetworkStatistics cs = cellular->statistics(2);
        NetworkStatistics ws = wifi->statistics(2);
        EXPECT_EQ(cs.answered > 0, c.cellularAnswers) << c.cellular;
        EXPECT_EQ(ws.answered > 0, c.wifiAnswers) << c.cellular;
        EXPECT_GE(protectCalls, 3);  // only the Wi-Fi probes asked
        cellular->stop();
        wifi->stop();
        // Stopping also empties the sample table, so old delays cannot enter the summary of a
        // later start.
        EXPECT_TRUE(cellular->delays().empty());
    }
    // The interface name is shared by the whole process; left as "lo", it would steer the cellular
    // probes of later tests.
    ping::ProbeSettings::cellularInterface() = saved;
    ProbeClock::setSpeedUp(1);
}

// A directory in place of the system's network tree makes the result independent of the machine.
// Either mark, "wireless" or "phy80211", is enough; an interface without one, a missing one and a
// name containing a path are all refused.
TEST(PathProbeTest, WirelessInterfaceMarks) {
    auto root = std::filesystem::temp_directory_path() / ("zv-sysnet-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "wlan0" / "wireless");
    std::filesystem::create_directories(root / "wlp2s0" / "phy80211");
    std::filesystem::create_directories(root / "eth0");
    EXPECT_TRUE(isWirelessInterface("wlan0", root.string()));
    EXPECT_TRUE(isWirelessInterface("wlp2s0", root.string()));
    EXPECT_FALSE(isWirelessInterface("eth0", root.string()));
    EXPECT_FALSE(isWirelessInterface("missing", root.string()));
    EXPECT_FALSE(isWirelessInterface("../wlan0", root.string()));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace zvproxy
