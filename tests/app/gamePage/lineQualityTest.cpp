// How a probe result becomes a shown figure: the shown delay and loss of one
// line and of each multi-link line, the spike count, the node's delay to the
// game's area from a probe reply, the hops behind each line, the bounded
// statistics, and the network type of the primary interface from a routing
// table and an interface tree of the test's own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "services/acceleration/jxLocalNetMananer.h"
#include "services/common/objTools.h"
#include "tests/app/gamePage/gamePageSupport.h"

namespace {

using namespace lineQuality;

// Zero and negative probe delays both count as a loss, and a loss is shown as 999 whatever was to
// be added. The two formulas cap at different points: one line caps the sum, so 990 + 30 shows
// 999, while multi-link caps the probe first and then adds the hops, so 1200 + 10 shows 1009.
TEST(LineQuality, ShownDelayOfOneLineAndOfEachMultiLinkLine) {
    struct Case {
        const char* what;
        bool multi;
        int64_t delay;
        int64_t added;  // game delay, or the hops' extra delay
        int shown;
        // Tells a real loss from a slow answer, since both can show 999: 990 + 30 is capped there
        // but is not lost.
        bool lost;
    };
    const Case cases[] = {
        {"one line: probe plus game delay", false, 40, 25, 65, false},
        {"one line: capped at 999", false, 990, 30, 999, false},
        {"one line: no answer is a loss", false, 0, 25, 999, true},
        {"one line: a negative delay is a loss too", false, -1, 25, 999, true},
        {"one line: a negative game delay never goes below 0", false, 5, -40, 0, false},
        {"multi: over 999 counts as 999, then the hops", true, 1200, 10, 1009, false},
        {"multi: plain sum", true, 60, 40, 100, false},
        {"multi: -1 is a loss", true, -1, 40, 999, true},
        {"multi: 0 is a loss", true, 0, 0, 999, true},
    };
    for (const Case& c : cases) {
        const ShownDelay s = c.multi ? multiShownDelay(c.delay, c.added) : normalShownDelay(c.delay, c.added);
        EXPECT_EQ(s.delay, c.shown) << c.what;
        EXPECT_EQ(s.lost, c.lost) << c.what;
    }
}

// The mean is cut to an integer before comparing, which decides the borderline: 10, 10, 32 sum to
// 52, mean 17, so 32 is exactly 15 above and counts, while an exact mean of 17.33 would leave it
// out. The pair 50, 80 has mean 65 and 80 is also 15 above, but under three samples nothing
// counts.
TEST(LineQuality, SpikesAreDelaysFifteenOrMoreAboveTheIntegerMean) {
    const std::pair<QList<int>, int> cases[] = {
        {{50, 50, 50, 80}, 1},  // mean 57: 80 is 23 above
        {{80, 50, 50, 50}, 1},  // any order
        {{50, 80}, 0},          // fewer than 3
        {{10, 10, 39}, 1},      // mean 19: 39 is 20 above
        {{10, 10, 32}, 1},      // mean 17: exactly 15 above counts
        {{10, 10, 31}, 0},      // mean 17: 14 above does not
        {{100, 100, 100}, 0},
    };
    for (const auto& [delays, spikes] : cases) {
        // The lambda joins the delays into text such as "50,50,50,80" to name the failing row;
        // gtest evaluates the streamed part only when the check fails.
        EXPECT_EQ(spikeCount(delays), spikes) << QStringList([&] {
                                                     QStringList out;
                                                     for (int d : delays) {
                                                         out << QString::number(d);
                                                     }
                                                     return out;
                                                 }())
                                                     .join(',')
                                                     .toStdString();
    }
}

TEST(LineQuality, GameDelayComesFromTheFirstEntryOfTheZonesArea) {
    // The area "eu" is listed twice so that taking the last entry, or a sum, would show up as
    // something other than 25.
    const std::string reply =
        R"({"delay":[{"area":"jp","delay":"x"},{"area":"eu","delay":25},{"area":"eu","delay":90}]})";
    struct Case {
        const char* what;
        // Having no reply at all is kept apart from a reply that cannot be parsed; both must end
        // as a game delay of 0, which adds nothing to the shown figure.
        std::optional<std::string> data;
        QString flag;
        int delay;
    };
    const Case cases[] = {
        {"the zone's area", reply, "eu", 25},
        {"area default asks nothing", reply, "default", 0},
        {"a value that is no integer", reply, "jp", 0},
        {"no entry for the area", reply, "us", 0},
        {"no data", std::nullopt, "eu", 0},
        {"unreadable data", std::string("\x01\x02not json"), "eu", 0},
        {"a fraction is no integer", std::string(R"({"delay":[{"area":"eu","delay":2.5}]})"), "eu", 0},
        {"delay is no array", std::string(R"({"delay":{"area":"eu"}})"), "eu", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gameDelayOf(c.data, c.flag), c.delay) << c.what;
    }
}

TEST(LineQuality, ExtraDelayAndTargetOfEachLine) {
    const ZVNodeInfoModel node =
        gamePageTest::loopbackNode("n", "127.0.0.9", 0, {"127.0.0.2", "127.0.0.3"}, {5, 7, 9});
    EXPECT_EQ(line1ExtraDelay(node), 9);
    EXPECT_EQ(line2ExtraDelay(node), 16);
    EXPECT_EQ(lineOneTarget(node, ""), "127.0.0.3");
    EXPECT_EQ(lineOneTarget(node, "10.8.0.1"), "10.8.0.1");
    EXPECT_EQ(lineTwoTarget(node), "127.0.0.2");

    // Empty hop and delay lists must give 0 and empty targets, not a read past the end of a list.
    const ZVNodeInfoModel bare = gamePageTest::loopbackNode("n", "127.0.0.9", 0, {}, {});
    EXPECT_EQ(line1ExtraDelay(bare), 0);
    EXPECT_EQ(line2ExtraDelay(bare), 0);
    EXPECT_EQ(lineOneTarget(bare, ""), "");
    EXPECT_EQ(lineTwoTarget(bare), "");
    // No more per-hop delays than hops: nothing behind line 1.
    EXPECT_EQ(line1ExtraDelay(gamePageTest::loopbackNode("n", "x", 0, {"a", "b"}, {5, 7})), 0);
}

TEST(LineQuality, StatisticsStayBoundedAndGiveTheLossShare) {
    JXLocalNetMananer stats;
    // With no samples yet the rate must be 0, not the result of dividing by zero.
    EXPECT_EQ(stats.lossRate(), 0.0);
    for (int i = 0; i < 10; ++i) {
        stats.addLoss(i < 3);
    }
    EXPECT_EQ(lossPercent(stats.lossRate()), 30);
    stats.reset();
    stats.addLine1Loss(true);
    stats.addLine1Loss(false);
    stats.addLine1Loss(false);
    // One loss in three is 33.3 percent, shown as the whole number 33.
    EXPECT_EQ(lossPercent(stats.line1LossRate()), 33);
    for (int i = 0; i < 100; ++i) {
        stats.addDelay(i);
        stats.addLine2Delay(i);
        stats.addLine2Loss(i % 2 == 0);
    }
    EXPECT_EQ(stats.recentDelays.size(), JXLocalNetMananer::kMaxEntries);
    EXPECT_EQ(stats.recentDelays.first(), 99);  // newest first
    // With the newest in front, 99 down to 70 is 30 entries, so this literal has to change along
    // with kMaxEntries.
    EXPECT_EQ(stats.recent2Delays.last(), 70);
    EXPECT_EQ(stats.loss2Counts.size(), JXLocalNetMananer::kMaxEntries);
    stats.reset();
    EXPECT_TRUE(stats.recentDelays.isEmpty() && stats.recent2Delays.isEmpty() && stats.loss1Counts.isEmpty());
}

// A routing table and an interface tree of the test's own.
class NetTypeTree {
  public:
    // Only the paths are set here; the table and the interface folders do not exist until routes()
    // and interface() write them.
    NetTypeTree() {
        paths.routeTable = dir.filePath("route");
        paths.sysClassNet = dir.filePath("net");
    }
    // Opening with WriteOnly truncates the file, so each call replaces the whole table. A failed
    // ASSERT_TRUE leaves only this helper, and the calling test runs on.
    void routes(const QString& lines) {
        QFile f(paths.routeTable);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n");
        f.write(lines.toUtf8());
    }
    // Writes the two things that separate the interfaces here: the number in the type file and the
    // presence of a wireless folder.
    void interface(const QString& name, const QString& type, bool wireless) {
        QDir().mkpath(paths.sysClassNet + "/" + name);
        QFile t(paths.sysClassNet + "/" + name + "/type");
        ASSERT_TRUE(t.open(QIODevice::WriteOnly));
        t.write(type.toUtf8() + "\n");
        if (wireless) {
            QDir().mkpath(paths.sysClassNet + "/" + name + "/wireless");
        }
    }
    // Deletes its folder when destroyed, so the object must outlive every lookup made through
    // paths.
    QTemporaryDir dir;
    ObjTools::Paths paths;
};

TEST(NetType, WiredOnlyForAnEthernetDefaultRouteThatIsNotWireless) {
    NetTypeTree tree;
    // eth0 and wlan0 share type 1, so only the wireless folder tells them apart; ppp0 differs by
    // its type number.
    tree.interface("eth0", "1", false);
    tree.interface("wlan0", "1", true);
    tree.interface("ppp0", "512", false);
    struct Case {
        const char* what;
        QString routes;
        QString type;
    };
    // A default route has destination and mask all zero. The metric is the seventh field: 100
    // here, against 50 for wlan0 and 10 for ppp0, so either of those wins over eth0.
    const QString eth = "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
    const QString wlan = "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n";
    const QString ppp = "ppp0\t00000000\t00000000\t0001\t0\t0\t10\t00000000\t0\t0\t0\n";
    // Has the lowest metric of all, 0, but a non-zero destination, so it must never be picked as
    // the default route.
    const QString subnet = "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
    const Case cases[] = {
        {"ethernet default route", eth + subnet, "Wired"},
        {"the lower metric wins: wireless", eth + wlan, "Wi-Fi"},
        {"another link kind", eth + ppp, "Wi-Fi"},
        {"no default route", subnet, "Wi-Fi"},
        {"no table at all", QString(), "Wi-Fi"},
        {"a route to an interface the tree lacks", "tun9\t00000000\t0\t1\t0\t0\t0\t00000000\t0\t0\t0\n",
         "Wi-Fi"},
        {"a name that is a path", "../x\t00000000\t0\t1\t0\t0\t0\t00000000\t0\t0\t0\n", "Wi-Fi"},
    };
    // The interface tree stays the same for every case; only the routing table is rewritten.
    for (const Case& c : cases) {
        tree.routes(c.routes);
        EXPECT_EQ(ObjTools::getNetTypeString(tree.paths), c.type) << c.what;
    }
    // This machine's answer is one of the two.
    EXPECT_TRUE(QStringList({"Wired", "Wi-Fi"}).contains(ObjTools::getNetTypeString()));
}

}  // namespace

namespace {

// Every language of the page's own table names the same texts, so no user
// ever sees a bare key in place of one.
TEST(GamePageTexts, EveryLanguageHasEveryKey) {
    // Uses EXPECT, because ASSERT cannot be used in a lambda that returns a value. After a failed
    // open the table is empty, and its key list then differs from the English one too.
    const auto keysOf = [](const QString& language) {
        QFile file(":/Localizations/" + language + ".lproj/GamePage.json");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << language.toStdString();
        const QJsonObject table = QJsonDocument::fromJson(file.readAll()).object();
        for (auto it = table.begin(); it != table.end(); ++it) {
            // A value that is not a string also fails here, since toString() gives an empty string
            // for it.
            EXPECT_FALSE(it->toString().trimmed().isEmpty())
                << language.toStdString() << " " << it.key().toStdString();
        }
        QStringList keys = table.keys();
        keys.sort();
        return keys;
    };
    const QStringList english = keysOf("en");
    // JSON that does not parse yields an empty object without an error, and equally empty tables
    // would compare as equal, so the English one needs a minimum size.
    EXPECT_GE(english.size(), 15);
    for (const QString& language : QDir(":/Localizations").entryList(QDir::Dirs)) {
        // Folder names look like "en.lproj"; the part before the first dot is the language that
        // keysOf expects.
        EXPECT_EQ(keysOf(language.section('.', 0, 0)), english) << language.toStdString();
    }
}

}  // namespace
