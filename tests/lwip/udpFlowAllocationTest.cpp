// What an established UDP flow costs the heap, either way through the engine (tests/lwip/udpEchoFlow.h):
// counted in allocations, never in time.

#include <gtest/gtest.h>

#include "daemon/common/clientConfigure.h"
#include "tests/common/countingAllocator.h"
#include "tests/lwip/udpEchoFlow.h"

namespace zvproxy {
namespace {

class EstablishedUdpFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        ClientConfigure::instance()->resetToDefaults();
        ClientConfigure::instance()->sessionSize = 0;
    }
    void TearDown() override { ClientConfigure::instance()->resetToDefaults(); }
};

TEST_F(EstablishedUdpFlow, DatagramsEitherWayTakeNothingFromTheHeap) {
    struct Case {
        const char* name;
        size_t size;
        uint16_t mtu;
    };
    const Case cases[] = {
        {"game-sized datagrams", 48, 1400},
        {"datagrams near the MTU", 1300, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionInfo options;
        options.addMtu(c.mtu);
        const zvtest::UdpEchoCounts counts = zvtest::runUdpEcho(1000, c.size, options);
        ASSERT_TRUE(counts.opened) << "the first datagram came back from no echo";
        EXPECT_EQ(counts.echoed, 1000u);
        EXPECT_GE(counts.lastSize, 28 + c.size);
        EXPECT_EQ(counts.engine, 0u);
#if !defined(__SANITIZE_ADDRESS__)
        // Under the address sanitizer the stack keeps no freed pool elements.
        EXPECT_EQ(counts.stack, 0u);
#endif
    }
}

}  // namespace
}  // namespace zvproxy
