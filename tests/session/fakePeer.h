/*
 * Plays the far end of a tunnel, so that a test can read what the code under test sent and answer
 * it. Each relay takes a port chosen by the kernel, which the test hands to the transport through
 * port(). The UDP relay answers the sender of the last datagram it received, so recv() has to come
 * before reply(). The TCP relay needs a successful accept() before it can read, write or watch for
 * the close.
 */
#pragma once

// Scripted relay peers for the tunnel tests: plain blocking loopback sockets
// driven from the test thread, with bounded waits.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zvtest {

// True means the next call on fd will not block, which also holds for an end of stream or a socket
// error, so callers still check what recv returns. A time-out and a failed poll both give false.
inline bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// Binds fd to a free port on 127.0.0.1; answers that port.
inline uint16_t bindLoopback(int fd) {
    sockaddr_in sa{};
    // sin_port stays 0, which asks the kernel for a free port; getsockname then reads back the one
    // it chose.
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

class FakeUdpRelay {
  public:
    FakeUdpRelay() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        m_port = bindLoopback(m_fd);
    }
    ~FakeUdpRelay() { ::close(m_fd); }
    uint16_t port() const { return m_port; }
    // Remembers the sender for reply() and peerPort(). An empty datagram gives an empty vector,
    // while nullopt means a time-out or an error.
    std::optional<std::vector<uint8_t>> recv(int ms = 2000) {
        if (!waitReadable(m_fd, ms))
            return std::nullopt;
        // Larger than any UDP datagram can be, so nothing is cut off.
        std::vector<uint8_t> buf(70000);
        socklen_t len = sizeof m_peer;
        const ssize_t n =
            ::recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&m_peer), &len);
        if (n < 0)
            return std::nullopt;
        buf.resize(static_cast<size_t>(n));
        return buf;
    }
    // Takes nothing off the socket: a datagram that did arrive is still there for recv().
    bool nothingWithin(int ms) { return !waitReadable(m_fd, ms); }
    void reply(const std::vector<uint8_t>& bytes) {
        ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&m_peer), sizeof m_peer);
    }
    uint16_t peerPort() const { return ntohs(m_peer.sin_port); }
    // Sends from this socket to another; true when it went out whole.
    bool sendTo(const std::vector<uint8_t>& bytes, const sockaddr_in& to) {
        return ::sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to) == static_cast<ssize_t>(bytes.size());
    }

  private:
    int m_fd = -1;
    uint16_t m_port = 0;
    sockaddr_in m_peer{};
};

class FakeTcpRelay {
  public:
    // Once listen has been called the kernel completes handshakes by itself, so a client can
    // connect before the test reaches accept().
    FakeTcpRelay() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_port = bindLoopback(m_listen);
        ::listen(m_listen, 4);
    }
    ~FakeTcpRelay() {
        if (m_conn >= 0)
            ::close(m_conn);
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    bool accept(int ms = 2000) {
        if (!waitReadable(m_listen, ms))
            return false;
        m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        return m_conn >= 0;
    }
    // Returns fewer than n bytes when the peer closes or goes quiet. The time limit applies to
    // each wait, not to the whole read.
    std::vector<uint8_t> read(size_t n, int ms = 2000) {
        std::vector<uint8_t> out;
        while (out.size() < n && waitReadable(m_conn, ms)) {
            // Sized to what is still missing, so bytes beyond n stay in the socket for the next
            // read.
            std::vector<uint8_t> buf(n - out.size());
            const ssize_t got = ::recv(m_conn, buf.data(), buf.size(), 0);
            if (got <= 0)
                break;
            out.insert(out.end(), buf.begin(), buf.begin() + got);
        }
        return out;
    }
    void write(const std::vector<uint8_t>& bytes) {
        ::send(m_conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // True when the peer ended the connection within ms.
    bool peerClosed(int ms = 2000) {
        // Data still queued ahead of the close is read and thrown away, and each piece of it
        // starts the wait anew. A reset counts as closed too.
        while (waitReadable(m_conn, ms)) {
            uint8_t b[256];
            const ssize_t got = ::recv(m_conn, b, sizeof b, 0);
            if (got <= 0)
                return true;
        }
        return false;
    }

  private:
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
};

inline std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace zvtest
