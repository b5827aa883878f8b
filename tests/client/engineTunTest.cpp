// The engine with its real TUN input over the platform's stand-in device,
// command runner and dynamic store: nothing here touches the host's own
// interfaces, routes or DNS settings.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "platform/command/commandRunner.h"
#include "platform/dynstore/dynamicStore.h"
#include "platform/tundev/tunDevice.h"
#include "tests/client/engineFakes.h"
#include "tests/client/startDocument.h"

namespace zvproxy {
namespace {

using testing::eventually;

class EngineTun : public ::testing::Test {
  protected:
    void SetUp() override {
        set_command_runner(&runner);
        set_dynamic_store(&store);
        set_tun_device(&device);
        store.put("State:/Network/Global/IPv4", {{"PrimaryInterface", std::string("eth0")},
                                                 {"PrimaryService", std::string("eth0")},
                                                 {"Router", std::string("192.168.1.1")}});
        parts.tunnelSession = [this](clientSessionDelegator&, const EngineParts::Io&, uint32_t, uint32_t,
                                     bool) {
            return std::make_shared<testing::FakeSession>("tunnel", journal);
        };
        parts.delegator = [this](uint32_t, const EngineParts::Io&) {
            delegator = std::make_shared<testing::FakeDelegator>(journal);
            delegator->packetRoute = packetRoute;
            return delegator;
        };
        client = std::make_unique<socks5Client>(events.callback(), parts);
        client->initial(log.callback());
    }
    void TearDown() override {
        if (engine.joinable()) {
            client->stop();
            engine.join();
        }
        client.reset();
        ClientConfigure::instance()->resetToDefaults();
        set_tun_device(nullptr);
        set_dynamic_store(nullptr);
        set_command_runner(nullptr);
    }

    FakeCommandRunner runner;
    MemoryDynamicStore store;
    FakeTunDevice device;
    testing::Journal journal;
    testing::EventLog events;
    testing::SharedLog log;
    EngineParts parts;
    std::shared_ptr<testing::FakeDelegator> delegator;
    // The outTag the data plane's rules give every packet.
    std::string packetRoute = "tunnel";
    std::unique_ptr<socks5Client> client;
    std::thread engine;
};

TEST_F(EngineTun, DataPlaneComesUpOnTheDeviceAndStopRevertsIt) {
    std::promise<bool> result;
    const std::string document = testing::without(testing::kStartDocument, "/multiLink");
    engine = std::thread([&] { result.set_value(client->start(document, nullptr, nullptr)); });
    ASSERT_TRUE(eventually([&] { return events.has("CONNECTING"); }));
    boost::asio::post(*client->ioContext(), [&] { client->sessionConnected(0, 1024, 2080); });

    // The interface is up and the tunnel session was told.
    ASSERT_TRUE(eventually([&] { return journal.has("tunnel tunConnected"); })) << log.all();
    ConnectInfo info = client->getConnectInfo();
    EXPECT_FALSE(info.tunName.empty());
    EXPECT_EQ(info.vip4, "10.10.10.2");
    EXPECT_EQ(info.port, "2080");

    // A packet from the device reaches the data plane; one from the data
    // plane reaches the device.
    std::vector<uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[9] = 17;
    ASSERT_EQ(::send(device.peer_fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    ASSERT_TRUE(eventually([&] { return journal.has("delegator packet"); }));
    boost::asio::post(*client->ioContext(), [&] {
        BufferPtr out(new BufferAllocated(packet.data(), packet.size(), 0));
        delegator->postTunMessage(PACKET_TO_INPUT, out);
    });
    std::vector<uint8_t> got(4096);
    ssize_t n = -1;
    ASSERT_TRUE(eventually([&] {
        n = ::recv(device.peer_fd, got.data(), got.size(), MSG_DONTWAIT);
        return n > 0;
    }));
    EXPECT_EQ(static_cast<size_t>(n), packet.size());

    const size_t callsBefore = runner.calls().size();
    client->stop();
    auto future = result.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    EXPECT_TRUE(future.get());
    EXPECT_EQ(events.names().back(), "IDLE");
    // The interface's settings were taken back at stop.
    EXPECT_GT(runner.calls().size(), callsBefore);
}

// Once both ends are up the packet path is bound: the device's packets reach the data plane and the data
// plane writes straight to the device, and in the divert input's mode (kind 3) a packet its rules call
// "local" still goes straight back to the device instead. At stop the data plane lets go of the device.
struct PathCase {
    uint32_t kind;
    const char* route;
    bool toDataPlane;
};
class EngineTunPath : public EngineTun, public ::testing::WithParamInterface<PathCase> {};

TEST_P(EngineTunPath, BoundPacketPathCarriesPacketsBothWaysAndDivertsLocalOnes) {
    const PathCase c = GetParam();
    std::promise<bool> result;
    const std::string document = testing::without(testing::kStartDocument, "/multiLink");
    engine = std::thread([&] { result.set_value(client->start(document, nullptr, nullptr)); });
    ASSERT_TRUE(eventually([&] { return events.has("CONNECTING"); }));
    packetRoute = c.route;
    boost::asio::post(*client->ioContext(), [&, c] { client->sessionConnected(c.kind, 1024, 2080); });
    ASSERT_TRUE(eventually([&] { return journal.has("delegator init"); })) << log.all();
    ASSERT_TRUE(eventually([&] { return delegator->writerBindings.load() == 1; })) << log.all();
    EXPECT_TRUE(delegator->boundAfterInit);

    std::vector<uint8_t> packet(28, 0);
    packet[0] = 0x45;
    packet[9] = 17;
    packet[27] = 0x5A;
    ASSERT_EQ(::send(device.peer_fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    std::vector<uint8_t> got(4096);
    ssize_t n = -1;
    auto deviceGets = [&] {
        return eventually([&] {
            n = ::recv(device.peer_fd, got.data(), got.size(), MSG_DONTWAIT);
            return n > 0;
        });
    };
    if (c.toDataPlane) {
        ASSERT_TRUE(eventually([&] { return journal.has("delegator packet"); }));
        EXPECT_EQ(delegator->packets.back(), packet);
    } else {
        ASSERT_TRUE(deviceGets());
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), packet);
    }

    // The data plane's packet goes to the device through the writer it was bound to.
    std::promise<bool> written;
    packet[27] = 0xA5;
    boost::asio::post(*client->ioContext(), [&] {
        BufferAllocated out(packet.data(), packet.size(), 0);
        written.set_value(delegator->deviceWriter && delegator->deviceWriter->writePacket(out));
    });
    ASSERT_TRUE(written.get_future().get());
    ASSERT_TRUE(deviceGets());
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + n), packet);

    client->stop();
    ASSERT_EQ(result.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    engine.join();
    EXPECT_EQ(delegator->writerBindings.load(), 2);
    EXPECT_EQ(delegator->deviceWriter, nullptr);
    EXPECT_EQ(journal.count("delegator packet"), c.toDataPlane ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EngineTunPath,
                         ::testing::Values(PathCase{0, "local", true}, PathCase{3, "tunnel", true},
                                           PathCase{3, "local", false}),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                             return "kind" + std::to_string(info.param.kind) + "_" + info.param.route;
                         });

}  // namespace
}  // namespace zvproxy
