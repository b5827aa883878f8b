// The follower of the default route: the uplink read out of the kernel's
// route table text, and what the watch does on each kind of network change
// (fed by hand, with the settle timer fired by hand): a move of the route, a
// new address or gateway, an uplink that goes and comes back, changes that
// leave the route alone.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/network/uplinkWatch.h"
#include "tests/network/manualProbeTimer.h"
#include "tests/network/recordingTarget.h"

namespace zvproxy {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

std::string route(const std::string& iface, const std::string& dest, const std::string& gateway,
                  const std::string& flags, int metric, const std::string& mask) {
    return iface + "\t" + dest + "\t" + gateway + "\t" + flags + "\t0\t0\t" + std::to_string(metric) + "\t" +
           mask + "\t0\t0\t0\n";
}

TEST(DefaultUplink, TheLowestMetricDefaultRouteWithItsGatewayAndAddress) {
    struct Case {
        const char* what;
        std::string table;
        std::optional<Uplink> expected;
    } cases[] = {
        {"one default route through a gateway (the kernel's word is in network order)",
         std::string(kHeader) + route("lo", "0001A8C0", "00000000", "0001", 0, "00FFFFFF") +
             route("lo", "00000000", "0101A8C0", "0003", 0, "00000000"),
         Uplink{"lo", "192.168.1.1", "127.0.0.1"}},
        {"the lower metric wins, whichever comes first",
         std::string(kHeader) + route("nosuch0", "00000000", "0105C90A", "0003", 200, "00000000") +
             route("lo", "00000000", "0101C90A", "0003", 100, "00000000"),
         Uplink{"lo", "10.201.1.1", "127.0.0.1"}},
        {"a route that is not up does not count",
         std::string(kHeader) + route("lo", "00000000", "0101C90A", "0002", 0, "00000000"), std::nullopt},
        {"a point-to-point default route has no gateway; an interface without address none",
         std::string(kHeader) + route("nosuch0", "00000000", "00000000", "0001", 0, "00000000"),
         Uplink{"nosuch0", "", ""}},
        {"no default route",
         std::string(kHeader) + route("lo", "0001A8C0", "00000000", "0001", 0, "00FFFFFF"), std::nullopt},
        {"a broken line is skipped", std::string(kHeader) + "lo\t00000000\n", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_uplink(c.table), c.expected) << c.what;
    }
    EXPECT_EQ((Uplink{"c1", "10.201.5.1", "10.201.5.2"}).describe(), "c1 10.201.5.2 via 10.201.5.1");
}

class UplinkWatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClientConfigure::instance()->localAddress = "10.201.1.2";
        current = Uplink{"c0", "10.201.1.1", "10.201.1.2"};
        changes = std::make_shared<FakeNetworkChangeSource>();
        settle = std::make_shared<zvtest::ManualTimer>();
        watch = std::make_shared<UplinkWatch>(
            io, [this] { return current; }, [this](const Uplink& u) { protectedOn.push_back(u.interface); },
            changes, settle);
        watch->setTarget(target);
        watch->setMovedCallback([this](const Uplink& from, const Uplink& to) {
            moved.push_back(from.interface + ">" + to.interface);
        });
        ASSERT_TRUE(watch->start());
    }
    void TearDown() override {
        watch->stop();
        ClientConfigure::instance()->localAddress.clear();
    }
    // The kernel says something changed; the watch takes the notice on its
    // loop and reads the uplink once the burst has settled.
    void notice(NetworkChange::Kind kind, int family = AF_INET, uint32_t table = 254) {
        noticeOnly(kind, family, table);
        if (settle->pending()) {
            EXPECT_EQ(settle->armedTicks, UplinkWatch::kSettleTicks);
            settle->fire();
        }
    }
    void noticeOnly(NetworkChange::Kind kind, int family = AF_INET, uint32_t table = 254) {
        NetworkChange change;
        change.kind = kind;
        change.family = family;
        change.table = table;
        changes->push(change);
        io->restart();
        io->poll();
    }

    std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
    std::optional<Uplink> current;
    std::shared_ptr<FakeNetworkChangeSource> changes;
    std::shared_ptr<zvtest::ManualTimer> settle;
    // What the watch posted to the data plane.
    std::shared_ptr<zvtest::RecordingTarget> target = std::make_shared<zvtest::RecordingTarget>();
    std::shared_ptr<UplinkWatch> watch;
    std::vector<std::string> protectedOn;
    std::vector<std::string> moved;
};

TEST_F(UplinkWatchTest, AMoveOfTheRouteTakesTheProtectionAndTheAddressThenPostsThePathChange) {
    current = Uplink{"c1", "10.201.5.1", "10.201.5.2"};
    notice(NetworkChange::Kind::Route);
    EXPECT_EQ(protectedOn, (std::vector<std::string>{"c1"}));
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.5.2");
    EXPECT_EQ(target->types, (std::vector<uint32_t>{NETWORK_TO_WIFI}));
    EXPECT_EQ(moved, (std::vector<std::string>{"c0>c1"}));
    // Another notice of the same uplink: nothing more.
    notice(NetworkChange::Kind::Address);
    EXPECT_EQ(target->types.size(), 1u);
    // And back.
    current = Uplink{"c0", "10.201.1.1", "10.201.1.2"};
    notice(NetworkChange::Kind::Route);
    EXPECT_EQ(protectedOn, (std::vector<std::string>{"c1", "c0"}));
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.1.2");
    EXPECT_EQ(watch->moves(), 2u);
}

// The divert document, handed over again at every "CONNECTED", names the
// uplink of the start: once moved, the sockets keep the new one's address.
TEST_F(UplinkWatchTest, TheAddressOfTheMoveOutlivesALaterDivertDocument) {
    watch->keepLocalAddress();
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.1.2") << "nothing moved yet";
    current = Uplink{"c1", "10.201.5.1", "10.201.5.2"};
    notice(NetworkChange::Kind::Route);
    ClientConfigure::instance()->localAddress = "10.201.1.2";
    watch->keepLocalAddress();
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.5.2");
    EXPECT_EQ(target->types.size(), 1u) << "no second path change";
}

TEST_F(UplinkWatchTest, ANewAddressOrGatewayOnTheSameInterfaceIsAPathChange) {
    current = Uplink{"c0", "10.201.1.1", "10.201.1.22"};
    notice(NetworkChange::Kind::Address);
    EXPECT_EQ(target->types.size(), 1u);
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.1.22");
    current = Uplink{"c0", "10.201.1.254", "10.201.1.22"};
    notice(NetworkChange::Kind::Route);
    EXPECT_EQ(target->types.size(), 2u);
    EXPECT_EQ(protectedOn, (std::vector<std::string>{"c0", "c0"}));
}

TEST_F(UplinkWatchTest, ChangesThatLeaveTheRouteAloneDoNothing) {
    // A second uplink comes up, gets an address and a route of its own, an
    // IPv6 address comes and goes, the local table moves: the default route
    // stays where it was.
    for (auto kind : {NetworkChange::Kind::Link, NetworkChange::Kind::Address, NetworkChange::Kind::Route,
                      NetworkChange::Kind::Overrun}) {
        notice(kind);
    }
    notice(NetworkChange::Kind::Address, AF_INET6);
    notice(NetworkChange::Kind::Route, AF_INET, 255);
    if (settle->pending()) {
        settle->fire();
    }
    EXPECT_TRUE(target->types.empty());
    EXPECT_TRUE(protectedOn.empty());
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.1.2");
}

// A new lease as the kernel tells it: the old address goes (the default
// route with it), the new one is announced before its subnet's route is in
// place, the default route is set again. The sockets move once, when the
// burst has settled, to the whole new uplink.
TEST_F(UplinkWatchTest, ABurstOfNoticesIsReadOnceItHasSettled) {
    current = Uplink{"c0", "10.201.1.1", ""};
    noticeOnly(NetworkChange::Kind::Address);
    current.reset();
    noticeOnly(NetworkChange::Kind::Route);
    current = Uplink{"c0", "", "10.201.1.22"};
    noticeOnly(NetworkChange::Kind::Address);
    current = Uplink{"c0", "10.201.1.1", "10.201.1.22"};
    noticeOnly(NetworkChange::Kind::Route);
    EXPECT_TRUE(target->types.empty()) << "nothing before the burst settled";
    ASSERT_TRUE(settle->pending());
    EXPECT_EQ(settle->armedTicks, UplinkWatch::kSettleTicks);
    settle->fire();
    EXPECT_EQ(target->types, (std::vector<uint32_t>{NETWORK_TO_WIFI}));
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.201.1.22");
}

// A link that goes down is announced before its routes are flushed, and the
// flush is not announced: the settle read finds the route that is left.
TEST_F(UplinkWatchTest, TheSettleReadCatchesARouteTheKernelFlushedWithoutANotice) {
    noticeOnly(NetworkChange::Kind::Link);
    current = Uplink{"c1", "10.201.5.1", "10.201.5.2"};
    ASSERT_TRUE(settle->pending());
    settle->fire();
    EXPECT_EQ(target->types.size(), 1u);
    EXPECT_EQ(protectedOn, (std::vector<std::string>{"c1"}));
}

// Notices that never stop (a flapping link) do not hold the move back for
// long: a burst older than its limit (a second) is read at once.
TEST_F(UplinkWatchTest, ABurstThatGoesOnIsReadAfterASecond) {
    const auto longest = UplinkWatch::longestBurst();
    UplinkWatch::longestBurst() = std::chrono::milliseconds(20);
    noticeOnly(NetworkChange::Kind::Link);
    current = Uplink{"c1", "10.201.5.1", "10.201.5.2"};
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    noticeOnly(NetworkChange::Kind::Link);
    UplinkWatch::longestBurst() = longest;
    EXPECT_EQ(target->types.size(), 1u);
}

TEST_F(UplinkWatchTest, AnUplinkThatGoesAndComesBackTheSameMovesNothing) {
    current.reset();
    notice(NetworkChange::Kind::Link);
    EXPECT_TRUE(target->types.empty());
    current = Uplink{"c0", "", ""};  // up again, its address not there yet
    notice(NetworkChange::Kind::Link);
    EXPECT_TRUE(target->types.empty());
    current = Uplink{"c0", "10.201.1.1", "10.201.1.2"};
    notice(NetworkChange::Kind::Route);
    EXPECT_TRUE(target->types.empty()) << "the sockets are still bound where they were";
    // Gone again, and back on another network this time.
    current.reset();
    notice(NetworkChange::Kind::Link);
    current = Uplink{"c0", "10.9.9.1", "10.9.9.7"};
    notice(NetworkChange::Kind::Address);
    EXPECT_EQ(target->types.size(), 1u);
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "10.9.9.7");
}

TEST_F(UplinkWatchTest, AnEmptyLocalAddressStaysEmptyAndAStoppedWatchPostsNothing) {
    ClientConfigure::instance()->localAddress.clear();
    current = Uplink{"c1", "10.201.5.1", "10.201.5.2"};
    notice(NetworkChange::Kind::Route);
    EXPECT_EQ(target->types.size(), 1u);
    EXPECT_EQ(ClientConfigure::instance()->localAddress, "") << "the engine binds no address then";
    watch->stop();
    current = Uplink{"c0", "10.201.1.1", "10.201.1.2"};
    changes->push(NetworkChange{});
    io->restart();
    io->poll();
    watch->check();
    EXPECT_EQ(target->types.size(), 1u);
}

}  // namespace
}  // namespace zvproxy
