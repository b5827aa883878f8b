// Game-like traffic (small UDP datagrams at 60 to 128 per second) echoed
// through the relay node behind the impairment relay (5 ms each way plus the
// given loss), carried by the plain UDP tunnel or by KCP with duplication 1 to
// 3. Each case reports the round-trip delay percentiles and the datagrams
// lost; the counters print as a table. Target: KCP with duplication 2 at 20 %
// loss keeps p99 within 3x the loss-free p99 and loses nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/optionInfo.h"
#include "daemon/session/tunnelUdp.h"
#include "testbed/relay-node/relayRig.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

// mode 0: plain tunnel; 1..3: KCP with that duplication count.
void gameTraffic(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    const double loss = static_cast<double>(state.range(1)) / 100.0;
    const int rate = static_cast<int>(state.range(2));
    const size_t count = 2 * static_cast<size_t>(rate);  // two seconds of play
    for (auto _ : state) {
        ClientConfigure::instance()->fixedDup = static_cast<uint8_t>(mode == 0 ? 0 : (mode == 1 ? 1 : mode));
        Impairment impairment;
        impairment.loss = loss;
        impairment.delayMs = 5;
        RelayRig rig({}, &impairment, 1234);
        EngineThread engine;
        OptionInfo options;
        options.addMtu(1400);
        if (mode != 0)
            options.addKcpFlag(1);
        const EndPointAdapter destination(boost::asio::ip::address_v4::loopback(), rig.echo->udpPort(), 17,
                                          "tunnel", 0, 0);
        auto tunnel = std::make_shared<TunnelUdp>(options, destination, 0x99,
                                                  makeBuffer(std::vector<uint8_t>(12, 1)), 0);
        TestFlow flow = engine.run([&] {
            TestFlow f = attachFlow(engine, tunnel);
            tunnel->connect(engine.io(), rig.udpEndpoint());
            return f;
        });
        for (int attempt = 0;
             attempt < 30 && !waitUntil([&] { return tunnel->isAcknowledged(); }, milliseconds(100));
             ++attempt) {
            engine.run([&] {
                tunnel->switchBasicFlow(0);
                return 0;
            });
        }
        std::vector<std::chrono::steady_clock::time_point> sent(count);
        const auto period = std::chrono::microseconds(1000000 / rate);
        auto next = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; ++i) {
            std::vector<uint8_t> payload(48, 0);
            std::memcpy(payload.data(), &i, sizeof i);
            sent[i] = std::chrono::steady_clock::now();
            engine.run([&] { flow.input->offer(payload); });
            next += period;
            std::this_thread::sleep_until(next);
        }
        flow.input->waitFor([&](const auto& d) { return d.size() >= count; }, milliseconds(3000));
        std::vector<double> delays;
        std::vector<bool> seen(count, false);
        for (const auto& d : flow.input->deliveries()) {
            size_t seq = 0;
            std::memcpy(&seq, d.bytes.data(), sizeof seq);
            if (seq >= count || seen[seq])
                continue;
            seen[seq] = true;
            delays.push_back(std::chrono::duration<double, std::milli>(d.at - sent[seq]).count());
        }
        std::sort(delays.begin(), delays.end());
        auto pct = [&](double p) {
            return delays.empty()
                       ? 0.0
                       : delays[std::min(delays.size() - 1,
                                         static_cast<size_t>(p * static_cast<double>(delays.size())))];
        };
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["lost"] = static_cast<double>(count - delays.size());
        state.counters["sent"] = static_cast<double>(count);
        releaseFlow(engine, flow);
        ClientConfigure::instance()->fixedDup = 0;
    }
}

void cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"dup", "loss%", "pps"});
    for (int rate : {60, 128}) {
        for (int mode : {0, 1, 2, 3}) {
            for (int loss : {0, 5, 20})
                b->Args({mode, loss, rate});
        }
    }
}

}  // namespace

BENCHMARK(gameTraffic)->Apply(cases)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
