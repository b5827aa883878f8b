// zv-divert-peer: a local diverting peer for the engine's rpc input.
//
//   zv-divert-peer RPC_HOST:PORT [--game ID] [--wait-ms N] COMMAND ...
//     tcp MODE HOST PORT TEXT    one TCP flow; MODE is how it is bound:
//                                  whole    bind request and TEXT in one write
//                                  exact    exactly 16 bytes, then TEXT
//                                  split    the request over three writes
//                                  bad      a request with action 1 first (must
//                                           bind nothing), then a good one
//                                  announce a bind-connect datagram (its echo
//                                           checked), then the connection
//                                           from the announced port
//                                prints "tcp reply: <what came back>"
//     tcp-refused HOST PORT      the engine must close the connection unbound
//     udp addressed|bound HOST PORT TEXT
//                                one datagram, its reply printed as "udp reply:";
//                                an addressed reply's header must name HOST:PORT
//     dns SERVER NAME            a DNS bind to SERVER:53, then a query for NAME
//                                (type A); prints "dns answer: <addresses>"
//     ping HOST                  an ICMP echo request; prints "ping reply: <bytes>"
//                                once the reply's header names HOST
// Exit status 0 when the exchange went as described, 1 otherwise (with the
// reason on standard error).

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/rpc/rpcWire.h"

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
using zvproxy::RpcBindConnect;
using zvproxy::RpcBindRequest;
namespace rpcwire = zvproxy::rpcwire;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    uint32_t game = 0;
    int waitMs = 5000;
};

[[noreturn]] void fail(const std::string& why) {
    std::cerr << "zv-divert-peer: " << why << std::endl;
    std::exit(1);
}

uint32_t ipv4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        fail("not an IPv4 address: " + text);
    }
    return ntohl(a.s_addr);
}

uint16_t portOf(const std::string& text) {
    const unsigned long v = std::stoul(text);
    if (v > 65535) {
        fail("bad port " + text);
    }
    return static_cast<uint16_t>(v);
}

// Waits until the socket has something to read (or an error or end); false
// when the time ran out. The sockets' own calls then never block for long.
bool waitReadable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

int remainingMs(std::chrono::steady_clock::time_point end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// One datagram, or empty when none came in time.
std::string receiveDatagram(udp::socket& socket, int ms) {
    if (!waitReadable(socket.native_handle(), ms)) {
        return std::string();
    }
    char reply[4096];
    boost::system::error_code error;
    const size_t n = socket.receive(boost::asio::buffer(reply), 0, error);
    return error ? std::string() : std::string(reply, n);
}

std::string headerBytes(uint32_t action, uint32_t address, uint16_t port, uint32_t game, uint8_t kind = 0) {
    const auto bytes = RpcBindRequest{kind, action, port, address, game, 0}.toBytes();
    return std::string(bytes.begin(), bytes.end());
}

void writeAll(tcp::socket& socket, const std::string& bytes) {
    boost::asio::write(socket, boost::asio::buffer(bytes));
}

// Reads until `want` bytes came, the engine closed, or the time-out ran out.
std::string readReply(tcp::socket& socket, size_t want, int ms, bool* closed = nullptr) {
    std::string got;
    char chunk[4096];
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && waitReadable(socket.native_handle(), remainingMs(end))) {
        boost::system::error_code error;
        const size_t n = socket.read_some(boost::asio::buffer(chunk), error);
        if (error) {
            if (closed &&
                (error == boost::asio::error::eof || error == boost::asio::error::connection_reset)) {
                *closed = true;
            }
            break;
        }
        got.append(chunk, n);
    }
    return got;
}

int tcpFlow(const Options& o, const std::string& mode, uint32_t host, uint16_t port,
            const std::string& text) {
    boost::asio::io_context io;
    const tcp::endpoint rpc(boost::asio::ip::make_address(o.host), o.port);
    tcp::socket socket(io);
    const std::string request = headerBytes(rpcwire::kBind, host, port, o.game);
    if (mode == "announce") {
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const uint16_t localPort = socket.local_endpoint().port();
        udp::socket announcer(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        const auto bytes = RpcBindConnect{o.game, 0, localPort, port, 0x7F000001u, host}.toBytes();
        const std::string announce = std::string(bytes.begin(), bytes.end()) + "peer-tag";
        announcer.send_to(boost::asio::buffer(announce), udp::endpoint(rpc.address(), rpc.port()));
        const std::string answer = receiveDatagram(announcer, o.waitMs);
        std::string expected = announce;
        zvproxy::makeBindConnectAnswer(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(expected.data()), expected.size()));
        if (answer != expected) {
            fail("the bind-connect answer is not the announcement with action 3");
        }
        std::cout << "announce echo: ok" << std::endl;
        socket.connect(rpc);
        writeAll(socket, text);
    } else {
        socket.connect(rpc);
        if (mode == "whole") {
            writeAll(socket, request + text);
        } else if (mode == "exact") {
            writeAll(socket, request);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            writeAll(socket, text);
        } else if (mode == "split") {
            for (auto [at, n] : {std::pair<size_t, size_t>{0, 5}, {5, 6}, {11, 5}}) {
                writeAll(socket, request.substr(at, n));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            writeAll(socket, text);
        } else if (mode == "bad") {
            writeAll(socket, headerBytes(1, host, port, o.game));
            bool closed = false;
            const std::string early = readReply(socket, 1, 300, &closed);
            if (closed || !early.empty()) {
                fail("a request with a bad action was answered or closed the connection");
            }
            writeAll(socket, request + text);
        } else {
            fail("unknown tcp mode " + mode);
        }
    }
    bool closed = false;
    const std::string reply = readReply(socket, text.size(), o.waitMs, &closed);
    std::cout << "tcp reply: " << reply << std::endl;
    return reply.empty() ? 1 : 0;
}

int tcpRefused(const Options& o, uint32_t host, uint16_t port) {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address(o.host), o.port));
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(headerBytes(rpcwire::kBind, host, port, o.game) + "x"),
                       error);
    bool closed = false;
    const std::string reply = readReply(socket, 1, o.waitMs, &closed);
    if (!closed || !reply.empty()) {
        fail("the engine did not close the connection unbound");
    }
    std::cout << "tcp refused" << std::endl;
    return 0;
}

std::string udpExchange(const Options& o, const std::string& datagram) {
    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    socket.send_to(boost::asio::buffer(datagram),
                   udp::endpoint(boost::asio::ip::make_address(o.host), o.port));
    const std::string reply = receiveDatagram(socket, o.waitMs);
    if (reply.empty()) {
        fail("no reply");
    }
    return reply;
}

// An addressed reply or an ICMP reply: the header must name the flow's far end.
std::string checkReplyHeader(const std::string& reply, uint32_t host, uint16_t port, bool marker) {
    const auto header = RpcBindRequest::parse(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    if (!header || header->action != rpcwire::kAddressed || header->address != host || header->port != port ||
        (marker && header->gameId != rpcwire::kReplyMarker)) {
        fail("the reply header does not name the flow's far end");
    }
    return reply.substr(rpcwire::kHeaderSize);
}

int udpFlow(const Options& o, const std::string& mode, uint32_t host, uint16_t port,
            const std::string& text) {
    const bool bound = mode == "bound";
    if (!bound && mode != "addressed") {
        fail("unknown udp mode " + mode);
    }
    const std::string reply =
        udpExchange(o, headerBytes(bound ? rpcwire::kBind : rpcwire::kAddressed, host, port, o.game) + text);
    std::cout << "udp reply: " << (bound ? reply : checkReplyHeader(reply, host, port, true)) << std::endl;
    return 0;
}

std::string dnsQuery(const std::string& name) {
    std::string q("\x5A\x17\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        if (dot == std::string::npos) {
            dot = name.size();
        }
        q.push_back(static_cast<char>(dot - start));
        q += name.substr(start, dot - start);
        start = dot + 1;
    }
    return q + std::string("\x00\x00\x01\x00\x01", 5);
}

// The A records of an answer, checked for length at every step.
std::vector<std::string> answerAddresses(const std::string& m) {
    std::vector<std::string> out;
    auto at = [&](size_t i) { return i < m.size() ? static_cast<uint8_t>(m[i]) : 0; };
    if (m.size() < 12 || m.compare(0, 2, "\x5A\x17") != 0) {
        return out;
    }
    const unsigned questions = at(4) << 8 | at(5);
    const unsigned answers = at(6) << 8 | at(7);
    size_t i = 12;
    auto skipName = [&] {
        while (i < m.size()) {
            const uint8_t len = at(i);
            if (len == 0) {
                ++i;
                return;
            }
            if ((len & 0xC0) == 0xC0) {
                i += 2;
                return;
            }
            i += 1 + len;
        }
    };
    for (unsigned q = 0; q < questions && i < m.size(); ++q) {
        skipName();
        i += 4;
    }
    for (unsigned a = 0; a < answers && i < m.size(); ++a) {
        skipName();
        if (i + 10 > m.size()) {
            break;
        }
        const unsigned type = at(i) << 8 | at(i + 1);
        const unsigned length = at(i + 8) << 8 | at(i + 9);
        i += 10;
        if (i + length > m.size()) {
            break;
        }
        if (type == 1 && length == 4) {
            out.push_back(std::to_string(at(i)) + "." + std::to_string(at(i + 1)) + "." +
                          std::to_string(at(i + 2)) + "." + std::to_string(at(i + 3)));
        }
        i += length;
    }
    return out;
}

int dnsFlow(const Options& o, uint32_t server, const std::string& name) {
    boost::asio::io_context io;
    udp::socket socket(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const udp::endpoint rpc(boost::asio::ip::make_address(o.host), o.port);
    socket.send_to(boost::asio::buffer(headerBytes(rpcwire::kBind, server, 53, o.game)), rpc);
    socket.send_to(boost::asio::buffer(dnsQuery(name)), rpc);
    const std::string reply = receiveDatagram(socket, o.waitMs);
    if (reply.empty()) {
        fail("no DNS answer");
    }
    std::cout << "dns answer:";
    for (const auto& address : answerAddresses(reply)) {
        std::cout << " " << address;
    }
    std::cout << std::endl;
    return 0;
}

int pingFlow(const Options& o, uint32_t host) {
    // An echo request with identifier 0x5A17, sequence 1 and its checksum.
    std::string echo("\x08\x00\x00\x00\x5A\x17\x00\x01zv-divert-peer", 22);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < echo.size(); i += 2) {
        sum += static_cast<uint8_t>(echo[i]) << 8 | static_cast<uint8_t>(echo[i + 1]);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    const uint16_t check = static_cast<uint16_t>(~sum);
    echo[2] = static_cast<char>(check >> 8);
    echo[3] = static_cast<char>(check & 0xFF);
    const std::string reply =
        udpExchange(o, headerBytes(rpcwire::kIcmpStart, host, 0, o.game, rpcwire::kIcmpKind) + echo);
    const std::string message = checkReplyHeader(reply, host, 0, false);
    if (message.empty() || static_cast<uint8_t>(message[0]) != 0) {
        fail("the ICMP reply is no echo reply");
    }
    std::cout << "ping reply: " << message.size() << " bytes" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options o;
    try {
        if (args.empty()) {
            fail("usage: zv-divert-peer RPC_HOST:PORT [--game ID] [--wait-ms N] COMMAND ...");
        }
        const std::string rpc = args[0];
        const size_t colon = rpc.rfind(':');
        if (colon == std::string::npos) {
            fail("bad rpc address " + rpc);
        }
        o.host = rpc.substr(0, colon);
        o.port = portOf(rpc.substr(colon + 1));
        size_t i = 1;
        while (i + 1 < args.size() && args[i].rfind("--", 0) == 0) {
            if (args[i] == "--game") {
                o.game = static_cast<uint32_t>(std::stoul(args[i + 1]));
            } else if (args[i] == "--wait-ms") {
                o.waitMs = std::stoi(args[i + 1]);
            } else {
                fail("unknown option " + args[i]);
            }
            i += 2;
        }
        std::vector<std::string> c(args.begin() + static_cast<long>(i), args.end());
        if (c.size() == 5 && c[0] == "tcp") {
            return tcpFlow(o, c[1], ipv4(c[2]), portOf(c[3]), c[4]);
        }
        if (c.size() == 3 && c[0] == "tcp-refused") {
            return tcpRefused(o, ipv4(c[1]), portOf(c[2]));
        }
        if (c.size() == 5 && c[0] == "udp") {
            return udpFlow(o, c[1], ipv4(c[2]), portOf(c[3]), c[4]);
        }
        if (c.size() == 3 && c[0] == "dns") {
            return dnsFlow(o, ipv4(c[1]), c[2]);
        }
        if (c.size() == 2 && c[0] == "ping") {
            return pingFlow(o, ipv4(c[1]));
        }
        fail("unknown command");
    } catch (const std::exception& e) {
        fail(e.what());
    }
}
