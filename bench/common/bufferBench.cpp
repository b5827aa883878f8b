#include <benchmark/benchmark.h>

#include <array>
#include <thread>
#include <vector>

#include "daemon/common/bufferManager.h"

namespace {

using zvproxy::BufferManager;
using zvproxy::BufferPtr;

// A receive buffer made and released per packet.
void BM_NewFrameBuffer(benchmark::State& state) {
    BufferManager& manager = BufferManager::getFrame();
    for (auto _ : state) {
        BufferPtr buf = zvproxy::newFrameBuffer(manager);
        benchmark::DoNotOptimize(buf->data());
    }
}
BENCHMARK(BM_NewFrameBuffer);

// A small control buffer (session token, close signal) per use.
void BM_NewSizedBuffer(benchmark::State& state) {
    BufferManager& manager = BufferManager::getFrame();
    auto size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        BufferPtr buf = zvproxy::newSizedBuffer(manager, size);
        benchmark::DoNotOptimize(buf->data());
    }
}
BENCHMARK(BM_NewSizedBuffer)->Arg(12)->Arg(1500);

// A tunnel putting its header in front of a 1400-byte payload in place, then
// the peer side consuming it again: no allocation, no copy of the payload.
void BM_PrependAdvance(benchmark::State& state) {
    BufferPtr buf = zvproxy::newFrameBuffer(BufferManager::getFrame());
    std::vector<unsigned char> payload(1400, 0x42);
    buf->append(payload.data(), payload.size());
    const std::array<unsigned char, 22> header{};
    for (auto _ : state) {
        buf->prepend(header.data(), header.size());
        benchmark::DoNotOptimize(buf->data());
        buf->advance(header.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_PrependAdvance);

// Preparing a reused receive buffer (the device and socket read loops).
void BM_PrepareReusedBuffer(benchmark::State& state) {
    const zvproxy::FrameContext& read = (*BufferManager::getFrame().frame)[zvproxy::kFrameReadContext];
    zvproxy::BufferAllocated buf;
    for (auto _ : state) {
        read.prepare(buf);
        buf.set_size(1400);
        benchmark::DoNotOptimize(buf.data());
    }
}
BENCHMARK(BM_PrepareReusedBuffer);

// Handles copied and dropped (the atomic count), one thread and several.
void BM_HandleCopyRelease(benchmark::State& state) {
    static BufferPtr shared = zvproxy::newSizedBuffer(BufferManager::getFrame(), 64);
    for (auto _ : state) {
        BufferPtr copy = shared;
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_HandleCopyRelease)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
