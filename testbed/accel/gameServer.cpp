// The game server of the acceleration test network. It tells every peer the
// address it was reached from, so a test sees whether a flow came through the
// relay node (the node's address) or went direct (the client's own):
//   UDP echo (the game traffic): each datagram back unchanged;
//   UDP who-am-i: answers "<peer address>:<port>";
//   TCP echo: every byte back;
//   HTTP/1.1: GET /whoami answers the peer address, GET /files/NAME serves a
//   file of the root directory, GET / a short page; one request per connection.
//   zv-accel-game [--root DIR] [--http PORT] [--udp-echo PORT] [--udp-whoami PORT] [--tcp-echo PORT]
// Binds every address of its namespace. Prints "ready", then one line per HTTP
// request and who-am-i datagram. Ends on SIGINT or SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// The io_context thread and the who-am-i thread both print, so each line is written under this
// lock to keep it whole.
std::mutex g_out;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    // std::endl flushes, so a process waiting on a pipe for "ready" sees the line at once.
    std::cout << line << std::endl;
}

// A name under the root: letters, digits, '.', '_' and '-', not starting with '.'.
bool plainName(const std::string& name) {
    // Refusing a leading dot turns away "." and "..". As '/' is not in the set below either, a
    // name that passes is a single entry directly in the root directory.
    if (name.empty() || name.size() > 128 || name[0] == '.') {
        return false;
    }
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Serves one request and then goes away. Nothing holds the object but the shared_ptr in its
// pending handler, so it must be made with make_shared before start(). When a handler returns
// without starting another operation, the last reference drops and the socket closes.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
  public:
    HttpConnection(tcp::socket socket, std::string root)
        : m_socket(std::move(socket)), m_root(std::move(root)) {}

    void start() {
        boost::system::error_code ignored;
        // With an error code instead of an exception, a peer that has already gone gives an
        // unspecified address and the accept loop is not disturbed.
        m_peer = m_socket.remote_endpoint(ignored).address().to_string();
        auto self = shared_from_this();
        // Completes at the blank line that ends the headers. A request that fills m_request's
        // 16384 bytes without one ends in an error, and the connection closes without a reply.
        asio::async_read_until(m_socket, m_request, "\r\n\r\n", [self](auto error, size_t) {
            if (!error) {
                self->answer();
            }
        });
    }

  private:
    void answer() {
        // Only the three words of the request line are read, and the headers after them are
        // ignored. Missing words stay empty, so an empty request line falls into the 405 below.
        std::istream in(&m_request);
        std::string method, target, version;
        in >> method >> target >> version;
        if (method != "GET" && method != "HEAD") {
            return reply(405, "text/plain", "only GET\n");
        }
        // From here on, replies to HEAD carry the Content-Length of the full body but not the
        // body.
        m_head = method == "HEAD";
        if (target == "/whoami") {
            return reply(200, "text/plain", m_peer + "\n", target);
        }
        if (target == "/") {
            return reply(200, "text/html", "<html><body>Pondrake test game server</body></html>\n", target);
        }
        const std::string files = "/files/";
        // rfind at position 0 is a prefix test, and it must come first so that substr never starts
        // past the end. "/files/map.bin" yields "map.bin", while "/files/a/b" yields "a/b", which
        // plainName refuses. Without --root every file request ends in the 404 below.
        if (target.rfind(files, 0) == 0 && plainName(target.substr(files.size())) && !m_root.empty()) {
            m_file.open(m_root + "/" + target.substr(files.size()), std::ios::binary);
            if (m_file) {
                // The size is measured by seeking to the end, because Content-Length has to go out
                // before the first chunk is read.
                m_file.seekg(0, std::ios::end);
                const auto size = static_cast<uint64_t>(m_file.tellg());
                m_file.seekg(0);
                log(target, 200, size);
                // Kept in a member because async_write only refers to the bytes, which must live
                // until its handler runs.
                m_header = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(size) + "\r\nConnection: close\r\n\r\n";
                auto self = shared_from_this();
                asio::async_write(m_socket, asio::buffer(m_header), [self](auto error, size_t) {
                    if (!error && !self->m_head) {
                        self->sendFile();
                    }
                });
                return;
            }
        }
        reply(404, "text/plain", "not found\n", target);
    }

    void sendFile() {
        // The last read comes up short and marks the stream as failed, but gcount still tells what
        // arrived. The next read then yields 0 and ends the transfer. A file of 614400 bytes goes
        // out as 262144, 262144 and 90112 bytes, then the 0.
        m_file.read(m_chunk.data(), static_cast<std::streamsize>(m_chunk.size()));
        const auto n = static_cast<size_t>(m_file.gcount());
        if (n == 0) {
            boost::system::error_code ignored;
            // Closing only the sending side lets the data already queued reach the peer, followed
            // by the end of stream.
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            return;
        }
        auto self = shared_from_this();
        // The next chunk is read only after this one is written in full, so m_chunk is never
        // overwritten while in use and a slow client holds back the file reads.
        asio::async_write(m_socket, asio::buffer(m_chunk.data(), n), [self](auto error, size_t) {
            if (!error) {
                self->sendFile();
            }
        });
    }

    void reply(int status, const char* type, const std::string& body, const std::string& target = "?") {
        // Every status other than 200 and 404 gets the 405 text, so a new status needs a case
        // here.
        const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Method Not Allowed";
        log(target, status, body.size());
        m_header = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        // Header and body go out as one buffer in one write. The logged size is that of the body
        // even when HEAD leaves it out.
        if (!m_head) {
            m_header += body;
        }
        auto self = shared_from_this();
        asio::async_write(m_socket, asio::buffer(m_header), [self](auto, size_t) {
            boost::system::error_code ignored;
            self->m_socket.shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    void log(const std::string& target, int status, uint64_t bytes) {
        say("http " + m_peer + " GET " + target + " " + std::to_string(status) + " " + std::to_string(bytes));
    }

    tcp::socket m_socket;
    std::string m_root;
    std::string m_peer;
    asio::streambuf m_request{16384};
    std::string m_header;
    bool m_head = false;
    std::ifstream m_file;
    std::array<char, 256 * 1024> m_chunk{};
};

// Reading and writing take turns on one buffer, so a peer that does not read its echo stops being
// read from. The end of the stream arrives as an error and drops the last reference, as in
// HttpConnection.
class EchoConnection : public std::enable_shared_from_this<EchoConnection> {
  public:
    explicit EchoConnection(tcp::socket socket) : m_socket(std::move(socket)) {}
    void read() {
        auto self = shared_from_this();
        m_socket.async_read_some(asio::buffer(m_buffer), [self](auto error, size_t n) {
            if (error) {
                return;
            }
            asio::async_write(self->m_socket, asio::buffer(self->m_buffer.data(), n), [self](auto e, size_t) {
                if (!e) {
                    self->read();
                }
            });
        });
    }

  private:
    tcp::socket m_socket;
    std::array<char, 64 * 1024> m_buffer{};
};

// Accepts one connection, starts it and arms itself again. The acceptor is held by reference and
// must outlive the loop; args are copied into each round and on to each connection.
template <typename Connection, typename... Args>
void acceptLoop(tcp::acceptor& acceptor, Args... args) {
    acceptor.async_accept([&acceptor, args...](const boost::system::error_code& error, tcp::socket socket) {
        // Only a cancelled or closed acceptor ends the loop. After another error, such as a
        // connection aborted before it was accepted, it goes on accepting.
        if (error == asio::error::operation_aborted) {
            return;
        }
        if (!error) {
            auto connection = std::make_shared<Connection>(std::move(socket), args...);
            // The choice has to be made at compile time, since neither class has the other's entry
            // method.
            if constexpr (std::is_same_v<Connection, HttpConnection>) {
                connection->start();
            } else {
                connection->read();
            }
        }
        acceptLoop<Connection>(acceptor, args...);
    });
}

// Echo on a thread of its own, with plain blocking calls: the packet-rate
// measurements run against it, and nothing else shares its thread.
// Answers every datagram from the address it was sent to (IP_PKTINFO): the
// namespace has several addresses, and a reply from another one is no reply
// to the peer's flow. whoami: the answer is "<peer address>:<port>", else the
// datagram itself (the game echo).
void udpLoop(int fd, bool whoami) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    std::array<uint8_t, 65536> buffer{};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    for (;;) {
        sockaddr_in from{};
        iovec in{buffer.data(), buffer.size()};
        // Built anew each round because recvmsg overwrites the name and control lengths with what
        // it filled in.
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &in;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        in_addr to{};
        bool haveTo = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // The destination address in the datagram's header, which becomes the source of
                // the answer.
                to = info.ipi_addr;
                haveTo = true;
            }
        }
        std::string answer;
        // n may be 0: an empty datagram is answered with an empty one.
        iovec out{buffer.data(), static_cast<size_t>(n)};
        if (whoami) {
            char text[INET_ADDRSTRLEN] = {0};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            answer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
            say("udp whoami " + answer);
            // Points into answer, which is declared outside this block so that its bytes are still
            // there at sendmsg.
            out = iovec{answer.data(), answer.size()};
        }
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> reply{};
        msghdr back{};
        back.msg_name = &from;
        back.msg_namelen = sizeof from;
        back.msg_iov = &out;
        back.msg_iovlen = 1;
        if (haveTo) {
            back.msg_control = reply.data();
            back.msg_controllen = reply.size();
            cmsghdr* c = CMSG_FIRSTHDR(&back);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // On sending, ipi_spec_dst sets the source address. The interface index stays 0, which
            // leaves the interface to routing.
            info.ipi_spec_dst = to;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
        ::sendmsg(fd, &back, 0);
    }
}

tcp::acceptor listen(asio::io_context& io, uint16_t port) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint at(asio::ip::address_v4::any(), port);
    acceptor.open(at.protocol());
    // Must be set before bind, so that a restart can take the port while old connections linger in
    // TIME_WAIT.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(at);
    acceptor.listen(4096);
    return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    uint16_t httpPort = 80, echoPort = 27015, whoamiPort = 27016, tcpEchoPort = 7007;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::cerr << "zv-accel-game: " << arg << " needs a value\n";
            return 2;
        }
        const std::string value = argv[++i];
        // Called only by the port options, so the --root value is never parsed as a number.
        auto port = [&]() {
            const long p = std::stol(value);
            if (p <= 0 || p > 65535) {
                std::cerr << "zv-accel-game: bad port " << value << "\n";
                std::exit(2);
            }
            return static_cast<uint16_t>(p);
        };
        if (arg == "--root") {
            root = value;
        } else if (arg == "--http") {
            httpPort = port();
        } else if (arg == "--udp-echo") {
            echoPort = port();
        } else if (arg == "--udp-whoami") {
            whoamiPort = port();
        } else if (arg == "--tcp-echo") {
            tcpEchoPort = port();
        } else {
            std::cerr << "zv-accel-game: unknown argument " << arg << "\n";
            return 2;
        }
    }
    try {
        asio::io_context io;
        tcp::acceptor http = listen(io, httpPort);
        tcp::acceptor echo = listen(io, tcpEchoPort);
        acceptLoop<HttpConnection>(http, root);
        acceptLoop<EchoConnection>(echo);

        // Asio only opens and binds this socket. An asynchronous operation on it would make the
        // descriptor non-blocking, and recvmsg in udpLoop would then fail with EAGAIN and end the
        // thread.
        udp::socket whoami(io, udp::endpoint(asio::ip::address_v4::any(), whoamiPort));
        std::thread(udpLoop, whoami.native_handle(), true).detach();

        udp::socket gameEcho(io, udp::endpoint(asio::ip::address_v4::any(), echoPort));
        // 8 MiB each way to ride out bursts; the kernel may grant less, according to its own
        // limits.
        const int buffers = 8 << 20;
        ::setsockopt(gameEcho.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffers, sizeof buffers);
        ::setsockopt(gameEcho.native_handle(), SOL_SOCKET, SO_SNDBUF, &buffers, sizeof buffers);
        std::thread(udpLoop, gameEcho.native_handle(), false).detach();

        asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([&](auto, int) { io.stop(); });
        // Printed once all four ports are bound, so whoever waits for it can send at once. TCP
        // connections queue in the backlog until io.run() picks them up.
        say("ready http=" + std::to_string(httpPort) + " udp-echo=" + std::to_string(echoPort) +
            " udp-whoami=" + std::to_string(whoamiPort) + " tcp-echo=" + std::to_string(tcpEchoPort));
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "zv-accel-game: " << e.what() << "\n";
        return 1;
    }
    // The datagram threads block in recvmsg for good; the process ends here.
    std::_Exit(0);
}
