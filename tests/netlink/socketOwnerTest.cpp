// The owner lookup against the kernel's own table, in a network namespace of
// the test's own: root's sockets are this process's, the other user's are a
// child's that dropped to nobody.

#include "platform/netlink/socketOwner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <thread>

#include "tests/rpc/peerNet.h"

namespace zvproxy {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using rpctest::NobodyChild;

// Keeps the namespace, the lookup and one UDP socket, `ours`, which serves as the far end in the
// datagram lookups. All three are built in SetUp rather than in the constructor, so a run without
// root is skipped before it touches the network.
class SocketOwnerKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: a network namespace and another user";
        }
        // A socket belongs to the namespace in which it is created, so the namespace has to exist
        // before the lookup and the first socket.
        net = std::make_unique<rpctest::FreshNetns>();
        lookup = std::make_unique<SocketOwnerLookup>();
        ours = std::make_unique<udp::socket>(io, udp::endpoint(make_address("127.0.0.1"), 0));
    }
    // Undoes SetUp in reverse, the namespace last. It also runs after a skip, when all three
    // pointers are null and reset does nothing.
    void TearDown() override {
        ours.reset();
        lookup.reset();
        net.reset();
    }
    SocketEnd oursEnd() const { return {ours->local_endpoint().address(), ours->local_endpoint().port()}; }

    std::unique_ptr<rpctest::FreshNetns> net;
    std::unique_ptr<SocketOwnerLookup> lookup;
    boost::asio::io_context io;
    std::unique_ptr<udp::socket> ours;
};

TEST_F(SocketOwnerKernel, DatagramSockets) {
    udp::socket exact(io, udp::endpoint(make_address("127.0.0.1"), 0));
    udp::socket wildcard(io, udp::endpoint(make_address("0.0.0.0"), 0));
    udp::socket connected(io, udp::endpoint(make_address("127.0.0.1"), 0));
    // A connected socket has a remote end in the kernel's table as well, so it is found only if
    // the lookup passes the address and port of `ours`.
    connected.connect(ours->local_endpoint());
    // The kernel picks a port and the socket closes when the lambda returns, which leaves a port
    // number that no socket holds.
    const uint16_t free = [&] {
        udp::socket gone(io, udp::endpoint(make_address("127.0.0.1"), 0));
        return gone.local_endpoint().port();
    }();
    struct Case {
        const char* what;
        const char* from;
        uint16_t port;
        bool found;
    } cases[] = {
        {"bound to the address", "127.0.0.1", exact.local_endpoint().port(), true},
        {"bound to the wildcard", "127.0.0.1", wildcard.local_endpoint().port(), true},
        {"connected to us", "127.0.0.1", connected.local_endpoint().port(), true},
        {"same port, another address", "127.0.0.2", exact.local_endpoint().port(), false},
        {"nobody there", "127.0.0.1", free, false},
    };
    for (const auto& c : cases) {
        const auto found = lookup->find(17, {make_address(c.from), c.port}, oursEnd());
        ASSERT_EQ(found.has_value(), c.found) << c.what;
        if (found) {
            // The test runs as root, so its own sockets belong to uid 0.
            EXPECT_EQ(found->uid, 0u) << c.what;
            EXPECT_NE(found->cookie, 0u) << c.what;
            EXPECT_NE(found->inode, 0u) << c.what;
        }
    }
    // The same socket keeps its cookie; a new one at the same place has another.
    const uint16_t port = exact.local_endpoint().port();
    const auto before = lookup->find(17, {make_address("127.0.0.1"), port}, oursEnd());
    EXPECT_EQ(lookup->find(17, {make_address("127.0.0.1"), port}, oursEnd()), before);
    // The port must be given up before `again` can bind to it; address, port and owner are then
    // the same, and only the cookie tells the two sockets apart.
    exact.close();
    udp::socket again(io, udp::endpoint(make_address("127.0.0.1"), port));
    const auto after = lookup->find(17, {make_address("127.0.0.1"), port}, oursEnd());
    ASSERT_TRUE(before && after);
    EXPECT_NE(after->cookie, before->cookie);
}

TEST_F(SocketOwnerKernel, AnotherUsersSocketsAndTheirClose) {
    tcp::acceptor listener(io, tcp::endpoint(make_address("127.0.0.1"), 0));
    const tcp::endpoint listening = listener.local_endpoint();
    // Opened before the child exists, so that the close of the child's socket cannot come before
    // the watch.
    SocketCloseWatch watch;
    ASSERT_TRUE(watch.ok());
    // The child reports its UDP port as two characters, high byte first (40000 = 0x9C40 goes out
    // as 0x9C, 0x40), and then waits. The first go-ahead makes it close the datagram socket and
    // answer; the second lets it exit, so its TCP stream stays open until then.
    NobodyChild other([&](NobodyChild& line) {
        boost::asio::io_context own;
        udp::socket datagrams(own, udp::endpoint(make_address("127.0.0.1"), 0));
        tcp::socket stream(own);
        stream.connect(listening);
        const uint16_t udpPort = datagrams.local_endpoint().port();
        line.say(static_cast<char>(udpPort >> 8));
        line.say(static_cast<char>(udpPort & 0xFF));
        line.await();
        datagrams.close();
        line.say();
        line.await();
        return 0;
    });
    // Read in a statement of its own because the operands of | have no fixed order of evaluation,
    // and two awaits in one expression could swap the bytes. The cast to uint8_t keeps a negative
    // char from spreading its sign into the port.
    const auto high = static_cast<uint8_t>(other.await());
    const uint16_t udpPort = static_cast<uint16_t>(high << 8 | static_cast<uint8_t>(other.await()));
    tcp::socket accepted(io);
    listener.accept(accepted);
    const tcp::endpoint peer = accepted.remote_endpoint();

    // The first end is the local side of the socket wanted and the second its remote side.
    // Swapping them, as below, finds the other socket of the same connection.
    const auto stream =
        lookup->find(6, {peer.address(), peer.port()}, {listening.address(), listening.port()});
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->uid, rpctest::kNobody);
    // Our own end of the same connection is root's.
    const auto mine = lookup->find(6, {listening.address(), listening.port()}, {peer.address(), peer.port()});
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->uid, 0u);
    const auto datagrams = lookup->find(17, {make_address("127.0.0.1"), udpPort}, oursEnd());
    ASSERT_TRUE(datagrams);
    EXPECT_EQ(datagrams->uid, rpctest::kNobody);

    // Its close is noticed by cookie, and the table no longer has it.
    std::vector<uint64_t> closed;
    ASSERT_TRUE(watch.drain(closed));
    other.say();
    // After this answer the socket is already closed, so the loop below waits for the notice
    // alone.
    ASSERT_EQ(other.await(), '.');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Matches by cookie, since a port number could be taken again by another socket. The ten
    // seconds only bound the wait; the check after the loop decides.
    while (std::find(closed.begin(), closed.end(), datagrams->cookie) == closed.end() &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(watch.drain(closed));
    }
    EXPECT_NE(std::find(closed.begin(), closed.end(), datagrams->cookie), closed.end());
    EXPECT_FALSE(lookup->find(17, {make_address("127.0.0.1"), udpPort}, oursEnd()));
    // Lets the child leave its second await and return 0, which wait() then reports.
    other.say();
    EXPECT_EQ(other.wait(), 0);
}

// Needs no root and no namespace, hence no fixture. The permitted peer is state shared by the
// process, so the test sets it to none at the start and again at the end.
TEST(SocketOwnerRule, WhoMayBeServed) {
    setAuthorisedLocalPeer(std::nullopt);
    EXPECT_TRUE(localPeerAuthorised(0));
    EXPECT_TRUE(localPeerAuthorised(static_cast<uint32_t>(::geteuid())));
    EXPECT_FALSE(localPeerAuthorised(rpctest::kNobody));
    setAuthorisedLocalPeer(rpctest::kNobody);
    EXPECT_TRUE(localPeerAuthorised(rpctest::kNobody));
    // Naming one user admits that user and not others.
    EXPECT_FALSE(localPeerAuthorised(1000));
    EXPECT_EQ(authorisedLocalPeer(), rpctest::kNobody);
    setAuthorisedLocalPeer(std::nullopt);
    EXPECT_FALSE(localPeerAuthorised(rpctest::kNobody));
}

}  // namespace
}  // namespace zvproxy
