// Game-paced UDP against an echo service, for the data-path benchmark.
//   zv-paced-probe rtt HOST PORT [--count N] [--interval-us US] [--size B] [--timeout-ms MS]
//       one flow (one connected socket) sending a datagram every US
//       microseconds on a fixed schedule, as a game does, whatever the
//       answers do; with an interval of 0 the next datagram leaves as soon as
//       the answer to the last one came (back to back, one in flight). A
//       datagram whose answer has not come within the time-out (default
//       500 ms) counts as lost. Before counting, datagrams are sent every
//       50 ms until one is answered (at most 15 s), so the count starts on a
//       flow that is up. Prints
//       "rtt sent=N received=N loss=P p50_us=X p99_us=X p999_us=X max_us=X seconds=S"
//   zv-paced-probe rate HOST PORT [--flows N] [--seconds S] [--size B] [--start PPS] [--max PPS]
//       the highest total rate, spread evenly over N flows (default 1), at
//       which every datagram is answered: doubles the rate from the start
//       until an answer goes missing, then narrows down between the last rate
//       without loss and the first with. Prints "rate pps=N" (0: even the
//       first lost) and each try on standard error.
// Exit status 2 for bad arguments, 1 when no answer came at all.

#include "testbed/accel/probeStamp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using zvtest::kStampSize;
using zvtest::percentile;
using zvtest::readStamp;
using zvtest::Stamp;
using zvtest::writeStamp;

struct Options {
    std::string mode, host;
    uint16_t port = 0;
    unsigned count = 1000;
    unsigned intervalUs = 8000;
    unsigned size = 64;
    unsigned timeoutMs = 500;
    unsigned flows = 1;
    double seconds = 1.0;
    unsigned startRate = 2000;
    unsigned maxRate = 400000;
};

int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int connectedSocket(const Options& o) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    if (::inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "zv-paced-probe: %s is not an IPv4 address\n", o.host.c_str());
        std::exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        std::perror("zv-paced-probe: socket");
        std::exit(1);
    }
    const int buffers = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("zv-paced-probe: connect");
        std::exit(1);
    }
    return fd;
}

// Waits until `untilNs` at most for the socket to be readable.
bool readableBy(int fd, int64_t untilNs) {
    const int64_t left = untilNs - nowNs();
    if (left <= 0) {
        return false;
    }
    pollfd p{fd, POLLIN, 0};
    const timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    return ::ppoll(&p, 1, &wait, nullptr) > 0;
}

// Sends trial-0 datagrams every 50 ms until one is answered; false when none was within 15 s. With settle,
// the other answers in flight are let in before it returns.
bool warmUp(int fd, std::vector<uint8_t>& out, std::vector<uint8_t>& in, bool settle = true) {
    const int64_t start = nowNs();
    for (uint64_t n = 0; nowNs() - start < 15'000'000'000LL; ++n) {
        writeStamp(out, Stamp{0, n, nowNs()});
        ::send(fd, out.data(), out.size(), 0);
        const int64_t until = nowNs() + 50'000'000;
        while (readableBy(fd, until)) {
            Stamp back;
            if (readStamp(in.data(), ::recv(fd, in.data(), in.size(), 0), back) && back.trial == 0) {
                // Let the other warm-up answers in flight arrive before counting.
                const int64_t settledBy = nowNs() + (settle ? 100'000'000 : 0);
                while (readableBy(fd, settledBy)) {
                    (void)::recv(fd, in.data(), in.size(), 0);
                }
                return true;
            }
        }
    }
    return false;
}

int runRtt(const Options& o) {
    const int fd = connectedSocket(o);
    std::vector<uint8_t> out(std::max<size_t>(o.size, kStampSize), 0x5a);
    std::vector<uint8_t> in(65536);
    if (!warmUp(fd, out, in)) {
        std::printf("rtt sent=0 received=0 loss=1.0000 p50_us=0 p99_us=0 p999_us=0 max_us=0 seconds=0\n");
        return 1;
    }
    const int64_t timeoutNs = static_cast<int64_t>(o.timeoutMs) * 1'000'000;
    const int64_t intervalNs = static_cast<int64_t>(o.intervalUs) * 1000;
    std::vector<int64_t> rtts;
    rtts.reserve(o.count);
    std::vector<bool> answered(o.count, false);
    const int64_t start = nowNs();
    // Takes every answer that is there, or comes by `untilNs`; true when the one of `waitFor` came.
    auto take = [&](int64_t untilNs, int64_t waitFor) {
        bool got = false;
        while (!got && readableBy(fd, untilNs)) {
            for (;;) {
                Stamp back;
                const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
                if (n < 0) {
                    break;
                }
                if (!readStamp(in.data(), n, back) || back.trial != 1 || back.sequence >= o.count ||
                    answered[back.sequence]) {
                    continue;
                }
                const int64_t rtt = nowNs() - back.sentNs;
                if (rtt <= timeoutNs) {
                    answered[back.sequence] = true;
                    rtts.push_back(rtt / 1000);
                }
                got = got || static_cast<int64_t>(back.sequence) == waitFor;
            }
        }
        return got;
    };
    for (unsigned i = 0; i < o.count; ++i) {
        const int64_t due = start + static_cast<int64_t>(i) * intervalNs;
        if (intervalNs > 0) {
            take(due, -1);
        }
        const int64_t sent = nowNs();
        writeStamp(out, Stamp{1, i, sent});
        ::send(fd, out.data(), out.size(), 0);
        if (intervalNs == 0) {
            take(sent + timeoutNs, i);
        }
    }
    take(nowNs() + timeoutNs, -1);
    const double seconds = static_cast<double>(nowNs() - start) / 1e9;
    std::sort(rtts.begin(), rtts.end());
    const double loss = o.count == 0 ? 0 : 1.0 - static_cast<double>(rtts.size()) / o.count;
    std::printf(
        "rtt sent=%u received=%zu loss=%.4f p50_us=%lld p99_us=%lld p999_us=%lld max_us=%lld seconds=%.2f\n",
        o.count, rtts.size(), loss, static_cast<long long>(percentile(rtts, 0.50)),
        static_cast<long long>(percentile(rtts, 0.99)), static_cast<long long>(percentile(rtts, 0.999)),
        static_cast<long long>(rtts.empty() ? 0 : rtts.back()), seconds);
    ::close(fd);
    return rtts.empty() ? 1 : 0;
}

// Sends at `rate` in total over every flow for o.seconds; answers how many of the sent came back.
uint64_t trialAt(const std::vector<int>& fds, int epoll, const Options& o, uint32_t trial, unsigned rate,
                 uint64_t* sentOut) {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> sending{true};
    std::thread receiver([&] {
        std::vector<uint8_t> in(65536);
        std::vector<epoll_event> events(256);
        int64_t quietUntil = 0;
        for (;;) {
            const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int e = 0; e < ready; ++e) {
                const int fd = events[static_cast<size_t>(e)].data.fd;
                for (;;) {
                    const ssize_t n = ::recv(fd, in.data(), in.size(), 0);
                    if (n < 0) {
                        break;
                    }
                    Stamp s;
                    if (readStamp(in.data(), n, s) && s.trial == trial) {
                        received.fetch_add(1, std::memory_order_relaxed);
                    }
                }
            }
            if (!sending.load()) {
                // Stragglers get half a second after the last send.
                if (quietUntil == 0) {
                    quietUntil = nowNs() + 500'000'000;
                }
                if (nowNs() > quietUntil) {
                    return;
                }
            }
        }
    });
    std::vector<uint8_t> out(std::max<size_t>(o.size, kStampSize), 0x5a);
    const int64_t start = nowNs();
    const auto total = static_cast<uint64_t>(o.seconds * rate);
    uint64_t sent = 0;
    bool failed = false;
    while (sent < total && !failed) {
        const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
        const auto due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
        while (sent < due) {
            writeStamp(out, Stamp{trial, sent, nowNs()});
            if (::send(fds[sent % fds.size()], out.data(), out.size(), 0) < 0 && errno != ENOBUFS &&
                errno != EAGAIN) {
                failed = true;
                break;
            }
            ++sent;
        }
        if (rate < 20000) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    sending.store(false);
    receiver.join();
    *sentOut = sent;
    return received.load();
}

int runRate(const Options& o) {
    std::vector<int> fds;
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    for (unsigned f = 0; f < std::max(o.flows, 1u); ++f) {
        fds.push_back(connectedSocket(o));
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fds.back();
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fds.back(), &event);
    }
    // Every flow gets one datagram through first, so that the trials count on flows that are up (a late
    // warm-up answer is not counted: it carries trial 0).
    {
        std::vector<uint8_t> out(std::max<size_t>(o.size, kStampSize), 0x5a);
        std::vector<uint8_t> in(65536);
        for (const int fd : fds) {
            if (!warmUp(fd, out, in, false)) {
                std::printf("rate pps=0\n");
                return 1;
            }
        }
    }
    uint32_t trial = 100;
    auto attempt = [&](unsigned rate) {
        uint64_t sent = 0;
        const uint64_t back = trialAt(fds, epoll, o, ++trial, rate, &sent);
        std::fprintf(stderr, "try pps=%u sent=%llu received=%llu\n", rate,
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(back));
        return sent > 0 && back >= sent;
    };
    const unsigned good = zvtest::highestRate(o.startRate, o.maxRate, attempt);
    std::printf("rate pps=%u\n", good);
    for (const int fd : fds) {
        ::close(fd);
    }
    ::close(epoll);
    return 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: zv-paced-probe rtt HOST PORT [--count N] [--interval-us US] [--size B] [--timeout-ms MS]\n"
        "       zv-paced-probe rate HOST PORT [--flows N] [--seconds S] [--size B] [--start PPS] "
        "[--max PPS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--", 0) != 0) {
            positional.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) {
            return usage();
        }
        const char* value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || number < 0 || number > 1e9) {
            return usage();
        }
        const auto whole = static_cast<unsigned>(number);
        if (arg == "--count") {
            o.count = whole;
        } else if (arg == "--interval-us") {
            o.intervalUs = whole;
        } else if (arg == "--size") {
            o.size = std::min(whole, 65000u);
        } else if (arg == "--timeout-ms") {
            o.timeoutMs = std::max(whole, 1u);
        } else if (arg == "--flows") {
            o.flows = std::clamp(whole, 1u, 10000u);
        } else if (arg == "--seconds") {
            o.seconds = number;
        } else if (arg == "--start") {
            o.startRate = std::max(whole, 1u);
        } else if (arg == "--max") {
            o.maxRate = std::max(whole, 1u);
        } else {
            return usage();
        }
    }
    if (positional.size() != 3) {
        return usage();
    }
    o.mode = positional[0];
    o.host = positional[1];
    const long port = std::strtol(positional[2].c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) {
        return usage();
    }
    o.port = static_cast<uint16_t>(port);
    if (o.mode == "rtt") {
        return runRtt(o);
    }
    if (o.mode == "rate") {
        return runRate(o);
    }
    return usage();
}
