// Byte layouts of the relay data tunnels, seen on the wire from the real
// tunnels against scripted relay peers.

#include <gtest/gtest.h>

#include <boost/asio/ip/address_v4.hpp>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/optionInfo.h"
#include "daemon/session/tunnelIcmpV2.h"
#include "daemon/session/tunnelTcp.h"
#include "daemon/session/tunnelUdp.h"
#include "daemon/session/tunnelWire.h"
#include "testbed/relay-node/tunnelHarness.h"
#include "tests/session/fakePeer.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

// Characters that are not hex digits are skipped, so the spaces in the expected layouts only group
// fields for the reader. The digits are then taken in pairs, and an odd digit left at the end is
// dropped without notice: "05 0" gives the single byte 05.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

// The bytes run A0, A1 up to AB, each one different, so a token that is shifted, cut or reordered
// in a connect header shows in the comparison.
BufferPtr tokenBuffer() {
    std::vector<uint8_t> token;
    for (uint8_t i = 0; i < 12; ++i)
        token.push_back(static_cast<uint8_t>(0xA0 + i));
    return makeBuffer(token);
}

// A list of exactly n option bytes: MTU 1400, an outTag record filling the rest.
OptionInfo optionsOfSize(size_t n) {
    // The MTU record takes 4 bytes and the outTag record 2 before its text, so n = 20 gives a text
    // of 14 letters. n must be at least 6: below that the unsigned subtraction wraps and the
    // string cannot be built.
    OptionInfo options;
    options.addMtu(1400);
    options.addOutTag(std::string(n - 4 - 2, 'g'));
    return options;
}

// 17 is UDP's protocol number. The TCP tests build their endpoints with 6 and the ICMP test with
// 1.
EndPointAdapter udpDestination(const std::string& address, uint16_t port,
                               const std::string& type = "tunnel") {
    return EndPointAdapter(boost::asio::ip::make_address_v4(address), port, 17, type, 0, 0);
}

// An acknowledgement is 14 bytes: 5, then 0, then zeros up to the relay's session number at offset
// 10. The number is copied in the machine's own byte order, so on a little-endian machine the
// default goes out as 01 02 03 04.
std::vector<uint8_t> ackBytes(uint32_t relaySession = 0x04030201) {
    std::vector<uint8_t> ack(14, 0);
    ack[0] = 5;
    std::memcpy(ack.data() + 10, &relaySession, 4);
    return ack;
}

}  // namespace

// Checks the connect header byte for byte, then that data offered early waits for the
// acknowledgement, and that an acknowledgement arriving in pieces is put together without losing
// the stream bytes behind it.
TEST(TunnelWire, TcpConnectHeaderGoldenAndSplitAcknowledgement) {
    FakeTcpRelay relay;
    EngineThread engine;
    OptionInfo options = optionsOfSize(20);
    ASSERT_EQ(options.size(), 20u);
    auto tunnel = std::make_shared<TunnelTcp>(
        options, EndPointAdapter(boost::asio::ip::make_address_v4("10.1.2.3"), 443, 6, "tunnel", 0, 0),
        0x11223344, tokenBuffer());
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
        return f;
    });
    ASSERT_TRUE(relay.accept());
    // 62 is the fixed 42 bytes plus the 20 option bytes. In the expected bytes 0x38 is 56, which
    // is 62 less the six bytes up to and including that field. The session number 0x11223344 goes
    // out lowest byte first, while the port (01BB is 443) and the address are in network order.
    const std::vector<uint8_t> header = relay.read(62);
    std::vector<uint8_t> expected =
        hex("AEDBCBEC 8038 0110 44332211 A0A1A2A3A4A5A6A7A8A9AAAB 0210 0002 01BB 0A010203 0000000000000000");
    expected.insert(expected.end(), options.data(), options.data() + options.size());
    EXPECT_EQ(header, expected);

    // Nothing goes out before the acknowledgement; the flow keeps its data.
    engine.run([&] { flow.input->offer(bytesOf("early")); });
    EXPECT_EQ(engine.run([&] { return flow.input->kept(); }), 1u);

    // The acknowledgement split over reads, with stream bytes behind it.
    const std::vector<uint8_t> ack = ackBytes(0xDDCCBBAA);
    // The 14 bytes go out as 1, 8 and 5. The pauses between the writes matter: without them TCP
    // may join the pieces, and the test would pass without trying the split.
    relay.write(std::vector<uint8_t>(ack.begin(), ack.begin() + 1));
    std::this_thread::sleep_for(milliseconds(20));  // let the tunnel see a 1-byte read
    relay.write(std::vector<uint8_t>(ack.begin() + 1, ack.begin() + 9));
    std::this_thread::sleep_for(milliseconds(20));
    // The last five bytes hold the end of the session number and share one write with "hello". The
    // tunnel has to stop the acknowledgement at exactly 14 bytes and hand on the rest as stream
    // data.
    std::vector<uint8_t> rest(ack.begin() + 9, ack.end());
    for (uint8_t c : bytesOf("hello"))
        rest.push_back(c);
    relay.write(rest);
    ASSERT_TRUE(flow.input->waitStream(5, milliseconds(2000)));
    EXPECT_EQ(flow.input->stream(), bytesOf("hello"));
    EXPECT_TRUE(tunnel->isAcknowledged());
    EXPECT_EQ(tunnel->relaySessionNumber(), 0xDDCCBBAAu);
    // The kept data went out once acknowledged.
    EXPECT_EQ(relay.read(5), bytesOf("early"));
    EXPECT_FALSE(flow.session->isClosed());
    releaseFlow(engine, flow);
}

TEST(TunnelWire, TcpFirstReplyThatIsNoAcknowledgementClosesTheFlow) {
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
    };
    // The first reply has the right length and first byte and is wrong only in the second. The
    // other is a single byte, which has to close the flow without waiting for 13 more that never
    // come.
    const std::vector<Case> cases = {
        {"05 01", hex("0501 0000000000000000 01020304")},
        {"wrong first byte alone", hex("06")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTcpRelay relay;
        EngineThread engine;
        auto tunnel = std::make_shared<TunnelTcp>(
            OptionInfo(),
            EndPointAdapter(boost::asio::ip::make_address_v4("10.1.2.3"), 80, 6, "tunnel", 0, 0), 1,
            tokenBuffer());
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
            return f;
        });
        ASSERT_TRUE(relay.accept());
        relay.read(42);
        relay.write(c.reply);
        EXPECT_TRUE(flow.input->waitClosed(milliseconds(2000)));
        // A refused reply must not leak into the stream as if it were the destination's data.
        EXPECT_TRUE(flow.input->stream().empty());
    }
}

// Zero bytes are offered because a key byte XORed with zero is the key byte itself, so the relay
// reads the key positions straight off the wire.
TEST(TunnelWire, TcpScrambledStreamUsesKeyPositionsPerDirection) {
    FakeTcpRelay relay;
    EngineThread engine;
    OptionInfo options;
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    options.addScrambleKey(key);
    auto tunnel = std::make_shared<TunnelTcp>(
        options, EndPointAdapter(boost::asio::ip::make_address_v4("10.1.2.3"), 80, 6, "tunnel", 0, 0), 1,
        tokenBuffer());
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
        return f;
    });
    ASSERT_TRUE(relay.accept());
    // The whole header, options included, has to be read off first, or the next read would return
    // header bytes in place of scrambled data.
    relay.read(42 + options.size());
    relay.write(ackBytes());
    ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
    engine.run([&] { flow.input->offer(std::vector<uint8_t>(5, 0)); });
    EXPECT_EQ(relay.read(5), hex("0102030405"));
    // The position carries on between buffers: the first five bytes used key bytes 1 to 5, so
    // these six take 6, 7, 8 and then start over with 1, 2, 3.
    engine.run([&] { flow.input->offer(std::vector<uint8_t>(6, 0)); });
    EXPECT_EQ(relay.read(6), hex("060708010203"));
    // The incoming stream starts at key byte 0 on its own.
    relay.write(hex("01020304"));
    // By now 11 bytes have gone out, which leaves the outgoing position at key index 3. If both
    // directions shared it, the first byte would come out as 01 ^ 04 = 05 and not 0. The plain
    // acknowledgement does not move the incoming position either.
    ASSERT_TRUE(flow.input->waitStream(4, milliseconds(2000)));
    EXPECT_EQ(flow.input->stream(), hex("00000000"));
    releaseFlow(engine, flow);
}

namespace {

// A UDP tunnel connected to a scripted relay. The relay and the engine are declared first, so they
// are destroyed last and are still there when the destructor releases the flow.
struct UdpRig {
    FakeUdpRelay relay;
    EngineThread engine;
    std::shared_ptr<TunnelUdp> tunnel;
    TestFlow flow;

    UdpRig(const OptionInfo& options, const EndPointAdapter& destination, uint16_t dnsMasqPort = 0) {
        tunnel = std::make_shared<TunnelUdp>(options, destination, 0x11223344, tokenBuffer(), dnsMasqPort);
        flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
            return f;
        });
    }
    // Takes the connect header off the relay before answering, so that a test's next recv() looks
    // at what follows it. False means that no header came or that the tunnel did not accept the
    // answer in time.
    bool acknowledge() {
        if (!relay.recv())
            return false;
        relay.reply(ackBytes());
        return waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000));
    }
    // Releasing here also covers a test that a failed ASSERT leaves early.
    ~UdpRig() { releaseFlow(engine, flow); }
};

bool waitAck(TunnelUdp& tunnel) {
    return waitUntil([&] { return tunnel.isAcknowledged(); }, milliseconds(2000));
}

}  // namespace

// Follows one UDP flow from its connect header through whole and fragmented datagrams to the close
// signal. The order matters, because the packet ids expected later depend on how many fragmented
// datagrams went before.
TEST(TunnelWire, UdpConnectHeaderPlainAndFragmentedDatagrams) {
    OptionInfo options = optionsOfSize(30);
    FakeUdpRelay relay;
    EngineThread engine;
    auto tunnel =
        std::make_shared<TunnelUdp>(options, udpDestination("10.1.2.3", 27015), 0x11223344, tokenBuffer(), 0);
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
        return f;
    });
    auto header = relay.recv();
    ASSERT_TRUE(header);
    // Unlike TCP's, this header names no destination: the options follow the token directly, and
    // each datagram carries port and address itself. The length byte again leaves out the first
    // six bytes: 24 + 30 - 6 = 48, or 0x30.
    std::vector<uint8_t> expected = hex("AEDBCBEC 8030 0110 44332211 A0A1A2A3A4A5A6A7A8A9AAAB");
    expected.insert(expected.end(), options.data(), options.data() + options.size());
    EXPECT_EQ(*header, expected);

    // Before the acknowledgement nothing leaves.
    engine.run([&] { flow.input->offer(bytesOf("hi")); });
    EXPECT_TRUE(relay.nothingWithin(50));
    relay.reply(ackBytes());
    ASSERT_TRUE(waitAck(*tunnel));
    auto plain = relay.recv();
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, hex("00 06 00 00 6987 0A010203 6869"));

    // MTU 1400 from the options: 1400 bytes go whole, 1401 in two fragments.
    engine.run([&] { flow.input->offer(std::vector<uint8_t>(1400, 0x55)); });
    // The data header is 10 bytes: flags, address length, packet id, fragment index, port and
    // address. The length 6 covers the port's 2 bytes and the address's 4. The MTU limits the
    // payload alone, so 1400 bytes make a datagram of 1410.
    auto whole = relay.recv();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 1410u);
    EXPECT_EQ((*whole)[0], 0);
    engine.run([&] { flow.input->offer(std::vector<uint8_t>(1401, 0x66)); });
    // The first fragment carries 1400 bytes with flags 1, the second the one byte left with flags
    // 3, which marks the last. Both have packet id 0, although two whole datagrams went before:
    // those do not use up an id.
    auto first = relay.recv();
    auto second = relay.recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 1410u);
    EXPECT_EQ(std::vector<uint8_t>(first->begin(), first->begin() + 10), hex("01 06 00 00 6987 0A010203"));
    EXPECT_EQ(*second, hex("03 06 00 01 6987 0A010203 66"));

    // The next fragmented datagram takes the next packet id.
    engine.run([&] { flow.input->offer(std::vector<uint8_t>(3000, 0x77)); });
    // 3000 bytes split into 1400, 1400 and 200, so indexes 0 to 2 are expected, with flags 1, 1
    // and 3.
    for (uint8_t index = 0; index < 3; ++index) {
        auto f = relay.recv();
        ASSERT_TRUE(f);
        EXPECT_EQ((*f)[2], 1);
        EXPECT_EQ((*f)[3], index);
        EXPECT_EQ((*f)[0], index == 2 ? 3 : 1);
    }
    releaseFlow(engine, flow);
    // Closing an acknowledged tunnel tells the relay.
    engine.run([&] {
        tunnel->close();
        return 0;
    });
    auto signal = relay.recv();
    ASSERT_TRUE(signal);
    // The signal has the acknowledgement's length of 14 bytes and the same first byte, and differs
    // in the fourth.
    EXPECT_EQ(*signal, hex("05000008 00000000000000000000"));
}

TEST(TunnelWire, UdpDnsPrefixAndMasqueradeReply) {
    // The configuration is a single instance shared by the whole test process, so a value left by
    // another test would still be set here.
    ClientConfigure::instance()->gameArea.clear();
    UdpRig rig(OptionInfo(), udpDestination("127.0.0.1", 5300), 5300);
    ASSERT_TRUE(rig.acknowledge());
    auto query = std::make_shared<EndPointAdapter>(udpDestination("192.0.2.53", 53, "tunnel"));
    rig.engine.run([&] { rig.flow.input->offer(bytesOf("Q"), query); });
    auto sent = rig.relay.recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, hex("00 06 00 00 14B4 7F000001 0106 74756E6E656C 51"));
    // A reply from the masquerade port is delivered as from port 53.
    rig.relay.reply(hex("00 06 00 00 14B4 7F000001 52"));
    ASSERT_TRUE(rig.flow.input->waitFor([](const auto& d) { return !d.empty(); }, milliseconds(2000)));
    const auto d = rig.flow.input->deliveries();
    EXPECT_EQ(d[0].bytes, bytesOf("R"));
    ASSERT_TRUE(d[0].from);
    EXPECT_EQ(d[0].from->getPort(), 53);
}

TEST(TunnelWire, UdpReceivedHeadersAreChecked) {
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool closes;
    };
    // Four bytes come before the address part, so length 7 needs 11 bytes and length 18 needs 22,
    // more than these datagrams have. FA is -6 when read as a signed byte. A datagram shorter than
    // the 10-byte header is the one case that is dropped with the flow left open.
    const std::vector<Case> cases = {
        {"nine bytes are dropped", hex("00 06 00 00 0035 0A0000"), false},
        {"flags 4", hex("04 06 00 00 0035 0A000001 41"), true},
        {"address length 7 in 10 bytes", hex("00 07 00 00 0035 0A000001"), true},
        {"address length 18 in 12 bytes", hex("00 12 00 00 0035 0A000001 4142"), true},
        {"negative address length", hex("00 FA 00 00 0035 0A000001 41"), true},
        {"close signal", hex("05 03 0000000000000000000000 00"), true},
        {"acknowledgement again", ackBytes(), true},
    };
    // Each case gets a rig of its own, since most of them end with the flow closed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UdpRig rig(OptionInfo(), udpDestination("10.0.0.1", 53));
        ASSERT_TRUE(rig.acknowledge());
        rig.relay.reply(c.datagram);
        if (c.closes) {
            EXPECT_TRUE(rig.flow.input->waitClosed(milliseconds(2000)));
        } else {
            // A good datagram sent afterwards shows that the flow still works. As "OK" has to be
            // the first delivery, it also proves that the short one was not delivered.
            rig.relay.reply(hex("00 06 00 00 0035 0A000001 4F4B"));
            ASSERT_TRUE(
                rig.flow.input->waitFor([](const auto& d) { return !d.empty(); }, milliseconds(2000)));
            EXPECT_EQ(rig.flow.input->deliveries()[0].bytes, bytesOf("OK"));
            EXPECT_FALSE(rig.flow.session->isClosed());
        }
    }
}

TEST(TunnelWire, UdpFirstDatagramMustBeTheAcknowledgement) {
    // One byte less and one more than the 14 of an acknowledgement, with the right first two
    // bytes, so the length alone is what gets refused. A short datagram is not a piece to be
    // completed, as it would be on the TCP stream.
    for (size_t size : {13u, 15u}) {
        UdpRig rig(OptionInfo(), udpDestination("10.0.0.1", 9000));
        ASSERT_TRUE(rig.relay.recv());
        std::vector<uint8_t> notAck(size, 0);
        notAck[0] = 5;
        rig.relay.reply(notAck);
        EXPECT_TRUE(rig.flow.input->waitClosed(milliseconds(2000))) << size;
    }
}

TEST(TunnelWire, IcmpConnectHeaderAndGatewayRewrite) {
    FakeUdpRelay relay;
    EngineThread engine;
    OptionInfo options = optionsOfSize(20);
    auto tunnel = std::make_shared<TunnelICMPV2>(
        options, EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.1"), 0, 1, "tunnel", 0, 0),
        0x11223344, tokenBuffer());
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay.port()});
        return f;
    });
    auto header = relay.recv();
    ASSERT_TRUE(header);
    // 46 is the 24 fixed bytes, the 20 option bytes and two more at the end, 06 00. The length
    // byte 0x28 is 40, again the total less six.
    ASSERT_EQ(header->size(), 46u);
    EXPECT_EQ((*header)[4], 0x80);
    EXPECT_EQ((*header)[5], 0x28);
    EXPECT_EQ((*header)[44], 0x06);
    EXPECT_EQ((*header)[45], 0x00);
    relay.reply(ackBytes());
    ASSERT_TRUE(waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(2000)));
    engine.run([&] { flow.input->offer(hex("0800F7FF00000000")); });
    auto packet = relay.recv();
    ASSERT_TRUE(packet);
    EXPECT_EQ(*packet, hex("00 06 00 00 0000 7F000001 0800F7FF00000000"));
    releaseFlow(engine, flow);
}

TEST(TunnelWire, ScrambleAndDnsPrefixHelpers) {
    const std::array<uint8_t, 8> key{1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> a(5, 0), b(6, 0);
    uint32_t position = 0;
    tunnelwire::scramble(a, key, position);
    tunnelwire::scramble(b, key, position);
    EXPECT_EQ(a, hex("0102030405"));
    EXPECT_EQ(b, hex("060708010203"));
    position = 0xFFFFFFFFu;  // the wrap keeps the key index
    std::vector<uint8_t> c(2, 0);
    tunnelwire::scramble(c, key, position);
    // Position 0xFFFFFFFF uses key index 7, the byte 08, and the next position is 0, the byte 01.
    // The wrap fits because 2^32 is a multiple of the key's 8 bytes.
    EXPECT_EQ(c, hex("0801"));
    EXPECT_EQ(tunnelwire::dnsPrefix("tunnel"), hex("0106 74756E6E656C"));
    // The length has only one byte, so a name of 300 letters is cut to 255, and the two bytes
    // before it make 257.
    EXPECT_EQ(tunnelwire::dnsPrefix(std::string(300, 'x')).size(), 257u);
}

// The pass goes a vector at a time where the bytes allow: every length around the vector steps, every
// start in a buffer and every key position must give what the key does byte by byte, and leave the
// bytes on either side alone.
TEST(TunnelWire, ScrambleIsTheKeyByteByByteAtEveryLengthStartAndPosition) {
    const std::array<uint8_t, 8> key{0x9E, 0x37, 0x79, 0xB9, 0x7F, 0x4A, 0x7C, 0x15};
    // The furthest run starts at 31 and covers 4096 bytes, ending at 4127 of 4160. Even then bytes
    // remain behind it in which a write past the end would show.
    std::vector<uint8_t> plain(4096 + 64);
    for (size_t i = 0; i < plain.size(); ++i) {
        // 131 is odd, so 256 neighbouring bytes all differ, and a byte taken from the wrong place
        // is noticed.
        plain[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    for (size_t size : {0u, 1u, 7u, 8u, 9u, 31u, 63u, 64u, 65u, 127u, 128u, 129u, 200u, 1460u, 4096u}) {
        for (size_t start : {0u, 1u, 5u, 8u, 31u}) {
            // The last start lies three bytes before the 32-bit wrap, so every size above 3
            // crosses it in the middle of the pass.
            for (uint32_t first : {0u, 3u, 0xFFFFFFFDu}) {
                std::vector<uint8_t> bytes = plain;
                uint32_t position = first;
                tunnelwire::scramble(std::span<uint8_t>(bytes.data() + start, size), key, position);
                EXPECT_EQ(position, first + static_cast<uint32_t>(size));
                for (size_t i = 0; i < bytes.size(); ++i) {
                    const bool inside = i >= start && i < start + size;
                    // The plain one-byte rule that the pass is held to. With start 5 and position
                    // 3, byte 7 takes key index (3 + 2) & 7 = 5, which is 0x4A. Bytes outside the
                    // run must keep their old value.
                    const uint8_t want =
                        inside ? static_cast<uint8_t>(plain[i] ^ key[(first + (i - start)) & 7u]) : plain[i];
                    ASSERT_EQ(bytes[i], want)
                        << "size " << size << " start " << start << " position " << first << " byte " << i;
                }
            }
        }
    }
}

TEST(TunnelWire, UdpPortUnreachableFromTheRelayIsTransient) {
    // Held by pointer so that the relay's socket can be closed in the middle of the test while the
    // tunnel lives on.
    auto relay = std::make_unique<FakeUdpRelay>();
    EngineThread engine;
    auto tunnel =
        std::make_shared<TunnelUdp>(OptionInfo(), udpDestination("10.0.0.1", 9000), 1, tokenBuffer(), 0);
    TestFlow flow = engine.run([&] {
        TestFlow f = attachFlow(engine, tunnel);
        tunnel->connect(engine.io(), {boost::asio::ip::address_v4::loopback(), relay->port()});
        return f;
    });
    ASSERT_TRUE(relay->recv());
    relay->reply(ackBytes());
    ASSERT_TRUE(waitAck(*tunnel));
    relay.reset();  // the node's port goes away: datagrams now draw port-unreachables
    // A port-unreachable comes back after the send that caused it and may only show as an error on
    // a later socket call. The pauses and repeated sends give the tunnel the chance to meet it.
    for (int i = 0; i < 3; ++i) {
        engine.run([&] { flow.input->offer(bytesOf("lost")); });
        std::this_thread::sleep_for(milliseconds(30));
    }
    EXPECT_FALSE(flow.session->isClosed());
    releaseFlow(engine, flow);
}
