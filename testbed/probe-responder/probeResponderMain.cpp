// Answers the engine's delay and MTU probes the way a relay node does: every
// UDP datagram that reaches one of the given ports goes back to its sender
// unchanged (same payload, so the same length). Run it inside the node's test
// namespace, e.g.
//
//   probeResponder 10.0.0.1 9995 9993 9997     # direct ping ports
//   probeResponder 127.0.0.1 9995              # the tunnel ping target
//
// Optional: --drop-above N drops datagrams longer than N bytes (a path with a
// smaller MTU); --drop-every K drops every K-th datagram per port.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using boost::asio::ip::udp;

class EchoPort {
  public:
    EchoPort(boost::asio::io_context& io, const udp::endpoint& at, size_t dropAbove, unsigned dropEvery)
        : m_socket(io, at), m_dropAbove(dropAbove), m_dropEvery(dropEvery) {
        read();
    }

  private:
    void read() {
        m_socket.async_receive_from(
            boost::asio::buffer(m_buffer), m_from,
            [this](const boost::system::error_code& error, size_t bytes) {
                if (error == boost::asio::error::operation_aborted) {
                    return;
                }
                if (!error) {
                    ++m_count;
                    const bool drop = (m_dropAbove != 0 && bytes > m_dropAbove) ||
                                      (m_dropEvery != 0 && m_count % m_dropEvery == 0);
                    if (!drop) {
                        boost::system::error_code ignored;
                        m_socket.send_to(boost::asio::buffer(m_buffer.data(), bytes), m_from, 0, ignored);
                    }
                }
                read();
            });
    }

    udp::socket m_socket;
    udp::endpoint m_from;
    std::array<uint8_t, 65536> m_buffer{};
    size_t m_dropAbove;
    unsigned m_dropEvery;
    unsigned long m_count = 0;
};

}  // namespace

int main(int argc, char** argv) {
    size_t dropAbove = 0;
    unsigned dropEvery = 0;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--drop-above" && i + 1 < argc) {
            dropAbove = std::strtoul(argv[++i], nullptr, 10);
        } else if (arg == "--drop-every" && i + 1 < argc) {
            dropEvery = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            args.push_back(arg);
        }
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: probeResponder [--drop-above N] [--drop-every K] ADDRESS PORT...\n");
        return 2;
    }
    boost::asio::io_context io;
    std::vector<std::unique_ptr<EchoPort>> ports;
    try {
        const auto address = boost::asio::ip::make_address(args[0]);
        for (size_t i = 1; i < args.size(); ++i) {
            const unsigned long port = std::strtoul(args[i].c_str(), nullptr, 10);
            if (port == 0 || port > 65535) {
                std::fprintf(stderr, "bad port %s\n", args[i].c_str());
                return 2;
            }
            ports.push_back(std::make_unique<EchoPort>(
                io, udp::endpoint(address, static_cast<uint16_t>(port)), dropAbove, dropEvery));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "probeResponder: %s\n", e.what());
        return 1;
    }
    boost::asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    std::printf("ready\n");
    std::fflush(stdout);
    io.run();
    return 0;
}
