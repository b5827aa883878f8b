#pragma once

// The engine's packet path between the kernel and the stack, in a private network namespace: the TUN
// device opened by the platform layer (with or without its virtio-net offload), the packet I/O reading
// and writing it on one io_context thread, and the stack behind it fed the way the bridge feeds it (each
// packet copied into a pool chain, each output copied into an engine buffer). The stack side runs a small
// TCP application (sink, echo or source) and a UDP echo. Used by the namespace tests and the benchmark.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/common/frame.h"
#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "daemon/lwip/lwipAdapter.h"
#include "daemon/tun/persist/tunPersist.h"
#include "daemon/tun_client/tunClientWrapper.h"
#include "daemon/tun_client/tunIO.h"
#include "platform/tundev/tunDevice.h"
#include "tests/lwip/stackReset.h"
#include "tests/tun/passStack.h"

namespace zvtest {

// What the stack side does with each accepted TCP connection.
enum class TcpRole {
    Sink,    // counts and checks what arrives against the pattern
    Echo,    // sends back everything it gets
    Source,  // sends `sourceBytes` of the pattern, then closes
};

// The byte at stream offset i of the pattern both sides check against.
inline uint8_t patternByte(uint64_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 13);
}

class TunStackBed : public zvproxy::TunClientParent {
  public:
    struct Options {
        bool deviceOffload = true;  // open the device with the virtio-net header
        bool stackOffload = true;   // let the stack hand over large TCP segments
        TcpRole role = TcpRole::Echo;
        uint64_t sourceBytes = 0;
        bool verify = true;  // sink: check every byte; off for measurements, which only count
        // As the engine moves a download: the source's writes lent to the stack (each its own buffer,
        // held by the stack alone), and TCP segments written to the device from the stack's links.
        bool withoutCopies = false;
        // As the engine reads the device: one read queued, each turn taking the small packets that wait.
        bool readsInTurns = false;
    };

    // Moves the calling thread into a fresh network namespace (the device and its routes vanish with it,
    // also when a test fails) and brings the device and the stack up.
    explicit TunStackBed(const Options& o) : m_opt(o) {
        m_origNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_origNs < 0 || ::unshare(CLONE_NEWNET) != 0) {
            throw std::runtime_error("cannot make a network namespace");
        }
        sh("ip link set lo up");
        zvproxy::LinuxTunDevice& dev = zvproxy::linux_tun_device();
        const bool wasOffload = dev.offload();
        dev.set_offload(o.deviceOffload);
        std::string name;
        const int fd = dev.open_unit(0, name);
        m_name = name;
        m_vnet = dev.vnet_header();
        dev.set_offload(wasOffload);
        if (fd < 0) {
            throw std::runtime_error("cannot open the TUN device");
        }
        sh("ip addr add 10.10.10.1/24 dev " + name);
        sh("ip link set " + name + " mtu 1500 txqueuelen 10000 up");
        sh("ip route add default dev " + name);
        m_frame = zvproxy::TunClientWrapper::buildFrame(true, 1500, 65535, false);
        m_holder.reset(new zvproxy::TunPersist(false));
        m_holder->persist_state(std::make_unique<zvproxy::TunStream>(m_io, fd), nullptr);
        m_thread = std::thread([this] { m_io.run(); });
        call([this] { bringUp(); });
    }

    ~TunStackBed() override {
        call([this] { tearDown(); });
        m_guard.reset();
        m_io.stop();
        m_thread.join();
        m_holder.reset();
        if (m_origNs >= 0) {
            ::setns(m_origNs, CLONE_NEWNET);
            ::close(m_origNs);
        }
    }

    TunStackBed(const TunStackBed&) = delete;
    TunStackBed& operator=(const TunStackBed&) = delete;

    bool vnet() const { return m_vnet; }

    // Runs fn on the engine thread and waits for it.
    template <typename F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        boost::asio::post(m_io, [task] { (*task)(); });
        return fut.get();
    }

    bool waitFor(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (call(pred)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return call(pred);
    }

    struct Counters {
        uint64_t packetsIn = 0;
        uint64_t bytesIn = 0;
        size_t largestIn = 0;
        uint64_t tcpBytesIn = 0;   // stream bytes the stack side took
        uint64_t mismatches = 0;   // sink: bytes not matching the pattern
        uint64_t tcpBytesOut = 0;  // stream bytes the stack side wrote
        uint64_t finished = 0;     // connections that ended with the peer's FIN
        uint64_t udpDatagrams = 0;
        uint64_t packetsOutInPieces = 0;  // written to the device from the stack's links
    };
    // Engine-thread values, read through call().
    Counters counters() {
        return call([this] { return m_c; });
    }
    double engineCpuSeconds() {
        return call([] { return threadCpuSeconds(); });
    }

  private:
    struct Conn {
        tcp_pcb* pcb = nullptr;
        uint64_t rxOffset = 0;
        std::vector<uint8_t> tx;  // echo data not yet in the send buffer
        size_t txHead = 0;
        uint64_t sourceLeft = 0;
        uint64_t sourceOffset = 0;
        bool closed = false;
    };

    // ---- TunClientParent: what the packet I/O hands over
    void on_tun_packet(zvproxy::BufferAllocated& buf) override {
        m_c.packetsIn++;
        m_c.bytesIn += buf.size();
        m_c.largestIn = std::max(m_c.largestIn, buf.size());
        if (buf.size() == 0 || buf.size() > 0xFFFF || (buf[0] >> 4) != 4) {
            return;
        }
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(buf.size()), PBUF_POOL);
        if (p == nullptr) {
            return;
        }
        pbuf_take(p, buf.c_data(), static_cast<uint16_t>(buf.size()));
        if (m_nif.input(p, &m_nif) != ERR_OK) {
            pbuf_free(p);
        }
    }
    void on_tun_error(uint32_t, const std::string&, bool) override { m_ioErrors++; }
    void on_tun_prepare() override {}
    void on_route_prepare() override {}
    void on_tun_connected() override {}

    static err_t output(netif* n, pbuf* p, const ip_addr_t*) {
        auto* self = static_cast<TunStackBed*>(n->state);
        zvproxy::PacketPieces pieces;
        if (self->m_opt.withoutCopies && zvproxy::tcpPacketPieces(p, pieces) &&
            self->m_tun->send_pieces(pieces)) {
            self->m_c.packetsOutInPieces++;
            return ERR_OK;
        }
        zvproxy::BufferAllocated b(p->tot_len + 512u, 0);
        b.set_headroom(512);
        pbuf_copy_partial(p, b.write_alloc(p->tot_len), p->tot_len, 0);
        return self->m_tun->send_with_prefix(b) ? ERR_OK : ERR_IF;
    }

    void bringUp() {
        bringUpPassNetif<&TunStackBed::output>(m_nif, this);
        if (m_opt.stackOffload) {
            netif_set_gso_max(&m_nif, 0xFFFF);
        }
        m_listener = listenTcpOn(m_nif, this, &TunStackBed::onAccept);
        m_udp = listenUdpOn(m_nif, this, &TunStackBed::onUdp);

        m_tun.reset(new zvproxy::TunIO(m_name, std::make_unique<zvproxy::TunWrapAsioStream>(m_holder), true,
                                       zvproxy::TunIO::Framing{false, m_vnet, 1500}, *this, m_frame,
                                       zvproxy::SessionStats::Ptr()));
        m_tun->start(m_opt.readsInTurns ? 1 : 8);
        // As the bridge does once the device is up: checksums left to a device that completes them.
        netif_set_tcp_checksum_offload(&m_nif, zvproxy::currentTunOffload().tcpChecksum ? 1 : 0);
        startTimer();
    }

    void tearDown() {
        m_timerStop = true;
        if (m_timer) {
            m_timer->cancel();
        }
        for (auto& c : m_conns) {
            if (c->pcb != nullptr) {
                detach(*c);
                tcp_abort(c->pcb);
                c->pcb = nullptr;
            }
        }
        stacktest::releaseAllPcbs();
        netif_remove(&m_nif);
        if (m_tun) {
            m_tun->stop();
            m_tun.reset();
        }
    }

    void startTimer() {
        m_timer = std::make_unique<boost::asio::steady_timer>(m_io);
        m_timer->expires_after(std::chrono::milliseconds(249));
        m_timer->async_wait([this](const boost::system::error_code& ec) {
            if (ec || m_timerStop) {
                return;
            }
            tcp_tmr();
            startTimer();
        });
    }

    static void detach(Conn& c) {
        tcp_arg(c.pcb, nullptr);
        tcp_recv(c.pcb, nullptr);
        tcp_sent(c.pcb, nullptr);
        tcp_err(c.pcb, nullptr);
    }

    static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
        auto* self = static_cast<TunStackBed*>(arg);
        if (pcb == nullptr || err != ERR_OK) {
            return ERR_VAL;
        }
        self->m_conns.push_back(std::make_unique<Conn>());
        Conn* c = self->m_conns.back().get();
        c->pcb = pcb;
        c->sourceLeft = self->m_opt.role == TcpRole::Source ? self->m_opt.sourceBytes : 0;
        tcp_arg(pcb, c);
        tcp_recv(pcb, &TunStackBed::onRecv);
        tcp_sent(pcb, &TunStackBed::onSent);
        tcp_err(pcb, [](void* a, err_t) {
            if (a != nullptr) {
                static_cast<Conn*>(a)->pcb = nullptr;
            }
        });
        tcp_nagle_disable(pcb);
        self->pump(*c);
        return ERR_OK;
    }

    static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* c = static_cast<Conn*>(arg);
        TunStackBed* self = s_self;
        if (p == nullptr) {
            self->m_c.finished++;
            self->closeWhenDrained(*c);
            return ERR_OK;
        }
        if (self->m_opt.role == TcpRole::Echo) {
            // Take no more than the send side can hold soon: the refused rest comes back later.
            if (c->tx.size() - c->txHead > 4u * 1024 * 1024) {
                return ERR_MEM;
            }
            size_t at = c->tx.size();
            c->tx.resize(at + p->tot_len);
            pbuf_copy_partial(p, c->tx.data() + at, p->tot_len, 0);
        } else if (self->m_opt.verify) {
            for (pbuf* q = p; q != nullptr; q = q->next) {
                const auto* d = static_cast<const uint8_t*>(q->payload);
                for (uint16_t i = 0; i < q->len; i++) {
                    self->m_c.mismatches += d[i] != patternByte(c->rxOffset + i) ? 1 : 0;
                }
                c->rxOffset += q->len;
            }
        }
        self->m_c.tcpBytesIn += p->tot_len;
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        self->pump(*c);
        return ERR_OK;
    }

    static err_t onSent(void* arg, tcp_pcb*, uint16_t) {
        s_self->pump(*static_cast<Conn*>(arg));
        return ERR_OK;
    }

    // Moves what the connection has to send into the stack while the send buffer takes it.
    void pump(Conn& c) {
        if (c.pcb == nullptr) {
            return;
        }
        bool wrote = false;
        while (c.pcb != nullptr && tcp_sndbuf(c.pcb) > 0) {
            size_t room = tcp_sndbuf(c.pcb);
            if (c.txHead < c.tx.size()) {
                size_t n = std::min(room, c.tx.size() - c.txHead);
                if (tcp_write(c.pcb, c.tx.data() + c.txHead, static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY) !=
                    ERR_OK) {
                    break;
                }
                c.txHead += n;
                m_c.tcpBytesOut += n;
                wrote = true;
                if (c.txHead == c.tx.size()) {
                    c.tx.clear();
                    c.txHead = 0;
                }
            } else if (c.sourceLeft > 0) {
                size_t n = static_cast<size_t>(std::min<uint64_t>({room, c.sourceLeft, 16384}));
                static const std::vector<uint8_t> filler(16384, 'x');
                uint8_t chunk[16384];
                const uint8_t* from = filler.data();
                if (m_opt.verify) {
                    for (size_t i = 0; i < n; i++) {
                        chunk[i] = patternByte(c.sourceOffset + i);
                    }
                    from = chunk;
                }
                err_t written;
                if (m_opt.withoutCopies) {
                    zvproxy::BufferPtr lent(new zvproxy::BufferAllocated(n, 0));
                    std::memcpy(lent->write_alloc(n), from, n);
                    written = tcp_write_lent(c.pcb, lent->c_data(), static_cast<uint16_t>(n), 0,
                                             &zvproxy::lendBufferBytes, lent.get());
                } else {
                    written = tcp_write(c.pcb, from, static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY);
                }
                if (written != ERR_OK) {
                    break;
                }
                c.sourceOffset += n;
                c.sourceLeft -= n;
                m_c.tcpBytesOut += n;
                wrote = true;
                if (c.sourceLeft == 0) {
                    tcp_output(c.pcb);
                    closeWhenDrained(c);
                    return;
                }
            } else {
                break;
            }
        }
        if (wrote && c.pcb != nullptr) {
            tcp_output(c.pcb);
        }
        if (c.closed) {
            closeWhenDrained(c);
        }
    }

    void closeWhenDrained(Conn& c) {
        c.closed = true;
        if (c.pcb == nullptr || c.txHead < c.tx.size() || c.sourceLeft > 0) {
            return;
        }
        detach(c);
        if (tcp_close(c.pcb) != ERR_OK) {
            tcp_abort(c.pcb);
        }
        c.pcb = nullptr;
    }

    // The first datagram of a flow makes its own block, bound to the address the datagram went to and
    // connected to its sender, as a flow endpoint does; that block echoes every datagram of the flow.
    static void onUdp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
        auto* self = static_cast<TunStackBed*>(arg);
        udp_pcb* f = udp_new_ip_type(IPADDR_TYPE_V4);
        udp_bind_netif_flags(f, &self->m_nif, 0);
        f->so_options |= SOF_REUSEADDR;
        ip_addr_t local = pcb->remote_ip;
        ip_addr_t remote = *addr;
        udp_bind(f, &local, pcb->remote_port);
        udp_connect(f, &remote, port);
        udp_recv(f, &TunStackBed::onUdpFlow, self);
        onUdpFlow(self, f, p, addr, port);
    }

    static void onUdpFlow(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t*, uint16_t) {
        static_cast<TunStackBed*>(arg)->m_c.udpDatagrams++;
        udp_send(pcb, p);
        pbuf_free(p);
    }

    static inline TunStackBed* s_self = nullptr;

    Options m_opt;
    int m_origNs = -1;
    bool m_vnet = false;
    std::string m_name;
    boost::asio::io_context m_io;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_guard =
        std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
            m_io.get_executor());
    std::thread m_thread;
    zvproxy::FramePtr m_frame;
    zvproxy::TunPersist::Ptr m_holder;
    zvproxy::RCPtr<zvproxy::TunIO> m_tun;
    netif m_nif{};
    tcp_pcb_listen* m_listener = nullptr;
    udp_pcb* m_udp = nullptr;
    std::vector<std::unique_ptr<Conn>> m_conns;
    std::unique_ptr<boost::asio::steady_timer> m_timer;
    bool m_timerStop = false;
    Counters m_c;
    uint64_t m_ioErrors = 0;

  public:
    // One bed at a time: the stack is process-wide.
    struct Claim {
        explicit Claim(TunStackBed* b) { s_self = b; }
        ~Claim() { s_self = nullptr; }
    } m_claim{this};
};

}  // namespace zvtest
