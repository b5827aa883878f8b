/*
 * Checks how control channel messages are built, classified and read, often against exact protobuf
 * wire bytes, so that a changed field number, field order or presence makes a test fail. Client
 * settings and link paths from the helpers go into makeConnect, and the result is serialized or
 * read back through its accessors. Replies are parsed from hand-written bytes or filled in code,
 * then handed to the functions that classify them, store them, or take ports and heartbeat values
 * from them. An accepted reply is first applied to the existing Connect, and refreshConnect then
 * sets the status for the next send.
 */
#include "daemon/common/controlChannelMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zvproxy {
namespace {

namespace cc = ControlChannelProtocol;

// Takes ints because a braced list of char would reject constants such as 0xa0 where char is
// signed; the cast keeps the low byte. Zero bytes are stored like any other, which the expected
// empty sub-messages (0x22, 0x00) rely on.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string hex(const std::string& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable is unsigned so that a byte of 0x80 or more can't become a negative index:
    // 0xa0 gives digits[10] and digits[0], "a0".
    for (unsigned char c : data) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// These values are mirrored byte for byte in kUserInfo. Changing one means changing that constant
// too, and the length 0x1e (30 bytes) that the tests put in front of it. The auth token is left
// unset here.
void fill(ClientConfigure& s) {
    s.username = "u";
    s.password = "p";
    s.clientType = 2;
    s.sn = "s";
    s.productType = "pc";
    s.productVersion = "1.0";
    s.serverId = 7;
    s.gameId = 12;
    s.selectZoneFlag = "z";
}

// Built on first use and never deleted, so the reference stays valid until the process ends. The
// object is shared between tests and therefore const; a test that has to change a setting fills
// its own object, as SessionKinds does.
const ClientConfigure& filledSettings() {
    static const ClientConfigure* settings = [] {
        auto* s = new ClientConfigure;
        fill(*s);
        return s;
    }();
    return *settings;
}

cc::NodeInfo hop(const std::string& ip, std::vector<uint32_t> tcp, std::vector<uint32_t> udp,
                 uint32_t index) {
    cc::NodeInfo n;
    n.set_ip(ip);
    // The single port repeats the first TCP port, so a hop with {2080} carries 2080 both here and
    // in tcp_ports. The check for an empty list is needed because front() on an empty vector is
    // undefined.
    n.set_port(tcp.empty() ? 0 : tcp.front());
    n.set_protocol(cc::CCTP_TCP);
    n.set_node_id(index);
    for (uint32_t p : tcp) {
        n.add_tcp_ports(p);
    }
    for (uint32_t p : udp) {
        n.add_udp_ports(p);
    }
    return n;
}

// The entry address is what makeConnect is expected to match against its address argument; the
// hops keep the order given.
LinkPath path(const std::string& entry, std::vector<cc::NodeInfo> hops) {
    LinkPath p;
    p.entry.set_ip(entry);
    p.entry.set_node_id(1);
    for (auto& h : hops) {
        *p.hops.add_nodes() = h;
    }
    return p;
}

// user_info of filledSettings(): fields 1-6 and 8-10, no shunt identifier, no token.
const std::string kUserInfo =
    bytes({0x0a, 0x01, 'u',  0x12, 0x01, 'p', 0x1a, 0x01, '2',  0x22, 0x01, 's', 0x2a, 0x02, 'p',
           'c',  0x32, 0x03, '1',  '.',  '0', 0x40, 0x07, 0x4a, 0x02, '1',  '2', 0x52, 0x01, 'z'});

TEST(ControlChannelMessagesTest, FirstConnectGoldenBytes) {
    // Starts at a value that no path could explain, so the later check for 0 proves that
    // makeConnect writes it even when there are no paths.
    uint32_t lastHop = 99;
    auto connect = makeConnect(filledSettings(), HopSessionKind{}, {}, "192.0.2.1", false, lastHop);
    // Sub-messages without content are still written: 0x22 0x00 is an empty field 4 and 0x3a 0x00
    // an empty field 7. In field 5, the bytes 0x88 0x0e are the varint 8 + 14 * 128 = 1800. Field
    // 6 (config_info) must be absent before any ack is applied.
    const std::string expected = bytes({0x08, 0x01, 0x12, 0x01, '1', 0x1a, 0x1e}) + kUserInfo +
                                 bytes({0x22, 0x00, 0x2a, 0x03, 0x18, 0x88, 0x0e, 0x3a, 0x00});
    EXPECT_EQ(hex(connect->SerializeAsString()), hex(expected));
    EXPECT_EQ(lastHop, 0u);
    EXPECT_FALSE(connect->has_config_info());
}

TEST(ControlChannelMessagesTest, FirstConnectCarriesMatchingPath) {
    // Only the second and third paths start at the requested address, and the first of these must
    // win. Picking the third instead would send two hops and not give a last hop of 1.
    const std::vector<LinkPath> paths = {
        path("192.0.2.9", {hop("10.0.0.9", {1}, {}, 1)}),
        path("192.0.2.1", {hop("10.0.0.2", {2080}, {3000}, 1)}),
        path("192.0.2.1", {hop("10.0.0.3", {1}, {}, 1), hop("10.0.0.4", {}, {}, 2)})};
    uint32_t lastHop = 0;
    auto connect = makeConnect(filledSettings(), HopSessionKind{}, paths, "192.0.2.1", false, lastHop);
    EXPECT_EQ(lastHop, 1u);
    // The varint 0xa0 0x10 is 32 + 16 * 128 = 2080 and 0xb8 0x17 is 56 + 23 * 128 = 3000. The node
    // takes 25 bytes (0x19), and its tag and length bring field 7 to 27 (0x1b); a change in the
    // node must be carried into both lengths.
    const std::string node =
        bytes({0x0a, 0x08, '1',  '0',  '.',  '0',  '.',  '0',  '.',  '2',  0x10, 0xa0, 0x10,
               0x18, 0x01, 0x20, 0x01, 0x2a, 0x02, 0xa0, 0x10, 0x32, 0x02, 0xb8, 0x17});
    const std::string expected = bytes({0x08, 0x01, 0x12, 0x01, '1', 0x1a, 0x1e}) + kUserInfo +
                                 bytes({0x22, 0x00, 0x2a, 0x03, 0x18, 0x88, 0x0e, 0x3a, 0x1b, 0x0a, 0x19}) +
                                 node;
    EXPECT_EQ(hex(connect->SerializeAsString()), hex(expected));
}

TEST(ControlChannelMessagesTest, SessionKinds) {
    ClientConfigure settings;
    fill(settings);
    uint32_t lastHop = 0;

    auto main = makeConnect(settings, HopSessionKind{}, {}, "x", false, lastHop);
    EXPECT_EQ(main->user_info().shunt_identifier(), "");
    EXPECT_EQ(main->user_info().auth_token(), "");

    // A token in the settings alone is not enough: the main session still sends none, while the
    // session with a shunt identifier sends it.
    settings.authToken = "tok";
    auto mainWithToken = makeConnect(settings, HopSessionKind{}, {}, "x", false, lastHop);
    EXPECT_EQ(mainWithToken->user_info().auth_token(), "");

    auto area = makeConnect(settings, HopSessionKind{true, "eu", ""}, {}, "x", false, lastHop);
    EXPECT_EQ(area->user_info().shunt_identifier(), "eu");
    EXPECT_EQ(area->user_info().auth_token(), "tok");

    auto link = makeConnect(settings, HopSessionKind{true, "wifi", "main-id"}, {}, "x", true, lastHop);
    EXPECT_EQ(link->status(), cc::CONN_RECONNECT_REQUEST);
    EXPECT_EQ(link->connect_info().connect_id(), "main-id");
}

TEST(ControlChannelMessagesTest, ReconnectKeepsAcknowledgedStateWithUnknownFields) {
    uint32_t lastHop = 0;
    auto connect = makeConnect(filledSettings(), HopSessionKind{}, {}, "x", false, lastHop);
    // config_info: tcp_data_ports [2080] packed, then an unknown field 99 = 5.
    const std::string config = bytes({0x12, 0x02, 0xa0, 0x10, 0x98, 0x06, 0x05});
    // The cast is needed because a size_t that isn't a constant can't be narrowed to int inside a
    // braced list. The 7 config bytes fit the one-byte length used here.
    const std::string ackBytes =
        bytes({0x08, 0x03, 0x10, 0x09, 0x1a, 0x03, 'a', 'b', 'c', 0x22, static_cast<int>(config.size())}) +
        config;
    cc::ConnectAck ack;
    ASSERT_TRUE(ack.ParseFromString(ackBytes));
    ASSERT_EQ(classifyConnectAck(ack), ConnectAckOutcome::kAccepted);
    applyAcceptedAck(*connect, ack);
    refreshConnect(*connect, true);

    // Reading the message back from its own bytes shows that the state survives sending, not just
    // that it sits in the object. Field 99 must come back as well, so the config has to be copied
    // whole and not field by field.
    cc::Connect expected;
    ASSERT_TRUE(expected.ParseFromString(connect->SerializeAsString()));
    EXPECT_EQ(expected.status(), cc::CONN_RECONNECT_REQUEST);
    EXPECT_EQ(expected.connect_info().connect_id(), "abc");
    EXPECT_EQ(hex(expected.config_info().SerializeAsString()), hex(config));
    const std::string wire = connect->SerializeAsString();
    // The same config bytes arrive as field 4 of the ack but leave as field 6 of the Connect,
    // hence the tag 0x32.
    EXPECT_NE(wire.find(bytes({0x32, static_cast<int>(config.size())}) + config), std::string::npos);

    // The same object can go back to a first request: the flag alone decides the status, and the
    // version stays in place.
    refreshConnect(*connect, false);
    EXPECT_EQ(connect->status(), cc::CONN_CLIENT_REQUEST);
    EXPECT_EQ(connect->version(), "1");
}

TEST(ControlChannelMessagesTest, AcceptedAckWithoutConfigSendsEmptyRecord) {
    uint32_t lastHop = 0;
    auto connect = makeConnect(filledSettings(), HopSessionKind{}, {}, "x", false, lastHop);
    cc::ConnectAck ack;
    ack.set_status(cc::CONN_SUCCESS);
    applyAcceptedAck(*connect, ack);
    // Presence matters here, not content: an ack without config still leaves an empty config_info
    // behind, sent as 0x32 0x00.
    EXPECT_TRUE(connect->has_config_info());
    EXPECT_NE(connect->SerializeAsString().find(bytes({0x32, 0x00})), std::string::npos);
}

TEST(ControlChannelMessagesTest, AckOutcomes) {
    // Status 3 is accepted and 4 is refused, where field 5 decides whether a reason is present.
    // Other values, and a message with no bytes at all, are ignored.
    struct Case {
        std::string wire;
        ConnectAckOutcome outcome;
    } cases[] = {
        {bytes({0x08, 0x03}), ConnectAckOutcome::kAccepted},
        {bytes({0x08, 0x04}), ConnectAckOutcome::kRefusedWithoutReason},
        {bytes({0x08, 0x04, 0x2a, 0x05, 0x08, 0x01, 0x12, 0x01, 'x'}), ConnectAckOutcome::kRefused},
        {bytes({0x08, 0x01}), ConnectAckOutcome::kIgnored},
        {bytes({0x08, 0x2a}), ConnectAckOutcome::kIgnored},
        {bytes({}), ConnectAckOutcome::kIgnored},
    };
    for (const Case& c : cases) {
        cc::ConnectAck ack;
        ASSERT_TRUE(ack.ParseFromString(c.wire)) << hex(c.wire);
        EXPECT_EQ(classifyConnectAck(ack), c.outcome) << hex(c.wire);
    }
    // An enum number without a name (0x2a = 42) must parse, keep its value and be written back
    // unchanged, so it reaches classifyConnectAck as a number to ignore.
    cc::ConnectAck open;
    ASSERT_TRUE(open.ParseFromString(bytes({0x08, 0x2a})));
    EXPECT_EQ(static_cast<int>(open.status()), 42);
    EXPECT_EQ(hex(open.SerializeAsString()), "082a");
}

TEST(ControlChannelMessagesTest, MalformedAcksDoNotParse) {
    const std::string cases[] = {
        bytes({0x1a, 0x02, 0xff, 0xfe}),  // connect_id is not UTF-8
        bytes({0x1a, 0x05, 'a'}),         // length past the end
        bytes({0x08}),                    // truncated varint
        bytes({0x22, 0x02, 0x12, 0x05}),  // sub-message with an overlong packed field
    };
    for (const std::string& wire : cases) {
        cc::ConnectAck ack;
        EXPECT_FALSE(ack.ParseFromString(wire)) << hex(wire);
    }
}

TEST(ControlChannelMessagesTest, PackedFieldAcceptsUnpackedForm) {
    cc::ConfigInfo packed;
    cc::ConfigInfo unpacked;
    ASSERT_TRUE(packed.ParseFromString(bytes({0x12, 0x04, 0xa0, 0x10, 0xa1, 0x10})));
    // Tag 0x12 holds both ports in one length-delimited block, while 0x10 repeats the same field 2
    // once for each port. Both forms must read as 2080 and 2081, and writing gives the packed
    // form.
    ASSERT_TRUE(unpacked.ParseFromString(bytes({0x10, 0xa0, 0x10, 0x10, 0xa1, 0x10})));
    ASSERT_EQ(unpacked.tcp_data_ports_size(), 2);
    EXPECT_EQ(unpacked.tcp_data_ports(0), 2080u);
    EXPECT_EQ(unpacked.tcp_data_ports(1), 2081u);
    EXPECT_EQ(unpacked.SerializeAsString(), packed.SerializeAsString());
}

// Expected ports are those both offered and listed by the node's hop, in the hop's order: offered
// {2080, 7025} against {7025, 9999, 2080} gives {7025, 2080}. Without a match all offered ports
// are taken, but only if nothing was chosen before, so {1} stays {1} when 5 is offered.
TEST(ControlChannelMessagesTest, DataPortChoice) {
    const std::vector<LinkPath> paths = {path(
        "192.0.2.1", {hop("192.0.2.1", {7025, 9999, 2080}, {4000, 4001}, 1), hop("10.0.0.2", {1}, {}, 2)})};
    struct Case {
        const char* name;
        std::string node;
        std::vector<uint32_t> offeredTcp, offeredUdp;
        std::vector<uint32_t> tcpBefore;
        std::vector<uint32_t> tcpAfter, udpAfter;
    } cases[] = {
        {"hop order, intersection", "192.0.2.1", {2080, 7025}, {4001}, {}, {7025, 2080}, {4001}},
        {"no overlap takes all offered", "192.0.2.1", {5, 6}, {7}, {}, {5, 6}, {7}},
        {"unknown node takes all offered", "198.51.100.1", {5, 6}, {}, {}, {5, 6}, {}},
        {"nothing offered", "192.0.2.1", {}, {}, {}, {}, {}},
        {"adds to earlier choice", "192.0.2.1", {9999}, {}, {1}, {1, 9999}, {}},
        {"earlier choice, no overlap", "192.0.2.1", {5}, {}, {1}, {1}, {}},
    };
    for (const Case& c : cases) {
        cc::ConfigInfo config;
        for (uint32_t p : c.offeredTcp) {
            config.add_tcp_data_ports(p);
        }
        for (uint32_t p : c.offeredUdp) {
            config.add_udp_data_ports(p);
        }
        std::vector<uint32_t> tcp = c.tcpBefore;
        std::vector<uint32_t> udp;
        chooseDataPorts(paths, c.node, config, tcp, udp);
        EXPECT_EQ(tcp, c.tcpAfter) << c.name;
        EXPECT_EQ(udp, c.udpAfter) << c.name;
    }
}

// Both values must be nonzero to be taken. With interval 10 and maximum 0 the call returns false
// and leaves both outputs at 5, so no half-updated pair results.
TEST(ControlChannelMessagesTest, HeartbeatNeedsBothValues) {
    struct Case {
        uint32_t interval, maxTimes;
        bool taken;
        uint32_t expectInterval, expectMax;
    } cases[] = {{10, 3, true, 10, 3}, {10, 0, false, 5, 5}, {0, 3, false, 5, 5}, {0, 0, false, 5, 5}};
    for (const Case& c : cases) {
        cc::ConfigInfo config;
        config.set_heartbeat_interval(c.interval);
        config.set_heartbeat_max_times(c.maxTimes);
        uint32_t interval = 5;
        uint32_t maxTimes = 5;
        EXPECT_EQ(takeHeartbeat(config, interval, maxTimes), c.taken);
        EXPECT_EQ(interval, c.expectInterval);
        EXPECT_EQ(maxTimes, c.expectMax);
    }
}

TEST(ControlChannelMessagesTest, IgnoredParametersDoNotChangeChoices) {
    const std::vector<LinkPath> paths = {path("192.0.2.1", {hop("192.0.2.1", {2080}, {}, 1)})};
    cc::ConnectAck plain;
    plain.set_status(cc::CONN_SUCCESS);
    plain.mutable_config_info()->add_tcp_data_ports(2080);
    // The copy differs only in the extra parameters, so a different outcome or port list can come
    // only from them. Even an error message must not turn a successful status into a refusal.
    cc::ConnectAck noisy = plain;
    noisy.set_ack_param(77);
    noisy.mutable_config_info()->set_config_param(99);
    noisy.mutable_error_message()->set_error_code(5);
    EXPECT_EQ(classifyConnectAck(noisy), classifyConnectAck(plain));
    std::vector<uint32_t> a, b, ua, ub;
    chooseDataPorts(paths, "192.0.2.1", plain.config_info(), a, ua);
    chooseDataPorts(paths, "192.0.2.1", noisy.config_info(), b, ub);
    EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace zvproxy
