/*
 * Builds option lists through OptionInfo's add calls and compares the raw bytes with hand-written
 * ones. A record is a type byte, a length byte and then that many value bytes, and records follow
 * each other in call order. bytesOf copies the list out, so a comparison covers size and content
 * together. The last test goes the other way and feeds byte lists to the record walker, including
 * some that end too early.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "daemon/common/optionInfo.h"

namespace zvproxy {
namespace {

std::vector<uint8_t> bytesOf(const OptionInfo& list) {
    return std::vector<uint8_t>(list.data(), list.data() + list.size());
}

TEST(OptionInfo, GoldenTwentyNineBytes) {
    OptionInfo list;
    list.addMtu(1400);
    list.addOutTag("local");
    list.addDstAddress("1.2.3.4", 443);
    // The MTU record is 07 02 with 1400 as 05 78, high byte first. The tag is 0A 05 and five
    // letters. The address is 02 10 and 16 bytes: family 2, port 443 as 01 BB, four address bytes
    // and eight zeros. That gives 4 + 7 + 18 = 29.
    const std::vector<uint8_t> expected = {0x07, 0x02, 0x05, 0x78, 0x0A, 0x05, 0x6C, 0x6F, 0x63, 0x61,
                                           0x6C, 0x02, 0x10, 0x00, 0x02, 0x01, 0xBB, 0x01, 0x02, 0x03,
                                           0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(list.size(), 29u);
    EXPECT_EQ(bytesOf(list), expected);
}

TEST(OptionInfo, SocketAddressIsWrittenFieldByField) {
    struct Case {
        const char* text;
        uint16_t port;
        std::vector<uint8_t> value;
    };
    const Case cases[] = {
        {"1.2.3.4", 443, {0, 2, 0x01, 0xBB, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"10.10.10.1", 0xFFFF, {0, 2, 0xFF, 0xFF, 10, 10, 10, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"not an address", 53, {0, 2, 0x00, 0x35, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        OptionInfo list;
        list.addSrcAddress(c.text, c.port);
        std::vector<uint8_t> expected = {3, 16};
        expected.insert(expected.end(), c.value.begin(), c.value.end());
        EXPECT_EQ(bytesOf(list), expected) << c.text;
    }
}

TEST(OptionInfo, LockStopsOnlyMtuAndKcp) {
    OptionInfo list;
    list.addLock();
    EXPECT_TRUE(list.isLocked());
    list.addMtu(1400);
    list.addKcpFlag(1);
    // The three bytes are the lock record itself; the MTU and the flag added after it left no
    // trace.
    EXPECT_EQ(bytesOf(list), (std::vector<uint8_t>{12, 1, 1}));

    list.addOutTag("cn2");
    const uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    list.addScrambleKey(key);
    list.addDstAddress("1.1.1.1", 1);
    list.addLock();
    // The terms are the first lock, the tag (2 + 3), the key (2 + 8), the address (2 + 16) and the
    // second lock, which is appended although the list is already locked.
    EXPECT_EQ(list.size(), 3u + 5u + 10u + 18u + 3u);
    const std::vector<uint8_t> tail(list.data() + list.size() - 3, list.data() + list.size());
    EXPECT_EQ(tail, (std::vector<uint8_t>{12, 1, 1}));
}

TEST(OptionInfo, EmptyOutTagAndKcpFlag) {
    OptionInfo list;
    list.addOutTag("");
    // An empty tag writes nothing at all, not a record of length 0.
    EXPECT_EQ(list.size(), 0u);
    list.addKcpFlag(1);
    EXPECT_EQ(bytesOf(list), (std::vector<uint8_t>{11, 1, 1}));
}

TEST(OptionInfo, SetDstAddressChangesOnlyTheFirstRecord) {
    OptionInfo none;
    none.addMtu(1400);
    none.setDstAddress("9.9.9.9", 9);
    EXPECT_EQ(bytesOf(none), (std::vector<uint8_t>{7, 2, 0x05, 0x78}));

    OptionInfo two;
    two.addMtu(1400);
    two.addDstAddress("1.2.3.4", 53);
    two.addDstAddress("5.6.7.8", 53);
    two.setDstAddress("127.0.0.1", 5353);
    const auto bytes = bytesOf(two);
    // The MTU record fills bytes 0 to 3, so the first address record starts at 4 and the second at
    // 4 + 18 = 22. Port 5353 is 14 E9. The trailing zeros are not compared.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 14),
              (std::vector<uint8_t>{2, 16, 0, 2, 0x14, 0xE9, 127, 0, 0, 1}));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 22, bytes.begin() + 32),
              (std::vector<uint8_t>{2, 16, 0, 2, 0x00, 0x35, 5, 6, 7, 8}));
}

TEST(OptionInfo, ListStaysBelowTwoHundredFiftySixBytes) {
    OptionInfo list;
    // A length byte cannot express 300, and the tag is refused whole instead of being cut.
    list.addOutTag(std::string(300, 'x'));
    EXPECT_EQ(list.size(), 0u);
    for (int i = 0; i < 20; ++i) {
        list.addDstAddress("1.2.3.4", 1);
    }
    EXPECT_LT(list.size(), 256u);
    // At most 14 records of 18 bytes fit (252), since a fifteenth would make 270. A remainder
    // would mean that a record was written in part.
    EXPECT_EQ(list.size() % 18, 0u);
}

TEST(OptionInfo, ScrambleKeys) {
    // The first argument lands in the low half of the key and the second in the high half.
    EXPECT_EQ(OptionInfo::makeScrambleKey(0x11223344u, 0x55667788u), 0x5566778811223344ull);
    uint8_t bytes[8];
    OptionInfo::scrambleKeyBytes(0x0807060504030201ull, bytes);
    // The lowest byte of the number comes first, whatever the byte order of the machine.
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 8), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Fresh keys come from the random source: no repeats over a handful.
    std::set<uint64_t> seen;
    for (int i = 0; i < 16; ++i) {
        seen.insert(OptionInfo::newScrambleKey());
    }
    EXPECT_EQ(seen.size(), 16u);
}

TEST(OptionInfo, RecordWalkerStopsAtTruncation) {
    struct Case {
        std::vector<uint8_t> list;
        bool whole;
        std::vector<uint8_t> types;
    };
    // Records before a cut are still reported, the cut one is not: in the third list the tag
    // promises five bytes and has one, so just type 7 is seen. A record of length 0, like 99, is
    // whole and moves the walker on by its two header bytes.
    const Case cases[] = {
        {{}, true, {}},
        {{7, 2, 5, 0x78, 10, 1, 'a'}, true, {7, 10}},
        {{7, 2, 5, 0x78, 10, 5, 'a'}, false, {7}},
        {{7, 2, 5, 0x78, 12}, false, {7}},
        {{99, 0, 8, 8, 1, 2, 3, 4, 5, 6, 7, 8}, true, {99, 8}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> types;
        const bool whole = OptionInfo::forEachRecord(
            c.list, [&](uint8_t type, std::span<const uint8_t>) { types.push_back(type); });
        EXPECT_EQ(whole, c.whole);
        EXPECT_EQ(types, c.types);
    }
}

}  // namespace
}  // namespace zvproxy
