/*
 * Checks the RPC message codecs against literal byte strings, and the search for a socket's owner
 * against literal copies of the kernel's socket tables. The codec tests run in both directions:
 * bytes are parsed and written back, or a struct is written out and compared byte by byte. The
 * owner tests pass the table text in as strings, so the result does not depend on the sockets of
 * the machine running them. The tests share no state and can run in any order.
 */
#include "daemon/rpc/rpcWire.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/netlink/socketOwner.h"

namespace zvproxy {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RpcWire, BindRequestGoldenBytes) {
    // Byte 0 carries anything; action 0; port 01 BB = 443; 203.0.113.5;
    // game id 01 00 00 00 = 1; socket type 7.
    const Bytes wire{0xAB, 0x00, 0x00, 0x00, 0x00, 0x01, 0xBB, 0xCB, 0x00,
                     0x71, 0x05, 0x01, 0x00, 0x00, 0x00, 0x07, 'x'};
    const auto request = RpcBindRequest::parse(wire);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->kind, 0xAB);
    EXPECT_EQ(request->action, 0u);
    EXPECT_EQ(request->port, 443);
    EXPECT_EQ(request->addressText(), "203.0.113.5");
    EXPECT_EQ(request->gameId, 1u);
    EXPECT_EQ(request->socketType, 7);
    const auto out = request->toBytes();
    // A request is 16 bytes. The 17th, 'x', is accepted by parse() as payload and is not part of
    // what toBytes() writes.
    EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(wire.begin(), wire.begin() + 16));

    // The game id is little-endian, the address in network order.
    RpcBindRequest game{0, 0, 27015, 0xC6336407u, 0x01020304u, 0};
    // 27015 is 0x6987, so the port goes out high byte first as 69 87, while game id 0x01020304
    // goes out low byte first as 04 03 02 01.
    const auto bytes = game.toBytes();
    EXPECT_EQ(Bytes(bytes.begin() + 5, bytes.end()),
              (Bytes{0x69, 0x87, 0xC6, 0x33, 0x64, 0x07, 0x04, 0x03, 0x02, 0x01, 0x00}));
}

TEST(RpcWire, ShortInputIsRefused) {
    // One byte short of the 16-byte request.
    const Bytes fifteen(15, 0);
    EXPECT_FALSE(RpcBindRequest::parse(fifteen));
    // The action is a little-endian word at bytes 1..4, so five bytes are the least that hold one:
    // four give nothing, and 04 00 00 00 after the first byte gives 4.
    EXPECT_FALSE(rpcwire::actionOf(Bytes{1, 2, 0, 0}));
    EXPECT_EQ(*rpcwire::actionOf(Bytes{1, 4, 0, 0, 0}), 4u);
    EXPECT_FALSE(RpcBindConnect::parse(Bytes(27, 0)));
}

TEST(RpcWire, ReplyHeaderGoldenBytes) {
    std::array<uint8_t, 16> header{};
    // The filler makes a byte that the writer skips show up as EE in the comparison.
    header.fill(0xEE);
    writeRpcReplyHeader(header, 27015, 0xCB007105u);
    EXPECT_EQ(Bytes(header.begin(), header.end()), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x69, 0x87, 0xCB,
                                                          0x00, 0x71, 0x05, 0xE8, 0x03, 0x00, 0x00, 0x00}));
    // ICMP replies: the flow's address, nothing at 11..15.
    writeRpcReplyHeader(header, 0, 0xC6336407u, false);
    // The header still holds E8 03 at bytes 11 and 12 from the first call, so this passes only if
    // the writer clears 11..15 and does not just leave them alone.
    EXPECT_EQ(Bytes(header.begin(), header.end()), (Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC6,
                                                          0x33, 0x64, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(RpcWire, BindConnectAndItsAnswer) {
    RpcBindConnect announce{42, 1, 40001, 7007, 0x0A000001u, 0x0AC90202u};
    auto bytes = announce.toBytes();
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 5), (Bytes{0x00, 0x02, 0x00, 0x00, 0x00}));
    // Ports are in network order: 40001 is 9C 41 and 7007 is 1B 5F. These 17 bytes after the first
    // 11 make the message 28 bytes long.
    EXPECT_EQ(Bytes(bytes.begin() + 11, bytes.end()),
              (Bytes{42, 0, 0, 0, 1, 0x9C, 0x41, 0x1B, 0x5F, 10, 0, 0, 1, 10, 201, 2, 2}));
    Bytes longer(bytes.begin(), bytes.end());
    longer.insert(longer.end(), {'t', 'a', 'i', 'l'});
    const auto parsed = RpcBindConnect::parse(longer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->localPort, 40001);
    EXPECT_EQ(parsed->remotePort, 7007);
    EXPECT_EQ(ipv4Text(parsed->remoteAddress), "10.201.2.2");
    EXPECT_EQ(parsed->gameId, 42u);

    Bytes answer = longer;
    // The answer is made in place: the action's low byte goes from 2 to 3, and the tail behind the
    // message stays.
    ASSERT_TRUE(makeBindConnectAnswer(answer));
    EXPECT_EQ(answer[1], 3);
    answer[1] = 2;
    EXPECT_EQ(answer, longer);  // nothing else changes
    // An answer is no announcement.
    makeBindConnectAnswer(answer);
    EXPECT_FALSE(RpcBindConnect::parse(answer));
}

// Keeps "no owner found" apart from uid 0, which is root and a valid answer.
std::optional<uint32_t> uidOf(const std::optional<SocketIdentity>& socket) {
    return socket ? std::optional<uint32_t>(socket->uid) : std::nullopt;
}

TEST(SocketOwner, FindsTheOwnerInTheKernelTable) {
    const std::string tcp4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:9C41 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1\n"
        "   2: 0100007F:1F90 0100007F:9C41 01 00000000:00000000 00:00000000 00000000     0        0 3 1\n";
    const std::string udp6 =
        "  sl  local_address                         remote_address                        st tx_queue "
        "rx_queue tr "
        "tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  5: 00000000000000000000000000000000:A411 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 "
        "00:00000000 00000000  1000        0 4 2 0 0\n";
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    // The connection's peer end 127.0.0.1:40001 towards our 127.0.0.1:8080.
    EXPECT_EQ(uidOf(socketOwnerFromTables(6, {loopback, 40001}, {loopback, 8080}, tcp4, "")), 65534u);
    EXPECT_EQ(socketOwnerFromTables(6, {loopback, 40001}, {loopback, 8080}, tcp4, "")->inode, 2u);
    // The far end of the other direction is root's.
    EXPECT_EQ(uidOf(socketOwnerFromTables(6, {loopback, 8080}, {loopback, 40001}, tcp4, "")), 0u);
    EXPECT_FALSE(socketOwnerFromTables(6, {loopback, 40002}, {loopback, 8080}, tcp4, ""));
    // A UDP socket bound to the IPv6 wildcard serves 127.0.0.1 too.
    EXPECT_EQ(uidOf(socketOwnerFromTables(17, {loopback, 42001}, {}, "", udp6)), 1000u);
    // Lines that are no table rows are passed over without an error; the udp6 row has port A411 =
    // 42001, so 42002 matches nothing.
    EXPECT_FALSE(socketOwnerFromTables(17, {loopback, 42002}, {}, "garbage\nline 1: zz", udp6));

    // Two owners on one UDP address and port (both asked for address reuse):
    // a datagram from there is nobody's in particular.
    const std::string shared =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:A412 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 7 2\n"
        "   1: 0100007F:A412 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 8 2\n";
    EXPECT_FALSE(socketOwnerFromTables(17, {loopback, 42002}, {}, shared, ""));
    // Cutting the text before row 1 leaves a single owner, which shows that the refusal above came
    // from the second row.
    EXPECT_EQ(
        uidOf(socketOwnerFromTables(17, {loopback, 42002}, {}, shared.substr(0, shared.rfind("   1:")), "")),
        0u);
}

TEST(SocketOwner, LoopbackOnly) {
    for (const char* text : {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"}) {
        EXPECT_TRUE(isLoopbackAddress(boost::asio::ip::make_address(text))) << text;
    }
    for (const char* text : {"0.0.0.0", "10.0.0.1", "::", "::ffff:10.0.0.1"}) {
        EXPECT_FALSE(isLoopbackAddress(boost::asio::ip::make_address(text))) << text;
    }
}

}  // namespace
}  // namespace zvproxy
