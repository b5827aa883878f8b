// Throughput and packet rate of kernel -> TUN -> stack, data discarded by the stack side. Needs root: it
// makes a private network namespace with a TUN device routed as the default route. The stack runs on its
// own thread; its CPU time (including its TUN reads and writes) is reported per gigabyte next to the
// process's (which also holds the kernel's sending work).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "tests/lwip/stackReset.h"
#include "tests/tun/passStack.h"

namespace {

using zvtest::processCpuSeconds;
using zvtest::sh;
using zvtest::threadCpuSeconds;

// One namespace + TUN + stack for the whole run; the pump thread owns the stack.
class Bed {
  public:
    // gso: the device hands over the kernel's large segments (virtio header, TSO) instead of MTU-sized ones.
    explicit Bed(bool gso) : m_gso(gso) {
        // Opened before unshare, since this handle is the destructor's only way back to the
        // namespace the thread came from.
        m_origNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        // Moves only the calling thread. The pump thread and the commands started below inherit
        // the new namespace, and the benchmarks must make their sockets on this same thread to
        // reach the TUN device.
        if (::unshare(CLONE_NEWNET) != 0) {
            m_ok = false;
            return;
        }
        sh("ip link set lo up");
        m_tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        ifreq ifr{};
        // Without packet information a read starts with the IP header itself, or with the virtio
        // header in gso mode.
        ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (gso ? IFF_VNET_HDR : 0));
        std::strncpy(ifr.ifr_name, "zvb0", IFNAMSIZ - 1);
        if (m_tun < 0 || ::ioctl(m_tun, TUNSETIFF, &ifr) != 0) {
            m_ok = false;
            return;
        }
        if (gso) {
            // The header length set here must match what output() prepends and pump() strips, or
            // each packet would be parsed at the wrong offset.
            int hdr = kVnetHdr;
            ::ioctl(m_tun, TUNSETVNETHDRSZ, &hdr);
            ::ioctl(m_tun, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4);
        }
        ::fcntl(m_tun, F_SETFL, O_NONBLOCK);
        sh("ip addr add 10.10.10.1/24 dev zvb0");
        sh("ip link set zvb0 mtu 1500 txqueuelen 10000 up");
        sh("ip route add default dev zvb0");
        // Set before the pump starts, because the TCP listener is registered with a null argument
        // and onRecv finds its counters through this pointer.
        s_bed = this;
        zvtest::bringUpPassNetif<&Bed::output>(m_nif, this);
        zvtest::listenTcpOn(m_nif, nullptr, &Bed::onAccept);
        zvtest::listenUdpOn(m_nif, this, &Bed::onUdpListener);
        // Started last: up to here this thread may call into the stack without a lock, afterwards
        // only the pump may until it is joined.
        m_thread = std::thread([this] { pump(); });
    }

    // The pump is joined first, which can take one 5 ms poll, so that nothing else is inside the
    // stack while its connections and interface are removed. Must run on the thread that built the
    // bed, because setns changes only its caller.
    ~Bed() {
        m_stop = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        stacktest::releaseAllPcbs();
        netif_remove(&m_nif);
        if (m_tun >= 0) {
            ::close(m_tun);
        }
        if (m_origNs >= 0) {
            ::setns(m_origNs, CLONE_NEWNET);
            ::close(m_origNs);
        }
    }

    bool ok() const { return m_ok; }

    // Running totals since the bed was made; a measurement is the difference of two samples.
    struct Sample {
        uint64_t bytes;
        uint64_t packets;
        double stackCpu;
    };
    // Three separate loads, not one consistent snapshot: bytes grow with each callback, while
    // packets and CPU time are published once per pump pass.
    Sample sample() const { return {m_bytes.load(), m_packets.load(), m_cpu.load()}; }

  private:
    static inline Bed* s_bed = nullptr;

    static constexpr int kVnetHdr = 10;

    // Gathers the pbuf chain into a single writev, since one write to a TUN device is one packet.
    // The chain still belongs to the stack and is not freed here.
    static err_t output(netif* n, pbuf* p, const ip_addr_t*) {
        auto* self = static_cast<Bed*>(n->state);
        // An all-zero virtio header tells the kernel that the packet is neither segmented nor
        // waiting for a checksum.
        static uint8_t zeroHdr[kVnetHdr] = {0};
        iovec iov[17];
        int cnt = 0;
        if (self->m_gso) {
            iov[cnt].iov_base = zeroHdr;
            iov[cnt].iov_len = kVnetHdr;
            cnt++;
        }
        for (pbuf* q = p; q != nullptr && cnt < 17; q = q->next) {
            iov[cnt].iov_base = q->payload;
            iov[cnt].iov_len = q->len;
            cnt++;
        }
        ssize_t w = ::writev(self->m_tun, iov, cnt);
        (void)w;
        // A failed write is reported as success and so looks like a packet lost on the wire, which
        // TCP makes good by sending again.
        return ERR_OK;
    }

    static err_t onRecv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
        if (p == nullptr) {
            // A null pbuf means the peer has closed. The callbacks are cleared first because the
            // pcb can live on in the stack while the close completes.
            tcp_arg(pcb, nullptr);
            tcp_recv(pcb, nullptr);
            if (tcp_close(pcb) != ERR_OK) {
                tcp_abort(pcb);
            }
            return ERR_OK;
        }
        s_bed->m_bytes.fetch_add(p->tot_len, std::memory_order_relaxed);
        // Opens the receive window again by what was consumed; without it the sender would stall
        // once the window was full. It reads tot_len, so it has to come before the free.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        return ERR_OK;
    }

    static err_t onAccept(void*, tcp_pcb* pcb, err_t err) {
        if (pcb == nullptr || err != ERR_OK) {
            return ERR_VAL;
        }
        tcp_nagle_disable(pcb);
        tcp_recv(pcb, &Bed::onRecv);
        return ERR_OK;
    }

    static void onFlow(void*, udp_pcb*, pbuf* p, const ip_addr_t*, uint16_t) {
        s_bed->m_bytes.fetch_add(p->tot_len, std::memory_order_relaxed);
        pbuf_free(p);
    }

    static void onUdpListener(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
        auto* self = static_cast<Bed*>(arg);
        udp_pcb* f = udp_new();
        udp_bind_netif_flags(f, &self->m_nif, 1);
        // Needed before the bind, so that several flows to the same destination can share one
        // local address and port.
        f->so_options |= SOF_REUSEADDR;
        ip_addr_t d = pcb->remote_ip;
        ip_addr_t s = *addr;
        udp_bind(f, &d, pcb->remote_port);
        udp_connect(f, &s, port);
        udp_recv(f, &Bed::onFlow, self);
        // The first datagram was already delivered to the listener, so it is passed on by hand to
        // be counted and freed.
        onFlow(self, f, p, &d, 0);
    }

    // Each pass waits up to 5 ms for the device, takes at most 512 packets, runs the TCP timer if
    // due and publishes the counters. The two limits keep the timer and the stop flag served both
    // when idle and under full load.
    void pump() {
        double cpu0 = threadCpuSeconds();
        auto nextTmr = std::chrono::steady_clock::now();
        uint64_t packets = 0;
        while (!m_stop) {
            pollfd pfd{m_tun, POLLIN, 0};
            ::poll(&pfd, 1, 5);
            for (int i = 0; i < 512 && m_gso; i++) {
                ssize_t n = ::read(m_tun, m_big.data(), m_big.size());
                if (n <= kVnetHdr) {
                    break;
                }
                // The stack wants the bare IP packet: a read of 1510 bytes becomes a pbuf of 1500.
                auto len = static_cast<uint16_t>(n - kVnetHdr);
                pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_POOL);
                if (p == nullptr) {
                    break;
                }
                // A large segment may span a chain of pool buffers, so it is read into one flat
                // buffer and copied across the chain.
                pbuf_take(p, m_big.data() + kVnetHdr, len);
                packets++;
                // On ERR_OK the stack has taken over the pbuf; on an error it is still ours to
                // free.
                if (m_nif.input(p, &m_nif) != ERR_OK) {
                    pbuf_free(p);
                }
            }
            for (int i = 0; i < 512 && !m_gso; i++) {
                pbuf* p = pbuf_alloc(PBUF_RAW, 1516, PBUF_POOL);
                if (p == nullptr) {
                    break;
                }
                // Reads straight into the first buffer of the pbuf, sparing the copy of the gso
                // path, so an MTU-sized packet has to fit in one pool buffer.
                ssize_t n = ::read(m_tun, p->payload, p->len);
                if (n <= 0) {
                    pbuf_free(p);
                    break;
                }
                // Trims the pbuf to the packet's real length, for example from 1516 to 92 bytes
                // for a 64-byte UDP payload with its 28 bytes of headers.
                pbuf_realloc(p, static_cast<uint16_t>(n));
                packets++;
                if (m_nif.input(p, &m_nif) != ERR_OK) {
                    pbuf_free(p);
                }
            }
            auto now = std::chrono::steady_clock::now();
            if (now >= nextTmr) {
                tcp_tmr();
                // Counted from now, so ticks missed during a long pass are not made up in a burst.
                nextTmr = now + std::chrono::milliseconds(249);
            }
            m_packets.store(packets, std::memory_order_relaxed);
            m_cpu.store(threadCpuSeconds() - cpu0, std::memory_order_relaxed);
        }
    }

    bool m_gso = false;
    std::vector<uint8_t> m_big = std::vector<uint8_t>(65536 + kVnetHdr);
    bool m_ok = true;
    int m_origNs = -1;
    int m_tun = -1;
    netif m_nif{};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_bytes{0};
    std::atomic<uint64_t> m_packets{0};
    std::atomic<double> m_cpu{0};
};

std::unique_ptr<Bed> g_bedOwner;
Bed* g_bed = nullptr;

bool g_bedGso = false;

// The namespace bed is made on first use, after the in-memory benchmark has released the stack, and made
// again when a benchmark wants the other device mode.
Bed* bed(bool gso = false) {
    // The old bed must be gone before the next is built, as both use the same global stack state,
    // s_bed and device name. The registered runs go from plain to gso and back to plain for UDP.
    if (g_bed != nullptr && g_bedGso != gso) {
        g_bedOwner.reset();
        g_bed = nullptr;
    }
    // Without root this stays null and the benchmarks skip. A bed whose setup failed is still
    // returned, so callers check ok() as well.
    if (g_bed == nullptr && ::getuid() == 0) {
        g_bedOwner = std::make_unique<Bed>(gso);
        g_bed = g_bedOwner.get();
        g_bedGso = gso;
    }
    return g_bed;
}

// The stack alone: full-size in-order segments of one connection handed to the interface from memory, as
// the bridge hands over what it read from the device; what the stack sends (ACKs) is discarded.
namespace mem {

uint32_t g_iss = 0;
uint64_t g_bytes = 0;

err_t discard(netif*, pbuf* p, const ip_addr_t*) {
    // Picks the stack's initial sequence number out of its SYN-ACK: byte 33 is the TCP flags (20
    // of IP plus 13) and byte 24 the sequence number.
    if (p->len >= 40 && (static_cast<uint8_t*>(p->payload)[33] & TCP_SYN) != 0) {
        g_iss = rd32(static_cast<uint8_t*>(p->payload) + 24);
    }
    return ERR_OK;
}

err_t onRecv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    if (p != nullptr) {
        g_bytes += p->tot_len;
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

// Builds a 20-byte IPv4 and a 20-byte TCP header without options, then the payload; 1460 bytes of
// it make a 1500-byte packet. The checksum fields stay zero, so the receiving interface must not
// verify them.
std::vector<uint8_t> segment(uint32_t seq, uint32_t ack, uint8_t flags, size_t payload) {
    std::vector<uint8_t> b(40 + payload, 0x61);
    std::fill(b.begin(), b.begin() + 40, 0);
    b[0] = 0x45;
    wr16(b.data() + 2, static_cast<uint16_t>(b.size()));
    b[8] = 64;
    b[9] = IP_PROTO_TCP;
    const uint8_t src[4] = {10, 10, 10, 1}, dst[4] = {203, 0, 113, 10};
    std::memcpy(b.data() + 12, src, 4);
    std::memcpy(b.data() + 16, dst, 4);
    wr16(b.data() + 20, 40000);
    wr16(b.data() + 22, 443);
    wr32(b.data() + 24, seq);
    wr32(b.data() + 28, ack);
    b[32] = 0x50;
    b[33] = flags;
    wr16(b.data() + 34, 65535);
    return b;
}

void feed(netif* n, const std::vector<uint8_t>& b) {
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(b.size()), PBUF_POOL);
    pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
    if (n->input(p, n) != ERR_OK) {
        pbuf_free(p);
    }
}

}  // namespace mem

void BM_StackOnlyTcpReceive(benchmark::State& state) {
    lwip_init();
    netif n{};
    ip_addr_t addr{}, mask{}, gw{};
    ipaddr_aton("10.10.10.2", &addr);
    ipaddr_aton("255.255.255.0", &mask);
    netif_add(&n, &addr, &mask, &gw, nullptr, &zvtest::initHoNetif<&mem::discard>, ip_input);
    netif_set_up(&n);
    netif_set_link_up(&n);
    netif_set_pass_tcp(&n, 1);
    netif_set_default(&n);
    tcp_pcb* lp = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_to_netif(lp, "ho0");
    tcp_pcb_listen* l = tcp_listen(lp, 255);
    tcp_accept(l, [](void*, tcp_pcb* pcb, err_t) -> err_t {
        tcp_recv(pcb, mem::onRecv);
        return ERR_OK;
    });
    mem::feed(&n, mem::segment(1000, 0, TCP_SYN, 0));
    // The SYN used up number 1000, so data starts at 1001. The SYN-ACK was sent from within the
    // feed above, so g_iss is already set here.
    mem::feed(&n, mem::segment(1001, mem::g_iss + 1, TCP_ACK, 0));
    std::vector<uint8_t> seg = mem::segment(1001, mem::g_iss + 1, TCP_ACK, 1460);
    uint32_t seq = 1001;
    mem::g_bytes = 0;
    double cpu0 = threadCpuSeconds();
    for (auto _ : state) {
        // Only the sequence number changes between segments, so the packet is patched, not
        // rebuilt. The unsigned counter wraps at 2^32 just as TCP's own numbers do.
        wr32(seg.data() + 24, seq);
        mem::feed(&n, seg);
        seq += 1460;
    }
    double cpu = threadCpuSeconds() - cpu0;
    double gb = static_cast<double>(mem::g_bytes) / 1e9;
    state.SetBytesProcessed(static_cast<int64_t>(mem::g_bytes));
    state.counters["pkt/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["stackCPU_s/GB"] = gb > 0 ? cpu / gb : 0;
    // Each abort unlinks the head of the list, which ends the loop. No connection may be left
    // behind, as the interface is a local variable and the library may call this function several
    // times.
    while (tcp_active_pcbs != nullptr) {
        tcp_abort(tcp_active_pcbs);
    }
    tcp_close(l);
    netif_remove(&n);
}
BENCHMARK(BM_StackOnlyTcpReceive);

// Turns two samples into rates: 3.75e9 bytes in 3 s give 10 Gbit/s. The per-gigabyte figures fall
// back to 0 when nothing arrived.
void report(benchmark::State& state, const Bed::Sample& a, const Bed::Sample& b, double wall, double proc) {
    double bytes = static_cast<double>(b.bytes - a.bytes);
    double gb = bytes / 1e9;
    state.SetIterationTime(wall);
    state.counters["Gbit/s"] = bytes * 8 / wall / 1e9;
    state.counters["pkt/s"] = static_cast<double>(b.packets - a.packets) / wall;
    state.counters["stackCPU_s/GB"] = gb > 0 ? (b.stackCpu - a.stackCpu) / gb : 0;
    state.counters["processCPU_s/GB"] = gb > 0 ? proc / gb : 0;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_TcpThroughput(benchmark::State& state) {
    if (bed(state.range(0) != 0) == nullptr || !g_bed->ok()) {
        state.SkipWithError("needs root (network namespace and TUN)");
        return;
    }
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(5201);
        ::inet_pton(AF_INET, "203.0.113.10", &dst.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
            state.SkipWithError("connect failed");
            ::close(fd);
            return;
        }
        std::vector<char> chunk(256 * 1024, 'x');
        // Sampled after the connect, so the handshake stays out of the figures.
        auto s0 = g_bed->sample();
        double p0 = processCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        auto end = t0 + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            // The socket blocks, so the stack's receive window sets the pace. Bytes still in the
            // socket buffer at the end are not counted, as only what the stack received is.
            if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) {
                break;
            }
        }
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        auto s1 = g_bed->sample();
        report(state, s0, s1, wall, processCpuSeconds() - p0);
        ::close(fd);
    }
}

void BM_UdpPacketRate(benchmark::State& state) {
    if (bed() == nullptr || !g_bed->ok()) {
        state.SkipWithError("needs root (network namespace and TUN)");
        return;
    }
    const size_t payload = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(27015);
        ::inet_pton(AF_INET, "203.0.113.20", &dst.sin_addr);
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst));
        std::vector<char> buf(payload, 'u');
        auto s0 = g_bed->sample();
        double p0 = processCpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        auto end = t0 + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            // Sends in groups of 64 between clock reads, to keep the clock's cost out of the rate.
            // Datagrams dropped on the way do not count, since the rate comes from the pump's
            // packets.
            for (int i = 0; i < 64; i++) {
                ::send(fd, buf.data(), buf.size(), 0);
            }
        }
        // Taken before the pause below, so that the drained packets count without the pause
        // lowering the rate.
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the pump drain the device queue
        auto s1 = g_bed->sample();
        report(state, s0, s1, wall, processCpuSeconds() - p0);
        ::close(fd);
    }
}

// Arg 0: MTU-sized packets from the device; 1: the device's large-segment offload (one read per kernel
// burst).
BENCHMARK(BM_TcpThroughput)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_UdpPacketRate)->Arg(64)->Arg(1400)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_bed = nullptr;
    // Joins the pump and restores the namespace while main is still running, before static objects
    // are destroyed.
    g_bedOwner.reset();
    return 0;
}
