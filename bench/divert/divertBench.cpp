// Speed of the two per-flow and per-datagram decisions of the packet filter,
// with a rule set the size of a large divert document.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <set>
#include <string>
#include <vector>

#include "daemon/divert/divertFiles.h"
#include "daemon/divert/packetFilter.h"
#include "daemon/divert/quintupleRouteManager.h"
#include "daemon/divert/routeManager.h"

namespace {

using zvproxy::EndPointAdapter;
using zvproxy::PacketFilter;

std::string dotted(uint32_t host) {
    return std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
           std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255);
}

// 100 five-tuple rules on UDP ports and 10k network rules of mixed prefixes.
std::unique_ptr<PacketFilter> makeFilter() {
    auto filter = std::make_unique<PacketFilter>(boost::make_shared<boost::asio::io_context>());
    // These rules cover UDP ports 27000 to 27099, while the route benchmarks below send protocol
    // 6, TCP, to port 443.
    for (uint16_t i = 0; i < 100; ++i) {
        zvproxy::QuintupleRule rule;
        rule.protocol = 17;
        rule.destPort = static_cast<uint16_t>(27000 + i);
        rule.specificity = 1;
        rule.outTag = "tunnel";
        filter->quintupleRouteManager()->addRule(rule);
    }
    std::set<std::string> subnets;
    for (uint32_t i = 0; i < 10000; ++i) {
        uint32_t prefix = 16 + i % 9;  // /16 .. /24
        uint32_t network = (0x20000000u + i * 0x00010000u) & (0xFFFFFFFFu << (32 - prefix));
        subnets.insert(dotted(network) + "/" + std::to_string(prefix));
    }
    filter->setIpVector("local", subnets);
    filter->routeManager()->setDefaultAction("tunnel");
    return filter;
}

void RouteForFlowCached(benchmark::State& state) {
    auto filter = makeFilter();
    auto source =
        std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("10.10.10.2"), 5000, 6, "", 0, 0);
    std::vector<std::shared_ptr<EndPointAdapter>> destinations;
    for (uint32_t i = 0; i < 256; ++i) {
        destinations.push_back(std::make_shared<EndPointAdapter>(
            boost::asio::ip::address_v4(0x20000000u + i * 0x00030001u), 443, 6, "", 0, 0));
    }
    size_t n = 0;
    for (auto _ : state) {
        // The mask wraps the index only because there are 256 destinations, a power of two; change
        // both together. After the first 256 lookups each address has been asked for before.
        benchmark::DoNotOptimize(filter->routeForFlow(source, destinations[n++ & 255]));
    }
}
BENCHMARK(RouteForFlowCached);

void RouteForFlowUncached(benchmark::State& state) {
    auto filter = makeFilter();
    auto source =
        std::make_shared<EndPointAdapter>(boost::asio::ip::make_address_v4("10.10.10.2"), 5000, 6, "", 0, 0);
    // Twice as many destinations as the route table remembers, so that every
    // lookup runs the network search.
    size_t count = zvproxy::divertSettings().learnedHostCapacity * 2;
    std::vector<std::shared_ptr<EndPointAdapter>> destinations;
    destinations.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        destinations.push_back(std::make_shared<EndPointAdapter>(
            boost::asio::ip::address_v4(0x20000000u + i * 0x00000101u), 443, 6, "", 0, 0));
    }
    size_t n = 0;
    for (auto _ : state) {
        // The count comes from a setting and need not be a power of two, hence the remainder
        // instead of a mask.
        benchmark::DoNotOptimize(filter->routeForFlow(source, destinations[n++ % count]));
    }
}
BENCHMARK(RouteForFlowUncached);

// Builds a DNS query with one question. The name is written as labels, each behind its length
// byte: "cdn.game13.example" becomes 3 cdn, 6 game13, 7 example. Labels must stay within the 63
// bytes DNS allows.
std::vector<uint8_t> query(const std::string& name) {
    std::vector<uint8_t> d = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start < name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        d.push_back(static_cast<uint8_t>(dot - start));
        d.insert(d.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    // The first zero ends the name; type A and class IN follow as 16-bit values.
    d.insert(d.end(), {0, 0, 1, 0, 1});
    return d;
}

std::vector<uint8_t> response(const std::string& name, uint32_t first) {
    std::vector<uint8_t> d = query(name);
    d[2] = 0x81;
    d[3] = 0x80;
    // Low byte of the answer count, which must equal the number of records the loop appends.
    d[7] = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t a = htonl(first + i);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&a);
        // The name is a compression pointer to offset 12, where the question's name starts right
        // after the 12-byte header. The address bytes are already in network order through htonl.
        d.insert(d.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, p[0], p[1], p[2], p[3]});
    }
    return d;
}

void FilterDnsPacketMix(benchmark::State& state) {
    auto filter = makeFilter();
    std::set<std::string> domains;
    for (int i = 0; i < 1000; ++i) {
        domains.insert("game" + std::to_string(i) + ".example");
    }
    filter->setDnsVector("cn2", domains, true);
    filter->setDnsVector("cn2", domains, false);
    std::vector<std::vector<uint8_t>> mix;
    for (int i = 0; i < 64; ++i) {
        // Odd indexes give a subdomain of a listed name, such as cdn.game13.example for 1, and
        // even ones a name outside the list, such as unknown26.example for 2. The number peaks at
        // 819, below the 1000 listed names.
        std::string name = (i % 2 ? "cdn.game" : "unknown") + std::to_string(i * 13 % 1000) + ".example";
        mix.push_back(query(name));
        mix.push_back(response(name, 0x30000000u + static_cast<uint32_t>(i) * 8));
    }
    size_t n = 0;
    for (auto _ : state) {
        // A reference, not a copy: the filter gets a writable view, so a change it makes to a
        // packet is still there when the 128 packets come round again.
        std::vector<uint8_t>& d = mix[n++ % mix.size()];
        benchmark::DoNotOptimize(filter->filterDnsPacket(std::span<uint8_t>(d)));
    }
}
BENCHMARK(FilterDnsPacketMix);

}  // namespace

BENCHMARK_MAIN();
