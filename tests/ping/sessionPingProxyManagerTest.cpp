/*
 * Runs the session ping manager against UDP echoes on loopback and checks the JSON documents it
 * uploads. A line maker handed to the manager swaps each line's real target for an echo's port and
 * notes which direct port was asked for. Pings, echoes and uploads share one io_context that the
 * test thread drives inside runTicks until enough documents have come. The last test sends no
 * pings and checks only that a refresh reaches a registered handler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/probeTimer.h"
#include "daemon/common/singleton.h"
#include "daemon/parse/processingHandlerManager.h"
#include "daemon/ping/sessionPingProxyManager.h"
#include "daemon/session/localUdp.h"

namespace zvproxy {
namespace {

using boost::asio::ip::udp;

// A UDP echo on loopback that returns each payload unchanged, dropping every
// dropEvery-th datagram (0: none) or all of them.
class Echo {
  public:
    Echo(boost::asio::io_context& io, int dropEvery, bool dropAll = false)
        : m_socket(io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0)),
          m_dropEvery(dropEvery),
          m_dropAll(dropAll) {
        read();
    }
    uint16_t port() const { return m_socket.local_endpoint().port(); }
    int received = 0;

  private:
    // One receive is outstanding at a time, because m_buffer and m_from are shared by all
    // datagrams; the next one starts only after the blocking send_to has finished with both.
    void read() {
        m_socket.async_receive_from(boost::asio::buffer(m_buffer), m_from, [this](auto error, size_t bytes) {
            if (error) {
                // Destroying the echo cancels the pending receive, and its handler then runs later
                // with an error, so it must return before touching any member.
                return;
            }
            ++received;
            // The count starts at 1 and includes dropped datagrams: with dropEvery 5 the 5th, 10th
            // and 15th are lost, which makes 8 in 40.
            const bool drop = m_dropAll || (m_dropEvery != 0 && received % m_dropEvery == 0);
            if (!drop) {
                m_socket.send_to(boost::asio::buffer(m_buffer.data(), bytes), m_from);
            }
            read();
        });
    }
    udp::socket m_socket;
    udp::endpoint m_from;
    std::array<uint8_t, 2048> m_buffer{};
    int m_dropEvery;
    bool m_dropAll;
};

// The speed-up is static state of ProbeClock, so TearDown puts it back to 1 for the tests that
// follow in the same process.
class PingLinesTest : public ::testing::Test {
  protected:
    void SetUp() override { ProbeClock::setSpeedUp(128); }
    void TearDown() override { ProbeClock::setSpeedUp(1); }

    // The tunnel line goes to tunnelEcho; the direct line to the echo that
    // stands for the node's direct port it asks for.
    void wire(SessionPingProxyManager& manager, Echo& tunnelEcho, std::map<uint16_t, Echo*> direct) {
        // The echo map is copied into the lambda, which outlives this call, but the echoes
        // themselves are only referenced and must live as long as the manager makes lines. A
        // direct port missing from the map makes at() throw.
        manager.setLineMaker([this, &tunnelEcho, direct](const std::string& type,
                                                         const EndPointAdapter& target) {
            const uint16_t port = type == "tunnel" ? tunnelEcho.port() : direct.at(target.getPort())->port();
            if (type == "local") {
                // One entry for each time a direct line is built, so the size of the list tells
                // how often it was rebuilt.
                directPorts.push_back(target.getPort());
            }
            EndPointAdapter to(boost::asio::ip::make_address_v4("127.0.0.1"), port, 17, type, 0, 0);
            auto line = std::make_shared<LocalUdp>(to);
            line->connect(*io, to, "");
            return line;
        });
    }
    // The limit is 20 s of real time, not sped-up time, and reaching it is no failure here:
    // callers must check documents.size() before they index into it.
    void runTicks(SessionPingProxyManager& manager, size_t reportsWanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (documents.size() < reportsWanted && std::chrono::steady_clock::now() < deadline) {
            io->run_for(std::chrono::milliseconds(20));
        }
        manager.stop();
    }

    Session::IoPtr io = boost::make_shared<boost::asio::io_context>();
    std::vector<std::string> documents;
    std::vector<uint16_t> directPorts;
};

// Gives the text after the first "from" up to the next "to". A missing "from" gives an empty
// string, on which std::stoi throws; with a missing "to" the length wraps to a huge value and
// substr cuts it to the rest of the text.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
    const size_t start = text.find(from);
    if (start == std::string::npos) {
        return "";
    }
    const size_t end = text.find(to, start + from.size());
    return text.substr(start + from.size(), end - start - from.size());
}

TEST_F(PingLinesTest, ReportsUnderLossWithPortRotation) {
    struct Case {
        const char* name;
        int tunnelDropEvery;
        // Losses expected among 40 pings: one in 5 gives 40 / 5 = 8.
        int lostLow;
        int lostHigh;
    };
    for (const Case& c : {Case{"no loss", 0, 0, 0}, Case{"20 % loss", 5, 8, 8}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture object, so what the first one collected has to go.
        documents.clear();
        directPorts.clear();
        Echo tunnelEcho(*io, c.tunnelDropEvery);
        Echo blocked(*io, 0, true);
        Echo open9993(*io, 0);
        Echo open9997(*io, 0);
        auto manager = std::make_shared<SessionPingProxyManager>(
            io, [this](uint32_t code, const std::string& event, const std::string& text) {
                EXPECT_EQ(code, 0u);
                EXPECT_EQ(event, "ADDITIONAL_NODE_UPLOAD");
                documents.push_back(text);
            });
        wire(*manager, tunnelEcho, {{9995, &blocked}, {9993, &open9993}, {9997, &open9997}});
        manager->start("10.9.8.7", 4000, 1, BufferPtr());
        runTicks(*manager, 42);
        ASSERT_GE(documents.size(), 42u);
        // Port 9995 is blocked: after two lost pings the direct line moves to
        // 9993 and stays there, while the tunnel line keeps its statistics.
        ASSERT_GE(directPorts.size(), 2u);
        EXPECT_EQ(directPorts[0], 9995);
        EXPECT_EQ(directPorts[1], 9993);
        EXPECT_EQ(directPorts.size(), 2u) << "the direct port rotated without direct losses";
        // The 41st report is an average, right before a current one.
        EXPECT_NE(documents[40].find("\"eventName\":\"DELAY_DETECTION_AVERAGE\""), std::string::npos)
            << documents[40];
        EXPECT_NE(documents[41].find("\"eventName\":\"DELAY_DETECTION_CURRENT\""), std::string::npos);
        const std::string tunnel = between(documents[40], "\"tunnel\":", "}}}");
        const int lost = std::stoi(between(tunnel, "\"loss_times\":", ","));
        const int times = std::stoi(between(tunnel, "\"ping_times\":", ","));
        const int percent = std::stoi(between(tunnel, "\"pack_loss\":{\"value\":", ","));
        // Under load the ticks run late, so the 120 s window holds fewer of
        // them; the loss share stays about one in five.
        EXPECT_GE(times, 20);
        EXPECT_LE(times, 41);
        // The expected count scales with the pings in the window, give or take one: at 40 pings 8
        // losses allow 7 to 9, at 31 pings 8 * 31 / 40 = 6 allows 5 to 7.
        EXPECT_GE(lost, c.lostLow * times / 40 - 1) << documents[40];
        EXPECT_LE(lost, c.lostHigh * times / 40 + 1) << documents[40];
        if (c.lostHigh == 0) {
            EXPECT_EQ(lost, 0);
        }
        // Rounded, not cut: 8 of 41 is 19.5 % and must show as 20.
        EXPECT_EQ(percent, static_cast<int>(
                               std::lround(static_cast<float>(lost) / static_cast<float>(times) * 100.0f)));
        EXPECT_NE(tunnel.find("\"ip\":\"10.9.8.7\""), std::string::npos);
        EXPECT_EQ(documents[40].rfind("{\"type\":\"network\",\"eventName\":", 0), 0u);
        const std::string local = between(documents[40], "\"local\":", ",\"tunnel\"");
        // The two lost direct pings of port 9995 have aged out of the window.
        EXPECT_NE(local.find("\"pack_loss\":{\"value\":0,\"loss_times\":0,"), std::string::npos) << local;
        EXPECT_EQ(between(documents[0], "\"local\":{\"delay\":{\"value\":", ","), "-1") << documents[0];
        manager.reset();
    }
}

// A removed line moves the direct ping port on, whichever line it was: with
// only the tunnel line losing its pings, the direct line stays where it is
// and the port its next rebuild takes still changes.
TEST_F(PingLinesTest, LostTunnelLineAloneExchangesTheDirectPort) {
    Echo tunnelEcho(*io, 0, true);
    Echo direct(*io, 0);
    std::vector<uint16_t> portAtReport;
    // The callback is needed to construct the manager, so it reaches the manager through a pointer
    // that is filled in before start() and thus before the first report.
    SessionPingProxyManager* running = nullptr;
    auto manager = std::make_shared<SessionPingProxyManager>(
        io, [&](uint32_t, const std::string&, const std::string& text) {
            documents.push_back(text);
            portAtReport.push_back(running->directPort());
        });
    running = manager.get();
    // All three direct ports lead to one answering echo, so only the tunnel line loses pings.
    wire(*manager, tunnelEcho, {{9995, &direct}, {9993, &direct}, {9997, &direct}});
    manager->start("10.9.8.7", 4000, 1, BufferPtr());
    runTicks(*manager, 8);
    ASSERT_GE(documents.size(), 8u);
    EXPECT_EQ(directPorts, std::vector<uint16_t>{9995}) << "the direct line answered and was never rebuilt";
    EXPECT_EQ(portAtReport.front(), 9995);
    for (uint16_t port : {9993, 9997}) {
        EXPECT_NE(std::find(portAtReport.begin(), portAtReport.end(), port), portAtReport.end())
            << "the direct port never became " << port;
    }
    const std::string local = between(documents.back(), "\"local\":", ",\"tunnel\"");
    EXPECT_NE(local.find("\"loss_times\":0,"), std::string::npos) << local;
}

// The refresh reaches whatever handles "dup" operations.
TEST(PingLinesDupRule, RefreshHandsTheRuleToTheDupHandler) {
    struct Recording : IProcessingHandler {
        explicit Recording(std::vector<std::string>* seen) : IProcessingHandler("dup"), seen(seen) {}
        void process(const rapidjson::Value& value) override {
            seen->push_back(std::to_string(value["delayVariance"].GetDouble()) + "/" +
                            std::to_string(value["lostRate"].GetInt()));
        }
        std::vector<std::string>* seen;
    };
    std::vector<std::string> seen;
    // The registry takes ownership of the handler, so the results go to a vector outside it. The
    // handler keeps a pointer to that vector and must be unregistered before it goes out of scope.
    Singleton<ProcessingHandlerManager>::instance()->registerHandler("dup",
                                                                     std::make_unique<Recording>(&seen));
    auto io = boost::make_shared<boost::asio::io_context>();
    auto manager = std::make_shared<SessionPingProxyManager>(io, SessionPingProxyManager::Upload(),
                                                             [] { return int64_t{1'000'000'000}; });
    manager->refreshDupRule();
    Singleton<ProcessingHandlerManager>::instance()->unregisterHandler("dup");
    // Exactly one call, with both values zero; std::to_string prints a double with six decimals.
    EXPECT_EQ(seen, (std::vector<std::string>{"0.000000/0"}));
}

}  // namespace
}  // namespace zvproxy
