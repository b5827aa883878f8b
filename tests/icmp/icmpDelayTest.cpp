/*
 * Tests delayed ICMP echo replies in three stages: choosing a delay for a destination, turning a
 * request into a reply, and sending that reply through a session at the right time. Rules arrive
 * as JSON documents, and a fixed random source makes ranged delays predictable. The flow tests
 * join the delaying output to a recording input through a session and drive the io_context by
 * hand. Timers therefore fire only while the test runs that context.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/session.h"
#include "daemon/icmp/delayCamouflageRuler.h"
#include "daemon/icmp/icmpDelay.h"

using zvproxy::DelayCamouflageRuler;
using zvproxy::IcmpDelay;

namespace {

// Converts to host byte order, the form in which these tests pass addresses to the ruler and the
// flow.
uint32_t ip(const char* text) {
    return ntohl(inet_addr(text));
}

// Wraps a comma-separated list of rule objects in the nesting the ruler reads, so each test states
// just its rules.
std::string document(const std::string& rulers) {
    return R"({"divert": {"protocol": {"icmp": [{"rulerName": "delayCamouflage", "rulers": [)" + rulers +
           "]}]}}}";
}

TEST(DelayCamouflageRuler, DelayTexts) {
    struct Case {
        const char* text;
        bool ok;
        int32_t first;
        int32_t second;
    };
    // A missing side of the dash counts as absent, so "40-", "-40" and "40" all give 40 and 0.
    // Spaces around the dash are accepted, and a range may run downwards, as "50-30" does. A lone
    // "0" is refused although "0-40" is valid.
    const Case cases[] = {{"50-30", true, 50, 30},   {"0-40", true, 0, 40}, {"40-", true, 40, 0},
                          {"-40", true, 40, 0},      {"0", false, 0, 0},    {"a-40", false, 0, 0},
                          {"30 - 50", true, 30, 50}, {"40", true, 40, 0},   {"", false, 0, 0},
                          {"1-2-3", false, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t first = -1;
        int32_t second = -1;
        ASSERT_EQ(DelayCamouflageRuler::parseDelay(c.text, first, second), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(second, c.second);
        }
    }
}

TEST(DelayCamouflageRuler, LongestPrefixRulesAndDefault) {
    DelayCamouflageRuler ruler;
    // A constant 7 replaces the random source, so the 10-20 range gives the same delay whenever it
    // is drawn.
    ruler.setRandom([] { return 7; });
    ruler.loadConfig(document(R"({"ip": ["10.0.0.0/16"], "delay": "10-20"},
                                 {"ip": ["10.1.0.0/16", "1.2.3", "0.0.0.0", "1.2.3.4/0"], "delay": "30"},
                                 {"ip": ["1.2.3.0:255.255.255.0"], "delay": "5"},
                                 {"ip": ["1.2.4.4/x"], "delay": "6"},
                                 {"ip": ["1.2.5.0/40"], "delay": "6"})"));
    int delay = 0;
    ASSERT_TRUE(ruler.getDelay(ip("10.0.5.6"), delay));
    EXPECT_EQ(delay, 17);  // 10 + 7 % 11
    ASSERT_TRUE(ruler.getDelay(ip("10.1.2.3"), delay));
    EXPECT_EQ(delay, 30);
    EXPECT_FALSE(ruler.getDelay(ip("10.2.0.1"), delay));
    ASSERT_TRUE(ruler.getDelay(ip("1.2.3.200"), delay));
    EXPECT_EQ(delay, 5);
    // With the unreadable prefix "/x" the entry still matches its own address, but not the
    // neighbour 1.2.4.5.
    ASSERT_TRUE(ruler.getDelay(ip("1.2.4.4"), delay));
    EXPECT_FALSE(ruler.getDelay(ip("1.2.4.5"), delay));
    EXPECT_FALSE(ruler.getDelay(ip("1.2.5.1"), delay)) << "a prefix above 32 is refused";

    // A later document replaces a rule with the same network, but a
    // destination already answered keeps its range.
    ruler.loadConfig(
        document(R"({"ip": ["10.0.0.0/8"], "delay": "99"}, {"ip": ["0.0.0.0/0"], "delay": "100"})"));
    ASSERT_TRUE(ruler.getDelay(ip("10.0.5.6"), delay));
    EXPECT_EQ(delay, 17);
    ASSERT_TRUE(ruler.getDelay(ip("10.0.9.9"), delay));
    EXPECT_EQ(delay, 99);
    ASSERT_TRUE(ruler.getDelay(ip("8.8.8.8"), delay));
    EXPECT_EQ(delay, 100);
    ruler.loadConfig(document(R"({"ip": ["0.0.0.0/0"], "delay": "200"})"));
    ASSERT_TRUE(ruler.getDelay(ip("8.8.4.4"), delay));
    EXPECT_EQ(delay, 100) << "the first catch-all rule stays";
}

TEST(IcmpDelay, ChecksumOfTheReply) {
    struct Case {
        uint16_t before;
        uint16_t after;
    };
    // Changing the type from 8 to 0 lowers the first 16-bit word by 0x0800, so the checksum rises
    // by 0x0800 with the carry added back at the bottom. For 0xFFF8 the sum is 0x107F8, which
    // folds to 0x07F8 + 1 = 0x07F9. 0xF7FF gives 0xFFFF with no carry.
    const Case cases[] = {{0xF7FF, 0xFFFF}, {0xFFF8, 0x07F9}, {0xF8FF, 0x0100}, {0x0000, 0x0800}};
    for (const Case& c : cases) {
        uint8_t message[12] = {
            8, 0, static_cast<uint8_t>(c.before >> 8), static_cast<uint8_t>(c.before), 0, 1, 0, 2};
        ASSERT_TRUE(IcmpDelay::makeEchoReply(message, sizeof(message)));
        EXPECT_EQ(message[0], 0);
        EXPECT_EQ((message[2] << 8) | message[3], c.after);
        EXPECT_EQ(message[5], 1);
        EXPECT_EQ(message[7], 2);
    }
    // Seven bytes are one short of the ICMP header. The call must refuse them and leave the type
    // byte as it was.
    uint8_t shortMessage[7] = {8, 0, 1, 2, 3, 4, 5};
    EXPECT_FALSE(IcmpDelay::makeEchoReply(shortMessage, sizeof(shortMessage)));
    EXPECT_EQ(shortMessage[0], 8);
}

// The local side of the flow: records what the session hands back.
class RecordingInput : public zvproxy::InputTransportBase {
  public:
    // Copies the bytes and notes the arrival time at the same index, so a reply's content and its
    // delay can be checked together.
    uint64_t send(zvproxy::BufferPtr buffer, std::shared_ptr<zvproxy::EndPointAdapter>) override {
        replies.emplace_back(buffer->c_data(), buffer->c_data() + buffer->size());
        at.push_back(std::chrono::steady_clock::now());
        return buffer->size();
    }
    uint64_t upload(zvproxy::BufferPtr) override { return 0; }
    void close() override {}
    std::string describe() override { return "recording"; }
    std::vector<std::vector<uint8_t>> replies;
    std::vector<std::chrono::steady_clock::time_point> at;
};

// Below 8 bytes just the filler is written, which keeps the header writes inside the buffer. The
// checksum field is a fixed 0xF7FF, not computed from the contents, so a converted reply carries
// 0xFFFF.
zvproxy::BufferPtr echoRequest(uint16_t sequence, size_t length = 16) {
    std::vector<uint8_t> bytes(length, 0xAB);
    if (length >= 8) {
        bytes[0] = 8;
        bytes[1] = 0;
        bytes[2] = 0xF7;
        bytes[3] = 0xFF;
        bytes[6] = static_cast<uint8_t>(sequence >> 8);
        bytes[7] = static_cast<uint8_t>(sequence);
    }
    return zvproxy::BufferPtr(new zvproxy::BufferAllocated(bytes.data(), bytes.size(), 0));
}

TEST(IcmpDelay, OnlyTheLatestRequestIsAnsweredAfterItsDelay) {
    auto io = boost::make_shared<boost::asio::io_context>();
    auto ruler = std::make_shared<DelayCamouflageRuler>();
    ruler->loadConfig(document(R"({"ip": ["1.2.3.4"], "delay": "150"})"));
    auto output = std::make_shared<IcmpDelay>(io, zvproxy::IcmpFlowAddresses{ip("10.10.10.2"), ip("1.2.3.4")},
                                              ruler, ip("1.2.3.4"));
    auto input = std::make_shared<RecordingInput>();
    auto session = std::make_shared<zvproxy::Session>(io, input, output);
    // Both sides need the session: the reply starts at the output and reaches the recording input
    // through it.
    output->setSession(session);
    input->setSession(session);
    EXPECT_EQ(output->describe(), "icmp:10.10.10.2|1.2.3.4");
    EXPECT_EQ(output->socketHandle(), -1);
    EXPECT_FALSE(output->isConnected());

    auto start = std::chrono::steady_clock::now();
    // Both requests report their 16 bytes as taken, although the second supersedes the first and
    // just one reply follows.
    EXPECT_EQ(output->send(echoRequest(1), nullptr), 16u);
    EXPECT_EQ(output->send(echoRequest(2), nullptr), 16u);
    EXPECT_EQ(output->send(echoRequest(3, 7), nullptr), 0u) << "shorter than a header: dropped";
    auto deadline = start + std::chrono::seconds(2);
    while (input->replies.empty() && std::chrono::steady_clock::now() < deadline) {
        io->run_one_for(std::chrono::milliseconds(20));
    }
    // The loop stops at the first reply. A timer still pending for the other request would fire in
    // this extra time and make the count below 2.
    io->run_for(std::chrono::milliseconds(50));
    ASSERT_EQ(input->replies.size(), 1u);
    EXPECT_EQ(input->replies[0][0], 0) << "an echo reply";
    EXPECT_EQ(input->replies[0][7], 2) << "the second request";
    EXPECT_EQ((input->replies[0][2] << 8) | input->replies[0][3], 0xFFFF);
    // The rule says 150 ms; the bound leaves 10 ms of tolerance.
    EXPECT_GE(input->at[0] - start, std::chrono::milliseconds(140));

    // Cancelled, the flow answers nothing more.
    output->cancel();
    // A cancelled flow still reports the full size, so the return value alone does not tell that a
    // reply will come.
    EXPECT_EQ(output->send(echoRequest(4), nullptr), 16u);
    io->run_for(std::chrono::milliseconds(250));
    EXPECT_EQ(input->replies.size(), 1u);
    session->close();
    output->close();
}

TEST(IcmpDelay, NoRuleNoReply) {
    auto io = boost::make_shared<boost::asio::io_context>();
    auto ruler = std::make_shared<DelayCamouflageRuler>();
    // The ruler has loaded no document, so it has no delay for the destination and the send
    // reports 0. Without flow addresses the description is the bare prefix.
    IcmpDelay output(io, std::nullopt, ruler, ip("5.5.5.5"));
    EXPECT_EQ(output.describe(), "icmp:");
    EXPECT_EQ(output.send(echoRequest(1), nullptr), 0u);
}

}  // namespace
