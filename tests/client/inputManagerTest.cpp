/*
 * Drives the client's packet inputs through InputManager: which kind numbers give a working input,
 * how an interface report becomes connect info, how the tunnel option text and local address are
 * derived, and how the split-flow input moves datagrams. Messages a manager posts go to its
 * target, here a Recorder that keeps them for comparison, while log output is read back through
 * LogCapture. Target and socket are set before init, because init can already post an error and
 * the split-flow input stays inert without a socket.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "daemon/client/inputManager.h"
#include "daemon/client/splitFlowInput.h"
#include "daemon/client/tunInput.h"
#include "daemon/common/clientConfigure.h"
#include "tests/client/engineFakes.h"
#include "tests/client/logCapture.h"

namespace zvproxy {
namespace {

// Records what the input manager posts.
class Recorder : public IntermediaryBase {
  public:
    void onTunMessage(uint32_t type, BufferPtr& buffer) override {
        types.push_back(type);
        // A null buffer is recorded as empty text, so types and texts keep the same length and one
        // index names the same message in both.
        texts.push_back(buffer ? std::string(reinterpret_cast<const char*>(buffer->c_data()), buffer->size())
                               : "");
        last = buffer;
    }
    std::shared_ptr<OutputTransportBase> onDataMessage(EndPointAdapter, EndPointAdapter, uint32_t) override {
        return nullptr;
    }
    std::vector<uint32_t> types;
    std::vector<std::string> texts;
    BufferPtr last;
};

BufferPtr bytes(const std::string& text) {
    return BufferPtr(new BufferAllocated(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0));
}

class Inputs : public ::testing::Test {
  protected:
    void TearDown() override { ClientConfigure::instance()->resetToDefaults(); }
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

TEST_F(Inputs, InitByKind) {
    auto io = std::make_shared<boost::asio::io_context>();
    for (uint32_t kind : {1u, 2u, 7u}) {
        // One capture per pass: the constructor points the shared logger at its own list and the
        // destructor shuts that logger down, so two captures must not overlap.
        testing::LogCapture log;
        InputManager manager(kind);
        EXPECT_FALSE(manager.init(io));
        EXPECT_TRUE(log.texts("error").empty()) << kind;
    }
    testing::LogCapture log;
    // init returns false here just as for 1, 2 and 7 above; the log line is what tells an unknown
    // kind from those.
    InputManager unknown(5);
    EXPECT_FALSE(unknown.init(io));
    EXPECT_EQ(log.texts("error"), std::vector<std::string>{"unknow mode type:5"});

    InputManager split(10);
    EXPECT_TRUE(split.init(io));  // without a socket the input is inert
    log.clear();
    BufferPtr packet = bytes("p");
    split.writePacket(packet);
    EXPECT_EQ(log.texts("error"), std::vector<std::string>{"split flow udp socket is nullptr"});
}

TEST_F(Inputs, ConnectInfoFromTheInterfaceReport) {
    ClientConfigure* settings = ClientConfigure::instance();
    settings->serverAddress = "203.0.113.10";
    settings->connectedServerPort = 7025;
    settings->mode = 8;

    InputManager tun(0);
    tun.setTarget(recorder);
    EXPECT_EQ(tun.getConnectInfo(), ConnectInfo{});
    // The report opens with a UTF-8 byte order mark that parsing has to get past. A wrong type, as
    // for vip6, empties that one field and leaves the others intact.
    BufferPtr info = bytes(
        "\xEF\xBB\xBF{\"vip4\":\"10.10.10.2\",\"vgw4\":\"10.10.10.1\",\"vip6\":7,\"tunName\":\"utun3\"}");
    tun.parseTunInfo(info);
    ConnectInfo got = tun.getConnectInfo();
    EXPECT_EQ(got.vip4, "10.10.10.2");
    EXPECT_EQ(got.vgw4, "10.10.10.1");
    EXPECT_EQ(got.vip6, "");  // not a string
    EXPECT_EQ(got.tunName, "utun3");
    EXPECT_EQ(got.serverAddress, "203.0.113.10");
    EXPECT_EQ(got.port, "7025");
    EXPECT_EQ(got.mode, 0);
    EXPECT_EQ(recorder->types, std::vector<uint32_t>{TUN_CONNECTED});

    InputManager split(10);
    split.setTarget(recorder);
    split.parseTunInfo(info);
    got = split.getConnectInfo();
    EXPECT_EQ(got.vip4, "10.10.10.2");
    // Kind 10 keeps the reported addresses but puts a fixed name and index in place of utun3. It
    // also takes mode 8 from the settings, where kind 0 left the mode at 0.
    EXPECT_EQ(got.tunName, "RPC");
    EXPECT_EQ(got.tunIndex, "-1");
    EXPECT_EQ(got.mode, 8);

    InputManager wfp(3);
    wfp.setTarget(recorder);
    BufferPtr garbage = bytes("not json");
    wfp.parseTunInfo(garbage);
    EXPECT_EQ(recorder->types.back(), TUN_CONNECTED);
    EXPECT_EQ(wfp.routeForPacket(nullptr, 0), "local");
    wfp.setPacketCallback([](const uint8_t*, uint32_t) { return std::string("tunnel"); });
    EXPECT_EQ(wfp.routeForPacket(nullptr, 0), "tunnel");
}

TEST(TunOptions, TextByProductAndName) {
    TunDnsDefaults dns;
    TunOptionParts parts{"trimbly-mac", "10.10.10.2", "10.10.10.1", "255.255.255.0", ""};
    const std::string mac = buildTunOptionText(parts, dns);
    EXPECT_EQ(
        mac,
        "dhcp-option DNS 8.8.8.8,route-gateway 10.10.10.1,topology subnet,ifconfig 10.10.10.2 255.255.255.0,"
        "peer-id 12014848,route 6.6.6.6/32,route 1.0.0.0/8,route 2.0.0.0/7,route 4.0.0.0/6,route 8.0.0.0/5,"
        "route 16.0.0.0/4,route 32.0.0.0/3,route 64.0.0.0/2,route 128.0.0.0/1");
    for (const char* other : {"", "trimbly-windows", "Trimbly-mac"}) {
        parts.productType = other;
        // rfind from position 0 can match only at the start, so this is a starts-with test. The
        // product name has to match exactly, case included, to get the other DNS server.
        EXPECT_EQ(buildTunOptionText(parts, dns).rfind("dhcp-option DNS 119.29.29.29,", 0), 0u) << other;
    }
    // productType still holds the last value of the loop, so otherDns is the server that applies.
    dns.otherDns = "192.0.2.53";
    parts.deviceName = "zv0";
    const std::string named = buildTunOptionText(parts, dns);
    EXPECT_EQ(named.rfind("dhcp-option DNS 192.0.2.53,", 0), 0u);
    EXPECT_EQ(named.substr(named.size() - 8), ",dev zv0");
}

TEST(TunOptions, UnparsableLocalAddressIsRefused) {
    EXPECT_EQ(tunLocalAddress(""), "10.10.10.2");
    EXPECT_EQ(tunLocalAddress("10.20.30.40"), "10.20.30.40");
    // An empty text means the default address, but a malformed one gives no value: 256 exceeds an
    // octet, and even a trailing space is refused.
    for (const char* bad : {"10.20.30", "255.255.255.256", "hello", "10.0.0.1 ", "::1"}) {
        EXPECT_FALSE(tunLocalAddress(bad).has_value()) << bad;
    }
}

TEST_F(Inputs, BadTunAddressGivesTunErrorNotAnAllOnesInterface) {
    ClientConfigure::instance()->tunIp = "10.0.0";
    auto io = std::make_shared<boost::asio::io_context>();
    auto manager = std::make_shared<InputManager>(0);
    manager->setTarget(recorder);
    testing::LogCapture log;
    EXPECT_FALSE(manager->init(io));
    ASSERT_EQ(recorder->types, std::vector<uint32_t>{TUN_ERROR});
    EXPECT_EQ(recorder->texts[0], R"({"errno":22,"message":"invalid tun address"})");
    EXPECT_EQ(log.texts("error").back(), "TunInput initial failed");
    manager->stop();
}

// The split-flow input over a real loopback UDP pair.
TEST_F(Inputs, SplitFlowCarriesDatagramsBothWays) {
    using boost::asio::ip::udp;
    auto io = std::make_shared<boost::asio::io_context>();
    auto socket =
        std::make_shared<udp::socket>(*io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    udp::socket peer(*io, udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    // Binding to port 0 lets the system pick the ports, so the two ends can be connected only
    // after both are bound.
    socket->connect(peer.local_endpoint());
    peer.connect(socket->local_endpoint());

    auto manager = std::make_shared<InputManager>(10);
    manager->setSplitFlowSocket(socket);
    manager->setTarget(recorder);
    ASSERT_TRUE(manager->init(io));

    peer.send(boost::asio::buffer(std::string("Eone")));
    peer.send(boost::asio::buffer(std::string("Etwo")));
    // An empty datagram is valid UDP and completes a receive with 0 bytes. The input logs it as a
    // failed read, posts no message and goes on receiving.
    peer.send(boost::asio::buffer(std::string()));
    testing::LogCapture log;
    while (recorder->types.size() < 2 || log.texts("error").empty()) {
        io->run_one_for(std::chrono::seconds(2));
        ASSERT_LT(recorder->types.size(), 3u);
    }
    EXPECT_EQ(recorder->texts, (std::vector<std::string>{"Eone", "Etwo"}));
    EXPECT_EQ(log.texts("error"), std::vector<std::string>{"split flow server read message failed:0"});

    BufferPtr reply = bytes("Eback");
    manager->writePacket(reply);
    char got[16] = {};
    size_t n = peer.receive(boost::asio::buffer(got));
    EXPECT_EQ(std::string(got, n), "Eback");

    log.clear();
    manager->stop();
    // stop cancels the pending receive, but its handler runs only when the loop does. One error
    // line shows both that a receive was still pending after the empty datagram and that the
    // cancelled one is not started again.
    io->run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.texts("error").size(), 1u);  // the cancelled receive, and nothing after it
}

}  // namespace
}  // namespace zvproxy
