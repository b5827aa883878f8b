#pragma once

// Clients of the helper socket that each announce a frame of the largest size
// and then send part of it as fast as the listener takes it, for the tests and
// the benchmark of what the listener holds for them.

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/xpc/frame.h"

namespace zvproxy::xpctest {

// The resident set of a process (this one without a pid), in bytes.
inline size_t residentBytes(pid_t pid = 0) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status")
                                  : "/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

inline int connectRaw(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class PartialFrameClients {
  public:
    PartialFrameClients() = default;
    PartialFrameClients(const PartialFrameClients&) = delete;
    PartialFrameClients& operator=(const PartialFrameClients&) = delete;
    ~PartialFrameClients() { closeAll(); }

    // Connects count clients and sends each one's length word. A connection
    // beyond the listener's cap may be closed before its word goes out; it
    // counts as closed.
    bool connect(const std::string& path, size_t count) {
        const uint32_t n = xpc::kMaxFrame;
        const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n)};
        for (size_t i = 0; i < count; ++i) {
            int fd = connectRaw(path);
            if (fd < 0) {
                return false;
            }
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            m_fds.push_back(fd);
            m_sent.push_back(0);
            m_closed.push_back(false);
            const ssize_t sent = ::send(fd, header, 4, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
                m_closed.back() = true;
            } else if (sent != 4) {
                return false;
            }
        }
        return true;
    }

    // Sends up to body bytes of the frame on every client, turn by turn, until
    // each has sent them all or been closed; then waits until the listener has
    // read what was sent or closed the connection. False when time ran out.
    bool send(size_t body, std::chrono::milliseconds limit) {
        const std::string chunk(64 << 10, 'x');
        auto until = std::chrono::steady_clock::now() + limit;
        for (bool pending = true; pending;) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            pending = false;
            bool moved = false;
            for (size_t i = 0; i < m_fds.size(); ++i) {
                if (m_closed[i] || m_sent[i] == body) {
                    continue;
                }
                pending = true;
                ssize_t n =
                    ::send(m_fds[i], chunk.data(), std::min(chunk.size(), body - m_sent[i]), MSG_NOSIGNAL);
                if (n > 0) {
                    m_sent[i] += static_cast<size_t>(n);
                    moved = true;
                } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    m_closed[i] = true;
                }
            }
            if (!moved) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return waitFor(
            [&] {
                for (size_t i = 0; i < m_fds.size(); ++i) {
                    if (!readOrClosed(i)) {
                        return false;
                    }
                }
                return true;
            },
            limit);
    }

    // Clients whose connection is still open.
    size_t holding() const {
        return static_cast<size_t>(std::count(m_closed.begin(), m_closed.end(), false));
    }

    void closeAll() {
        for (int fd : m_fds) {
            close(fd);
        }
        m_fds.clear();
        m_sent.clear();
        m_closed.clear();
    }

  private:
    bool readOrClosed(size_t i) {
        if (m_closed[i]) {
            return true;
        }
        char c;
        if (recv(m_fds[i], &c, 1, MSG_DONTWAIT) == 0) {
            m_closed[i] = true;
            return true;
        }
        int unread = 0;
        return ioctl(m_fds[i], SIOCOUTQ, &unread) == 0 && unread == 0;
    }

    std::vector<int> m_fds;
    std::vector<size_t> m_sent;
    std::vector<bool> m_closed;
};

}  // namespace zvproxy::xpctest
