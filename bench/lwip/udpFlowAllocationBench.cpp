// What each datagram of an established UDP flow costs: heap allocations on the engine thread and in the
// stack per round trip, through the stack, a real UDP tunnel (plain or KCP) and the test relay node on
// loopback (tests/lwip/udpEchoFlow.h), with the mean round trip. Target: no allocation per datagram on the
// plain tunnel either way. Figures only; the machine may be loaded, so read the time beside its own kind.

#include <benchmark/benchmark.h>

#include "daemon/common/clientConfigure.h"
#include "tests/common/countingAllocator.h"
#include "tests/lwip/udpEchoFlow.h"

namespace {

// Args: payload bytes, KCP duplication (0: the plain tunnel).
void BM_UdpFlowAllocations(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0));
    const auto dup = static_cast<uint8_t>(state.range(1));
    constexpr size_t kCount = 2000;
    for (auto _ : state) {
        zvproxy::ClientConfigure::instance()->resetToDefaults();
        zvproxy::ClientConfigure::instance()->sessionSize = 0;
        zvproxy::ClientConfigure::instance()->fixedDup = dup;
        zvproxy::OptionInfo options;
        options.addMtu(1400);
        if (dup != 0) {
            options.addKcpFlag(1);
        }
        const zvtest::UdpEchoCounts counts = zvtest::runUdpEcho(kCount, size, options);
        if (!counts.opened || counts.echoed == 0) {
            state.SkipWithError("the flow carried nothing");
            return;
        }
        const auto n = static_cast<double>(counts.echoed);
        state.counters["engine_allocs_per_rt"] = static_cast<double>(counts.engine) / n;
        state.counters["stack_allocs_per_rt"] = static_cast<double>(counts.stack) / n;
        state.counters["rt_us"] = counts.seconds * 1e6 / n;
        state.counters["echoed"] = n;
    }
    zvproxy::ClientConfigure::instance()->resetToDefaults();
}

}  // namespace

BENCHMARK(BM_UdpFlowAllocations)
    ->ArgNames({"bytes", "kcpDup"})
    ->Args({48, 0})
    ->Args({1300, 0})
    ->Args({48, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
