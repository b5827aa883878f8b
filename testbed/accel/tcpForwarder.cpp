// The least a user-space TCP hop can cost, for the data-path benchmark: a bare
// forwarder that accepts connections on a local address and joins each to a
// connection of its own to one target, moving the bytes both ways on one
// thread (epoll, no parsing, no framing). Two of them in the places of the
// engine and the relay node show what any relay with two user-space TCP hops
// costs on the machine at hand:
//   - by default each byte is read into the forwarder's memory and written out
//     again (a read and a write, 256 KiB at a time), as any relay that looks
//     at or changes the bytes must;
//   - with --splice the bytes go through a pipe in the kernel and never reach
//     user memory (splice(2)), the least a user-space hop can cost at all.
//   zv-tcp-forward LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT [--splice]
// Prints "ready" once it listens; ends at SIGINT or SIGTERM. Exit status 2 for
// bad arguments, 1 when a socket cannot be made.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "testbed/accel/forwarderArgs.h"

namespace {

constexpr size_t kChunk = 256 * 1024;

int usage() {
    std::fprintf(stderr, "usage: zv-tcp-forward LISTEN_IP LISTEN_PORT TARGET_IP TARGET_PORT [--splice]\n");
    return 2;
}

bool wouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// One way of a joined pair: bytes read from `from` and not yet written to `to`.
struct Way {
    int from = -1;
    int to = -1;
    std::unique_ptr<uint8_t[]> buffer;  // copying
    int pipe[2] = {-1, -1};             // splicing
    size_t pending = 0;                 // bytes read and not yet written
    size_t offset = 0;                  // where they start in buffer
    bool ended = false;                 // `from` reached its end; `to` is shut once pending is out
    bool shut = false;
};

struct Pair {
    Way up;
    Way down;
    uint32_t interest[2] = {0, 0};  // the events asked for on the client's and the target's socket
};

class Forwarder {
  public:
    Forwarder(int listener, const sockaddr_in& target, bool splicing)
        : m_listener(listener),
          m_target(target),
          m_splicing(splicing),
          m_epoll(::epoll_create1(EPOLL_CLOEXEC)) {}

    ~Forwarder() {
        for (auto& [fd, pair] : m_pairs) {
            if (fd == pair->up.from) {
                closePair(*pair, false);
            }
        }
        ::close(m_epoll);
    }

    bool start() {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        return m_epoll >= 0 && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener, &event) == 0;
    }

    void run() {
        std::array<epoll_event, 64> events{};
        while (zvtest::g_forwarderStop == 0) {
            const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 200);
            for (int i = 0; i < n; ++i) {
                const int fd = events[static_cast<size_t>(i)].data.fd;
                if (fd == m_listener) {
                    accept();
                    continue;
                }
                auto found = m_pairs.find(fd);
                if (found == m_pairs.end()) {
                    continue;  // closed by an earlier event of this round
                }
                std::shared_ptr<Pair> pair = found->second;
                if (!move(pair->up) || !move(pair->down)) {
                    closePair(*pair, true);
                    continue;
                }
                if (pair->up.shut && pair->down.shut) {
                    closePair(*pair, true);
                    continue;
                }
                watch(*pair);
            }
        }
    }

  private:
    void accept() {
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client < 0) {
            return;
        }
        // The target is joined before any byte moves; a benchmark's forwarder may wait for it.
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (target < 0 ||
            ::connect(target, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0 ||
            ::fcntl(target, F_SETFL, O_NONBLOCK) != 0) {
            std::perror("zv-tcp-forward: connect");
            ::close(client);
            if (target >= 0) {
                ::close(target);
            }
            return;
        }
        auto pair = std::make_shared<Pair>();
        pair->up.from = client;
        pair->up.to = target;
        pair->down.from = target;
        pair->down.to = client;
        for (Way* way : {&pair->up, &pair->down}) {
            if (m_splicing) {
                if (::pipe2(way->pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
                    std::perror("zv-tcp-forward: pipe");
                    closePair(*pair, false);
                    return;
                }
                ::fcntl(way->pipe[1], F_SETPIPE_SZ, static_cast<int>(kChunk));
            } else {
                way->buffer.reset(new uint8_t[kChunk]);
            }
        }
        m_pairs[client] = pair;
        m_pairs[target] = pair;
        for (int fd : {client, target}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        }
        pair->interest[0] = pair->interest[1] = EPOLLIN;
    }

    // Writes what is pending, then reads and writes while both sides take it. False on an error.
    bool move(Way& way) {
        for (;;) {
            while (way.pending > 0) {
                const ssize_t n =
                    m_splicing ? ::splice(way.pipe[0], nullptr, way.to, nullptr, way.pending,
                                          SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                               : ::send(way.to, way.buffer.get() + way.offset, way.pending, MSG_NOSIGNAL);
                if (n < 0) {
                    return wouldBlock();
                }
                way.pending -= static_cast<size_t>(n);
                way.offset += static_cast<size_t>(n);
            }
            way.offset = 0;
            if (way.ended) {
                if (!way.shut) {
                    ::shutdown(way.to, SHUT_WR);
                    way.shut = true;
                }
                return true;
            }
            const ssize_t n = m_splicing ? ::splice(way.from, nullptr, way.pipe[1], nullptr, kChunk,
                                                    SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                                         : ::recv(way.from, way.buffer.get(), kChunk, 0);
            if (n < 0) {
                return wouldBlock();
            }
            if (n == 0) {
                way.ended = true;
                continue;
            }
            way.pending = static_cast<size_t>(n);
        }
    }

    // Asks for reading where a way has nothing pending and for writing where it has.
    void watch(Pair& pair) {
        const int fds[2] = {pair.up.from, pair.down.from};
        for (int side = 0; side < 2; ++side) {
            const Way& reading = side == 0 ? pair.up : pair.down;
            const Way& writing = side == 0 ? pair.down : pair.up;
            uint32_t wanted = 0;
            if (reading.pending == 0 && !reading.ended) {
                wanted |= EPOLLIN;
            }
            if (writing.pending > 0) {
                wanted |= EPOLLOUT;
            }
            if (wanted != pair.interest[side]) {
                epoll_event event{};
                event.events = wanted;
                event.data.fd = fds[side];
                ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fds[side], &event);
                pair.interest[side] = wanted;
            }
        }
    }

    void closePair(Pair& pair, bool forget) {
        const int fds[2] = {pair.up.from, pair.down.from};
        for (int fd : fds) {
            if (fd < 0) {
                continue;
            }
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
        }
        for (Way* way : {&pair.up, &pair.down}) {
            for (int& end : way->pipe) {
                if (end >= 0) {
                    ::close(end);
                    end = -1;
                }
            }
        }
        if (forget) {
            // The map holds the pair twice; the caller keeps its own reference while this runs.
            m_pairs.erase(fds[0]);
            m_pairs.erase(fds[1]);
        }
    }

    int m_listener;
    sockaddr_in m_target;
    bool m_splicing;
    int m_epoll;
    std::unordered_map<int, std::shared_ptr<Pair>> m_pairs;
};

}  // namespace

int main(int argc, char** argv) {
    sockaddr_in listenAt{};
    sockaddr_in target{};
    const bool splicing = argc == 6 && std::strcmp(argv[5], "--splice") == 0;
    if ((argc != 5 && !splicing) || !zvtest::addressOf(argv[1], argv[2], listenAt) ||
        !zvtest::addressOf(argv[3], argv[4], target)) {
        return usage();
    }
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&listenAt), sizeof listenAt) != 0 ||
        ::listen(listener, 64) != 0) {
        std::perror("zv-tcp-forward");
        return 1;
    }
    zvtest::stopOnSignals();
    std::signal(SIGPIPE, SIG_IGN);
    Forwarder forwarder(listener, target, splicing);
    if (!forwarder.start()) {
        std::perror("zv-tcp-forward: epoll");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    forwarder.run();
    ::close(listener);
    return 0;
}
