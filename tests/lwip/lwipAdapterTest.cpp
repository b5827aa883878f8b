#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "daemon/lwip/core/lwipBase.h"
#include "daemon/lwip/lwipAdapter.h"

namespace zvproxy {
namespace {

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return v;
}

std::vector<uint8_t> bytesOf(const BufferPtr& b) {
    return std::vector<uint8_t>(b->c_data(), b->c_data() + b->size());
}

// A lent packet is read in place only while it is the one link that nothing
// else holds; every other shape of chain must be copied by the caller.
TEST(LentPacket, TakenInPlaceOnlyWhenItIsTheOnlyHolder) {
    const std::vector<uint8_t> data = pattern(9000);
    struct Case {
        const char* name;
        std::function<pbuf*(pbuf*)> shape;  // the lent chain turned into what the flow is handed
        bool inPlace;
        size_t front;  // bytes taken off the front by the stack
    };
    pbuf* extra = nullptr;
    const std::vector<Case> cases = {
        {"as lent", [](pbuf* p) { return p; }, true, 0},
        {"headers taken off", [](pbuf* p) { return pbuf_remove_header(p, 52) == 0 ? p : nullptr; }, true, 52},
        {"also held elsewhere",
         [&](pbuf* p) {
             pbuf_ref(p);
             extra = p;
             return p;
         },
         false, 0},
        {"a pool link behind it",
         [](pbuf* p) {
             pbuf_cat(p, pbuf_alloc(PBUF_RAW, 100, PBUF_POOL));
             return p;
         },
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        extra = nullptr;
        BufferPtr packet = bytesToBuffer(data.data(), data.size());
        pbuf* p = packetPbuf(packet);
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->payload, packet->c_data()) << "lent, not copied";
        packet.reset();
        p = c.shape(p);
        ASSERT_NE(p, nullptr);
        BufferPtr taken = packetOfPbuf(p);
        EXPECT_EQ(static_cast<bool>(taken), c.inPlace);
        if (taken) {
            EXPECT_EQ(bytesOf(taken), std::vector<uint8_t>(data.begin() + c.front, data.end()));
        }
        pbuf_free(p);
        if (extra != nullptr) {
            pbuf_free(extra);
        }
        if (taken) {
            // The flow's reference outlives the chain.
            EXPECT_EQ(bytesOf(taken), std::vector<uint8_t>(data.begin() + c.front, data.end()));
        }
    }
}

TEST(LentPacket, ChainsNotLentAreNeverTaken) {
    const std::vector<uint8_t> data = pattern(3000);
    pbuf* pool = bufferToPbuf(data.data(), data.size());
    ASSERT_NE(pool, nullptr);
    EXPECT_FALSE(packetOfPbuf(pool));
    pbuf_free(pool);
    pbuf* ram = pbuf_alloc(PBUF_RAW, 2000, PBUF_RAM);
    ASSERT_NE(ram, nullptr);
    EXPECT_FALSE(packetOfPbuf(ram));
    pbuf_free(ram);
    EXPECT_FALSE(packetOfPbuf(nullptr));
}

TEST(LentPacket, EmptyOrOversizedPacketsAreNotLent) {
    EXPECT_EQ(packetPbuf(BufferPtr()), nullptr);
    const std::vector<uint8_t> none;
    EXPECT_EQ(packetPbuf(bytesToBuffer(none.data(), 0)), nullptr);
    const std::vector<uint8_t> big = pattern(kMaxPbufBytes + 1);
    EXPECT_EQ(packetPbuf(bytesToBuffer(big.data(), big.size())), nullptr);
}

// A segment the flow refused is handed over again later: it must read the
// same bytes, and the stack's view of them must not have moved.
TEST(LentPacket, ARefusedSegmentReadsTheSameBytesWhenHandedOverAgain) {
    const std::vector<uint8_t> data = pattern(20000);
    pbuf* p = packetPbuf(bytesToBuffer(data.data(), data.size()));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(pbuf_remove_header(p, 40), 0);
    const void* payload = p->payload;
    {
        BufferPtr first = packetOfPbuf(p);
        ASSERT_TRUE(first);
        ASSERT_EQ(first->size(), data.size() - 40);
    }
    EXPECT_EQ(p->payload, payload);
    EXPECT_EQ(p->tot_len, data.size() - 40);
    // The stack trims what the window does not take before handing it over again.
    pbuf_realloc(p, 1000);
    BufferPtr again = packetOfPbuf(p);
    ASSERT_TRUE(again);
    EXPECT_EQ(bytesOf(again), std::vector<uint8_t>(data.begin() + 40, data.begin() + 1040));
    pbuf_free(p);
}

// A chain of links with the given data lengths, the first starting with an IPv4 header of protocol
// proto and a TCP header of tcpHeader bytes; filled with a pattern after the headers.
pbuf* packetChain(const std::vector<uint16_t>& lengths, uint8_t proto, size_t tcpHeader = 20) {
    pbuf* head = nullptr;
    for (uint16_t length : lengths) {
        pbuf* link = pbuf_alloc(PBUF_RAW, length, PBUF_RAM);
        auto* b = static_cast<uint8_t*>(link->payload);
        for (uint16_t i = 0; i < length; ++i) {
            b[i] = static_cast<uint8_t>(i * 5 + length);
        }
        if (head == nullptr) {
            head = link;
        } else {
            pbuf_cat(head, link);
        }
    }
    auto* b = static_cast<uint8_t*>(head->payload);
    if (head->len >= 20) {
        b[0] = 0x45;
        b[9] = proto;
    }
    if (head->len >= 33) {
        b[32] = static_cast<uint8_t>((tcpHeader / 4) << 4);
    }
    return head;
}

// Only an IPv4 TCP packet whose headers all lie in its first link goes to the device in pieces; the pieces
// are the links with data, in order, over the stack's own memory.
TEST(PacketPieces, OnlyTcpWithItsHeadersInTheFirstLink) {
    struct Case {
        const char* name;
        std::vector<uint16_t> lengths;
        uint8_t proto;
        size_t tcpHeader;
        bool inPieces;
    };
    const std::vector<Case> cases = {
        {"one link", {1500}, 6, 20, true},
        {"header link then data", {40, 64240}, 6, 20, true},
        {"header with options", {52, 1000}, 6, 32, true},
        {"empty link between", {40, 0, 1000}, 6, 20, true},
        {"as many links as allowed", {40, 10, 10, 10, 10, 10, 10, 10}, 6, 20, true},
        {"one link too many", {40, 10, 10, 10, 10, 10, 10, 10, 10}, 6, 20, false},
        {"TCP header cut by the first link", {30, 1000}, 6, 20, false},
        {"TCP options cut by the first link", {40, 1000}, 6, 32, false},
        {"shorter than an IP header", {12, 1000}, 6, 20, false},
        {"UDP", {28, 1000}, 17, 20, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pbuf* chain = packetChain(c.lengths, c.proto, c.tcpHeader);
        PacketPieces pieces;
        ASSERT_EQ(tcpPacketPieces(chain, pieces), c.inPieces);
        if (c.inPieces) {
            EXPECT_EQ(pieces.total, chain->tot_len);
            size_t at = 0;
            pbuf* link = chain;
            for (const auto& piece : pieces.view()) {
                while (link->len == 0) {
                    link = link->next;
                }
                EXPECT_EQ(piece.data(), link->payload);
                EXPECT_EQ(piece.size(), link->len);
                at += piece.size();
                link = link->next;
            }
            EXPECT_EQ(at, chain->tot_len);
        }
        pbuf_free(chain);
    }
    // An IPv6 packet is copied.
    pbuf* v6 = pbuf_alloc(PBUF_RAW, 60, PBUF_RAM);
    std::memset(v6->payload, 0, 60);
    static_cast<uint8_t*>(v6->payload)[0] = 0x60;
    static_cast<uint8_t*>(v6->payload)[6] = 6;
    PacketPieces pieces;
    EXPECT_FALSE(tcpPacketPieces(v6, pieces));
    pbuf_free(v6);
}

}  // namespace
}  // namespace zvproxy
