// Local peers that are not who they claim. Each test runs in a network
// namespace of its own; root's programs are this process's sockets, the other
// local user is a child that dropped to nobody. The engine's listeners are
// real, its outputs the recording fakes of the other rpc tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <filesystem>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/redirect/redirectManager.h"
#include "daemon/rpc/rpcManager.h"
#include "daemon/rpc/rpcWire.h"
#include "platform/netlink/socketOwner.h"
#include "tests/rpc/peerNet.h"
#include "tests/rpc/rpcFakes.h"
#include "tests/session/logLines.h"

namespace zvproxy {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using rpctest::FakeTarget;
using rpctest::kNobody;
using rpctest::NobodyChild;
using rpctest::runUntil;

constexpr uint32_t kGame = 2048;
constexpr uint32_t kGameServer = 0x0AC90202u;  // 10.201.2.2

const char* kDivert = R"({"divert":{"apiVersion":"2","dns":{"servers":[],"defaultOutTag":"tunnel"},
  "routing":{"rules":[],"defaultOutTag":"tunnel"}}})";

std::string header(uint32_t action, uint32_t to, uint16_t port, uint8_t kind = 0) {
    const auto bytes = RpcBindRequest{kind, action, port, to, kGame, 0}.toBytes();
    return std::string(bytes.begin(), bytes.end());
}

// A datagram socket of this process (root's program) at address:port.
std::unique_ptr<udp::socket> boundUdp(boost::asio::io_context& io, const char* at, uint16_t port = 0) {
    auto socket = std::make_unique<udp::socket>(io, udp::endpoint(make_address(at), port));
    socket->non_blocking(true);
    return socket;
}

std::string receive(udp::socket& socket) {
    char chunk[4096];
    boost::system::error_code error;
    const size_t n = socket.receive(boost::asio::buffer(chunk), 0, error);
    return error ? std::string() : std::string(chunk, n);
}

// The other user's program, in its child: binds at:port, sends the
// datagrams, tells the parent and waits for its word (the flow answered), then
// exits 0 when nothing reached it within a moment, 11 when something did.
int sendAndListen(NobodyChild& line, const char* at, uint16_t port, const std::vector<std::string>& datagrams,
                  const udp::endpoint& to) {
    boost::asio::io_context own;
    udp::socket socket(own);
    socket.open(udp::v4());
    boost::system::error_code error;
    socket.bind(udp::endpoint(make_address(at), port), error);
    if (error) {
        return 10;
    }
    socket.non_blocking(true);
    for (const auto& datagram : datagrams) {
        socket.send_to(boost::asio::buffer(datagram), to, 0, error);
    }
    line.say();
    line.await();
    ::usleep(300 * 1000);
    return receive(socket).empty() ? 0 : 11;
}

class RpcPeersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: a network namespace and another user";
        }
        net = std::make_unique<rpctest::FreshNetns>();
        ClientConfigure* settings = ClientConfigure::instance();
        settings->resetToDefaults();
        settings->rpcAddress = "127.0.0.1";
        settings->rpcPort = 0;
        settings->gameId = kGame;
        setAuthorisedLocalPeer(std::nullopt);
        io = boost::make_shared<boost::asio::io_context>();
        target = std::make_shared<FakeTarget>();
        manager = std::make_shared<RpcManager>(io);
        manager->setTarget(target);
        ASSERT_TRUE(manager->setDivertConfig(kDivert));
        manager->init();
        ASSERT_TRUE(manager->udpEndpoint());
        rpcUdp = *manager->udpEndpoint();
    }
    void TearDown() override {
        if (manager) {
            manager->stop();
            spin(std::chrono::milliseconds(20));
            manager.reset();
        }
        setAuthorisedLocalPeer(std::nullopt);
        ClientConfigure::instance()->resetToDefaults();
        net.reset();
    }
    void spin(std::chrono::milliseconds time = std::chrono::milliseconds(5)) {
        runUntil(
            *io, [] { return false; }, time);
    }
    std::function<void()> stepper() {
        return [this] { spin(); };
    }
    std::shared_ptr<rpctest::FakeOutput> output(size_t i = 0) { return target->flows.at(i).output; }

    zvtest::LogLines logs;
    std::unique_ptr<rpctest::FreshNetns> net;
    boost::asio::io_context peerIo;
    boost::shared_ptr<boost::asio::io_context> io;
    std::shared_ptr<FakeTarget> target;
    std::shared_ptr<RpcManager> manager;
    udp::endpoint rpcUdp;
};

// Another user sends from root's port on another loopback address, once in
// addressed and once in bound form: none of it reaches root's flow, and the
// flow's replies go to root's socket alone.
TEST_F(RpcPeersTest, DatagramsFromTheSamePortOfAnotherAddressAreNotTheFlows) {
    auto root = boundUdp(peerIo, "127.0.0.1");
    const uint16_t port = root->local_endpoint().port();
    root->send_to(boost::asio::buffer(header(1, kGameServer, 27015) + "root-1"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output()->received == "root-1"; }));

    const udp::endpoint to = rpcUdp;
    const std::string forged = header(1, kGameServer, 27015) + "forged";
    NobodyChild forger([&](NobodyChild& line) {
        return sendAndListen(line, "127.0.0.2", port, {forged, "forged-bare", forged, "forged-bare"}, to);
    });
    ASSERT_EQ(forger.await(std::chrono::seconds(20), stepper()), '.');
    ASSERT_TRUE(
        runUntil(*io, [&] { return logs.has("from 127.0.0.2:" + std::to_string(port) + " refused"); }));
    spin(std::chrono::milliseconds(100));
    output()->answer("echo");
    forger.say();
    EXPECT_EQ(forger.wait(std::chrono::seconds(30), stepper()), 0);

    EXPECT_EQ(output()->datagrams, std::vector<std::string>{"root-1"});
    EXPECT_EQ(target->flows.size(), 1u);
    EXPECT_EQ(manager->udpProxyCount(), 1u);
    std::string reply;
    ASSERT_TRUE(runUntil(*io, [&] { return !(reply = receive(*root)).empty(); }));
    EXPECT_EQ(reply.substr(16), "echo");
}

// Root's program closes its socket and another user binds the same address
// and port: the flow ended with the socket, so nothing of the newcomer's gets
// in and no reply of the flow reaches it.
TEST_F(RpcPeersTest, FlowEndsWithItsPeersSocket) {
    struct Case {
        const char* what;
        std::string first;  // root's first datagram
        std::string later;  // what the newcomer sends
    } cases[] = {
        {"bound", header(0, kGameServer, 3074) + "hello", "forged"},
        {"addressed", header(1, kGameServer, 3074) + "hello", header(1, kGameServer, 3074) + "forged"},
        {"ping", header(4, kGameServer, 0, 1) + "hello", header(4, kGameServer, 0, 1) + "forged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        target->flows.clear();
        auto root = boundUdp(peerIo, "127.0.0.1");
        const uint16_t port = root->local_endpoint().port();
        root->send_to(boost::asio::buffer(c.first), rpcUdp);
        ASSERT_TRUE(runUntil(*io, [&] { return !target->flows.empty() && output()->received == "hello"; }));
        auto flowOutput = output();
        root.reset();
        // Long before the idle expiry: the kernel's notice ends it.
        ASSERT_TRUE(runUntil(*io, [&] { return manager->udpProxyCount() == 0; }));
        EXPECT_TRUE(logs.has("closed its socket, its flows end"));
        // Its relay side ends with it.
        EXPECT_GT(flowOutput->closed + flowOutput->cancelled, 0);

        const udp::endpoint to = rpcUdp;
        const std::string later = c.later;
        NobodyChild newcomer(
            [&](NobodyChild& line) { return sendAndListen(line, "127.0.0.1", port, {later}, to); });
        ASSERT_EQ(newcomer.await(std::chrono::seconds(20), stepper()), '.');
        ASSERT_TRUE(
            runUntil(*io, [&] { return logs.has("from 127.0.0.1:" + std::to_string(port) + " refused"); }));
        flowOutput->answer("for root only");
        newcomer.say();
        EXPECT_EQ(newcomer.wait(std::chrono::seconds(30), stepper()), 0);
        EXPECT_EQ(flowOutput->datagrams, std::vector<std::string>{"hello"});
        EXPECT_EQ(target->flows.size(), 1u);
        EXPECT_EQ(manager->udpProxyCount(), 0u);
    }
}

// Root's program that closes and binds again at once is a new socket: its
// old flow does not carry over, a new one is made for it.
TEST_F(RpcPeersTest, SameOwnerNewSocketIsANewFlow) {
    auto first = boundUdp(peerIo, "127.0.0.1");
    const uint16_t port = first->local_endpoint().port();
    first->send_to(boost::asio::buffer(header(0, kGameServer, 3074) + "one"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 1 && output(0)->received == "one"; }));
    first.reset();
    auto second = boundUdp(peerIo, "127.0.0.1", port);
    second->send_to(boost::asio::buffer(header(0, kGameServer, 3074) + "two"), rpcUdp);
    ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 2 && output(1)->received == "two"; }));
    EXPECT_EQ(output(0)->datagrams, std::vector<std::string>{"one"});
    EXPECT_EQ(manager->udpProxyCount(), 1u);
}

std::shared_ptr<RedirectManager> startRedirect(const boost::shared_ptr<boost::asio::io_context>& io,
                                               uint16_t port) {
    ClientConfigure::instance()->redirectAddress = "127.0.0.1";
    ClientConfigure::instance()->redirectPort = port;
    auto redirect = std::make_shared<RedirectManager>(
        io,
        [](const std::shared_ptr<EndPointAdapter>&, const std::shared_ptr<EndPointAdapter>&, uint32_t&,
           bool) { return std::string("tunnel"); },
        [](const uint8_t*, uint32_t) { return std::string("local"); });
    redirect->init();
    return redirect;
}

// Nobody else can bind beside the engine's listeners, whatever it asks for.
TEST_F(RpcPeersTest, ListenersCannotBeSharedByAnotherUser) {
    uint16_t redirectPort = 0;
    {
        boost::asio::io_context probe;
        tcp::acceptor free(probe, tcp::endpoint(make_address("127.0.0.1"), 0));
        redirectPort = free.local_endpoint().port();
    }
    auto redirect = startRedirect(io, redirectPort);
    ASSERT_TRUE(redirect->tcpEndpoint());
    ASSERT_TRUE(logs.has("redirect udp listen:127.0.0.1:" + std::to_string(redirectPort)));

    struct Listener {
        const char* what;
        int type;
        uint16_t port;
    };
    const Listener listeners[] = {
        {"rpc udp", SOCK_DGRAM, rpcUdp.port()},
        {"rpc tcp", SOCK_STREAM, rpcUdp.port()},
        {"redirect udp", SOCK_DGRAM, redirectPort},
        {"redirect tcp", SOCK_STREAM, redirectPort},
    };
    struct Ask {
        const char* what;
        bool reuseAddress;
        bool reusePort;
    };
    const Ask asks[] = {{"plain", false, false},
                        {"SO_REUSEADDR", true, false},
                        {"SO_REUSEPORT", false, true},
                        {"both", true, true}};
    NobodyChild squatter([&](NobodyChild& line) {
        for (const auto& listener : listeners) {
            for (const auto& ask : asks) {
                for (const char* at : {"127.0.0.1", "0.0.0.0"}) {
                    const int fd = ::socket(AF_INET, listener.type, 0);
                    const int on = 1;
                    if (ask.reuseAddress) {
                        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                    }
                    if (ask.reusePort) {
                        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
                    }
                    sockaddr_in where{};
                    where.sin_family = AF_INET;
                    where.sin_port = htons(listener.port);
                    inet_pton(AF_INET, at, &where.sin_addr);
                    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) == 0 &&
                                       (listener.type == SOCK_DGRAM || ::listen(fd, 1) == 0);
                    ::close(fd);
                    line.say(bound ? 'y' : 'n');
                }
            }
        }
        return 0;
    });
    for (const auto& listener : listeners) {
        for (const auto& ask : asks) {
            for (const char* at : {"127.0.0.1", "0.0.0.0"}) {
                EXPECT_EQ(squatter.await(std::chrono::seconds(20), stepper()), 'n')
                    << listener.what << " " << ask.what << " at " << at;
            }
        }
    }
    EXPECT_EQ(squatter.wait(std::chrono::seconds(30), stepper()), 0);
    redirect->stop();
    spin(std::chrono::milliseconds(20));
}

// A port that another user took before the engine: the start fails, and what
// the app is told names the port, the holder and why.
TEST_F(RpcPeersTest, PortTakenBeforeTheStartIsReportedClearly) {
    struct Case {
        const char* what;
        int type;
    } cases[] = {{"tcp", SOCK_STREAM}, {"udp", SOCK_DGRAM}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int type = c.type;
        NobodyChild squatter([&](NobodyChild& line) {
            const int fd = ::socket(AF_INET, type, 0);
            sockaddr_in where{};
            where.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &where.sin_addr);
            socklen_t length = sizeof(where);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0 ||
                (type == SOCK_STREAM && ::listen(fd, 1) != 0) ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) {
                return 10;
            }
            const uint16_t port = ntohs(where.sin_port);
            line.say(static_cast<char>(port >> 8));
            line.say(static_cast<char>(port & 0xFF));
            line.await();
            return 0;
        });
        const auto high = static_cast<uint8_t>(squatter.await());
        const auto low = static_cast<uint8_t>(squatter.await());
        const uint16_t port = static_cast<uint16_t>(high << 8 | low);
        ASSERT_NE(port, 0);

        ClientConfigure::instance()->rpcPort = port;
        auto late = std::make_shared<FakeTarget>();
        auto engine = std::make_shared<RpcManager>(io);
        engine->setTarget(late);
        engine->init();
        squatter.say();
        EXPECT_EQ(squatter.wait(), 0);

        const std::string text = std::string("rpc ") + c.what + " port 127.0.0.1:" + std::to_string(port) +
                                 " is already in use by another program of user 65534";
        ASSERT_EQ(late->tunMessages, std::vector<uint32_t>{RPC_INPUT_FAILED});
        EXPECT_NE(late->tunTexts[0].find("\"errno\":98"), std::string::npos) << late->tunTexts[0];
        EXPECT_NE(late->tunTexts[0].find(text), std::string::npos) << late->tunTexts[0];
        EXPECT_TRUE(logs.has("init rpc input failed, messgae:" + text));
        // Nothing half-open is left listening.
        EXPECT_FALSE(engine->tcpEndpoint());
        EXPECT_FALSE(engine->udpEndpoint());
        engine->stop();
    }
}

size_t openDescriptors() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// Ten thousand flows of root's programs and a thousand datagrams of another
// user sent from the same ports on another address and from ports of its own:
// every flow gets its datagram and its reply, nothing forged gets in, and once
// the flows are gone (half by their sockets' close, half by idle expiry) the
// engine holds no more descriptors or memory than before.
class RpcPeersLoadTest : public RpcPeersTest {};

TEST_F(RpcPeersLoadTest, TenThousandFlowsAndAThousandForgedDatagrams) {
    constexpr size_t kFlows = 10000;
    constexpr size_t kForged = 1000;
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit saved = limit;
    if (limit.rlim_max < kFlows + 2000) {
        GTEST_SKIP() << "needs " << kFlows + 2000 << " descriptors";
    }
    limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, kFlows + 2000);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    // Warnings only: ten thousand flows' debug lines would be most of what
    // the memory check sees.
    Singleton<PlumoLog>::instance()->setLevel(PlumoLog::parseLevel("WARN"));
    logs.clear();

    // The first flow, made and gone, so that what the engine keeps for good
    // (its closure watch, the log's buffers, the frame pool) is in the baseline.
    {
        auto warm = boundUdp(peerIo, "127.0.0.1");
        warm->send_to(boost::asio::buffer(header(1, kGameServer, 1) + "warm"), rpcUdp);
        ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == 1; }));
    }
    ASSERT_TRUE(runUntil(*io, [&] { return manager->udpProxyCount() == 0; }));
    target->flows.clear();
    target->flows.shrink_to_fit();
    spin(std::chrono::milliseconds(50));
    const size_t descriptorsBefore = openDescriptors();
    const size_t memoryBefore = mallinfo2().uordblks;

    std::vector<std::unique_ptr<udp::socket>> roots;
    roots.reserve(kFlows);
    for (size_t i = 0; i < kFlows; ++i) {
        roots.push_back(boundUdp(peerIo, "127.0.0.1"));
    }
    // Sent in batches the engine's socket buffer holds: a loss here would be
    // the kernel's, not the engine's.
    for (size_t i = 0; i < kFlows; i += 200) {
        for (size_t j = i; j < std::min(kFlows, i + 200); ++j) {
            roots[j]->send_to(
                boost::asio::buffer(header(1, kGameServer, static_cast<uint16_t>(1 + j % 60000)) + "flow " +
                                    std::to_string(j)),
                rpcUdp);
        }
        const size_t expected = std::min(kFlows, i + 200);
        ASSERT_TRUE(runUntil(*io, [&] { return target->flows.size() == expected; })) << target->flows.size();
    }

    std::vector<uint16_t> ports;
    for (size_t i = 0; i < kForged / 2; ++i) {
        ports.push_back(roots[i]->local_endpoint().port());
    }
    const udp::endpoint to = rpcUdp;
    {
        NobodyChild forger([&](NobodyChild& line) {
            boost::asio::io_context own;
            boost::system::error_code error;
            size_t sent = 0;
            // Half from root's ports on 127.0.0.2, half from ports of its own.
            for (size_t i = 0; i < kForged; ++i) {
                udp::socket socket(own);
                socket.open(udp::v4());
                const bool copy = i < ports.size();
                socket.bind(
                    udp::endpoint(make_address(copy ? "127.0.0.2" : "127.0.0.1"), copy ? ports[i] : 0),
                    error);
                if (error) {
                    return 10;
                }
                socket.send_to(boost::asio::buffer(header(copy ? 0 : 1, kGameServer, 27015) + "forged"), to,
                               0, error);
                sent += error ? 0 : 1;
                if (i % 100 == 99) {
                    ::usleep(20 * 1000);
                }
            }
            line.say();
            return sent == kForged ? 0 : 11;
        });
        ASSERT_EQ(forger.await(std::chrono::seconds(60), stepper()), '.');
        EXPECT_EQ(forger.wait(std::chrono::seconds(30), stepper()), 0);
    }
    spin(std::chrono::milliseconds(200));
    ASSERT_EQ(target->flows.size(), kFlows);
    EXPECT_EQ(manager->udpProxyCount(), kFlows);
    EXPECT_TRUE(logs.has("refused, owner uid:65534"));
    for (size_t i = 0; i < kFlows; ++i) {
        ASSERT_EQ(output(i)->datagrams, std::vector<std::string>{"flow " + std::to_string(i)}) << i;
        output(i)->answer("back " + std::to_string(i));
    }
    for (size_t i = 0; i < kFlows; ++i) {
        std::string reply;
        ASSERT_TRUE(runUntil(*io, [&] { return !(reply = receive(*roots[i])).empty(); })) << i;
        ASSERT_EQ(reply.substr(16), "back " + std::to_string(i));
    }

    // Half the programs go; the other half fall idle.
    for (size_t i = 0; i < kFlows / 2; ++i) {
        roots[i].reset();
    }
    ASSERT_TRUE(runUntil(
        *io, [&] { return manager->udpProxyCount() == kFlows / 2; }, std::chrono::seconds(60)));
    target->flows.clear();
    target->flows.shrink_to_fit();
    for (int second = 0; second < 400 && manager->udpProxyCount() > 0; ++second) {
        manager->sweepExpired();
    }
    EXPECT_EQ(manager->udpProxyCount(), 0u);
    roots.clear();
    spin(std::chrono::milliseconds(100));
    logs.clear();
    EXPECT_EQ(openDescriptors(), descriptorsBefore);
    const size_t memoryAfter = mallinfo2().uordblks;
    EXPECT_LT(memoryAfter, memoryBefore + 8u * 1024 * 1024) << memoryBefore << " -> " << memoryAfter;
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace zvproxy
