// The test hop node's TCP data connections against plain sockets on loopback:
// a flow whose client stops reading holds back only itself, and its bytes all
// arrive in order once the client reads again.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "daemon/multi_hop_session/hopDataHeader.h"
#include "testbed/hop-node/hopNodeThread.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

uint8_t patternAt(size_t i) {
    return static_cast<uint8_t>((i * 131) ^ (i >> 9));
}

// Accepts connections one after the other on loopback: the first is sent
// `floodBytes` of the pattern and closed, every later one is echoed.
class LoopbackServer {
  public:
    explicit LoopbackServer(size_t floodBytes)
        : m_acceptor(m_io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          m_floodBytes(floodBytes) {
        m_thread = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        m_stopping = true;
        boost::system::error_code ignored;
        // A connection wakes the blocked accept; shutting the sockets down
        // wakes the reads and writes blocked on them.
        tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ignored);
        m_thread.join();
        for (auto& socket : m_sockets) {
            socket->shutdown(tcp::socket::shutdown_both, ignored);
        }
        for (auto& t : m_workers) {
            t.join();
        }
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    size_t flooded() const { return m_flooded.load(); }

  private:
    void serve() {
        for (int n = 0; !m_stopping; ++n) {
            auto socket = std::make_shared<tcp::socket>(m_io);
            boost::system::error_code error;
            m_acceptor.accept(*socket, error);
            if (error || m_stopping) {
                return;
            }
            m_sockets.push_back(socket);
            if (n == 0) {
                flood(*socket);
            } else {
                m_workers.emplace_back([socket] {
                    std::vector<uint8_t> buffer(4096);
                    boost::system::error_code e;
                    for (;;) {
                        const size_t got = socket->read_some(boost::asio::buffer(buffer), e);
                        if (e ||
                            boost::asio::write(*socket, boost::asio::buffer(buffer.data(), got), e) != got) {
                            return;
                        }
                    }
                });
            }
        }
    }
    // Runs beside the accepts in a thread of its own: writes block once the
    // path towards the client is full.
    void flood(tcp::socket& socket) {
        m_workers.emplace_back([this, &socket] {
            std::vector<uint8_t> chunk(65536);
            boost::system::error_code e;
            while (m_flooded < m_floodBytes) {
                const size_t n = std::min(chunk.size(), m_floodBytes - m_flooded);
                for (size_t i = 0; i < n; ++i) {
                    chunk[i] = patternAt(m_flooded + i);
                }
                if (boost::asio::write(socket, boost::asio::buffer(chunk.data(), n), e) != n) {
                    return;
                }
                m_flooded += n;
            }
            socket.shutdown(tcp::socket::shutdown_send, e);
        });
    }

    boost::asio::io_context m_io;
    tcp::acceptor m_acceptor;
    size_t m_floodBytes;
    std::atomic<size_t> m_flooded{0};
    std::atomic<bool> m_stopping{false};
    std::vector<std::shared_ptr<tcp::socket>> m_sockets;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

// Opens a data connection to the node for a flow to 127.0.0.1:port and
// reads the node's answer; true when it accepts the flow.
bool openFlow(tcp::socket& socket, uint16_t nodePort, uint16_t port, int receiveBuffer = 0) {
    socket.open(tcp::v4());
    if (receiveBuffer > 0) {
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), nodePort));
    PbOptionInfo option;
    option.setSource("10.10.10.2", 40000);
    option.setDestination("127.0.0.1", port);
    const std::string message = option.serialize();
    const auto record =
        encodeHopConnectRecord(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
    boost::asio::write(socket, boost::asio::buffer(record));
    std::vector<uint8_t> header(HopDataHeader::kSize);
    boost::asio::read(socket, boost::asio::buffer(header));
    std::vector<uint8_t> answer(header);
    answer.resize(HopDataHeader::kSize + ((size_t{header[4]} << 8) | header[5]));
    boost::asio::read(socket, boost::asio::buffer(answer.data() + HopDataHeader::kSize,
                                                  answer.size() - HopDataHeader::kSize));
    const auto parsed = HopDataHeader::parse(answer);
    return parsed.status == HopDataHeader::ParseStatus::kOk && hopDataAckAccepts(parsed.body);
}

// The chain's exit: it opens the flows itself.
hopnode::HopNodeOptions exitOptions() {
    hopnode::HopNodeOptions options;
    options.nodeId = 2;
    return options;
}

TEST(HopNodeTcp, AClientThatStopsReadingHoldsBackOnlyItsOwnFlow) {
    constexpr size_t kFlood = 48u << 20;
    LoopbackServer server(kFlood);
    hopnode::HopNodeThread runner(exitOptions());
    boost::asio::io_context& io = runner.io;
    hopnode::HopNode& node = runner.node;

    // A flow whose client does not read: the server fills the path and stalls.
    tcp::socket slow(io);
    ASSERT_TRUE(openFlow(slow, node.tcpDataPort(), server.port(), 4096));
    size_t seen = 0;
    for (auto still = std::chrono::steady_clock::now(), end = still + 20s;
         std::chrono::steady_clock::now() < end && std::chrono::steady_clock::now() - still < 500ms;) {
        std::this_thread::sleep_for(50ms);
        if (server.flooded() != seen) {
            seen = server.flooded();
            still = std::chrono::steady_clock::now();
        }
    }
    ASSERT_LT(server.flooded(), kFlood) << "the path held the whole flood: nothing stalled";

    // Meanwhile another flow through the same node is answered and echoed.
    tcp::socket other(io);
    std::atomic<bool> echoed{false};
    std::thread otherFlow([&] {
        try {
            if (!openFlow(other, node.tcpDataPort(), server.port())) {
                return;
            }
            const std::string ping = "ping through a busy node";
            boost::asio::write(other, boost::asio::buffer(ping));
            std::string back(ping.size(), '\0');
            boost::asio::read(other, boost::asio::buffer(back));
            echoed = back == ping;
        } catch (const std::exception&) {
        }
    });
    for (auto end = std::chrono::steady_clock::now() + 20s;
         !echoed && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(echoed) << "a client that does not read stalled the node's other flows";

    // The stalled flow's bytes all come, in order, once its client reads.
    std::vector<uint8_t> buffer(65536);
    size_t got = 0;
    bool inOrder = true;
    boost::system::error_code error;
    while (echoed && got < kFlood) {
        const size_t n = slow.read_some(boost::asio::buffer(buffer), error);
        if (error) {
            break;
        }
        for (size_t i = 0; i < n && inOrder; ++i) {
            inOrder = buffer[i] == patternAt(got + i);
        }
        got += n;
    }
    EXPECT_EQ(got, echoed ? kFlood : got);
    EXPECT_TRUE(inOrder);

    boost::system::error_code ignored;
    other.shutdown(tcp::socket::shutdown_both, ignored);
    otherFlow.join();
}

}  // namespace
}  // namespace zvproxy
