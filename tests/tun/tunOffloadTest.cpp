// The device's offload framing: the virtio-net header codec with golden bytes and its refusals, the cut
// of large segments for a plain device, the packet I/O's handling of headers on a socket pair, and the
// kernel's own TCP and UDP through the device and the stack in a private namespace, with and without the
// offload, checked byte for byte both ways.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "daemon/tun/tunLog.h"
#include "daemon/tun_client/vnetHeader.h"
#include "platform/tundev/tunDevice.h"
#include "tests/common/countingAllocator.h"
#include "tests/tun/tunStackBed.h"

using namespace zvproxy;
using zvtest::TcpRole;
using zvtest::TunStackBed;

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t rdBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// One's-complement sum of big-endian words, folded.
uint16_t sumOf(const uint8_t* p, size_t n, uint64_t acc = 0) {
    for (; n >= 2; p += 2, n -= 2) {
        acc += rdBe16(p);
    }
    if (n == 1) {
        acc += static_cast<uint64_t>(p[0]) << 8;
    }
    while (acc >> 16) {
        acc = (acc & 0xFFFF) + (acc >> 16);
    }
    return static_cast<uint16_t>(acc);
}

uint64_t pseudo(const Bytes& ip, uint8_t proto) {
    return uint64_t{rdBe16(&ip[12])} + rdBe16(&ip[14]) + rdBe16(&ip[16]) + rdBe16(&ip[18]) + proto +
           (ip.size() - 20);
}

// An IPv4 packet 10.10.10.1 -> 203.0.113.10 with a 20-byte TCP (or 8-byte UDP) header and `data` bytes.
Bytes packet(uint8_t proto, size_t data, uint8_t tcpFlags = 0x18) {
    const size_t l4 = proto == 6 ? 20 : 8;
    Bytes b(20 + l4 + data);
    b[0] = 0x45;
    b[2] = static_cast<uint8_t>(b.size() >> 8);
    b[3] = static_cast<uint8_t>(b.size());
    b[4] = 0x12;
    b[5] = 0x34;
    b[6] = 0x40;  // DF
    b[8] = 64;
    b[9] = proto;
    const uint8_t src[4] = {10, 10, 10, 1}, dst[4] = {203, 0, 113, 10};
    std::memcpy(&b[12], src, 4);
    std::memcpy(&b[16], dst, 4);
    const uint16_t c = static_cast<uint16_t>(~sumOf(b.data(), 20));
    b[10] = static_cast<uint8_t>(c >> 8);
    b[11] = static_cast<uint8_t>(c);
    b[20] = 0x9C;  // port 40000
    b[21] = 0x40;
    b[23] = 80;
    if (proto == 6) {
        b[24] = 0x01;  // sequence 0x01020304
        b[25] = 0x02;
        b[26] = 0x03;
        b[27] = 0x04;
        b[32] = 0x50;
        b[33] = tcpFlags;
        b[34] = 0xFF;
        b[35] = 0xFF;
    } else {
        b[24] = static_cast<uint8_t>((8 + data) >> 8);
        b[25] = static_cast<uint8_t>(8 + data);
    }
    for (size_t i = 0; i < data; i++) {
        b[20 + l4 + i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return b;
}

Bytes frame(const Bytes& header, const Bytes& pkt) {
    Bytes f = header;
    f.insert(f.end(), pkt.begin(), pkt.end());
    return f;
}

TEST(VnetHeader, GoldenBytesBothWays) {
    // A large TCPv4 segment as the kernel hands it: partial checksum from byte 20, stored at +16, cut
    // into 1460-byte segments.
    const Bytes golden = {0x01, 0x01, 0x28, 0x00, 0xB4, 0x05, 0x14, 0x00, 0x10, 0x00};
    const VnetParse r = parseVnetHeader(frame(golden, packet(6, 2920)), 1500);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.header, (VnetHeader{VnetHeader::F_NEEDS_CSUM, VnetHeader::GSO_TCPV4, 40, 1460, 20, 16}));
    uint8_t out[VnetHeader::kSize];
    r.header.emit(out);
    EXPECT_EQ(Bytes(out, out + sizeof(out)), golden);
    // No offload at all: ten zero bytes.
    VnetHeader{}.emit(out);
    EXPECT_EQ(Bytes(out, out + sizeof(out)), Bytes(10, 0));
}

TEST(VnetHeader, MalformedHeadersAreRefused) {
    struct Case {
        const char* name;
        Bytes header;
        Bytes pkt;
        const char* error;  // start of the error text; nullptr: accepted
    };
    const Bytes tcp = packet(6, 2920);
    const Bytes bigTcpFromSmallHosts = packet(6, 1000);
    const Case cases[] = {
        {"truncated", {0x01, 0x01, 0x28, 0x00, 0xB4, 0x05, 0x14, 0x00, 0x10}, {}, "truncated"},
        {"unknown flag", {0x05, 0, 0, 0, 0, 0, 0x14, 0, 0x10, 0}, tcp, "unknown virtio-net flags"},
        {"checksum beyond packet", {0x01, 0, 0, 0, 0, 0, 0x14, 0, 0xF0, 0x0F}, tcp, "checksum offsets"},
        {"header length beyond packet", {0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, tcp, "header length beyond"},
        {"ECN mark alone", {0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}, tcp, "ECN mark"},
        {"UDP segmentation",
         {0x01, 0x03, 0x1C, 0, 0xB4, 0x05, 0x14, 0, 0x06, 0},
         packet(17, 2000),
         "segmentation type 3"},
        {"TCPv6 segmentation",
         {0x01, 0x04, 0x28, 0, 0xB4, 0x05, 0x14, 0, 0x10, 0},
         tcp,
         "segmentation type 4"},
        {"TCPv4 on UDP", {0x01, 0x01, 0x1C, 0, 0xB4, 0x05, 0x14, 0, 0x06, 0}, packet(17, 2000), "TCPv4"},
        {"segment size 0", {0x01, 0x01, 0x28, 0, 0, 0, 0x14, 0, 0x10, 0}, tcp, "segment size 0"},
        {"segment size above the MTU",
         {0x01, 0x01, 0x28, 0, 0xB5, 0x05, 0x14, 0, 0x10, 0},
         tcp,
         "segment size 1461"},
        {"smaller segments",
         {0x01, 0x01, 0x28, 0, 0x10, 0x02, 0x14, 0, 0x10, 0},
         bigTcpFromSmallHosts,
         nullptr},
        {"ECN with TCPv4", {0x01, 0x81, 0x28, 0, 0xB4, 0x05, 0x14, 0, 0x10, 0}, tcp, nullptr},
        {"checked already", {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0}, tcp, nullptr},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const VnetParse r = parseVnetHeader(frame(tc.header, tc.pkt), 1500);
        if (tc.error == nullptr) {
            EXPECT_TRUE(r.ok()) << r.error;
        } else {
            EXPECT_EQ(r.error.rfind(tc.error, 0), 0u) << r.error;
        }
    }
}

TEST(VnetHeader, WriteHeaderLeavesTheChecksumToTheKernel) {
    // A large segment: checksum field := pseudo-header sum, cut into MTU-sized segments.
    Bytes big = packet(6, 3000);
    const VnetHeader h = vnetHeaderForWrite(big, 1500);
    EXPECT_EQ(h, (VnetHeader{VnetHeader::F_NEEDS_CSUM, VnetHeader::GSO_TCPV4, 40, 1460, 20, 16}));
    EXPECT_EQ(rdBe16(&big[36]), sumOf(nullptr, 0, pseudo(big, 6)));
    // What the kernel then computes is the real checksum of the segment.
    completeVnetChecksum(big, h);
    EXPECT_EQ(sumOf(big.data() + 20, big.size() - 20, pseudo(big, 6)), 0xFFFF);
    // A segment within the MTU: checksum offload only.
    Bytes small = packet(6, 100);
    EXPECT_EQ(vnetHeaderForWrite(small, 1500), (VnetHeader{VnetHeader::F_NEEDS_CSUM, 0, 0, 0, 20, 16}));
    // Anything but TCP goes as it is, with an empty header.
    Bytes udp = packet(17, 100);
    const Bytes before = udp;
    EXPECT_EQ(vnetHeaderForWrite(udp, 1500), VnetHeader{});
    EXPECT_EQ(udp, before);
    // A UDP checksum the kernel left partial is completed; zero becomes all ones.
    Bytes u = packet(17, 33);
    const uint16_t seed = sumOf(nullptr, 0, pseudo(u, 17));
    u[26] = static_cast<uint8_t>(seed >> 8);
    u[27] = static_cast<uint8_t>(seed);
    completeVnetChecksum(u, VnetHeader{VnetHeader::F_NEEDS_CSUM, 0, 0, 0, 20, 6});
    EXPECT_EQ(sumOf(u.data() + 20, u.size() - 20, pseudo(u, 17)), 0xFFFF);
    EXPECT_NE(rdBe16(&u[26]), 0);
}

TEST(VnetHeader, LargeSegmentsAreCutForAPlainDevice) {
    const Bytes big = packet(6, 5000, 0x19);  // FIN, PSH, ACK
    std::vector<Bytes> pieces;
    ASSERT_TRUE(
        splitTcp4(big, 1500, [&](std::span<const uint8_t> p) { pieces.emplace_back(p.begin(), p.end()); }));
    ASSERT_EQ(pieces.size(), 4u);
    Bytes data;
    uint32_t seq = 0x01020304;
    for (size_t i = 0; i < pieces.size(); i++) {
        SCOPED_TRACE(i);
        const Bytes& p = pieces[i];
        EXPECT_LE(p.size(), 1500u);
        EXPECT_EQ(rdBe16(&p[2]), p.size());
        EXPECT_EQ(rdBe16(&p[4]), 0x1234 + i);
        EXPECT_EQ(sumOf(p.data(), 20), 0xFFFF);
        EXPECT_EQ(sumOf(p.data() + 20, p.size() - 20, pseudo(p, 6)), 0xFFFF);
        EXPECT_EQ((uint32_t{rdBe16(&p[24])} << 16) | rdBe16(&p[26]), seq);
        EXPECT_EQ(p[33], i + 1 == pieces.size() ? 0x19 : 0x10);
        data.insert(data.end(), p.begin() + 40, p.end());
        seq += static_cast<uint32_t>(p.size() - 40);
    }
    EXPECT_EQ(data, Bytes(big.begin() + 40, big.end()));
    EXPECT_FALSE(splitTcp4(packet(17, 3000), 1500, [](std::span<const uint8_t>) {}));
}

// The packet I/O with the header framing on one end of a socket pair, the test playing the kernel.
class VnetPacketIo : public ::testing::Test, public TunClientParent {
  protected:
    void SetUp() override {
        tun_log_set_observer([this](int, const std::string& t) {
            std::lock_guard<std::mutex> l(m_mu);
            m_log.push_back(t);
        });
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        m_peer = sv[1];
        m_holder.reset(new TunPersist(false));
        m_holder->persist_state(std::make_unique<TunStream>(m_io, sv[0]), nullptr);
        m_frame = TunClientWrapper::buildFrame(true, 1500, 65535, false);
        m_tun.reset(new TunIO("utun9", std::make_unique<TunWrapAsioStream>(m_holder), true,
                              TunIO::Framing{false, true, 1500}, *this, m_frame, SessionStats::Ptr()));
        m_tun->start(2);
    }
    void TearDown() override {
        m_tun->stop();
        m_io.run_for(std::chrono::milliseconds(10));
        m_tun.reset();
        m_holder.reset();
        ::close(m_peer);
        tun_log_set_observer({});
    }

    void on_tun_packet(BufferAllocated& buf) override {
        zvtest::DoNotCountHere bookkeeping;
        m_got.emplace_back(buf.c_data(), buf.c_data() + buf.size());
        m_capacities.push_back(buf.capacity());
    }
    void on_tun_error(uint32_t code, const std::string&, bool) override { m_errors.push_back(code); }
    void on_tun_prepare() override {}
    void on_route_prepare() override {}
    void on_tun_connected() override {}

    void kernelSends(const Bytes& f) { ASSERT_EQ(::send(m_peer, f.data(), f.size(), 0), ssize_t(f.size())); }
    void runUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 2000 && !done(); i++) {
            m_io.run_for(std::chrono::milliseconds(5));
        }
    }
    size_t logged(const std::string& prefix) {
        std::lock_guard<std::mutex> l(m_mu);
        size_t n = 0;
        for (auto& s : m_log) {
            n += s.rfind(prefix, 0) == 0;
        }
        return n;
    }

    boost::asio::io_context m_io;
    int m_peer = -1;
    TunPersist::Ptr m_holder;
    FramePtr m_frame;
    RCPtr<TunIO> m_tun;
    std::vector<Bytes> m_got;
    std::vector<size_t> m_capacities;
    std::vector<uint32_t> m_errors;
    std::mutex m_mu;
    std::vector<std::string> m_log;
};

TEST_F(VnetPacketIo, BadHeadersAreDroppedWithALogLineAndGoodOnesDelivered) {
    const Bytes tcp = packet(6, 2920);
    kernelSends(frame({0x01, 0x01, 0x28, 0, 0, 0, 0x14, 0, 0x10, 0}, tcp));        // segment size 0
    kernelSends(frame({0x01, 0x01, 0x28, 0, 0x28, 0x23, 0x14, 0, 0x10, 0}, tcp));  // segment size 9000
    kernelSends(frame({0x01, 0x04, 0x28, 0, 0xB4, 0x05, 0x14, 0, 0x10, 0}, tcp));  // TCPv6 on IPv4
    kernelSends(Bytes{0x01, 0x01, 0x28});                                          // no room for a header
    kernelSends(frame({0x01, 0x01, 0x28, 0, 0xB4, 0x05, 0x14, 0, 0x10, 0}, tcp));  // good, large
    const Bytes small = packet(17, 20);
    kernelSends(frame(Bytes(10, 0), small));  // good, small
    // A datagram whose checksum the kernel left partial is handed over with it completed.
    Bytes partial = packet(17, 33);
    const uint16_t seed = sumOf(nullptr, 0, pseudo(partial, 17));
    partial[26] = static_cast<uint8_t>(seed >> 8);
    partial[27] = static_cast<uint8_t>(seed);
    kernelSends(frame({0x01, 0, 0, 0, 0, 0, 0x14, 0, 0x06, 0}, partial));
    runUntil([&] { return m_got.size() >= 3; });
    ASSERT_EQ(m_got.size(), 3u);
    EXPECT_EQ(m_got[0], tcp);
    EXPECT_EQ(m_got[1], small);
    EXPECT_EQ(sumOf(m_got[2].data() + 20, m_got[2].size() - 20, pseudo(m_got[2], 17)), 0xFFFF);
    // A small packet leaves the large read buffer behind: it is handed over in a buffer of its own size.
    EXPECT_GE(m_capacities[0], tcp.size());
    EXPECT_LT(m_capacities[1], 4096u);
    EXPECT_EQ(logged("TUN read: packet dropped, "), 4u);
    EXPECT_TRUE(m_errors.empty());  // a bad packet is no I/O error of the device
}

// Small packets behind the header go on in one buffer of their own size, used again for the next once
// the consumer has let go of it: reading them takes nothing from the heap.
TEST_F(VnetPacketIo, SmallPacketsTakeNothingFromTheHeap) {
    for (size_t i = 0; i < 3; ++i)
        kernelSends(frame(Bytes(10, 0), packet(17, 20 + i)));
    runUntil([&] { return m_got.size() >= 3; });
    ASSERT_EQ(m_got.size(), 3u);
    std::vector<Bytes> frames;
    for (size_t i = 0; i < 50; ++i)
        frames.push_back(frame(Bytes(10, 0), packet(17, 30 + i)));
    m_got.reserve(64);
    m_capacities.reserve(64);
    const uint64_t before = zvtest::g_countedAllocations.load();
    {
        zvtest::CountAllocationsHere counting;
        for (size_t i = 0; i < frames.size(); ++i) {
            kernelSends(frames[i]);
            runUntil([&] { return m_got.size() >= 4 + i; });
        }
    }
    EXPECT_EQ(zvtest::g_countedAllocations.load() - before, 0u);
    ASSERT_EQ(m_got.size(), 53u);
    EXPECT_EQ(m_got.back(), packet(17, 79));
    EXPECT_LT(m_capacities.back(), 4096u);
}

TEST_F(VnetPacketIo, WritesCarryTheHeader) {
    BufferAllocated big(8192, 0);
    big.set_headroom(100);
    const Bytes seg = packet(6, 3000);
    big.append(seg.data(), seg.size());
    ASSERT_TRUE(m_tun->send_with_prefix(big));
    BufferAllocated udp(2048, 0);
    const Bytes dgram = packet(17, 50);
    udp.append(dgram.data(), dgram.size());  // no head room at all: the header goes in its own piece
    ASSERT_TRUE(m_tun->send_with_prefix(udp));
    Bytes in(70000);
    ssize_t n = ::recv(m_peer, in.data(), in.size(), 0);
    ASSERT_EQ(n, ssize_t(10 + seg.size()));
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 10), (Bytes{0x01, 0x01, 0x28, 0, 0xB4, 0x05, 0x14, 0, 0x10, 0}));
    EXPECT_EQ(Bytes(in.begin() + 10 + 40, in.begin() + n), Bytes(seg.begin() + 40, seg.end()));
    n = ::recv(m_peer, in.data(), in.size(), 0);
    ASSERT_EQ(n, ssize_t(10 + dgram.size()));
    EXPECT_EQ(Bytes(in.begin(), in.begin() + 10), Bytes(10, 0));
    EXPECT_EQ(Bytes(in.begin() + 10, in.begin() + n), dgram);
}

// A packet given in pieces leaves as one frame, byte for byte what the same packet written whole gives:
// the same header, the checksum finished in the first piece, the pieces in order.
TEST_F(VnetPacketIo, PiecesLeaveAsTheWholePacketWould) {
    const Bytes seg = packet(6, 3000);
    BufferAllocated whole(8192, 0);
    whole.append(seg.data(), seg.size());
    ASSERT_TRUE(m_tun->send_with_prefix(whole));
    Bytes head(seg.begin(), seg.begin() + 40);
    Bytes first(seg.begin() + 40, seg.begin() + 1040);
    Bytes rest(seg.begin() + 1040, seg.end());
    PacketPieces pieces;
    pieces.pieces[0] = head;
    pieces.pieces[1] = first;
    pieces.pieces[2] = rest;
    pieces.count = 3;
    pieces.total = seg.size();
    ASSERT_TRUE(m_tun->send_pieces(pieces));
    Bytes in(70000);
    const ssize_t n = ::recv(m_peer, in.data(), in.size(), 0);
    ASSERT_EQ(n, ssize_t(10 + seg.size()));
    const Bytes expected(in.begin(), in.begin() + n);
    const ssize_t m = ::recv(m_peer, in.data(), in.size(), 0);
    ASSERT_EQ(m, n);
    EXPECT_EQ(Bytes(in.begin(), in.begin() + m), expected);
    // A device without the header takes no pieces: nothing is written, the caller writes the packet whole.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    TunPersist::Ptr holder(new TunPersist(false));
    holder->persist_state(std::make_unique<TunStream>(m_io, sv[0]), nullptr);
    RCPtr<TunIO> plain(new TunIO("utun8", std::make_unique<TunWrapAsioStream>(holder), true,
                                 TunIO::Framing{false, false, 1500}, *this, m_frame, SessionStats::Ptr()));
    EXPECT_FALSE(plain->send_pieces(pieces));
    EXPECT_EQ(::recv(sv[1], in.data(), in.size(), MSG_DONTWAIT), -1);
    plain->stop();
    plain.reset();
    holder.reset();
    ::close(sv[1]);
}

// ---- The kernel's TCP and UDP through the device and the stack

struct Mode {
    const char* name;
    bool deviceOffload;
    bool stackOffload;
    bool withoutCopies = false;
    bool readsInTurns = false;
};
void PrintTo(const Mode& m, std::ostream* os) {
    *os << m.name;
}

class KernelThroughTun : public ::testing::TestWithParam<Mode> {
  protected:
    void SetUp() override {
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }
};

// Sends `total` bytes of the pattern and reads the echo back at the same time; answers the bytes of the
// echo that matched, in order.
uint64_t echoThrough(int fd, uint64_t total) {
    std::vector<uint8_t> out(256 * 1024), in(256 * 1024);
    uint64_t sent = 0, got = 0, matched = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (got < total && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < total ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 1000) <= 0) {
            continue;
        }
        if ((p.revents & POLLOUT) != 0 && sent < total) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), total - sent));
            for (size_t i = 0; i < n; i++) {
                out[i] = zvtest::patternByte(sent + i);
            }
            ssize_t w = ::send(fd, out.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                sent += static_cast<uint64_t>(w);
            }
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t r = ::recv(fd, in.data(), in.size(), MSG_DONTWAIT);
            if (r == 0) {
                break;
            }
            for (ssize_t i = 0; i < r; i++) {
                if (in[static_cast<size_t>(i)] == zvtest::patternByte(got + static_cast<uint64_t>(i)) &&
                    matched == got + static_cast<uint64_t>(i)) {
                    matched++;
                }
            }
            if (r > 0) {
                got += static_cast<uint64_t>(r);
            }
        }
    }
    return matched;
}

TEST_P(KernelThroughTun, LargeTransfersArriveByteForByteBothWays) {
    const Mode m = GetParam();
    TunStackBed::Options o;
    o.deviceOffload = m.deviceOffload;
    o.stackOffload = m.stackOffload;
    o.withoutCopies = m.withoutCopies;
    o.readsInTurns = m.readsInTurns;
    o.role = TcpRole::Echo;
    std::optional<TunStackBed> bed(std::in_place, o);
    ASSERT_EQ(bed->vnet(), m.deviceOffload);
    // What the data plane is told the device offers.
    EXPECT_EQ(currentTunOffload().largeTcp, m.deviceOffload);
    EXPECT_EQ(currentTunOffload().tcpChecksum, m.deviceOffload);
    int fd = zvtest::connectTo("203.0.113.10", 5001, 30);
    ASSERT_GE(fd, 0);
    constexpr uint64_t kTotal = 24ull << 20;
    EXPECT_EQ(echoThrough(fd, kTotal), kTotal);
    ::shutdown(fd, SHUT_WR);
    char c;
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // the stack side closes once the peer's FIN is in and all echoed
    ::close(fd);
    const auto counters = bed->counters();
    bed.reset();
    EXPECT_FALSE(currentTunOffload().largeTcp);
    EXPECT_EQ(counters.tcpBytesIn, kTotal);
    EXPECT_EQ(counters.tcpBytesOut, kTotal);
    // The offload is really in use: the kernel hands over segments larger than the MTU, only then.
    if (m.deviceOffload) {
        EXPECT_GT(counters.largestIn, 1500u);
    } else {
        EXPECT_LE(counters.largestIn, 1500u);
    }
    EXPECT_EQ(counters.packetsOutInPieces > 0, m.withoutCopies);
}

TEST_P(KernelThroughTun, DownloadFromTheStackAndSmallDatagrams) {
    const Mode m = GetParam();
    TunStackBed::Options o;
    o.deviceOffload = m.deviceOffload;
    o.stackOffload = m.stackOffload;
    o.withoutCopies = m.withoutCopies;
    o.readsInTurns = m.readsInTurns;
    o.role = TcpRole::Source;
    o.sourceBytes = 16ull << 20;
    TunStackBed bed(o);
    int fd = zvtest::connectTo("198.51.100.7", 443, 30);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> in(256 * 1024);
    uint64_t got = 0, bad = 0;
    for (;;) {
        ssize_t r = ::recv(fd, in.data(), in.size(), 0);
        if (r <= 0) {
            break;
        }
        for (ssize_t i = 0; i < r; i++) {
            bad += in[static_cast<size_t>(i)] != zvtest::patternByte(got + static_cast<uint64_t>(i)) ? 1 : 0;
        }
        got += static_cast<uint64_t>(r);
    }
    ::close(fd);
    EXPECT_EQ(got, o.sourceBytes);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(bed.counters().packetsOutInPieces > 0, m.withoutCopies);
    // Game-sized datagrams, any destination: each comes back from the address it was sent to.
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{10, 0};
    ::setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(27015);
    ::inet_pton(AF_INET, "203.0.113.20", &to.sin_addr);
    ASSERT_EQ(::connect(u, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    for (int i = 0; i < 50; i++) {
        std::string msg = "tick " + std::to_string(i) + std::string(static_cast<size_t>(i * 20), 'g');
        ASSERT_EQ(::send(u, msg.data(), msg.size(), 0), ssize_t(msg.size()));
        char back[2048];
        ssize_t r = ::recv(u, back, sizeof(back), 0);
        ASSERT_EQ(std::string(back, static_cast<size_t>(std::max<ssize_t>(r, 0))), msg);
    }
    // A burst of them, sent before the first answer is read, so that the engine can find several waiting
    // on the device: every one comes back, once. (Not necessarily in the order sent: the kernel may take
    // two answers the engine wrote one after the other on two cores and deliver them the other way round.
    // The order the engine reads and hands on packets in is checked on the device alone, in tunIoTest.)
    constexpr int kBurst = 64;
    std::vector<std::string> sent;
    for (int i = 0; i < kBurst; i++) {
        sent.push_back("burst " + std::to_string(i) + std::string(static_cast<size_t>(i * 7), 'b'));
        ASSERT_EQ(::send(u, sent.back().data(), sent.back().size(), 0), ssize_t(sent.back().size()));
    }
    std::vector<std::string> received;
    for (int i = 0; i < kBurst; i++) {
        char back[2048];
        const ssize_t r = ::recv(u, back, sizeof(back), 0);
        ASSERT_GT(r, 0) << "answers came back: " << received.size() << " of " << kBurst;
        received.emplace_back(back, static_cast<size_t>(r));
    }
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, sent);
    ::close(u);
}

INSTANTIATE_TEST_SUITE_P(Offload, KernelThroughTun,
                         ::testing::Values(Mode{"DeviceAndStack", true, true},
                                           Mode{"DeviceAndStackWithoutCopies", true, true, true},
                                           Mode{"DeviceAndStackReadInTurns", true, true, false, true},
                                           Mode{"DeviceOnly", true, false},
                                           Mode{"StackOnlyCutByThePacketIo", false, true},
                                           Mode{"Plain", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A burst of a game's datagrams that meets the engine busy waits in the device's transmit queue: the unit
// opens with the longer queue, with the offload framing and without.
TEST(TunDeviceQueue, UnitsOpenWithTheLongTransmitQueue) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    for (const bool offload : {true, false}) {
        SCOPED_TRACE(offload ? "offload" : "plain");
        int queue = -1;
        std::string failure;
        // The namespace is the thread's own, gone with it.
        std::thread([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                failure = "cannot make a network namespace";
                return;
            }
            LinuxTunDevice& dev = linux_tun_device();
            const bool was = dev.offload();
            dev.set_offload(offload);
            std::string name;
            const int fd = dev.open_unit(0, name);
            dev.set_offload(was);
            if (fd < 0) {
                failure = "cannot open the TUN device";
                return;
            }
            const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            std::memcpy(ifr.ifr_name, name.data(), std::min<size_t>(name.size(), IFNAMSIZ - 1));
            if (::ioctl(probe, SIOCGIFTXQLEN, &ifr) == 0) {
                queue = ifr.ifr_qlen;
            }
            ::close(probe);
            ::close(fd);
        }).join();
        ASSERT_EQ(failure, "");
        EXPECT_EQ(queue, LinuxTunDevice::kTxQueueLength);
    }
}

}  // namespace
