// Many concurrent flows for the data-path benchmark: UDP sockets that each
// keep a flow alive with a small datagram a second to an echo service, and
// TCP connections to an echo service that each exchange a few bytes and stay
// open. Every socket is its own flow (its own source port).
//   zv-flowgen HOST [--udp N --udp-port P] [--tcp N --tcp-port P] [--hold SECONDS]
// Prints "ready udp=<flows answered> tcp=<connections answered>" once every
// flow had its first answer (or after 45 s), then holds the flows open for the
// hold time (default 10 s) and prints "done". Exit status 1 when fewer than
// all flows were answered.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in addressOf(const std::string& host, unsigned port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
        std::fprintf(stderr, "zv-flowgen: %s is not an IPv4 address\n", host.c_str());
        std::exit(2);
    }
    return to;
}

struct Flow {
    int fd = -1;
    bool tcp = false;
    bool answered = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: zv-flowgen HOST [--udp N --udp-port P] [--tcp N --tcp-port P] [--hold SECONDS]\n");
        return 2;
    }
    const std::string host = argv[1];
    unsigned udpCount = 0, tcpCount = 0, udpPort = 27015, tcpPort = 7007, hold = 10;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const unsigned value = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        if (arg == "--udp") {
            udpCount = value;
        } else if (arg == "--tcp") {
            tcpCount = value;
        } else if (arg == "--udp-port") {
            udpPort = value;
        } else if (arg == "--tcp-port") {
            tcpPort = value;
        } else if (arg == "--hold") {
            hold = value;
        } else {
            std::fprintf(stderr, "zv-flowgen: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t need = udpCount + tcpCount + 64;
    if (limit.rlim_cur < need) {
        limit.rlim_cur = std::min<rlim_t>(need, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < need) {
        std::fprintf(stderr, "zv-flowgen: %u flows need %llu descriptors, the limit is %llu\n",
                     udpCount + tcpCount, static_cast<unsigned long long>(need),
                     static_cast<unsigned long long>(limit.rlim_cur));
        return 2;
    }

    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Flow> flows;
    flows.reserve(udpCount + tcpCount);
    const sockaddr_in udpTo = addressOf(host, udpPort);
    const sockaddr_in tcpTo = addressOf(host, tcpPort);
    auto watch = [&](size_t index, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.u64 = index;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, flows[index].fd, &e);
    };
    for (unsigned i = 0; i < udpCount; ++i) {
        Flow f;
        f.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (f.fd < 0 || ::connect(f.fd, reinterpret_cast<const sockaddr*>(&udpTo), sizeof udpTo) != 0) {
            std::perror("zv-flowgen: udp socket");
            return 1;
        }
        flows.push_back(f);
        watch(flows.size() - 1, EPOLLIN);
    }
    for (unsigned i = 0; i < tcpCount; ++i) {
        Flow f;
        f.tcp = true;
        f.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (f.fd < 0) {
            std::perror("zv-flowgen: tcp socket");
            return 1;
        }
        ::connect(f.fd, reinterpret_cast<const sockaddr*>(&tcpTo), sizeof tcpTo);
        flows.push_back(f);
        watch(flows.size() - 1, EPOLLIN | EPOLLOUT);
        // Connections go out in small bursts, as a game's do, not all at once.
        if (i % 100 == 99) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const char payload[] = "flow";
    unsigned answered = 0;
    std::vector<bool> greeted(flows.size(), false);
    auto sendAll = [&] {
        for (Flow& f : flows) {
            if (!f.tcp) {
                ::send(f.fd, payload, sizeof payload - 1, MSG_DONTWAIT);
            }
        }
    };
    auto pump = [&](int waitMs) {
        epoll_event events[256];
        const int n = ::epoll_wait(poller, events, 256, waitMs);
        for (int k = 0; k < n; ++k) {
            const size_t index = events[k].data.u64;
            Flow& f = flows[index];
            if ((events[k].events & EPOLLOUT) && f.tcp && !greeted[index]) {
                greeted[index] = true;
                ::send(f.fd, payload, sizeof payload - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                epoll_event e{};
                e.events = EPOLLIN;
                e.data.u64 = index;
                ::epoll_ctl(poller, EPOLL_CTL_MOD, f.fd, &e);
            }
            if (events[k].events & EPOLLIN) {
                char buffer[512];
                while (::recv(f.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                    if (!f.answered) {
                        f.answered = true;
                        ++answered;
                    }
                }
            }
        }
    };

    sendAll();
    auto lastSend = Clock::now();
    const auto readyBy = Clock::now() + std::chrono::seconds(45);
    while (answered < flows.size() && Clock::now() < readyBy) {
        pump(100);
        if (Clock::now() - lastSend > std::chrono::seconds(1)) {
            // Datagrams lost on the way are sent again, as a game would.
            for (Flow& f : flows) {
                if (!f.tcp && !f.answered) {
                    ::send(f.fd, payload, sizeof payload - 1, MSG_DONTWAIT);
                }
            }
            lastSend = Clock::now();
        }
    }
    unsigned udpAnswered = 0, tcpAnswered = 0;
    for (const Flow& f : flows) {
        if (f.answered) {
            ++(f.tcp ? tcpAnswered : udpAnswered);
        }
    }
    std::printf("ready udp=%u tcp=%u\n", udpAnswered, tcpAnswered);
    std::fflush(stdout);

    const auto until = Clock::now() + std::chrono::seconds(hold);
    while (Clock::now() < until) {
        pump(100);
        if (Clock::now() - lastSend > std::chrono::seconds(1)) {
            sendAll();
            lastSend = Clock::now();
        }
    }
    for (const Flow& f : flows) {
        ::close(f.fd);
    }
    ::close(poller);
    std::printf("done\n");
    return udpAnswered == udpCount && tcpAnswered == tcpCount ? 0 : 1;
}
