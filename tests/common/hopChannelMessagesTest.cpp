/*
 * Pins the protobuf messages of the control and data channels to exact bytes and checks the rules
 * applied when they are built or received. On the sending side, DataOptionRecord::fill combines
 * the last acknowledgement, the flow's two ends and the global settings, and serialize gives the
 * bytes compared here. On the receiving side, checkDataAck, ConnectAckHolder and parsePush get
 * whole, refused, cut and malformed payloads. classifyPush then turns a parsed push into an
 * action. The fixture sets the global settings before each of its tests and restores the defaults
 * afterwards.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/hopChannelMessages.h"

namespace zvproxy {
namespace {

using boost::asio::ip::make_address_v4;
using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// The span only views the text. A temporary string passed here lives until the end of the full
// expression, which is long enough for a call that parses at once but not for a stored span.
std::span<const uint8_t> spanOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// protoc's schema-less decoder, as an independent reading of the bytes.
std::string decodeRaw(const Bytes& bytes) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/hopChannelXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        // No decoded message reads like this, so the caller's comparison fails and shows the
        // reason.
        return "<mkstemp>";
    }
    // The stream takes over the descriptor; fclose both flushes the bytes, which protoc needs to
    // find in the file, and closes it.
    FILE* file = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    // Error output is merged in, so a complaint from protoc appears in the failed comparison
    // instead of getting lost.
    const std::string command = std::string("protoc --decode_raw < ") + path + " 2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char chunk[256];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
            out.append(chunk, got);
        }
        pclose(pipe);
    }
    std::remove(path);
    return out;
}

// Gives the tests a successful acknowledgement with id, token and DNS port, and known settings:
// MTU 1400, kcp on, no scrambling. The settings are global, so TearDown restores them for whatever
// test runs next.
class DataOptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings()->mtu = 1400;
        settings()->enableKcp = true;
        settings()->confuse = 0;
        ack.set_status(ControlChannelProtocol::CONN_SUCCESS);
        ack.set_connect_id("c1");
        ack.mutable_config_info()->set_tunnel_token("tok");
        ack.mutable_config_info()->set_dns_masq_port(5353);
    }
    void TearDown() override { settings()->resetToDefaults(); }
    static ClientConfigure* settings() { return ClientConfigure::instance(); }

    ControlChannelProtocol::ConnectAck ack;
};

TEST_F(DataOptionTest, UdpFlowGolden) {
    EndPointAdapter destination(make_address_v4("1.2.3.4"), 3000, 17, "area1", 0, 0);
    EndPointAdapter source(make_address_v4("10.10.10.2"), 50000, 17, "area1", 0, 0);
    DataOptionRecord record;
    record.fill(&ack, destination, &source);
    // Each tag is the field number times 8 plus the wire type: 0x48 is field 9 as a varint.
    // Varints hold 7 bits per byte, lowest first: D0 86 03 is 80 + 6*128 + 3*16384 = 50000, and F8
    // 0A is 120 + 10*128 = 1400.
    const Bytes expected = {0x0A, 0x02, 'c',  '1',  0x12, 0x03, 't', 'o', 'k',  0x1A, 0x0A, '1',  '0',
                            '.',  '1',  '0',  '.',  '1',  '0',  '.', '2', 0x20, 0xD0, 0x86, 0x03, 0x48,
                            0xF8, 0x0A, 0x5A, 0x05, 'a',  'r',  'e', 'a', '1',  0x60, 0x01};
    EXPECT_EQ(bytesOf(record.serialize()), expected);
    EXPECT_EQ(decodeRaw(expected),
              "1: \"c1\"\n2: \"tok\"\n3: \"10.10.10.2\"\n4: 50000\n9: 1400\n11: \"area1\"\n12: 1\n");
    // This destination was not redirected to the DNS port of the acknowledgement, so none is
    // reported.
    EXPECT_EQ(record.dnsPort(), 0);
    EXPECT_FALSE(record.hasScrambleKey());
}

TEST_F(DataOptionTest, TcpToPort53Golden) {
    EndPointAdapter destination(make_address_v4("8.8.8.8"), 53, 6, "tunnel", 0, 0);
    DataOptionRecord record;
    record.fill(&ack, destination, nullptr);
    const Bytes expected = {0x0A, 0x02, 'c', '1', 0x12, 0x03, 't', 'o',  'k',  0x2A, 0x09, '1',  '2',
                            '7',  '.',  '0', '.', '0',  '.',  '1', 0x30, 0xE9, 0x29, 0x48, 0xF8, 0x0A};
    EXPECT_EQ(bytesOf(record.serialize()), expected);
    // Without a schema protoc reads the text "127.0.0.1" as a nested record
    // ('1' is the tag of a fixed64 field 6): the same 9 bytes of field 5.
    EXPECT_EQ(decodeRaw(expected),
              "1: \"c1\"\n2: \"tok\"\n5 {\n  6: 0x312e302e302e3732\n}\n6: 5353\n9: 1400\n");
    EXPECT_EQ(record.dnsPort(), 5353);
    // fill changes the caller's destination as well as the record, so code that runs after it sees
    // the redirected address.
    EXPECT_EQ(destination.toString(), "127.0.0.1:5353");
}

TEST_F(DataOptionTest, FillRules) {
    // Without an acknowledgement port 53 stays put; a UDP flow to 53 has no kcp.
    EndPointAdapter dns(make_address_v4("8.8.8.8"), 53, 17, "tunnel", 0, 0);
    DataOptionRecord dnsRecord;
    dnsRecord.fill(nullptr, dns, nullptr);
    EXPECT_EQ(dns.toString(), "8.8.8.8:53");
    EXPECT_FALSE(dnsRecord.option().kcp());
    EXPECT_TRUE(dnsRecord.option().dst_ip().empty());
    EXPECT_TRUE(dnsRecord.option().connect_id().empty());

    // ICMP to the virtual gateway is carried to the node's loopback.
    EndPointAdapter icmp(make_address_v4("10.10.10.1"), 0, 1, "", 0, 0);
    DataOptionRecord icmpRecord;
    icmpRecord.fill(&ack, icmp, nullptr);
    EXPECT_EQ(icmpRecord.option().dst_ip(), "127.0.0.1");
    EXPECT_TRUE(icmpRecord.option().area().empty());
    EXPECT_FALSE(icmpRecord.option().kcp());
}

TEST_F(DataOptionTest, ScrambleKeyIsRandomAndEightBytes) {
    // The same flow with confuse at 0 carries no key; 1 makes fill create one.
    settings()->confuse = 1;
    EndPointAdapter destination(make_address_v4("1.2.3.4"), 443, 6, "tunnel", 0, 0);
    DataOptionRecord first;
    DataOptionRecord second;
    first.fill(&ack, destination, nullptr);
    second.fill(&ack, destination, nullptr);
    ASSERT_TRUE(first.hasScrambleKey());
    EXPECT_EQ(first.option().scramble_key().size(), 8u);
    uint64_t fromBytes = 0;
    // The field holds the number's bytes as they lie in memory, so copying them back must give the
    // same value on this machine.
    std::memcpy(&fromBytes, first.option().scramble_key().data(), 8);
    EXPECT_EQ(fromBytes, first.scrambleKey());
    // A fixed key, or one derived from the flow, would be equal in both records.
    EXPECT_NE(first.scrambleKey(), second.scrambleKey());
}

TEST_F(DataOptionTest, LockFreezesMtuAndKcp) {
    DataOptionRecord record;
    record.lock();
    record.setMtu(1200);
    record.setKcp(true);
    EXPECT_TRUE(record.isLocked());
    // Only field 13, the lock itself, is written (13*8 = 0x68). Had the setters taken effect, 48
    // B0 09 for MTU 1200 and 60 01 for kcp would be here too.
    EXPECT_EQ(bytesOf(record.serialize()), (Bytes{0x68, 0x01}));
}

TEST(DataAck, AcceptedOnlyWhenWholeAndSuccessful) {
    DataChannelProtocol::DataAck ok;
    ok.mutable_error()->set_code(DataChannelProtocol::SEC_SUCCESS);
    ok.mutable_option()->set_assigned_value(42);
    const std::string okBytes = ok.SerializeAsString();

    DataChannelProtocol::DataAck refused;
    refused.mutable_error()->set_code(DataChannelProtocol::SEC_INVALID_ARGUMENT);
    DataChannelProtocol::DataAck noError;
    noError.mutable_option()->set_assigned_value(1);

    // Unknown fields (99, varint 7) are no reason to refuse.
    std::string withUnknown = okBytes + std::string("\x98\x06\x07", 3);
    // A complete error record with code 0 followed by garbage.
    std::string truncated = std::string("\x0A\x00", 2) + std::string("\x12\x05\x38", 3);

    // An empty payload is a well-formed message without an error record, so absence must not pass
    // for code 0. In the malformed tail, 12 05 announces five bytes but one follows; the success
    // code read before it must not count.
    const struct {
        const char* name;
        std::string payload;
        bool accepted;
    } cases[] = {
        {"ok", okBytes, true},
        {"unknown fields", withUnknown, true},
        {"refused", refused.SerializeAsString(), false},
        {"error absent", noError.SerializeAsString(), false},
        {"empty", std::string(), false},
        {"malformed tail", truncated, false},
    };
    for (const auto& c : cases) {
        const DataAckResult result = checkDataAck(spanOf(c.payload));
        EXPECT_EQ(result.accepted, c.accepted) << c.name;
    }
    EXPECT_EQ(checkDataAck(spanOf(okBytes)).assignedValue, std::optional<uint32_t>(42));
}

TEST(ConnectAckHolder, MalformedAckKeepsLastGood) {
    ControlChannelProtocol::ConnectAck good;
    good.set_status(ControlChannelProtocol::CONN_SUCCESS);
    good.set_connect_id("conn-1");
    good.mutable_config_info()->set_dns_masq_port(5353);
    ConnectAckHolder holder;
    ASSERT_TRUE(holder.accept(spanOf(good.SerializeAsString())));
    ASSERT_TRUE(holder.current());
    EXPECT_EQ(holder.current()->connect_id(), "conn-1");

    // A connect_id that is not UTF-8 fails the whole parse, as does a cut record.
    const std::string badText = std::string("\x08\x03\x1A\x02\xC3\x28", 6);
    const std::string cut = std::string("\x08\x03\x1A\x09short", 9);
    // Both begin with a valid status, so a parse straight into the held message would damage it.
    // In the first, C3 needs a continuation byte and 28 is not one; in the second, nine bytes are
    // announced and five follow.
    for (const auto& bad : {badText, cut}) {
        EXPECT_FALSE(holder.accept(spanOf(bad)));
        EXPECT_EQ(holder.current()->connect_id(), "conn-1");
        EXPECT_EQ(holder.current()->config_info().dns_masq_port(), 5353u);
    }

    ControlChannelProtocol::ConnectAck failed;
    failed.set_status(ControlChannelProtocol::CONN_FAILED);
    // A well-formed refusal does replace the held message: accept judges the form, and the status
    // is left to the caller.
    ASSERT_TRUE(holder.accept(spanOf(failed.SerializeAsString())));
    EXPECT_EQ(holder.current()->status(), ControlChannelProtocol::CONN_FAILED);
}

TEST(Push, ActionsByTypeAndEvent) {
    using ControlChannelProtocol::PushEvent;
    using ControlChannelProtocol::PushType;
    // Type and event are raw numbers so that values outside the known types, such as 4, can be
    // sent. For type 1 with event 1, a source equal to the 3 passed to classifyPush means
    // authentication whatever the reconnecting flag; from source 2 the flag decides.
    const struct {
        int type;
        int event;
        uint32_t source;
        bool reconnecting;
        PushAction action;
    } cases[] = {
        {1, 1, 3, false, PushAction::kAuthSuccess}, {1, 1, 3, true, PushAction::kAuthSuccess},
        {1, 1, 2, true, PushAction::kReconnected},  {1, 1, 2, false, PushAction::kLogNodeUp},
        {1, 2, 3, false, PushAction::kNone},        {2, 3, 0, false, PushAction::kForceOffline},
        {2, 2, 0, false, PushAction::kNone},        {3, 1, 3, false, PushAction::kNone},
        {0, 1, 3, false, PushAction::kUnknownType}, {4, 1, 3, false, PushAction::kUnknownType},
    };
    for (const auto& c : cases) {
        ControlChannelProtocol::Push push;
        push.set_type(static_cast<PushType>(c.type));
        push.set_event(static_cast<PushEvent>(c.event));
        push.set_src_node_id(c.source);
        // These two fields are filled to show that they have no influence on the action.
        push.set_connect_id("ignored");
        push.set_push_param(99);
        auto parsed = parsePush(spanOf(push.SerializeAsString()));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(classifyPush(*parsed, 3, c.reconnecting), c.action) << c.type << "/" << c.event;
    }
    // A lone tag byte announces a varint that never comes, so there is no result.
    EXPECT_FALSE(parsePush(spanOf(std::string("\x08", 1))));
}

// Fixes the numbers the table above relies on: type is field 1, source node field 3 and event
// field 5, with both enum values equal to 1.
TEST(Push, GoldenBytes) {
    ControlChannelProtocol::Push push;
    push.set_type(ControlChannelProtocol::PUSH_NOTICE);
    push.set_src_node_id(2);
    push.set_event(ControlChannelProtocol::PE_CONNECT_SUCCESS);
    EXPECT_EQ(bytesOf(push.SerializeAsString()), (Bytes{0x08, 0x01, 0x18, 0x02, 0x28, 0x01}));
}

}  // namespace
}  // namespace zvproxy
