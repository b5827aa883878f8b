// What the rpc input pays per datagram to know the socket that sent it: one
// exact lookup in the kernel's table, and a look for socket close notices
// (none waiting, as nearly always).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <utility>
#include <vector>

#include "platform/netlink/socketOwner.h"

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

void LookupOfADatagramSender(benchmark::State& state) {
    boost::asio::io_context io;
    udp::socket peer(io, udp::endpoint(make_address("127.0.0.1"), 0));
    udp::socket ours(io, udp::endpoint(make_address("127.0.0.1"), 0));
    const zvproxy::SocketEnd peerEnd{peer.local_endpoint().address(), peer.local_endpoint().port()};
    const zvproxy::SocketEnd oursEnd{ours.local_endpoint().address(), ours.local_endpoint().port()};
    zvproxy::SocketOwnerLookup lookup;
    for (auto _ : state) {
        auto found = lookup.find(17, peerEnd, oursEnd);
        benchmark::DoNotOptimize(found);
        if (!found) {
            state.SkipWithError("the sender was not found");
            break;
        }
    }
}
BENCHMARK(LookupOfADatagramSender);

void LookForCloseNotices(benchmark::State& state) {
    zvproxy::SocketCloseWatch watch;
    if (!watch.ok()) {
        state.SkipWithError("no close notices (needs CAP_NET_ADMIN)");
        return;
    }
    std::vector<uint64_t> closed;
    for (auto _ : state) {
        closed.clear();
        benchmark::DoNotOptimize(watch.drain(closed));
    }
}
BENCHMARK(LookForCloseNotices);

}  // namespace

BENCHMARK_MAIN();
