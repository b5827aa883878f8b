// A UDP probe against an echo service, for the demo, the end-to-end tests and
// the data-path benchmark. Every probe goes out of one connected socket, so
// the engine sees one flow.
//   zv-udp-probe rtt HOST PORT [--count N] [--size B] [--interval-ms MS] [--timeout-ms MS] [--warmup 1]
//       one datagram at a time; prints
//       "rtt sent=N received=N loss=P p50_us=X p90_us=X p99_us=X max_us=X warmup_ms=X"
//       --warmup 1 first sends a datagram every 50 ms until one is answered
//       (at most 15 s), so the count starts on a flow that is up; warmup_ms
//       is how long that took (-1: never answered); with --go FILE it then
//       prints "warm warmup_ms=X" and waits (at most 60 s) until FILE exists
//       before it counts, so the caller can change the line in between
//   zv-udp-probe rate HOST PORT [--seconds S] [--size B] [--start PPS] [--max PPS]
//       paced sending with a concurrent receiver; doubles the rate until an
//       echo goes missing, then narrows down between the last rate without
//       loss and the first with; prints "rate pps=N" (0: even the first lost)
//       and each try on standard error
//   zv-udp-probe say HOST PORT TEXT [--timeout-ms MS]
//       sends TEXT and prints the answer; exit status 1 without one
//   zv-udp-probe watch HOST PORT --go FILE [--interval-ms MS] [--seconds S]
//       a game's steady flow: one datagram every interval (20 ms unless
//       given) from one socket for at most S seconds (60 unless given),
//       answers taken as they come. Prints "warm" at the first answer, "mark"
//       once FILE exists (the caller changes the network then), and "again
//       again_ms=X" at the first answer to a datagram sent after the mark, X
//       counted from the mark; one second later it ends with "watch sent=N
//       received=N longest_gap_ms=X again_ms=X" (-1: no answer after the
//       mark). Exit status 1 when the flow never answered after the mark
// --device NAME binds the socket to an interface, so a probe measures that
// link even while routes point elsewhere (the line under an acceleration).
// Exit status 2 for bad arguments.

#include "testbed/accel/probeStamp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zvtest::kStampSize;
using zvtest::percentile;
using zvtest::readStamp;
using zvtest::Stamp;
using zvtest::writeStamp;

using Clock = std::chrono::steady_clock;

struct Options {
    std::string mode, host, text, device;
    uint16_t port = 0;
    unsigned count = 1000;
    unsigned size = 64;
    unsigned intervalMs = 1;
    unsigned timeoutMs = 1000;
    double seconds = 1.0;
    bool warmup = false;
    std::string go;
    unsigned startRate = 1000;
    unsigned maxRate = 400000;
};

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int connectedSocket(const Options& o) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(o.port);
    if (::inet_pton(AF_INET, o.host.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "zv-udp-probe: %s is not an IPv4 address\n", o.host.c_str());
        std::exit(2);
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffers = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
    if (fd >= 0 && !o.device.empty() &&
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, o.device.c_str(),
                     static_cast<socklen_t>(o.device.size())) != 0) {
        std::perror("zv-udp-probe: bind to device");
        std::exit(1);
    }
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("zv-udp-probe: socket");
        std::exit(1);
    }
    return fd;
}

// Waits up to ms for a datagram; its length, or -1.
ssize_t receiveWithin(int fd, uint8_t* buffer, size_t size, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) {
        return -1;
    }
    return ::recv(fd, buffer, size, 0);
}

// Sends trial-0 datagrams until one comes back; the milliseconds that took, or -1.
long warmUp(int fd, std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    const int64_t start = nowNs();
    for (uint64_t n = 0; nowNs() - start < 15'000'000'000LL; ++n) {
        writeStamp(out, Stamp{0, n, nowNs()});
        ::send(fd, out.data(), out.size(), 0);
        const ssize_t got = receiveWithin(fd, in.data(), in.size(), 50);
        Stamp back{};
        if (got >= 0 && readStamp(in.data(), got, back) && back.trial == 0) {
            // Let the other warm-up answers in flight arrive before counting.
            while (receiveWithin(fd, in.data(), in.size(), 100) >= 0) {
            }
            return static_cast<long>((nowNs() - start) / 1000000);
        }
    }
    return -1;
}

int runRtt(const Options& o) {
    const int fd = connectedSocket(o);
    std::vector<uint8_t> out(std::max<size_t>(o.size, kStampSize), 0x5a);
    std::vector<uint8_t> in(65536);
    std::vector<int64_t> rtts;
    const long warmupMs = o.warmup ? warmUp(fd, out, in) : 0;
    if (!o.go.empty()) {
        std::printf("warm warmup_ms=%ld\n", warmupMs);
        std::fflush(stdout);
        const int64_t until = nowNs() + 60'000'000'000LL;
        while (::access(o.go.c_str(), F_OK) != 0 && nowNs() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    for (unsigned i = 0; i < o.count; ++i) {
        const Stamp s{1, i, nowNs()};
        writeStamp(out, s);
        ::send(fd, out.data(), out.size(), 0);
        const int64_t deadline = s.sentNs + static_cast<int64_t>(o.timeoutMs) * 1000000;
        for (;;) {
            const int64_t left = (deadline - nowNs()) / 1000000;
            if (left < 0) {
                break;
            }
            const ssize_t n = receiveWithin(fd, in.data(), in.size(), static_cast<int>(left) + 1);
            Stamp back{};
            if (n < 0) {
                break;
            }
            if (readStamp(in.data(), n, back) && back.trial == 1 && back.sequence == i) {
                rtts.push_back((nowNs() - back.sentNs) / 1000);
                break;
            }
        }
        if (o.intervalMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
        }
    }
    std::sort(rtts.begin(), rtts.end());
    const double loss = o.count == 0 ? 0 : 1.0 - static_cast<double>(rtts.size()) / o.count;
    std::printf(
        "rtt sent=%u received=%zu loss=%.4f p50_us=%lld p90_us=%lld p99_us=%lld max_us=%lld warmup_ms=%ld\n",
        o.count, rtts.size(), loss, static_cast<long long>(percentile(rtts, 0.50)),
        static_cast<long long>(percentile(rtts, 0.90)), static_cast<long long>(percentile(rtts, 0.99)),
        static_cast<long long>(rtts.empty() ? 0 : rtts.back()), warmupMs);
    ::close(fd);
    return rtts.empty() ? 1 : 0;
}

// Sends at `rate` for o.seconds; answers how many of the sent came back.
uint64_t trialAt(int fd, const Options& o, uint32_t trial, unsigned rate, uint64_t* sentOut) {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> sending{true};
    std::thread receiver([&] {
        std::vector<uint8_t> in(65536);
        int64_t quietUntil = 0;
        for (;;) {
            const ssize_t n = receiveWithin(fd, in.data(), in.size(), 50);
            Stamp s{};
            if (n >= 0 && readStamp(in.data(), n, s) && s.trial == trial) {
                received.fetch_add(1);
            }
            if (!sending.load()) {
                // Stragglers get half a second after the last send.
                if (quietUntil == 0) {
                    quietUntil = nowNs() + 500000000;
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
    while (sent < total) {
        const double elapsed = static_cast<double>(nowNs() - start) / 1e9;
        const auto due = std::min<uint64_t>(total, static_cast<uint64_t>(elapsed * rate) + 1);
        while (sent < due) {
            writeStamp(out, Stamp{trial, sent, nowNs()});
            if (::send(fd, out.data(), out.size(), 0) < 0 && errno != ENOBUFS && errno != EAGAIN) {
                break;
            }
            ++sent;
        }
        if (sent < due) {
            break;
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
    const int fd = connectedSocket(o);
    uint32_t trial = 100;
    auto attempt = [&](unsigned rate) {
        uint64_t sent = 0;
        const uint64_t back = trialAt(fd, o, ++trial, rate, &sent);
        std::fprintf(stderr, "try pps=%u sent=%llu received=%llu\n", rate,
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(back));
        return sent > 0 && back >= sent;
    };
    const unsigned good = zvtest::highestRate(o.startRate, o.maxRate, attempt);
    std::printf("rate pps=%u\n", good);
    ::close(fd);
    return 0;
}

int runSay(const Options& o) {
    const int fd = connectedSocket(o);
    ::send(fd, o.text.data(), o.text.size(), 0);
    std::vector<uint8_t> in(65536);
    const ssize_t n = receiveWithin(fd, in.data(), in.size(), static_cast<int>(o.timeoutMs));
    ::close(fd);
    if (n < 0) {
        std::fprintf(stderr, "zv-udp-probe: no answer from %s:%u within %u ms\n", o.host.c_str(), o.port,
                     o.timeoutMs);
        return 1;
    }
    std::string answer(reinterpret_cast<const char*>(in.data()), static_cast<size_t>(n));
    while (!answer.empty() && answer.back() == '\n') {
        answer.pop_back();
    }
    std::printf("%s\n", answer.c_str());
    return 0;
}

int runWatch(const Options& o) {
    const int fd = connectedSocket(o);
    std::vector<uint8_t> out(std::max<size_t>(o.size, kStampSize), 0x5a);
    std::vector<uint8_t> in(65536);
    const int64_t interval = static_cast<int64_t>(o.intervalMs) * 1'000'000;
    const int64_t start = nowNs();
    const int64_t limit = start + static_cast<int64_t>(o.seconds * 1e9);
    int64_t next = start, mark = -1, again = -1, lastAnswer = -1, longestGap = 0;
    uint64_t sent = 0, received = 0;
    bool warm = false;
    while (nowNs() < limit && (again < 0 || nowNs() < again + 1'000'000'000)) {
        if (nowNs() >= next) {
            writeStamp(out, Stamp{2, sent++, nowNs()});
            ::send(fd, out.data(), out.size(), 0);  // a refusal left by the line is read below
            next += interval;
            if (mark < 0 && ::access(o.go.c_str(), F_OK) == 0) {
                mark = nowNs();
                std::printf("mark\n");
                std::fflush(stdout);
            }
        }
        const int wait = static_cast<int>(std::max<int64_t>(0, (next - nowNs()) / 1'000'000));
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait) <= 0) {
            continue;
        }
        const ssize_t n = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        Stamp back{};
        if (!readStamp(in.data(), n, back) || back.trial != 2) {
            continue;
        }
        const int64_t now = nowNs();
        ++received;
        if (lastAnswer >= 0) {
            longestGap = std::max(longestGap, now - lastAnswer);
        }
        lastAnswer = now;
        if (!warm) {
            warm = true;
            std::printf("warm\n");
            std::fflush(stdout);
        }
        if (mark >= 0 && again < 0 && back.sentNs > mark) {
            again = now;
            std::printf("again again_ms=%lld\n", static_cast<long long>((again - mark) / 1'000'000));
            std::fflush(stdout);
        }
    }
    ::close(fd);
    std::printf("watch sent=%llu received=%llu longest_gap_ms=%lld again_ms=%lld\n",
                static_cast<unsigned long long>(sent), static_cast<unsigned long long>(received),
                static_cast<long long>(longestGap / 1'000'000),
                static_cast<long long>(again < 0 ? -1 : (again - mark) / 1'000'000));
    return again < 0 ? 1 : 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: zv-udp-probe rtt|rate HOST PORT [options] | say HOST PORT TEXT [--timeout-ms MS]\n"
                 "       | watch HOST PORT --go FILE [--interval-ms MS] [--seconds S]\n"
                 "       [--device NAME]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    bool intervalGiven = false, secondsGiven = false;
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
        if (arg == "--device") {
            o.device = value;
            continue;
        }
        if (arg == "--go") {
            o.go = value;
            continue;
        }
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || number < 0) {
            return usage();
        }
        const auto whole = static_cast<unsigned>(number);
        if (arg == "--count") {
            o.count = whole;
        } else if (arg == "--size") {
            o.size = std::min(whole, 65000u);
        } else if (arg == "--interval-ms") {
            o.intervalMs = whole;
            intervalGiven = true;
        } else if (arg == "--timeout-ms") {
            o.timeoutMs = whole;
        } else if (arg == "--seconds") {
            o.seconds = number;
            secondsGiven = true;
        } else if (arg == "--start") {
            o.startRate = std::max(whole, 1u);
        } else if (arg == "--max") {
            o.maxRate = std::max(whole, 1u);
        } else if (arg == "--warmup") {
            o.warmup = whole != 0;
        } else {
            return usage();
        }
    }
    if (positional.size() < 3) {
        return usage();
    }
    o.mode = positional[0];
    o.host = positional[1];
    const long port = std::strtol(positional[2].c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) {
        return usage();
    }
    o.port = static_cast<uint16_t>(port);
    if (o.mode == "rtt" && positional.size() == 3) {
        return runRtt(o);
    }
    if (o.mode == "rate" && positional.size() == 3) {
        return runRate(o);
    }
    if (o.mode == "watch" && positional.size() == 3 && !o.go.empty()) {
        if (!intervalGiven) {
            o.intervalMs = 20;
        }
        if (!secondsGiven) {
            o.seconds = 60;
        }
        return runWatch(o);
    }
    if (o.mode == "say" && positional.size() == 4) {
        o.text = positional[3];
        return runSay(o);
    }
    return usage();
}
