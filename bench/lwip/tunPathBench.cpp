// The engine's packet path between the kernel and the stack, measured through the real device layer and
// packet I/O (tests/tun/tunStackBed.h): TCP throughput of one stream and of four, kernel -> stack
// (upload) and stack -> kernel (download), with the engine thread's CPU seconds per gigabyte; and the
// round trip of small UDP datagrams through the device and the stack next to the kernel alone (a UDP echo
// on loopback). Needs root (it makes private network namespaces). Never run as a test.
//
// Modes: 0 "legacy" = plain device, 5840-byte window and 16 KiB send buffer (what the stack had before);
// 1 "plain" = plain device, the stack's default buffers; 2 "offload" = the device's virtio-net offload and
// the stack's large segments.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/tun/tunStackBed.h"

namespace {

using zvtest::processCpuSeconds;
using zvtest::TcpRole;
using zvtest::TunStackBed;

const char* modeName(int64_t m) {
    return m == 0 ? "legacy" : (m == 1 ? "plain" : "offload");
}

TunStackBed::Options optionsFor(int64_t mode, TcpRole role) {
    if (mode == 0) {
        tcp_set_buffers(5840, 16384);
    } else if (const char* b = std::getenv("ZV_BENCH_TCP_BUFFERS"); b != nullptr) {
        // Another window and send buffer for every connection, to compare sizes.
        const auto v = static_cast<uint32_t>(std::strtoul(b, nullptr, 10));
        tcp_set_buffers(v, v);
    } else {
        tcp_set_buffers(TCP_WND, TCP_SND_BUF);
    }
    TunStackBed::Options o;
    o.deviceOffload = mode == 2;
    o.stackOffload = mode == 2;
    o.role = role;
    o.verify = false;
    o.sourceBytes = ~0ull >> 4;
    return o;
}

// Args: mode, streams, direction (0 upload kernel -> stack, 1 download stack -> kernel).
void BM_TunTcp(benchmark::State& state) {
    if (::getuid() != 0) {
        state.SkipWithError("needs root (network namespace and TUN)");
        return;
    }
    const int64_t mode = state.range(0);
    const int streams = static_cast<int>(state.range(1));
    const bool download = state.range(2) != 0;
    state.SetLabel(std::string(modeName(mode)) + (download ? " download" : " upload"));
    TunStackBed bed(optionsFor(mode, download ? TcpRole::Source : TcpRole::Sink));
    for (auto _ : state) {
        std::vector<int> fds;
        for (int i = 0; i < streams; i++) {
            int fd = zvtest::connectTo("203.0.113.10", static_cast<uint16_t>(5201 + i), 5);
            if (fd < 0) {
                state.SkipWithError("connect failed");
                return;
            }
            fds.push_back(fd);
        }
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> kernelBytes{0};
        std::vector<std::thread> workers;
        for (int fd : fds) {
            workers.emplace_back([&, fd] {
                std::vector<char> buf(256 * 1024, 'k');
                while (!stop) {
                    ssize_t n = download ? ::recv(fd, buf.data(), buf.size(), 0)
                                         : ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
                    if (n <= 0) {
                        break;
                    }
                    kernelBytes += static_cast<uint64_t>(n);
                }
            });
        }
        // Past the slow start, then the measured window.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto c0 = bed.counters();
        const uint64_t k0 = kernelBytes;
        const double cpu0 = bed.engineCpuSeconds();
        const double p0 = processCpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const auto c1 = bed.counters();
        const uint64_t k1 = kernelBytes;
        const double cpu = bed.engineCpuSeconds() - cpu0;
        const double proc = processCpuSeconds() - p0;
        stop = true;
        for (int fd : fds) {
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : workers) {
            w.join();
        }
        for (int fd : fds) {
            ::close(fd);
        }
        // What the receiving side got.
        const double bytes = static_cast<double>(download ? (k1 - k0) : (c1.tcpBytesIn - c0.tcpBytesIn));
        const double gb = bytes / 1e9;
        state.SetIterationTime(wall);
        state.counters["Gbit/s"] = bytes * 8 / wall / 1e9;
        state.counters["engineCPU_s/GB"] = gb > 0 ? cpu / gb : 0;
        state.counters["processCPU_s/GB"] = gb > 0 ? proc / gb : 0;
        state.counters["pktIn/s"] = static_cast<double>(c1.packetsIn - c0.packetsIn) / wall;
        state.counters["avgPktIn_B"] = c1.packetsIn > c0.packetsIn
                                           ? static_cast<double>(c1.bytesIn - c0.bytesIn) /
                                                 static_cast<double>(c1.packetsIn - c0.packetsIn)
                                           : 0;
        state.SetBytesProcessed(static_cast<int64_t>(bytes));
    }
}

// Ping-pong of 64-byte datagrams; answers the round trips in microseconds.
std::vector<double> pingPong(const char* ip, uint16_t port, int count) {
    std::vector<double> rtt;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    char msg[64] = {'g'};
    char back[2048];
    for (int i = 0; i < count + 200; i++) {
        auto t0 = std::chrono::steady_clock::now();
        if (::send(fd, msg, sizeof(msg), 0) != sizeof(msg) || ::recv(fd, back, sizeof(back), 0) <= 0) {
            continue;
        }
        if (i >= 200) {  // warm-up left out
            rtt.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    ::close(fd);
    return rtt;
}

void reportRtt(benchmark::State& state, std::vector<double> rtt) {
    if (rtt.empty()) {
        state.SkipWithError("no answers");
        return;
    }
    std::sort(rtt.begin(), rtt.end());
    state.counters["p50_us"] = rtt[rtt.size() / 2];
    state.counters["p99_us"] = rtt[rtt.size() * 99 / 100];
    state.counters["answered"] = static_cast<double>(rtt.size());
}

// Arg: mode as above; the datagrams go through the device to the stack's UDP echo.
void BM_UdpRttThroughTunAndStack(benchmark::State& state) {
    if (::getuid() != 0) {
        state.SkipWithError("needs root (network namespace and TUN)");
        return;
    }
    state.SetLabel(modeName(state.range(0)));
    TunStackBed bed(optionsFor(state.range(0), TcpRole::Sink));
    for (auto _ : state) {
        reportRtt(state, pingPong("203.0.113.20", 27015, 20000));
    }
}

// The kernel alone: the same ping-pong against a UDP echo thread on loopback.
void BM_UdpRttKernelAlone(benchmark::State& state) {
    int srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t alen = sizeof(a);
    ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &alen);
    timeval tv{0, 200000};
    ::setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char buf[2048];
        while (!stop) {
            sockaddr_in from{};
            socklen_t fl = sizeof(from);
            ssize_t n = ::recvfrom(srv, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
            if (n > 0) {
                ::sendto(srv, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        }
    });
    for (auto _ : state) {
        reportRtt(state, pingPong("127.0.0.1", ntohs(a.sin_port), 20000));
    }
    stop = true;
    echo.join();
    ::close(srv);
}

BENCHMARK(BM_TunTcp)
    ->ArgsProduct({{0, 1, 2}, {1, 4}, {0, 1}})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpRttKernelAlone)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpRttThroughTunAndStack)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
