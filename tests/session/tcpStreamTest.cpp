// Large TCP streams through the relay tunnel (via the test relay node), the hop
// tunnel (via a test hop node) and the direct socket, both ways at once and
// checked byte for byte, with and without scrambling, while either side pushes back: a local side that keeps
// what it is given but pauses the reads, or a far side that reads slowly
// behind a small socket buffer so that writes go out in parts. Also the
// scrambling rule itself at every key position and length, and the read
// sizes of a stream.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/optionInfo.h"
#include "daemon/multi_hop_session/hopTunnels.h"
#include "daemon/session/localTcp.h"
#include "daemon/session/tunnelSupport.h"
#include "daemon/session/tunnelTcp.h"
#include "daemon/session/tunnelWire.h"
#include "testbed/hop-node/hopNodeThread.h"
#include "testbed/relay-node/relayRig.h"
#include "tests/session/fakePeer.h"

using namespace zvproxy;
using namespace zvtest;
using std::chrono::milliseconds;

namespace {

uint8_t upByte(size_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 11);
}
uint8_t downByte(size_t i) {
    return static_cast<uint8_t>((i * 40503u + (i >> 9)) >> 3);
}

// The bytes of a piece of the download that starts at `at` that are not downByte.
size_t downMismatches(const BufferPtr& buffer, size_t at) {
    size_t wrong = 0;
    for (size_t i = 0; i < buffer->size(); ++i) {
        if (buffer->c_data()[i] != downByte(at + i))
            wrong++;
    }
    return wrong;
}

// The far end of the flow: takes the upload and checks it against upByte,
// sends the download made of downByte, each on a thread of its own. When slow,
// it reads in small steps with pauses behind a small receive buffer, so the
// engine's writes back up.
class FarPeer {
  public:
    FarPeer(size_t upBytes, size_t downBytes, bool slow) : m_upBytes(upBytes), m_downBytes(downBytes) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (slow) {
            const int small = 4096;
            ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        m_port = bindLoopback(m_listen);
        ::listen(m_listen, 4);
        m_accepter = std::thread([this, slow] { serve(slow); });
    }
    ~FarPeer() {
        m_stop.store(true);
        m_accepter.join();
        if (m_reader.joinable())
            m_reader.join();
        if (m_writer.joinable())
            m_writer.join();
        if (m_conn >= 0)
            ::close(m_conn);
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    size_t received() const { return m_received.load(); }
    size_t mismatches() const { return m_mismatches.load(); }
    size_t sent() const { return m_sent.load(); }

  private:
    static bool ready(int fd, short events) {
        pollfd p{fd, events, 0};
        return ::poll(&p, 1, 50) > 0;
    }
    void serve(bool slow) {
        while (!m_stop.load() && !ready(m_listen, POLLIN)) {
        }
        if (m_stop.load())
            return;
        m_conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (m_conn < 0)
            return;
        m_reader = std::thread([this, slow] { readAll(slow); });
        m_writer = std::thread([this] { writeAll(); });
    }
    void readAll(bool slow) {
        std::vector<uint8_t> buf(slow ? 1500 : 65536);
        size_t at = 0;
        while (!m_stop.load() && at < m_upBytes) {
            if (!ready(m_conn, POLLIN))
                continue;
            const ssize_t n = ::recv(m_conn, buf.data(), buf.size(), 0);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN)
                    continue;
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[static_cast<size_t>(i)] != upByte(at + static_cast<size_t>(i)))
                    m_mismatches.fetch_add(1);
            }
            at += static_cast<size_t>(n);
            m_received.store(at);
            // The first part arrives slowly, so that the engine meets full buffers.
            if (slow && at < m_upBytes / 2 && (at / 1500) % 64 == 0)
                std::this_thread::sleep_for(milliseconds(2));
        }
    }
    void writeAll() {
        std::vector<uint8_t> buf(100000);
        size_t at = 0;
        while (!m_stop.load() && at < m_downBytes) {
            const size_t n = std::min(buf.size(), m_downBytes - at);
            for (size_t i = 0; i < n; ++i)
                buf[i] = downByte(at + i);
            size_t off = 0;
            while (off < n && !m_stop.load()) {
                if (!ready(m_conn, POLLOUT))
                    continue;
                const ssize_t w = ::send(m_conn, buf.data() + off, n - off, MSG_NOSIGNAL);
                if (w < 0 && errno == EAGAIN)
                    continue;
                if (w <= 0)
                    return;
                off += static_cast<size_t>(w);
            }
            at += off;
            m_sent.store(at);
        }
    }

    size_t m_upBytes;
    size_t m_downBytes;
    int m_listen = -1;
    int m_conn = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_received{0};
    std::atomic<size_t> m_mismatches{0};
    std::atomic<size_t> m_sent{0};
    std::thread m_accepter, m_reader, m_writer;
};

// The local side of the flow, following the input rules: the upload is offered
// in pieces of many sizes, and a piece not taken is kept and offered again on
// the next flush; the download is kept whole, but when slow, every few
// deliveries are reported as not written, which pauses the output until the
// side asks for more a moment later (as the stack endpoint does with a full
// send buffer).
class StreamInput : public InputTransportBase {
  public:
    StreamInput(boost::asio::io_context& io, size_t upBytes, bool slow)
        : m_timer(io), m_upBytes(upBytes), m_slow(slow) {}

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) override {
        if (!buffer)
            return 0;
        m_mismatches += downMismatches(buffer, m_down);
        m_down += buffer->size();
        m_deliveries++;
        if (!m_slow || m_deliveries % 3 != 0) {
            // All written: the output may read on (a direct socket waits for this).
            if (auto session = getSession())
                session->startOutputRead(BufferPtr());
            return buffer->size();
        }
        m_pauses++;
        m_timer.expires_after(milliseconds(1));
        m_timer.async_wait([this](const boost::system::error_code& error) {
            if (error)
                return;
            if (auto session = getSession())
                session->startOutputRead(BufferPtr());
        });
        // Half reported written: the output must not read on by itself.
        return buffer->size() / 2;
    }
    uint64_t upload(BufferPtr) override { return 0; }
    void close() override {
        m_closed.store(true);
        m_timer.cancel();
    }
    std::string describe() override { return "stream"; }
    // Runs once, as soon as the output has taken the last of the upload.
    void whenAllTaken(std::function<void()> action) { m_whenAllTaken = std::move(action); }
    void flush() override { pump(); }

    // Offers the upload until the output stops taking it.
    void pump() {
        auto session = getSession();
        if (!session || m_pumping)
            return;
        m_pumping = true;
        static constexpr size_t kPieces[] = {1, 1400, 70000, 4000, 200000, 333, 65536, 65535};
        while (m_up < m_upBytes) {
            if (!m_pending) {
                const size_t n = std::min(kPieces[m_piece++ % std::size(kPieces)], m_upBytes - m_up);
                std::vector<uint8_t> bytes(n);
                for (size_t i = 0; i < n; ++i)
                    bytes[i] = upByte(m_up + i);
                m_pending = makeBuffer(bytes);
            }
            const size_t size = m_pending->size();
            if (session->sendToOutput(m_pending, nullptr) == 0)
                break;
            m_up += size;
            m_pending.reset();
        }
        m_pumping = false;
        if (m_up == m_upBytes && m_whenAllTaken) {
            auto action = std::move(m_whenAllTaken);
            m_whenAllTaken = nullptr;
            action();
        }
    }

    size_t downloaded() const { return m_down; }
    size_t mismatches() const { return m_mismatches; }
    size_t pauses() const { return m_pauses; }
    size_t uploaded() const { return m_up; }

  private:
    boost::asio::steady_timer m_timer;
    size_t m_upBytes;
    bool m_slow;
    size_t m_up = 0;
    size_t m_piece = 0;
    BufferPtr m_pending;
    bool m_pumping = false;
    size_t m_down = 0;
    size_t m_deliveries = 0;
    size_t m_mismatches = 0;
    size_t m_pauses = 0;
    std::function<void()> m_whenAllTaken;
};

EndPointAdapter loopbackDestination(uint16_t port, const char* type) {
    return EndPointAdapter(boost::asio::ip::address_v4::loopback(), port, 6, type, 0, 0);
}

// Where a test stream goes: straight to the far peer, through the test relay node, or through a test hop
// node that is the chain's exit.
enum class Path { kDirect, kRelay, kHop };

// The first hop and the chain's exit at once: it unscrambles what the engine scrambled and opens the flows.
hopnode::HopNodeOptions hopExit() {
    hopnode::HopNodeOptions options;
    options.nodeId = 1;
    return options;
}

// The flow's output to the far peer.
std::shared_ptr<OutputTransportBase> streamOutput(Path path, bool scrambled, uint16_t port) {
    if (path == Path::kDirect) {
        return std::make_shared<LocalTcp>(loopbackDestination(port, "local"));
    }
    if (path == Path::kHop) {
        PbOptionInfo option;
        option.setSource("10.10.10.2", 40000);
        option.setDestination("127.0.0.1", port);
        if (scrambled)
            option.setScrambleKey(OptionInfo::newScrambleKey());
        return std::make_shared<HopTunnelTcp>(option, loopbackDestination(port, "tunnel"));
    }
    OptionInfo options;
    uint8_t key[8];
    OptionInfo::scrambleKeyBytes(OptionInfo::newScrambleKey(), key);
    if (scrambled)
        options.addScrambleKey(key);
    return std::make_shared<TunnelTcp>(options, loopbackDestination(port, "tunnel"), 7,
                                       makeBuffer(std::vector<uint8_t>(12, 0x5A)));
}

void connectStream(EngineThread& engine, RelayRig& rig, hopnode::HopNodeThread& hop,
                   OutputTransportBase& output, Path path, uint16_t port) {
    if (path == Path::kRelay) {
        static_cast<TunnelTcp&>(output).connect(engine.io(), rig.tcpEndpoint());
    } else if (path == Path::kHop) {
        static_cast<HopTunnelTcp&>(output).connect(
            engine.io(),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), hop.node.tcpDataPort()));
    } else {
        static_cast<LocalTcp&>(output).connect(engine.io(), loopbackDestination(port, "local"));
    }
    // A small send buffer: large writes go out in parts.
    const int small = 8192;
    ::setsockopt(output.socketHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

}  // namespace

TEST(TcpStream, ScramblingFollowsTheKeyPositionAtEveryLengthAndSplit) {
    const std::array<uint8_t, 8> key{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::vector<uint8_t> plain(70000);
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    for (uint32_t start : {0u, 1u, 5u, 7u, 8u, 0xFFFFFFFDu}) {
        for (size_t piece :
             {size_t{1}, size_t{3}, size_t{8}, size_t{31}, size_t{33}, size_t{4099}, plain.size()}) {
            SCOPED_TRACE("start " + std::to_string(start) + ", pieces of " + std::to_string(piece));
            std::vector<uint8_t> data = plain;
            uint32_t position = start;
            for (size_t at = 0; at < data.size(); at += piece) {
                const size_t n = std::min(piece, data.size() - at);
                tunnelwire::scramble(std::span<uint8_t>(data.data() + at, n), key, position);
            }
            EXPECT_EQ(position, static_cast<uint32_t>(start + data.size()));
            size_t wrong = 0;
            for (size_t i = 0; i < data.size(); ++i) {
                if (data[i] != (plain[i] ^ key[(start + i) & 7u]))
                    wrong++;
            }
            EXPECT_EQ(wrong, 0u);
            // Unscrambling in other pieces gives the stream back.
            position = start;
            for (size_t at = 0; at < data.size(); at += 4096)
                tunnelwire::scramble(
                    std::span<uint8_t>(data.data() + at, std::min<size_t>(4096, data.size() - at)), key,
                    position);
            EXPECT_TRUE(data == plain);
        }
    }
}

TEST(TcpStream, AQuietStreamReadsIntoFrameBuffersABusyOneIntoLargeOnes) {
    StreamReadSize size;
    const size_t frameRoom = newFrameBuffer(BufferManager::getFrame())->max_size();
    EXPECT_EQ(size.next()->max_size(), frameRoom);
    size.update(frameRoom, 100);
    EXPECT_EQ(size.next()->max_size(), frameRoom);
    // A read that filled its buffer: more is waiting.
    size.update(frameRoom, frameRoom);
    BufferPtr large = size.next();
    EXPECT_EQ(large->max_size(), StreamReadSize::kLargeRead);
    EXPECT_GT(large->offset(), 0u);
    // Large reads stay while they bring more than a frame holds.
    size.update(StreamReadSize::kLargeRead, 5000);
    EXPECT_EQ(size.next()->max_size(), StreamReadSize::kLargeRead);
    size.update(StreamReadSize::kLargeRead, 10);
    EXPECT_EQ(size.next()->max_size(), frameRoom);
}

// Large read buffers are read into again once no one holds them, never while the stack or the output
// cache still holds one (its bytes are on their way to the game), and as many busy reads as are in flight
// each get memory of their own.
TEST(TcpStream, ALargeReadBufferIsReadIntoAgainOnlyOnceNoOneHoldsIt) {
    StreamReadSize size;
    const size_t frameRoom = newFrameBuffer(BufferManager::getFrame())->max_size();
    size.update(frameRoom, frameRoom);
    std::vector<BufferPtr> held;
    std::set<const uint8_t*> memory;
    for (size_t i = 0; i < StreamReadSize::kKeptLargeReads + 4; ++i) {
        held.push_back(size.next());
        EXPECT_EQ(held.back()->max_size(), StreamReadSize::kLargeRead);
        memory.insert(held.back()->c_data());
    }
    EXPECT_EQ(memory.size(), held.size());
    // One is let go, filled and advanced as a read leaves it: the next read gets its memory back, empty
    // and with the head room in front.
    const uint8_t* released = held[2]->c_data();
    held[2]->set_size(5000);
    held[2]->advance(3000);
    held.erase(held.begin() + 2);
    BufferPtr again = size.next();
    EXPECT_EQ(again->c_data(), released);
    EXPECT_EQ(again->size(), 0u);
    EXPECT_EQ(again->max_size(), StreamReadSize::kLargeRead);
    // While it is held, the next read gets memory of its own.
    BufferPtr other = size.next();
    for (const BufferPtr& buffer : held) {
        EXPECT_NE(other->c_data(), buffer->c_data());
    }
    EXPECT_NE(other->c_data(), again->c_data());
    // Of two let go, the one handed out later (the later read, the one most likely still in the cache)
    // is read into first, whichever was let go first; then the other.
    // (the earlier one lies in the lower slot)
    const BufferAllocated* earlier = held[1].get();
    const BufferAllocated* later = again.get();
    again.reset();
    held.erase(held.begin() + 1);
    EXPECT_EQ(size.next().get(), later);
    BufferPtr first = size.next();
    EXPECT_EQ(first.get(), later);
    EXPECT_EQ(size.next().get(), earlier);
}

namespace {

// Takes every read of the download and checks it byte for byte; while it handles one, it asks the output
// for the next (as the stack's endpoint does when a read went in whole) and counts the times the output
// took more bytes from its socket before this read was handled.
class ReadAheadWatch : public InputTransportBase {
  public:
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) override {
        if (!buffer)
            return 0;
        m_mismatches += downMismatches(buffer, m_down);
        m_down += buffer->size();
        auto session = getSession();
        if (!session)
            return buffer->size();
        const int before = queued(m_fd);
        session->startOutputRead(BufferPtr());
        if (before > 0) {
            m_watched++;
            if (queued(m_fd) < before)
                m_readAhead++;
        }
        return buffer->size();
    }
    uint64_t upload(BufferPtr) override { return 0; }
    void close() override { m_closed.store(true); }
    std::string describe() override { return "watch"; }
    void flush() override {}
    // The output's socket, once it is open.
    void watch(int fd) { m_fd = fd; }

    size_t downloaded() const { return m_down; }
    size_t mismatches() const { return m_mismatches; }
    size_t watched() const { return m_watched; }
    size_t readAhead() const { return m_readAhead; }

  private:
    static int queued(int fd) {
        int bytes = 0;
        return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
    }
    int m_fd = -1;
    size_t m_down = 0;
    size_t m_mismatches = 0;
    size_t m_watched = 0;
    size_t m_readAhead = 0;
};

}  // namespace

// A busy download is read, unscrambled and handed on one read at a time: the next read is taken from the
// socket only once the input has the one before, so the bytes go on while they are still in the cache
// and a flow holds no read it has not handed on. The bytes still arrive whole and in order.
TEST(TcpStream, EachReadIsHandedOnBeforeTheNextIsTakenFromTheSocket) {
    constexpr size_t kDown = 8 * 1024 * 1024 + 321;
    for (Path path : {Path::kDirect, Path::kRelay}) {
        SCOPED_TRACE(path == Path::kDirect ? "direct" : "relay tunnel, scrambled");
        FarPeer peer(0, kDown, false);
        RelayRig rig;
        hopnode::HopNodeThread hop(hopExit());
        EngineThread engine;
        std::shared_ptr<OutputTransportBase> output = streamOutput(path, path == Path::kRelay, peer.port());
        auto input = std::make_shared<ReadAheadWatch>();
        auto session = engine.run([&] {
            auto s = std::make_shared<Session>(engine.ioPtr(), input, output);
            input->setSession(s);
            output->setSession(s);
            connectStream(engine, rig, hop, *output, path, peer.port());
            input->watch(output->socketHandle());
            return s;
        });
        EXPECT_TRUE(waitUntil([&] { return engine.run([&] { return input->downloaded() >= kDown; }); },
                              milliseconds(90000)))
            << "down " << engine.run([&] { return input->downloaded(); }) << " of " << kDown;
        engine.run([&] {
            EXPECT_EQ(input->downloaded(), kDown);
            EXPECT_EQ(input->mismatches(), 0u);
            // Reads found more bytes waiting behind them, and none of those was taken early.
            EXPECT_GT(input->watched(), 0u);
            EXPECT_EQ(input->readAhead(), 0u);
            session->close();
            session->destroy();
            session.reset();
            output.reset();
            input.reset();
            return 0;
        });
    }
}

struct StreamCase {
    const char* name;
    Path path;
    bool scrambled;
    bool slowLocal;
    bool slowFar;
};

class TcpStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(TcpStreams, LargeStreamsBothWaysArriveByteForByteUnderBackPressure) {
    const StreamCase& c = GetParam();
    constexpr size_t kUp = 6 * 1024 * 1024 + 77;
    constexpr size_t kDown = 6 * 1024 * 1024 + 1234;
    FarPeer peer(kUp, kDown, c.slowFar);
    RelayRig rig;
    hopnode::HopNodeThread hop(hopExit());
    EngineThread engine;
    std::shared_ptr<OutputTransportBase> output = streamOutput(c.path, c.scrambled, peer.port());
    auto input = std::make_shared<StreamInput>(engine.io(), kUp, c.slowLocal);
    auto session = engine.run([&] {
        auto s = std::make_shared<Session>(engine.ioPtr(), input, output);
        input->setSession(s);
        output->setSession(s);
        connectStream(engine, rig, hop, *output, c.path, peer.port());
        input->pump();
        return s;
    });
    auto done = [&] {
        return engine.run([&] { return input->downloaded() >= kDown; }) && peer.received() >= kUp;
    };
    EXPECT_TRUE(waitUntil(done, milliseconds(90000)))
        << "up " << peer.received() << " of " << kUp << ", down "
        << engine.run([&] { return input->downloaded(); }) << " of " << kDown;
    EXPECT_EQ(peer.received(), kUp);
    EXPECT_EQ(peer.mismatches(), 0u);
    engine.run([&] {
        EXPECT_EQ(input->downloaded(), kDown);
        EXPECT_EQ(input->mismatches(), 0u);
        EXPECT_FALSE(session->isClosed());
        if (c.slowLocal) {
            EXPECT_GT(input->pauses(), 0u);
        }
        session->close();
        session->destroy();
        // Let go on the engine thread, which runs the input's timer.
        session.reset();
        output.reset();
        input.reset();
        return 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Paths, TcpStreams,
    ::testing::Values(StreamCase{"TunnelSlowLocal", Path::kRelay, false, true, false},
                      StreamCase{"TunnelScrambledSlowLocal", Path::kRelay, true, true, false},
                      StreamCase{"TunnelScrambledSlowFar", Path::kRelay, true, false, true},
                      StreamCase{"TunnelBothSlow", Path::kRelay, false, true, true},
                      StreamCase{"HopScrambledSlowLocal", Path::kHop, true, true, false},
                      StreamCase{"HopSlowFar", Path::kHop, false, false, true},
                      StreamCase{"DirectSlowLocal", Path::kDirect, false, true, false},
                      StreamCase{"DirectSlowFar", Path::kDirect, false, false, true}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

// The game's side closes as soon as its last bytes are handed over (the stack endpoint closes the flow when
// the game's FIN follows its data): what the output has taken by then is still on its way, partly in a write
// that the far peer's small window holds up, and must all arrive before the far side is shut.
TEST_P(TcpStreams, WhatTheOutputTookBeforeACloseStillArrives) {
    const StreamCase& c = GetParam();
    constexpr size_t kUp = 3 * 1024 * 1024 + 99;
    FarPeer peer(kUp, 0, true);
    RelayRig rig;
    hopnode::HopNodeThread hop(hopExit());
    EngineThread engine;
    std::shared_ptr<OutputTransportBase> output = streamOutput(c.path, c.scrambled, peer.port());
    auto input = std::make_shared<StreamInput>(engine.io(), kUp, false);
    std::atomic<bool> closed{false};
    auto session = engine.run([&] {
        auto s = std::make_shared<Session>(engine.ioPtr(), input, output);
        input->setSession(s);
        output->setSession(s);
        input->whenAllTaken([&closed, weak = std::weak_ptr<Session>(s)] {
            if (auto flow = weak.lock()) {
                flow->close();
                closed.store(true);
            }
        });
        connectStream(engine, rig, hop, *output, c.path, peer.port());
        input->pump();
        return s;
    });
    EXPECT_TRUE(waitUntil([&] { return closed.load() && peer.received() >= kUp; }, milliseconds(90000)))
        << "closed " << closed.load() << ", up " << peer.received() << " of " << kUp;
    EXPECT_EQ(peer.received(), kUp);
    EXPECT_EQ(peer.mismatches(), 0u);
    engine.run([&] {
        session->destroy();
        session.reset();
        output.reset();
        input.reset();
        return 0;
    });
}
