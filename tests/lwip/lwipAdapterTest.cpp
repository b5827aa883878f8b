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

}  // namespace
}  // namespace zvproxy
