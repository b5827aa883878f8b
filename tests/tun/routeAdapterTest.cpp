/*
 * Passes routes through a RouteAdapter to a recording RouteInterface and checks what arrives there
 * and what is logged. The adapter adds its table index to each forwarded route, and its m_route
 * must be set before anything is forwarded. The fixture collects log lines for the cases that show
 * up there.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "daemon/common/plumoLog.h"
#include "daemon/tun/routeAdapter.h"

using namespace zvproxy;

namespace {

struct Recorder : RouteInterface {
    std::vector<std::string> routes, black;
    void addRoute(uint8_t flag, const IP::Route& r, int32_t index) override {
        routes.push_back(std::to_string(flag) + " " + r.to_string() + " " + std::to_string(index));
    }
    void addBlackRoute(const std::string& a) override { black.push_back(a); }
};

class RouteAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log callback captures this fixture, so TearDown must shut the log down before the
        // fixture goes.
        Singleton<PlumoLog>::instance()->init([this](const std::string& l) { lines.push_back(l); });
        Singleton<PlumoLog>::instance()->setLevel(1);
    }
    void TearDown() override { Singleton<PlumoLog>::instance()->shutdown(); }
    bool logged(const std::string& fragment) const {
        for (const auto& l : lines)
            if (l.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    std::vector<std::string> lines;
};

}  // namespace

TEST_F(RouteAdapterTest, WithoutInterfaceNothingHappens) {
    RouteAdapter a(5);
    // The address is in network byte order: 0x0A000001 is 10.0.0.1.
    a.addRoute(1, htonl(0x0A000001));
    a.addRouteText(1, "10.0.0.0/8");
    a.addBlackRoute("10.0.0.9");
    a.addBlackRoute("10.0.0.9");
    size_t n = 0;
    for (const auto& l : lines)
        n += l.find("m_route is nullptr") != std::string::npos;
    // Four calls without an interface leave two such lines.
    EXPECT_EQ(n, 2u);
}

TEST_F(RouteAdapterTest, ForwardsWithTheTableIndex) {
    auto rec = std::make_shared<Recorder>();
    RouteAdapter a(7);
    a.m_route = rec;
    a.addRoute(1, htonl(0x0A000001));
    a.addRouteText(1, "fd00::/8");
    // A bad prefix is caught and logged, so it neither throws here nor reaches the recorder.
    a.addRouteText(1, "10.0.0.0/33");
    a.addBlackRoute("10.0.0.9");
    EXPECT_EQ(rec->routes, (std::vector<std::string>{"1 10.0.0.1/32 7", "1 fd00::/8 7"}));
    EXPECT_EQ(rec->black, std::vector<std::string>{"10.0.0.9"});
    EXPECT_TRUE(logged("add route failed, reason:route_error: route : bad prefix length : 10.0.0.0/33"));

    // Index -1 stops routes, whose count stays at 2, but black routes still pass and grow from 1
    // to 2.
    RouteAdapter off(-1);
    off.m_route = rec;
    off.addRoute(1, htonl(0x0A000002));
    off.addBlackRoute("10.0.0.10");
    EXPECT_EQ(rec->routes.size(), 2u);
    EXPECT_EQ(rec->black.size(), 2u);
    EXPECT_EQ(RouteAdapter().m_route, nullptr);  // index from the engine settings
}
