/*
 * Runs TCP, UDP and cellular probes of PingProxy against loopback sockets and checks the outcome
 * each one reports. A probe first announces its socket through the callback, which may refuse it,
 * and later reports success or failure through the same callback; the fixture sorts these into
 * created and reports. Handlers run on the test's own thread, either inside start or while
 * runUntil drives io, so the shared vectors need no lock. Time-out, interface name and protect
 * hook are process-wide and are put back after each test.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <map>
#include <optional>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/ping/probeSockets.h"

namespace zvproxy::ping {
namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;

// A probe's final outcome; socket announcements are kept apart in created.
struct Report {
    int index;
    PINGCALLBACKTYPE kind;
    PINGTYPE type;
};

class ProbeSocketsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ProbeSettings::timeoutTicks() = 100;  // about 0.1 s
        // The hook captures the fixture, so TearDown must clear it before the fixture is
        // destroyed.
        ClientConfigure::instance()->protectSocket = [this](int, bool) {
            ++protects;
            return true;
        };
    }
    void TearDown() override {
        ProbeSettings::timeoutTicks() = 0;
        ProbeSettings::cellularInterface() = "pdp_ip0";
        ClientConfigure::instance()->protectSocket = nullptr;
    }
    // For a PING_SOCKET_CREATED call the return value decides whether the probe may use the
    // socket; false makes it fail.
    PingCallback recorder(bool allowSocket = true) {
        return [this, allowSocket](int index, PINGCALLBACKTYPE kind, PINGTYPE type, int handle) {
            if (kind == PING_SOCKET_CREATED) {
                EXPECT_GT(handle, 0);
                created.push_back(index);
                return allowSocket;
            }
            reports.push_back({index, kind, type});
            return true;
        };
    }
    // Gives up after 200 rounds of 10 ms, about 2 s, well beyond the 0.1 s probe time-out. It can
    // therefore return with fewer reports than asked for, and callers must check the size before
    // indexing.
    void runUntil(size_t count) {
        for (int i = 0; i < 200 && reports.size() < count; ++i) {
            io.run_for(std::chrono::milliseconds(10));
        }
    }

    boost::asio::io_context io;
    std::vector<Report> reports;
    std::vector<int> created;
    int protects = 0;
};

TEST_F(ProbeSocketsTest, TcpProbeOutcomes) {
    // Port 0 lets the system pick a free port. No accept call is needed, since the kernel
    // completes the handshake for a listening socket.
    tcp::acceptor listening(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    // Bound only to learn a port number, then closed, so that connecting to it is refused.
    tcp::acceptor closedOne(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    const uint16_t closedPort = closedOne.local_endpoint().port();
    closedOne.close();
    PingProxy proxy(io, recorder());
    proxy.start(1, "127.0.0.1", PING_TCP, listening.local_endpoint().port());
    proxy.start(2, "127.0.0.1", PING_TCP, closedPort);
    // The listener is bound to the IPv4 loopback address only, so the same port on ::1 does not
    // answer.
    proxy.start(3, "::1", PING_TCP, listening.local_endpoint().port());
    proxy.start(4, "not-an-address", PING_TCP, 80);
    // Types 0 and 4 are dropped silently: they leave neither a report nor a created entry.
    proxy.start(5, "127.0.0.1", static_cast<PINGTYPE>(0), 80);
    proxy.start(6, "127.0.0.1", static_cast<PINGTYPE>(4), 80);
    runUntil(4);
    ASSERT_EQ(reports.size(), 4u);
    // Keyed by index because the order in which probes finish is not fixed.
    std::map<int, PINGCALLBACKTYPE> byIndex;
    for (const Report& r : reports) {
        byIndex[r.index] = r.kind;
        EXPECT_EQ(r.type, PING_TCP);
    }
    EXPECT_EQ(byIndex.at(1), PING_SUCCESS);
    EXPECT_EQ(byIndex.at(2), PING_FAILED);
    EXPECT_EQ(byIndex.at(3), PING_FAILED);
    EXPECT_EQ(byIndex.at(4), PING_FAILED);
    // Index 4 is listed too, so the socket is announced even when the address text turns out to be
    // invalid.
    EXPECT_EQ(created, (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(ProbeSocketsTest, RefusedSocketFailsAtOnce) {
    PingProxy proxy(io, recorder(false));
    proxy.start(7, "127.0.0.1", PING_TCP, 9);
    // io has not run yet, so the callback fired within start; callers must be ready for that
    // re-entry.
    ASSERT_EQ(reports.size(), 1u) << "reported inside start";
    EXPECT_EQ(reports[0].kind, PING_FAILED);
}

TEST_F(ProbeSocketsTest, CellularProbeWithoutInterfaceNeverUsesDefaultRoute) {
    // This listener is reachable by ordinary routing, so a probe that fell back to it would
    // succeed and fail the test.
    tcp::acceptor listening(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    ProbeSettings::cellularInterface() = "nocell0";
    PingProxy proxy(io, recorder());
    proxy.start(1, "127.0.0.1", PING_TCP_CELLULAR, listening.local_endpoint().port());
    runUntil(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, PING_FAILED);
    EXPECT_EQ(reports[0].type, PING_TCP_CELLULAR);
    EXPECT_TRUE(created.empty()) << "cellular probes bind themselves";
    if (getuid() == 0) {
        // With the interface present (loopback standing in), the probe gets through.
        reports.clear();
        ProbeSettings::cellularInterface() = "lo";
        proxy.start(2, "127.0.0.1", PING_TCP_CELLULAR, listening.local_endpoint().port());
        runUntil(1);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].kind, PING_SUCCESS);
    }
}

TEST_F(ProbeSocketsTest, UdpProbeAnswerSilenceAndProtect) {
    udp::socket echo(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    // Bound but never read, so the datagram is accepted without any reply and only the time-out
    // can end probe 2.
    udp::socket silent(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    std::array<uint8_t, 16> got{};
    udp::endpoint from;
    echo.async_receive_from(boost::asio::buffer(got), from, [&](auto error, size_t bytes) {
        EXPECT_FALSE(error);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), bytes), "ZV");
        // The reply differs from the "ZV" that was sent, and the probe still succeeds: its content
        // is not compared.
        echo.send_to(boost::asio::buffer("other", 5), from);
    });
    PingProxy proxy(io, recorder());
    proxy.start(1, "127.0.0.1", PING_UDP, echo.local_endpoint().port());
    proxy.start(2, "127.0.0.1", PING_UDP, silent.local_endpoint().port());
    runUntil(2);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].index, 1);
    EXPECT_EQ(reports[0].kind, PING_SUCCESS);
    EXPECT_EQ(reports[1].index, 2);
    EXPECT_EQ(reports[1].kind, PING_FAILED) << "no answer ends in a time-out";
    // The protect hook runs once for each UDP probe.
    EXPECT_EQ(protects, 2);

    reports.clear();
    ClientConfigure::instance()->protectSocket = nullptr;
    proxy.start(3, "127.0.0.1", PING_UDP, echo.local_endpoint().port());
    // Without a hook the UDP probe fails inside start, before io runs again.
    ASSERT_EQ(reports.size(), 1u) << "no protect hook, no probe";
    EXPECT_EQ(reports[0].kind, PING_FAILED);
}

TEST_F(ProbeSocketsTest, StoppedProbeReportsNothing) {
    udp::socket silent(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    PingProxy proxy(io, recorder());
    proxy.start(1, "127.0.0.1", PING_UDP, silent.local_endpoint().port());
    proxy.stopUdp(1);
    // Stopping an index twice, or one that was never started, has no effect.
    proxy.stopUdp(1);
    proxy.stopTcp(9);
    // Twice the 0.1 s time-out, so a probe that was still alive would have reported its failure by
    // now.
    io.run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace zvproxy::ping
