// The Host rewrite of an intercepted HTTP flow over one large POST, cut into
// TCP-sized segments as the stack hands them over. The time per request must
// grow linearly with the body (the complexity fit reports O(N)); a rewrite that
// copied what it had buffered at every segment grew with its square.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "daemon/common/plumoLog.h"
#include "daemon/lwip/httpRequestParser.h"

namespace {

constexpr size_t kSegment = 1460;

std::string postOf(size_t bodySize) {
    std::string body(bodySize, 'b');
    for (size_t i = 0; i < body.size(); i += 97) {
        body[i] = static_cast<char>('a' + i % 26);
    }
    return "POST /upload HTTP/1.1\r\nHost: game.example\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " +
           std::to_string(bodySize) + "\r\n\r\n" + body;
}

void hostRewrite(benchmark::State& state, bool chunked) {
    zvproxy::Singleton<zvproxy::PlumoLog>::instance()->setLevel(4);
    const size_t bodySize = static_cast<size_t>(state.range(0));
    std::string stream = postOf(bodySize);
    if (chunked) {
        std::string body = stream.substr(stream.find("\r\n\r\n") + 4);
        std::string framed;
        for (size_t at = 0; at < body.size(); at += 16384) {
            const std::string piece = body.substr(at, 16384);
            char size[16];
            std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
            framed += size + piece + "\r\n";
        }
        stream = "POST /upload HTTP/1.1\r\nHost: game.example\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 framed + "0\r\n\r\n";
    }
    size_t uploaded = 0;
    for (auto _ : state) {
        zvproxy::HttpHostRewriter rewriter("cdn.example");
        uploaded = 0;
        for (size_t at = 0; at < stream.size(); at += kSegment) {
            const size_t n = std::min(kSegment, stream.size() - at);
            std::vector<uint8_t> out =
                rewriter.process({reinterpret_cast<const uint8_t*>(stream.data()) + at, n});
            uploaded += out.size();
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetComplexityN(static_cast<int64_t>(bodySize));
    state.counters["uploaded"] = static_cast<double>(uploaded);
}

void BM_HostRewriteContentLength(benchmark::State& state) {
    hostRewrite(state, false);
}
void BM_HostRewriteChunked(benchmark::State& state) {
    hostRewrite(state, true);
}

}  // namespace

BENCHMARK(BM_HostRewriteContentLength)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HostRewriteChunked)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

BENCHMARK_MAIN();
