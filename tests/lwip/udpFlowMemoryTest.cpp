// What each open UDP flow holds on the heap: a thousand flows from the game's side through the stack, real
// UDP tunnels and the test relay node to an echo service on loopback, each answered once. Counted in bytes
// still held of what the engine thread allocated (tests/common/countingAllocator.h), never in time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/sessionInfoManager.h"
#include "tests/common/countingAllocator.h"
#include "tests/lwip/udpEchoFlow.h"

namespace zvproxy {
namespace {

using zvtest::GameDevice;

class OpenUdpFlows : public ::testing::Test {
  protected:
    void SetUp() override { ClientConfigure::instance()->resetToDefaults(); }
    void TearDown() override {
        SessionInfoManager::instance()->clear();
        ClientConfigure::instance()->resetToDefaults();
    }
};

struct FlowMemory {
    size_t answered = 0;    // flows whose first datagram came back
    int64_t heldBytes = 0;  // bytes the engine thread still holds for all of them
    size_t records = 0;     // session-table records after the flows opened
};

// Opens `warm` flows first (one-time state of the path), then counts while `count` more open, each from a
// port of its own, a batch at a time.
FlowMemory openFlows(size_t count, size_t warm) {
    OptionInfo options;
    options.addMtu(1400);
    zvtest::EchoPlane echo(options);
    zvtest::EngineThread& engine = echo.engine;
    auto& target = echo.target;
    GameDevice& device = echo.device;
    const uint16_t echoPort = echo.echoPort();
    auto openBatch = [&](size_t first, size_t n) {
        const uint32_t before = target->toGame.load();
        for (size_t i = first; i < first + n; ++i) {
            const stacktest::Bytes payload(32, static_cast<uint8_t>(i));
            device.write(
                stacktest::ipv4(IP_PROTO_UDP, zvtest::kGame, "127.0.0.1",
                                stacktest::udpDgram(static_cast<uint16_t>(20000 + i), echoPort, payload)));
        }
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        uint32_t now = target->toGame.load();
        while (now < before + n && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            now = target->toGame.load();
        }
        return static_cast<size_t>(now - before);
    };
    FlowMemory result;
    const size_t warmed = openBatch(0, warm);
    EXPECT_EQ(warmed, warm) << "the warm-up flows were not answered";
    const int64_t before = engine.run([&] {
        zvtest::t_countAllocations = true;
        return zvtest::g_liveCountedBytes.load();
    });
    constexpr size_t kBatch = 50;
    for (size_t first = 0; first < count; first += kBatch) {
        result.answered += openBatch(warm + first, std::min(kBatch, count - first));
    }
    result.heldBytes = engine.run([&] {
        zvtest::t_countAllocations = false;
        // The counting stops before the table is read: its copy is the test's.
        result.records = SessionInfoManager::instance()->getSessions().size();
        return zvtest::g_liveCountedBytes.load();
    }) - before;
    return result;
}

TEST_F(OpenUdpFlows, EachFlowHoldsLittleOfTheHeap) {
    // Measured when the bounds were set: 882 bytes a flow with the session table off (the tunnel with its
    // socket, the socket's pending wait and its option bytes inside it 440, the reactor's state for its
    // socket 168, the session with its stack side in one allocation 216, the plane's table entry 32 and its
    // id in the sweep's queue), 176 more for a record in the table. A flow whose record the full table let
    // go holds nothing of it. The stack's own control block is not counted here (the stack allocates it
    // apart). The bounds leave room for a library's own growth, not for another object per flow.
    struct Case {
        const char* name;
        uint32_t sessionSize;
        int64_t boundPerFlow;
    };
    const Case cases[] = {
        {"a record for every flow", 1000, 1080},
        {"the table holds the newest hundred", 100, 920},
        {"session table off", 0, 900},
    };
    constexpr size_t kFlows = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientConfigure::instance()->sessionSize = c.sessionSize;
        const FlowMemory memory = openFlows(kFlows, 20);
        ASSERT_EQ(memory.answered, kFlows);
        const int64_t perFlow = memory.heldBytes / static_cast<int64_t>(kFlows);
        std::printf("[ %s ] %lld bytes held per open flow\n", c.name, static_cast<long long>(perFlow));
        EXPECT_LE(perFlow, c.boundPerFlow);
        // Every flow still has its record while the table has room.
        EXPECT_EQ(memory.records, c.sessionSize == 0 ? 0u : std::min<size_t>(kFlows + 20, c.sessionSize));
        SessionInfoManager::instance()->clear();
    }
}

}  // namespace
}  // namespace zvproxy
