/*
 * Runs the DNS parser over hand-built messages, both well-formed and damaged. A table gives each
 * datagram with the expected header verdict, name, addresses and rewrite count, and one test takes
 * every row through checkHeader, parse and replaceAddresses in that order. Two further tests cover
 * a query that carries an answer and a response cut at every shorter length. Throughout, a message
 * that is damaged after its header is expected to yield neither name nor addresses, not a partial
 * result.
 */
#include "daemon/divert/dnsParser.h"

#include <gtest/gtest.h>

#include "tests/divert/dnsBuilder.h"

using divertTest::Dns;
using zvproxy::DnsMessage;
using zvproxy::DnsParser;

namespace {

// When headerOk is false the test stops after the header check, so the remaining fields of such a
// row are not compared. The addresses are dotted text in message order, and rewritten is the count
// that replaceAddresses must return.
struct Case {
    const char* what;
    std::vector<uint8_t> datagram;
    bool headerOk;
    bool isQuery;
    std::string name;
    std::vector<std::string> addresses;
    size_t rewritten;
};

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

std::vector<Case> cases() {
    std::vector<Case> list;
    list.push_back(
        {"plain query", Dns(false, 1, 0).question("example.com").bytes(), true, true, "example.com", {}, 0});
    list.push_back({"query with EDNS",
                    Dns(false, 1, 0, 1).question("edns.example").opt().bytes(),
                    true,
                    true,
                    "edns.example",
                    {},
                    0});
    list.push_back({"header only, no question", Dns(false, 0, 0).bytes(), true, true, "", {}, 0});
    // The header is 12 bytes, so cutting one gives the longest datagram that is still too short.
    list.push_back({"eleven bytes", Dns(false, 0, 0).cut(1).bytes(), false, true, "", {}, 0});
    // Just one question is really present. The refusal therefore has to come from the count in the
    // header, before any name is read; the row with fifty-one answers works the same way.
    list.push_back({"five questions", Dns(false, 5, 0).question("a.b").bytes(), false, true, "", {}, 0});
    list.push_back({"fifty-one answers", Dns(true, 1, 51).question("a.b").bytes(), false, false, "", {}, 0});
    // The question name starts at offset 12 with the four bytes of "www", so offset 16 is where
    // "example.com" begins and the CNAME target reads as cdn.example.com. The parser has to step
    // over that record and the trailing OPT record while collecting both addresses.
    list.push_back({"CNAME then two A records, compressed owners",
                    Dns(true, 1, 3, 1)
                        .question("www.example.com")
                        .pointer(12)
                        .record(5, {3, 'c', 'd', 'n', 0xC0, 16})
                        .pointer(12)
                        .a("1.2.3.4")
                        .pointer(12)
                        .a("5.6.7.8")
                        .opt()
                        .bytes(),
                    true,
                    false,
                    "www.example.com",
                    {"1.2.3.4", "5.6.7.8"},
                    2});
    // Type 28 has 16 bytes of data. It must be skipped by its length so that the A record behind
    // it is still found, and it does not count as a rewrite.
    list.push_back({"AAAA is not an address here",
                    Dns(true, 1, 2)
                        .question("six.example")
                        .pointer(12)
                        .record(28, std::vector<uint8_t>(16, 1))
                        .pointer(12)
                        .a("9.8.7.6")
                        .bytes(),
                    true,
                    false,
                    "six.example",
                    {"9.8.7.6"},
                    1});
    // The pointer sits at offset 12 and refers to itself. The header is acceptable, so the failure
    // shows up as an empty name from parse.
    list.push_back({"compression pointer in a question",
                    Dns(false, 1, 0).pointer(12).u16(1).u16(1).bytes(),
                    true,
                    true,
                    "",
                    {},
                    0});
    // Byte 11 is the low half of the additional count, here 0. A parser that followed the pointer
    // would read a valid root name there, so the offset itself has to be refused.
    list.push_back({"answer owner points into the header",
                    Dns(true, 1, 1).question("a.example").pointer(11).a("1.1.1.1").bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    // The name takes 14 bytes (12 to 25) and type and class four more, so the answer's owner
    // starts at offset 30 and points at itself.
    list.push_back({"pointer loop",
                    Dns(true, 1, 1).question("loop.example").pointer(30).a("1.1.1.1").bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    // 0x3FFF is the largest offset that 14 bits can hold, far beyond this short message.
    list.push_back({"pointer past the end",
                    Dns(true, 1, 1).question("far.example").pointer(0x3FFF).a("1.1.1.1").bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    list.push_back({"pointer cut after one byte",
                    Dns(true, 1, 1).question("cut.example").u8(0xC0).bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    // Type, class and half of the TTL make 6 of the 10 fixed bytes that follow an owner name.
    list.push_back({"record header truncated",
                    Dns(true, 1, 1).question("t.example").pointer(12).u16(1).u16(1).u16(0).bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    // RDLENGTH still says 4, but two bytes of data remain.
    list.push_back({"RDATA truncated",
                    Dns(true, 1, 1).question("t.example").pointer(12).a("1.2.3.4").cut(2).bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    // The label announces 10 bytes and two follow.
    list.push_back({"question runs past the end",
                    Dns(false, 1, 0).u8(10).raw({'a', 'b'}).bytes(),
                    true,
                    true,
                    "",
                    {},
                    0});
    // An A record whose length is not 4 is passed over without giving up on the message: the
    // fourth record is still read, and it is the one rewrite.
    list.push_back({"A records with RDLENGTH 0, 2 and 6 carry no address",
                    Dns(true, 1, 4)
                        .question("len.example")
                        .pointer(12)
                        .record(1, {})
                        .pointer(12)
                        .record(1, {10, 0})
                        .pointer(12)
                        .record(1, {10, 0, 0, 1, 0, 0})
                        .pointer(12)
                        .a("4.3.2.1")
                        .bytes(),
                    true,
                    false,
                    "len.example",
                    {"4.3.2.1"},
                    1});
    // 63 + 1 + 63 = 127 characters is the longest dotted name accepted here, with both labels at
    // the DNS limit of 63 bytes.
    list.push_back({"127-character name",
                    Dns(false, 1, 0).question(repeat('a', 63) + "." + repeat('b', 63)).bytes(),
                    true,
                    true,
                    repeat('a', 63) + "." + repeat('b', 63),
                    {},
                    0});
    // 63 + 1 + 62 + 2 = 128 characters. No single label is too long, so this tests the limit on
    // the whole name.
    list.push_back({"128-character name",
                    Dns(false, 1, 0).question(repeat('a', 63) + "." + repeat('b', 62) + ".c").bytes(),
                    true,
                    true,
                    "",
                    {},
                    0});
    // The question is fine, yet an overlong owner in the answer section discards its name as well.
    list.push_back({"answer owner of 128 characters",
                    Dns(true, 1, 1)
                        .question("q.example")
                        .name(repeat('a', 63) + "." + repeat('b', 62) + ".c")
                        .a("1.1.1.1")
                        .bytes(),
                    true,
                    false,
                    "",
                    {},
                    0});
    // A valid root name gives the same empty string as a failed parse, so the two look alike in
    // this table.
    list.push_back({"root name", Dns(false, 1, 0).question("").bytes(), true, true, "", {}, 0});
    return list;
}

TEST(DnsParser, TableOfDatagrams) {
    // One parser serves all rows, so anything it kept from an earlier message would show up in a
    // later row.
    DnsParser parser;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        std::span<const uint8_t> view(c.datagram);
        ASSERT_EQ(parser.checkHeader(view), c.headerOk);
        if (!c.headerOk) {
            continue;
        }
        DnsMessage message = parser.parse(view);
        EXPECT_EQ(message.isQuery, c.isQuery);
        EXPECT_EQ(message.name, c.name);
        std::vector<std::string> addresses;
        for (uint32_t a : message.addresses) {
            addresses.push_back(divertTest::dotted(a));
        }
        EXPECT_EQ(addresses, c.addresses);

        // replaceAddresses writes into the buffer it is given, so it works on a copy and the
        // original stays available for comparison.
        std::vector<uint8_t> copy = c.datagram;
        uint32_t pinned = inet_addr("9.9.9.9");
        EXPECT_EQ(parser.replaceAddresses(copy, pinned), c.rewritten);
        if (c.rewritten == 0) {
            EXPECT_EQ(copy, c.datagram) << "nothing may change without a rewrite";
        } else {
            // Parsing the result again shows that the rewritten message is still well formed and
            // has the same number of addresses; with an unchanged size, no record was added or
            // dropped.
            DnsMessage after = parser.parse(copy);
            ASSERT_EQ(after.addresses.size(), c.addresses.size());
            for (uint32_t a : after.addresses) {
                EXPECT_EQ(divertTest::dotted(a), "9.9.9.9");
            }
            EXPECT_EQ(copy.size(), c.datagram.size());
        }
    }
}

TEST(DnsParser, QueryIsNeverRewritten) {
    DnsParser parser;
    // The message has a complete A record but the query flag in its header, so the flag alone must
    // prevent the rewrite.
    std::vector<uint8_t> query = Dns(false, 1, 1).question("q.example").pointer(12).a("1.2.3.4").bytes();
    std::vector<uint8_t> copy = query;
    EXPECT_EQ(parser.replaceAddresses(copy, inet_addr("9.9.9.9")), 0u);
    EXPECT_EQ(copy, query);
}

TEST(DnsParser, EveryTruncationOfAResponseIsSafe) {
    // Cut a good response at every length: never a crash, never a read past
    // the end (the sanitizer build checks that), and a cut answer section
    // gives no name.
    DnsParser parser;
    std::vector<uint8_t> full =
        Dns(true, 1, 2).question("cut.example").pointer(12).a("1.2.3.4").pointer(12).a("5.6.7.8").bytes();
    // The full message is 61 bytes: 12 of header, 17 of question and 16 for each answer. From n =
    // 45 the first answer is complete, and still no address may be reported, because the second
    // one is cut.
    for (size_t n = 0; n < full.size(); ++n) {
        // Copying the n bytes into their own vector puts a read beyond n outside its elements; in
        // a shorter span over the full message it would land on valid bytes.
        std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<long>(n));
        std::span<const uint8_t> view(part);
        if (!parser.checkHeader(view)) {
            EXPECT_LT(n, 12u);
            continue;
        }
        DnsMessage message = parser.parse(view);
        EXPECT_TRUE(message.name.empty()) << n;
        EXPECT_TRUE(message.addresses.empty()) << n;
        (void)parser.replaceAddresses(part, 0);
    }
}

}  // namespace
