/*
 * Feeds hand-made fragments to the two reassembly managers and checks when a datagram is handed
 * back, what bytes it holds and what is still pending. A fragment goes in through the fixture's
 * add(), which gives back nothing until the piece that completes its datagram arrives; join() then
 * reads that packet the way a sender would. Time comes from a fake clock that the tests move by
 * hand, so ages are exact. The byte counter g_fragmentBytesHeld is shared by all managers in the
 * process, so the tests measure it against the value read at their start.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "daemon/fragment/hopPacket/hopPacketManager.h"
#include "daemon/fragment/packet/packetManager.h"

namespace {

// The last byte is put into the address in host order before htonl, so last = 1 gives 0x0A000001.
// The struct is zeroed first, so equal arguments give equal bytes, padding included.
sockaddr_in sender(uint8_t last, uint16_t port = 4000) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(0x0A000000u | last);
    return address;
}

// Joins a complete packet's fragments the way the tunnels do: count, assemble, copy.
template <typename PacketPtr>
std::string join(const PacketPtr& packet) {
    const int32_t count = packet->getFragmentCount();
    if (count < 1) {
        return "<count>";
    }
    // assemble() wants exactly one iovec per fragment, so the array is sized from the packet's own
    // count.
    std::vector<iovec> pairs(static_cast<size_t>(count));
    msghdr header{};
    header.msg_iov = pairs.data();
    header.msg_iovlen = pairs.size();
    if (packet->assemble(&header) != 0) {
        return "<assemble>";
    }
    // The iovecs are filled by the packet, so it has to stay alive until the bytes are copied out
    // here.
    std::string out;
    for (const auto& pair : pairs) {
        out.append(static_cast<const char*>(pair.iov_base), pair.iov_len);
    }
    return out;
}

struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
};

// Runs one test body against either manager type, with two senders that differ only in address and
// share a port.
template <typename Manager>
class ReassemblyTest : public ::testing::Test {
  protected:
    // The manager calls back into this fixture for the time, so a test ages its datagrams by
    // changing clock.now. The clock has to stay declared above the manager, because members are
    // built in that order.
    ReassemblyTest() : manager([this] { return clock.now; }) {}

    auto add(const sockaddr_in& from, uint8_t id, uint8_t index, bool last, const std::string& bytes) {
        return manager.addFragment(&from, sizeof(from), reinterpret_cast<const uint8_t*>(bytes.data()),
                                   bytes.size(), id, index, last);
    }

    FakeClock clock;
    Manager manager;
    sockaddr_in a = sender(1);
    sockaddr_in b = sender(2);
};

using Managers = ::testing::Types<packetManager, HopPacketManager>;
// Each typed test runs once per manager, so both types need the same addFragment, pending counters
// and kMax constants.
TYPED_TEST_SUITE(ReassemblyTest, Managers);

TYPED_TEST(ReassemblyTest, SingleFragmentIsCompleteAtOnce) {
    auto packet = this->add(this->a, 0, 0, true, "whole");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->getFragmentCount(), 1);
    EXPECT_EQ(join(packet), "whole");
    EXPECT_EQ(this->manager.pendingCount(), 0u);
}

// A flow whose datagrams are all whole never pays for the table; the one
// made at the first fragment serves every id after it.
TYPED_TEST(ReassemblyTest, TableIsMadeAtTheFirstFragment) {
    EXPECT_FALSE(this->manager.hasTable());
    EXPECT_EQ(this->manager.pendingCount(), 0u);
    EXPECT_FALSE(this->add(this->a, 200, 1, true, "cd"));
    EXPECT_TRUE(this->manager.hasTable());
    auto first = this->add(this->a, 200, 0, false, "ab");
    ASSERT_TRUE(first);
    EXPECT_EQ(join(first), "abcd");
    // The ids are 0, 51, 102, 153, 204 and 255, so both ends of the uint8_t range are covered.
    for (int id = 0; id < 256; id += 51) {
        EXPECT_FALSE(this->add(this->b, static_cast<uint8_t>(id), 0, false, "x"));
        auto whole = this->add(this->b, static_cast<uint8_t>(id), 1, true, "y");
        ASSERT_TRUE(whole) << id;
        EXPECT_EQ(join(whole), "xy");
    }
    EXPECT_EQ(this->manager.pendingCount(), 0u);
}

TYPED_TEST(ReassemblyTest, InOrderAndOutOfOrder) {
    EXPECT_FALSE(this->add(this->a, 3, 0, false, "ab"));
    EXPECT_FALSE(this->add(this->a, 3, 1, false, "cd"));
    auto inOrder = this->add(this->a, 3, 2, true, "ef");
    ASSERT_TRUE(inOrder);
    EXPECT_EQ(join(inOrder), "abcdef");

    // The last fragment comes first, so the total of three is known early and index 1 is the one
    // that completes the datagram.
    EXPECT_FALSE(this->add(this->a, 7, 2, true, "ef"));
    EXPECT_FALSE(this->add(this->a, 7, 0, false, "ab"));
    auto outOfOrder = this->add(this->a, 7, 1, false, "cd");
    ASSERT_TRUE(outOfOrder);
    EXPECT_EQ(outOfOrder->getFragmentCount(), 3);
    EXPECT_EQ(join(outOfOrder), "abcdef");
    // The id's slot is free again: the next datagram of id 7 starts anew.
    EXPECT_FALSE(this->add(this->a, 7, 1, true, "x"));
}

TYPED_TEST(ReassemblyTest, DuplicateKeepsNewestCopy) {
    EXPECT_FALSE(this->add(this->a, 9, 0, false, "old"));
    EXPECT_FALSE(this->add(this->a, 9, 0, false, "new"));
    auto packet = this->add(this->a, 9, 1, true, "!");
    ASSERT_TRUE(packet);
    EXPECT_EQ(join(packet), "new!");
}

TYPED_TEST(ReassemblyTest, MissingFragmentWaits) {
    EXPECT_FALSE(this->add(this->a, 20, 0, false, "a"));
    EXPECT_FALSE(this->add(this->a, 20, 2, true, "c"));
    EXPECT_EQ(this->manager.pendingCount(), 1u);
    auto packet = this->add(this->a, 20, 1, false, "b");
    ASSERT_TRUE(packet);
    EXPECT_EQ(join(packet), "abc");
}

TYPED_TEST(ReassemblyTest, StrayIndexAboveLastDoesNotLoseDatagram) {
    EXPECT_FALSE(this->add(this->a, 30, 0, false, "a"));
    EXPECT_FALSE(this->add(this->a, 30, 1, false, "b"));
    // Index 3 is stored while the end is still unknown. Once index 2 arrives marked last, the
    // count is 3 and the stray piece must be in neither the count nor the bytes.
    EXPECT_FALSE(this->add(this->a, 30, 3, false, "stray"));
    auto packet = this->add(this->a, 30, 2, true, "c");
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->getFragmentCount(), 3);
    EXPECT_EQ(join(packet), "abc");
}

TYPED_TEST(ReassemblyTest, SendersAreNeverJoined) {
    EXPECT_FALSE(this->add(this->a, 40, 0, false, "A0"));
    EXPECT_FALSE(this->add(this->b, 40, 1, true, "B1"));
    // Same id, two senders: each has its own pending entry, although together the pieces would
    // look like a full datagram.
    EXPECT_EQ(this->manager.pendingCount(), 2u);
    auto fromB = this->add(this->b, 40, 0, false, "B0");
    ASSERT_TRUE(fromB);
    EXPECT_EQ(join(fromB), "B0B1");
    auto fromA = this->add(this->a, 40, 1, true, "A1");
    ASSERT_TRUE(fromA);
    EXPECT_EQ(join(fromA), "A0A1");
}

TYPED_TEST(ReassemblyTest, LaterIdsEvictUnfinished) {
    EXPECT_FALSE(this->add(this->a, 10, 0, false, "a"));
    // Id 13 is three ahead of 10, which is enough to drop it.
    EXPECT_FALSE(this->add(this->a, 13, 0, false, "z"));
    // Id 10 was dropped: its last fragment alone starts a packet that cannot finish.
    EXPECT_FALSE(this->add(this->a, 10, 1, true, "b"));

    // Ids wrap: id 2 evicts 253, 254 and 255, but not 0.
    for (int id : {254, 255, 0}) {
        EXPECT_FALSE(this->add(this->a, static_cast<uint8_t>(id), 0, false, "p"));
    }
    // Counted modulo 256, id 2 is 4 past 254 and 3 past 255, so both go, but only 2 past 0, which
    // stays.
    EXPECT_FALSE(this->add(this->a, 2, 0, false, "q"));
    EXPECT_FALSE(this->add(this->a, 254, 1, true, "r"));
    EXPECT_FALSE(this->add(this->a, 255, 1, true, "r"));
    // Ids 254 and 255 have just arrived again, and must count as behind 0, not far ahead of it, or
    // they would have evicted it.
    EXPECT_TRUE(this->add(this->a, 0, 1, true, "r"));

    // Another sender's progress does not evict this one's datagram.
    EXPECT_FALSE(this->add(this->a, 100, 0, false, "a"));
    EXPECT_FALSE(this->add(this->b, 104, 0, false, "b"));
    EXPECT_TRUE(this->add(this->a, 100, 1, true, "b"));
}

TYPED_TEST(ReassemblyTest, PartialDatagramsExpireWithTime) {
    EXPECT_FALSE(this->add(this->a, 50, 0, false, "a"));
    this->clock.now += std::chrono::seconds(5);
    // The count of two below also needs kMaxAge to be longer than these 5 s.
    EXPECT_FALSE(this->add(this->b, 60, 0, false, "x"));
    EXPECT_EQ(this->manager.pendingCount(), 2u);
    this->clock.now += TypeParam::kMaxAge - std::chrono::seconds(5);
    // The arrival that sweeps still starts its own packet.
    EXPECT_FALSE(this->add(this->b, 70, 0, false, "y"));
    // The two left are ids 60 and 70. Id 50 is now exactly kMaxAge old and must be gone, while 60
    // is 5 s younger. Id 60 also shows that an id 10 behind the newest from its sender is not
    // evicted for that.
    EXPECT_EQ(this->manager.pendingCount(), 2u);
    EXPECT_FALSE(this->add(this->a, 50, 1, true, "b"));
}

TYPED_TEST(ReassemblyTest, PartialDatagramsAreBoundedInCount) {
    // Distinct senders on one id so that id-based eviction does not help.
    for (size_t i = 0; i < TypeParam::kMaxPending + 20; ++i) {
        // The address byte repeats after 250 senders but the port does not: i = 0 and i = 250
        // share an address with ports 1000 and 1250.
        auto from = sender(static_cast<uint8_t>(i % 250), static_cast<uint16_t>(1000 + i));
        // One millisecond per arrival gives each partial datagram its own age, so there is a
        // definite oldest.
        this->clock.now += std::chrono::milliseconds(1);
        EXPECT_FALSE(this->add(from, 77, 0, false, "p"));
    }
    EXPECT_EQ(this->manager.pendingCount(), TypeParam::kMaxPending);
}

// One flow cannot hold more than its byte bound however the fragments come:
// the oldest partial datagram goes first, and the newest still completes.
TYPED_TEST(ReassemblyTest, PartialDatagramsAreBoundedInBytesPerFlow) {
    const std::string piece(60000, 'f');
    const uint64_t held = g_fragmentBytesHeld.load();
    // Distinct senders, so that only the byte bound can drop anything.
    for (int i = 0; i < 200; ++i) {
        auto from = sender(static_cast<uint8_t>(i % 250), static_cast<uint16_t>(2000 + i));
        this->clock.now += std::chrono::milliseconds(1);
        // Indexes 1 to 3 without 0 or a last fragment can never complete. Each sender offers
        // 180000 bytes, 36000000 over the 200 senders.
        for (uint8_t index = 1; index < 4; ++index) {
            EXPECT_FALSE(this->add(from, 9, index, false, piece));
        }
        EXPECT_LE(this->manager.pendingBytes(), TypeParam::kMaxFlowBytes);
    }
    EXPECT_EQ(g_fragmentBytesHeld.load(), held + this->manager.pendingBytes());
    auto oldest = sender(0, 2000);
    auto newest = sender(199 % 250, 2199);
    // The oldest sender now supplies the missing ends 0 and 4. It still does not complete, because
    // its middle pieces were dropped; the newest completes from the same two ends.
    EXPECT_FALSE(this->add(oldest, 9, 0, false, "x"));
    EXPECT_FALSE(this->add(oldest, 9, 4, true, "x"));
    EXPECT_FALSE(this->add(newest, 9, 0, false, "y"));
    EXPECT_TRUE(this->add(newest, 9, 4, true, "y"));
}

// All flows together stay under the process bound: a flow over it drops its
// own oldest partial datagrams, and reassembles again once others let go.
TYPED_TEST(ReassemblyTest, PartialDatagramsAreBoundedInBytesOverAllFlows) {
    const uint64_t start = g_fragmentBytesHeld.load();
    // The room is ten pieces of 50000 bytes, while the eight flows below offer 24 pieces, 1200000
    // bytes.
    const uint64_t total = start + 500000;
    const std::string piece(50000, 't');
    auto flow = [&] {
        return std::make_unique<TypeParam>([this] { return this->clock.now; }, TypeParam::kMaxFlowBytes,
                                           total);
    };
    auto partial = [&](TypeParam& manager, uint8_t id) {
        this->clock.now += std::chrono::milliseconds(1);
        return manager.addFragment(&this->a, sizeof(this->a), reinterpret_cast<const uint8_t*>(piece.data()),
                                   piece.size(), id, 0, false);
    };
    // Index 1 marked last completes a datagram only if partial()'s index 0 is still held, so the
    // result tells whether that id survived.
    auto finish = [&](TypeParam& manager, uint8_t id) {
        const uint8_t byte = 'z';
        return manager.addFragment(&this->a, sizeof(this->a), &byte, 1, id, 1, true) != nullptr;
    };
    std::vector<std::unique_ptr<TypeParam>> flows;
    for (int f = 0; f < 8; ++f) {
        flows.push_back(flow());
        for (uint8_t id = 0; id < 30; id += 10) {
            partial(*flows.back(), id);
            EXPECT_LE(g_fragmentBytesHeld.load(), total);
        }
    }
    // A flow over the bound lost its oldest first and its newest last.
    TypeParam& last = *flows.back();
    // The earlier flows have used up the room, and a flow may only drop its own datagrams, so id
    // 40 itself has to go.
    partial(last, 40);
    EXPECT_LE(g_fragmentBytesHeld.load(), total);
    EXPECT_TRUE(finish(*flows.front(), 20));
    // Destroying the six middle flows must give their bytes back to the shared counter. The
    // reference last stays valid, since the vector moves the unique_ptr and not the manager it
    // owns.
    flows.erase(flows.begin() + 1, flows.end() - 1);
    partial(last, 50);
    partial(last, 60);
    // Room freed later does not bring id 40 back, but id 60, added after the release, is kept and
    // completes.
    EXPECT_FALSE(finish(last, 40));
    EXPECT_TRUE(finish(last, 60));
    flows.clear();
    EXPECT_EQ(g_fragmentBytesHeld.load(), start);
}

TYPED_TEST(ReassemblyTest, HeldBytesFollowReplacedAndCompletedFragments) {
    EXPECT_FALSE(this->add(this->a, 1, 0, false, std::string(100, 'a')));
    EXPECT_FALSE(this->add(this->a, 1, 0, false, std::string(40, 'b')));
    // The 40-byte copy replaces the 100-byte one, so the count is 40 and not 140.
    EXPECT_EQ(this->manager.pendingBytes(), 40u);
    EXPECT_TRUE(this->add(this->a, 1, 1, true, "c"));
    EXPECT_EQ(this->manager.pendingBytes(), 0u);
}

TEST(UdpPacket, AddressCopyIsCapped) {
    uint8_t address[40];
    for (size_t i = 0; i < sizeof(address); ++i) {
        // Values 1 to 40 are never zero, so a zero byte in a copy was not taken from here.
        address[i] = static_cast<uint8_t>(i + 1);
    }
    udpPacket wide(address, 40);
    EXPECT_EQ(wide.addressLength(), 40u);
    // The length reported is the 40 passed in, but only the first 28 bytes are compared.
    EXPECT_EQ(std::memcmp(wide.address(), address, 28), 0);

    HopUdpPacket narrow(address, 16);
    EXPECT_EQ(narrow.addressLength(), 16u);
    EXPECT_EQ(std::memcmp(narrow.address(), address, 16), 0);
    // The source holds 17 at this position, so a copy running past the given 16 bytes would show.
    EXPECT_EQ(narrow.address()[16], 0);
}

TEST(UdpPacket, AssembleRejectsWrongCount) {
    udpPacket packet(nullptr, 0);
    const uint8_t byte = 1;
    ASSERT_FALSE(packet.addFragment(&byte, 1, 0, false));
    ASSERT_TRUE(packet.addFragment(&byte, 1, 1, true));
    iovec pairs[3];
    msghdr header{};
    header.msg_iov = pairs;
    header.msg_iovlen = 3;
    // Three iovecs for two fragments are refused, and the refusal leaves the packet usable: the
    // same header with a length of 2 works next.
    EXPECT_EQ(packet.assemble(&header), -1);
    header.msg_iovlen = 2;
    EXPECT_EQ(packet.assemble(&header), 0);
    EXPECT_EQ(packet.getFragmentCount(), 2);
}

}  // namespace
