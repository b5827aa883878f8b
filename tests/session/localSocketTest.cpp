// Direct sockets reaching a host in a test network namespace, and the
// socket-protect hook on every relay and direct socket.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/optionInfo.h"
#include "daemon/session/localTcp.h"
#include "daemon/session/localUdp.h"
#include "daemon/session/tunnelIcmpV2.h"
#include "daemon/session/tunnelTcp.h"
#include "daemon/session/tunnelUdp.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/session/fakePeer.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

// The settings are process-wide, so they are put back in a destructor, which also runs when an
// ASSERT leaves the test early. Otherwise a bind address or a hook would carry over into the next
// test.
struct SettingsGuard {
    ~SettingsGuard() {
        ClientConfigure::instance()->localAddress.clear();
        ClientConfigure::instance()->protectSocket = nullptr;
    }
};

EndPointAdapter hostEnd(uint16_t port, uint8_t protocol) {
    return EndPointAdapter(boost::asio::ip::make_address_v4(TestNet::host_ip()), port, protocol, "local", 0,
                           0);
}

// A socket stays in the network namespace it was created in, so the test thread can ask about
// descriptors made in the client or host namespace.
uint16_t localPortOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

std::string localAddressOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
    return text;
}

// Runs direct transports in a client namespace against echo servers in a host namespace. Each
// namespace has its own engine thread, and the tests hand work on a flow to the client's thread
// through run(). The network, threads and servers are shared by the suite, while the settings
// guard belongs to each test.
class DirectSockets : public ::testing::Test {
  protected:
    // One test network for the suite: making it is the slow part.
    static void SetUpTestSuite() {
        // Leaves the pointers null; SetUp() then skips each test before it looks at them.
        if (::getuid() != 0)
            return;
        // The process id keeps parallel runs apart, and the remainder limits the name to eight
        // characters: process 4123456 gives zvd23456.
        net = new TestNet("zvd" + std::to_string(::getpid() % 100000));
        // The failed network is kept, not deleted, so that SetUp() can report its error text.
        if (!net->ok())
            return;
        host = new EngineThread(net->host());
        client = new EngineThread(net->client());
        echo = host->run([] { return std::make_shared<EchoServers>(host->io(), TestNet::host_ip()); });
    }
    static void TearDownTestSuite() {
        // The echo servers are stopped on the thread that runs them, and the threads go before the
        // network whose namespaces they use. After a setup that stopped early the pointers are
        // null, and deleting those does nothing.
        if (host != nullptr && echo)
            host->run([] {
                echo->stop();
                return 0;
            });
        echo.reset();
        delete client;
        delete host;
        delete net;
        client = nullptr;
        host = nullptr;
        net = nullptr;
    }
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        ASSERT_TRUE(net != nullptr && net->ok()) << (net ? net->error() : "");
        ASSERT_TRUE(host->ok() && client->ok() && echo);
    }
    // A plain member, so it is destroyed with the fixture object after each test, unlike the
    // static members below.
    SettingsGuard guard;
    static inline TestNet* net = nullptr;
    static inline EngineThread* host = nullptr;
    static inline EngineThread* client = nullptr;
    static inline std::shared_ptr<EchoServers> echo;
};

}  // namespace

TEST_F(DirectSockets, TcpReachesTheHostBoundAndUnbound) {
    for (const std::string& local : {std::string(TestNet::client_ip()), std::string()}) {
        SCOPED_TRACE(local.empty() ? "unbound" : "bound");
        ClientConfigure::instance()->localAddress = local;
        auto out = std::make_shared<LocalTcp>(hostEnd(echo->tcpPort(), 6));
        // Attaching and connecting happen in one call on the engine thread, so the flow is in
        // place before connect() can report anything.
        TestFlow flow = client->run([&] {
            TestFlow f = attachFlow(*client, out);
            out->connect(client->io(), hostEnd(echo->tcpPort(), 6));
            return f;
        });
        std::vector<uint8_t> data(60000);
        // The pattern repeats every 256 bytes and 6000 is no multiple of that, so the ten pieces
        // start at different points in it; a lost or swapped piece breaks the comparison below.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7);
        // Sent before the connection is up: kept, then flushed on connect.
        for (size_t at = 0; at < data.size(); at += 6000) {
            client->run([&] {
                flow.input->offer(std::vector<uint8_t>(data.begin() + static_cast<long>(at),
                                                       data.begin() + static_cast<long>(at + 6000)));
            });
        }
        // The read loop pauses after each delivery until the input asks again.
        ASSERT_TRUE(waitUntil(
            [&] {
                // Asked again at each poll of the wait, because one request may bring only part of
                // the 60000 bytes.
                client->run([&] {
                    flow.session->startOutputRead(BufferPtr());
                    return 0;
                });
                return flow.input->stream().size() >= data.size();
            },
            milliseconds(5000)));
        EXPECT_EQ(flow.input->stream(), data);
        const int fd = client->run([&] { return out->socketHandle(); });
        // When unbound, the kernel picks the source address while connecting, and it is expected
        // to be the same client address.
        EXPECT_EQ(localAddressOf(fd), local.empty() ? TestNet::client_ip() : local);
        releaseFlow(*client, flow);
    }
}

TEST_F(DirectSockets, BoundUdpDeliversOnlyFromTheFlowsPeersUnlessNatOpen) {
    // A local address puts LocalUdp into bind mode: its socket is not connected to one peer, so
    // the kernel does not filter senders and the transport has to.
    ClientConfigure::instance()->localAddress = TestNet::client_ip();
    for (bool natOpen : {false, true}) {
        SCOPED_TRACE(natOpen ? "nat open" : "not nat open");
        auto out = std::make_shared<LocalUdp>(hostEnd(echo->udpPort(), 17));
        out->setNatOpen(natOpen);
        TestFlow flow = client->run([&] {
            TestFlow f = attachFlow(*client, out);
            out->connect(client->io(), hostEnd(echo->udpPort(), 17), "");
            return f;
        });
        EXPECT_TRUE(out->isBindMode());
        auto to = std::make_shared<EndPointAdapter>(hostEnd(echo->udpPort(), 17));
        // In bind mode the destination travels with each datagram.
        client->run([&] { flow.input->offer(bytesOf("ping"), to); });
        ASSERT_TRUE(flow.input->waitStream(4, milliseconds(2000)));
        const auto first = flow.input->deliveries()[0];
        ASSERT_TRUE(first.from);
        EXPECT_EQ(first.from->getAddressString(), TestNet::host_ip());
        EXPECT_EQ(first.from->getPort(), echo->udpPort());

        // Another host-side socket aims at the flow's port.
        const uint16_t port = localPortOf(client->run([&] { return out->socketHandle(); }));
        // This socket gets a port of its own from the kernel, so its datagram does not come from
        // the echo server's endpoint, the one peer the flow has sent to.
        const int intruder = TestNet::socket_in(net->host(), AF_INET, SOCK_DGRAM);
        ASSERT_GE(intruder, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, TestNet::client_ip(), &sa.sin_addr);
        ::sendto(intruder, "evil", 4, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::close(intruder);
        // A datagram from the real peer after it proves the intruder's was read.
        client->run([&] { flow.input->offer(bytesOf("pong"), to); });
        // Eight bytes are "ping" and "pong" when the intruder is dropped. With NAT open they can
        // be "ping" and "evil", hence the further wait for twelve.
        ASSERT_TRUE(flow.input->waitStream(8, milliseconds(2000)));
        if (natOpen) {
            flow.input->waitStream(12, milliseconds(2000));
            EXPECT_EQ(flow.input->deliveries().size(), 3u);
        } else {
            // Exactly one drop shows that the datagram did arrive and was refused, not lost on the
            // way.
            ASSERT_TRUE(waitUntil([&] { return out->droppedForeign() == 1; }, milliseconds(2000)));
            const auto d = flow.input->deliveries();
            ASSERT_EQ(d.size(), 2u);
            EXPECT_EQ(d[1].bytes, bytesOf("pong"));
        }
        EXPECT_FALSE(flow.session->isClosed());
        releaseFlow(*client, flow);
    }
}

TEST_F(DirectSockets, ConnectedUdpSurvivesAPortUnreachable) {
    // A port with nothing behind it, for now.
    const int probe = TestNet::socket_in(net->host(), AF_INET, SOCK_DGRAM);
    ASSERT_GE(probe, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, TestNet::host_ip(), &sa.sin_addr);
    // Binding to port 0 borrows a free port number; closing the socket below leaves that port
    // without a receiver.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    const uint16_t port = localPortOf(probe);
    ::close(probe);

    auto out = std::make_shared<LocalUdp>(hostEnd(port, 17));
    TestFlow flow = client->run([&] {
        TestFlow f = attachFlow(*client, out);
        out->connect(client->io(), hostEnd(port, 17), "");
        return f;
    });
    // With no local address set the socket is connected, and only a connected UDP socket is told
    // of a port-unreachable as a receive error.
    EXPECT_FALSE(out->isBindMode());
    ASSERT_TRUE(waitUntil([&] { return out->isConnected(); }, milliseconds(2000)));
    // No destination is given, as the connected socket has just one.
    client->run([&] { flow.input->offer(bytesOf("nobody")); });
    // The port-unreachable comes back as a refused receive; the flow stays.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(flow.session->isClosed());

    // Now something answers on that port.
    const int late = TestNet::socket_in(net->host(), AF_INET, SOCK_DGRAM);
    // The same address and port the flow is already connected to, so the answer sent from here
    // passes the kernel's check of the sender.
    sa.sin_port = htons(port);
    ASSERT_EQ(::bind(late, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    client->run([&] { flow.input->offer(bytesOf("hello")); });
    char buf[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // Polls before the receive, which would otherwise block the test for good if the flow had
    // stopped sending.
    ASSERT_TRUE(waitUntil(
        [&] {
            pollfd p{late, POLLIN, 0};
            return ::poll(&p, 1, 0) == 1;
        },
        milliseconds(2000)));
    const ssize_t n = ::recvfrom(late, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    // Five bytes is "hello"; "nobody" has six and was sent before this socket existed.
    ASSERT_EQ(n, 5);
    ::sendto(late, "world", 5, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    ::close(late);
    ASSERT_TRUE(flow.input->waitStream(5, milliseconds(2000)));
    EXPECT_EQ(flow.input->stream(), bytesOf("world"));
    releaseFlow(*client, flow);
}

TEST(SocketProtect, EveryRelayAndDirectSocketGoesThroughTheHook) {
    // Declared first and so destroyed last, after the engine.
    SettingsGuard guard;
    EngineThread engine;
    // Nothing has to answer on these ports: the hook is checked as soon as connect() returns, not
    // once a connection is up.
    const boost::asio::ip::udp::endpoint udpPeer(boost::asio::ip::address_v4::loopback(), 9);
    const boost::asio::ip::tcp::endpoint tcpPeer(boost::asio::ip::address_v4::loopback(), 9);
    const EndPointAdapter udpEnd(boost::asio::ip::address_v4::loopback(), 9, 17, "tunnel", 1, 0);
    const EndPointAdapter tcpEnd(boost::asio::ip::address_v4::loopback(), 9, 6, "tunnel", 1, 0);
    BufferPtr token = makeBuffer(std::vector<uint8_t>(12, 1));
    using Make = std::function<std::shared_ptr<OutputTransportBase>()>;
    // Each entry builds and connects one transport. They are kept as functions because each is run
    // twice, once with a hook that agrees and once with one that refuses.
    const std::vector<std::pair<const char*, Make>> transports = {
        {"TunnelTcp",
         [&] {
             auto t = std::make_shared<TunnelTcp>(OptionInfo(), tcpEnd, 1, token);
             t->connect(engine.io(), tcpPeer);
             return std::shared_ptr<OutputTransportBase>(t);
         }},
        {"TunnelUdp",
         [&] {
             auto t = std::make_shared<TunnelUdp>(OptionInfo(), udpEnd, 1, token, 0);
             t->connect(engine.io(), udpPeer);
             return std::shared_ptr<OutputTransportBase>(t);
         }},
        {"TunnelICMPV2",
         [&] {
             auto t = std::make_shared<TunnelICMPV2>(OptionInfo(), udpEnd, 1, token);
             t->connect(engine.io(), udpPeer);
             return std::shared_ptr<OutputTransportBase>(t);
         }},
        {"LocalTcp",
         [&] {
             auto t = std::make_shared<LocalTcp>(tcpEnd);
             t->connect(engine.io(), tcpEnd);
             return std::shared_ptr<OutputTransportBase>(t);
         }},
        {"LocalUdp",
         [&] {
             auto t = std::make_shared<LocalUdp>(udpEnd);
             t->connect(engine.io(), udpEnd, "");
             return std::shared_ptr<OutputTransportBase>(t);
         }},
    };
    for (const auto& [name, make] : transports) {
        SCOPED_TRACE(name);
        std::vector<std::pair<int, bool>> seen;
        // The hook holds a reference to this iteration's list, so it has to be replaced before the
        // list goes away; the refusing hook below does that.
        ClientConfigure::instance()->protectSocket = [&](int fd, bool basic) {
            seen.emplace_back(fd, basic);
            return true;
        };
        auto out = engine.run(make);
        // One call per transport: a second socket, or one opened without the hook, would change
        // the count.
        ASSERT_EQ(seen.size(), 1u);
        // The descriptor the hook saw must be the one the transport goes on to use, not one it
        // later replaced.
        EXPECT_EQ(seen[0].first, engine.run([&] { return out->socketHandle(); }));
        EXPECT_TRUE(seen[0].second);  // the flow's basic-flow flag
        engine.run([&] {
            out->close();
            return 0;
        });

        // A socket the hook refuses carries nothing: the creator gets the error.
        ClientConfigure::instance()->protectSocket = [](int, bool) { return false; };
        // The error thrown while connecting on the engine thread has to come out of run() on the
        // test thread.
        EXPECT_THROW(engine.run(make), boost::system::system_error);
    }
}
