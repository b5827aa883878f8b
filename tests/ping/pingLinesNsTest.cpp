// The two ping lines of a control session against the test relay node in
// network namespaces: the direct line to the node's echo ports, the tunnel
// line through a UDP relay tunnel to the node's own echo, every packet through
// the impairment relay in the router, on an engine clock run 32 times faster
// (a 3 s tick takes under 0.1 s, the 120 s window a few seconds).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/ping/sessionPingProxyManager.h"
#include "daemon/session/control/controlSession.h"
#include "testbed/impair/impairedNodeRig.h"
#include "tests/network/rigControl.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;

// One delay report of the ping lines as the engine uploads it, member by member; the numbers
// are captured: local delay, loss %, loss count, records; then the tunnel's.
const std::regex kDocument(
    R"re(\{"type":"network","eventName":"(DELAY_DETECTION_CURRENT|DELAY_DETECTION_AVERAGE)","errorCode":0,)re"
    R"re("data":\{"local":\{"delay":\{"value":(-1|[1-9][0-9]*),"unit":"ms"\},)re"
    R"re("pack_loss":\{"value":([0-9]+),"loss_times":([0-9]+),"unit":"%"\},"ip":"10\.200\.2\.2",)re"
    R"re("ping_times":([0-9]+)\},"tunnel":\{"delay":\{"value":(-1|[1-9][0-9]*),"unit":"ms"\},)re"
    R"re("pack_loss":\{"value":([0-9]+),"loss_times":([0-9]+),"unit":"%"\},"ping_times":([0-9]+),)re"
    R"re("ip":"10\.200\.2\.2"\}\}\})re");

struct Line {
    int delay;
    int percent;
    int lost;
    int records;
};

struct Document {
    std::string event;
    Line local;
    Line tunnel;
};

bool parse(const std::string& text, Document& out) {
    std::smatch m;
    if (!std::regex_match(text, m, kDocument)) {
        return false;
    }
    out.event = m[1];
    out.local = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
    out.tunnel = {std::stoi(m[6]), std::stoi(m[7]), std::stoi(m[8]), std::stoi(m[9])};
    return true;
}

int percentOf(int lost, int records) {
    return records == 0 ? 0 : static_cast<int>(std::lround(static_cast<float>(lost) / records * 100.0F));
}

TEST(PingLinesNs, DelayDocumentsUnderLossWithPortRotation) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    // The node serves 9993 and 9997 but not 9995, so the direct line starts
    // on a port that never answers.
    zvtest::RelayConfig node;
    node.echoPorts = {9993, 9997};
    zvtest::ImpairedNodeRig rig("zvppl" + std::to_string(::getpid() % 100000), node);
    ASSERT_TRUE(rig.ok()) << rig.error;
    ProbeClock::setSpeedUp(32);

    struct Case {
        const char* name;
        uint32_t dropEvery;  // of the datagrams towards the node, both lines together
    };
    uint64_t echoes9993 = 0;
    uint64_t echoes9997 = 0;
    for (const Case& c : {Case{"0 % loss", 0}, Case{"20 % loss", 5}}) {
        SCOPED_TRACE(c.name);
        zvtest::Impairment toNode;
        toNode.dropEvery = c.dropEvery;
        rig.impairment(toNode);

        std::mutex mutex;
        std::vector<std::string> documents;
        auto manager = rig.client.run([&] {
            auto m = std::make_shared<SessionPingProxyManager>(
                rig.client.ioPtr(), [&](uint32_t code, const std::string& event, const std::string& text) {
                    EXPECT_EQ(code, 0u);
                    EXPECT_EQ(event, "ADDITIONAL_NODE_UPLOAD");
                    std::lock_guard<std::mutex> lock(mutex);
                    documents.push_back(text);
                });
            m->start(zvtest::TestNet::host_ip(), rig.relay->udpPort(), 0x1234,
                     zvtest::makeBuffer(std::vector<uint8_t>(12, 0x5A)));
            return m;
        });
        ASSERT_TRUE(zvtest::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return documents.size() >= 42;
            },
            90s));
        rig.client.run([&] {
            manager->stop();
            manager.reset();
            return 0;
        });
        std::vector<std::string> texts;
        {
            std::lock_guard<std::mutex> lock(mutex);
            texts.assign(documents.begin(), documents.begin() + 42);
        }

        std::vector<Document> parsed(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            ASSERT_TRUE(parse(texts[i], parsed[i])) << i << ": " << texts[i];
            const Document& d = parsed[i];
            // The 41st report is the first average one, just before a current one.
            EXPECT_EQ(d.event, i == 40 ? "DELAY_DETECTION_AVERAGE" : "DELAY_DETECTION_CURRENT") << i;
            EXPECT_EQ(d.local.records, d.tunnel.records) << texts[i];
            EXPECT_EQ(d.local.percent, percentOf(d.local.lost, d.local.records)) << texts[i];
            EXPECT_EQ(d.tunnel.percent, percentOf(d.tunnel.lost, d.tunnel.records)) << texts[i];
        }
        // The first report comes on the second tick, over the first record.
        EXPECT_EQ(parsed[0].tunnel.records, 1);

        // Over the 120 s window (about 40 records), nothing or one in five
        // lost on each line. The two lost direct pings to 9995 were the first
        // records and have left the window.
        const Document& average = parsed[40];
        const int records = average.tunnel.records;
        EXPECT_GE(records, 30) << texts[40];
        EXPECT_LE(records, 41) << texts[40];
        for (const Line* line : {&average.local, &average.tunnel}) {
            if (c.dropEvery == 0) {
                EXPECT_EQ(line->lost, 0) << texts[40];
            } else {
                EXPECT_GE(line->lost, records / 5 - 1) << texts[40];
                EXPECT_LE(line->lost, records / 5 + 2) << texts[40];
            }
        }
        EXPECT_NE(average.tunnel.delay, -1) << "the round trips average at least a millisecond";

        // The direct line leaves 9995 after its two lost pings and settles on
        // a port that answers. Without loss that is 9993. Under loss the
        // first ping to 9993 can be the one in five dropped: with the last
        // ping to 9995 that makes two lost in a row, so the line moves on to
        // 9997 at once. Which pings are dropped depends on how many datagrams
        // went towards the node before, which varies with timing. The direct
        // port also moves on when the tunnel line is rebuilt, which its own
        // first pings can cause in the same way. One in five never costs a
        // settled line two pings in a row: once settled, it moves no further,
        // so the port it left has at most the echo or two it had before.
        const uint64_t now9993 = rig.host.run([&] { return rig.relay->directEchoes(9993); });
        const uint64_t now9997 = rig.host.run([&] { return rig.relay->directEchoes(9997); });
        const uint64_t on9993 = now9993 - echoes9993;
        const uint64_t on9997 = now9997 - echoes9997;
        echoes9993 = now9993;
        echoes9997 = now9997;
        if (c.dropEvery == 0) {
            EXPECT_GE(on9993, 30u);
            EXPECT_EQ(on9997, 0u);
        } else {
            EXPECT_GE(on9993 + on9997, 30u);
            EXPECT_LE(std::min(on9993, on9997), 2u) << on9993 << " echoes on 9993, " << on9997 << " on 9997";
        }
        EXPECT_GE(rig.relay->tunnelEchoes.load(), 30u);
    }
    ProbeClock::setSpeedUp(1);
}

// What a control session reports: its delay documents.
class Reports : public clientSessionDelegator {
  public:
    void sessionConnected(uint32_t, uint32_t, uint16_t) override { connected.store(true); }
    void sessionClosed() override {}
    void uploadError(int32_t, const std::string&, int32_t, const std::string&) override {}
    void uploadMessage(uint32_t code, const std::string& event, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (code == 0 && event == "ADDITIONAL_NODE_UPLOAD") {
            documents.push_back(text);
        }
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return documents.size();
    }
    std::atomic<bool> connected{false};
    std::mutex mutex;
    std::vector<std::string> documents;
};

// The control session runs its ping lines once logged in, restarts them after
// the reconnect of a network change, and stops them with itself.
TEST(PingLinesNs, ControlSessionRunsItsPingLinesThroughReconnectAndStop) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    installPingLines();
    ClientConfigure* settings = ClientConfigure::instance();
    zvtest::useTestAccount(*settings);
    settings->mode = 8;
    settings->protectSocket = nullptr;
    zvtest::RelayConfig node;
    node.echoPorts = {9995, 9993, 9997};
    zvtest::ImpairedNodeRig rig("zvppc" + std::to_string(::getpid() % 100000), node);
    ASSERT_TRUE(rig.ok()) << rig.error;
    auto control = zvtest::startRigControl(rig);
    ProbeClock::setSpeedUp(32);

    Reports reports;
    auto session = rig.client.run([&] {
        auto s = std::make_shared<ControlSession>(&reports, rig.client.ioPtr(), 1001, 0);
        s->start(zvtest::TestNet::host_ip(), std::vector<uint16_t>{2080});
        return s;
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return reports.connected.load(); }, 20s)) << "no login";
    ASSERT_TRUE(zvtest::waitUntil([&] { return reports.count() >= 3; }, 30s));
    {
        std::lock_guard<std::mutex> lock(reports.mutex);
        Document last;
        ASSERT_TRUE(parse(reports.documents.back(), last)) << reports.documents.back();
        EXPECT_EQ(last.local.lost, 0) << reports.documents.back();
        EXPECT_EQ(last.tunnel.lost, 0) << reports.documents.back();
    }
    const uint64_t tunnelsBefore = rig.relay->udpFlows.load();

    // A network change: the session reconnects and its lines start again,
    // the tunnel line on a new tunnel.
    rig.client.run([&] {
        session->networkChanged(1);
        return 0;
    });
    ASSERT_TRUE(zvtest::waitUntil([&] { return rig.relay->udpFlows.load() > tunnelsBefore; }, 30s));
    const size_t afterChange = reports.count();
    ASSERT_TRUE(zvtest::waitUntil([&] { return reports.count() >= afterChange + 3; }, 30s));
    {
        std::lock_guard<std::mutex> lock(reports.mutex);
        Document last;
        EXPECT_TRUE(parse(reports.documents.back(), last)) << reports.documents.back();
    }

    rig.client.run([&] {
        session->stop();
        return 0;
    });
    const size_t atStop = reports.count();
    // Several ticks' worth of time: nothing more is reported.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(reports.count(), atStop);
    rig.client.run([&] {
        session.reset();
        return 0;
    });
    rig.client.run([] { return 0; });
    zvtest::stopRigControl(rig, control);
    ProbeClock::setSpeedUp(1);
}

}  // namespace
}  // namespace zvproxy
