/*
 * Connects real kernel sockets on the test thread to the user-space stack. Packets from the kernel
 * go from the device through loop(), impair() and inject() into the interface, and the stack's
 * replies return through output4() or output6(), emit() and impair(). Connection callbacks record
 * what arrives in TcpConn objects and refill the send buffer from their tx strings. Stack state
 * belongs to the loop thread once that runs, so tests reach it by posting work with call(). The
 * constructor sets up the device and routes in the namespace it is called in, so a TestNetns has
 * to be entered first, and one harness may exist at a time because some callbacks find it through
 * a static pointer.
 */
#pragma once

// Test harness: a private network namespace with a TUN device routed as the default route, the stack on
// its own thread pumping packets between the device and the interface "ho0", and a small application on
// the stack side (TCP listener bound to "ho0", UDP and ICMP listeners) whose state tests read through call().

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "daemon/lwip/core/ip.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "testbed/netns/freshNetns.h"
#include "tests/lwip/stackReset.h"
#include "tests/tun/passStack.h"

namespace stacktest {

inline int run(const std::string& cmd) {
    // The redirection is appended to the text, so in a list of commands it covers just the last
    // one. A shell that did not exit normally gives -1.
    int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The namespace (and the TUN device inside it) disappears with its last
// user, so a failing test leaves nothing behind.
using TestNetns = zvtest::FreshNetns;

// Probabilities from 0 to 1, rolled per packet for one direction; the defaults let everything
// through in order.
struct Impairment {
    double drop = 0;
    double dup = 0;
    double reorder = 0;
};

// One accepted connection. It outlives its pcb, which becomes null on close, abort or error, so a
// test can still read rx and the flags afterwards. A FIN from the peer alone leaves pcb set.
struct TcpConn {
    tcp_pcb* pcb = nullptr;
    std::string rx;
    std::string tx;  // waiting for send buffer
    bool gotFin = false;
    bool errored = false;
    err_t err = ERR_OK;
    ip_addr_t local{};
    uint16_t localPort = 0;
    ip_addr_t remote{};
    uint16_t remotePort = 0;
    bool echo = false;
    bool closeOnFin = false;
    bool consume = true;  // report consumed bytes (reopens the window)
    uint64_t rxBytes = 0;
    // When false the payload is not stored in rx, but rxBytes still counts it and echo still
    // works.
    bool keepData = true;
};

struct UdpFlow {
    udp_pcb* pcb = nullptr;
    std::vector<std::pair<std::string, std::pair<ip_addr_t, uint16_t>>> rx;
};

class StackHarness {
  public:
    static constexpr const char* kDev = "zvt0";

    // The seed fixes the sequence of random impairment decisions, so a run with the same packet
    // order repeats them.
    explicit StackHarness(uint32_t seed = 1) : m_rng(seed) {
        m_tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
        if (m_tun < 0) {
            throw std::runtime_error("tun: open failed");
        }
        ifreq ifr{};
        // IFF_NO_PI leaves out the extra header, so a read or write is exactly one IP packet, as
        // the stack's input expects.
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::strncpy(ifr.ifr_name, kDev, IFNAMSIZ - 1);
        if (::ioctl(m_tun, TUNSETIFF, &ifr) != 0) {
            throw std::runtime_error("tun: TUNSETIFF failed");
        }
        ::fcntl(m_tun, F_SETFL, O_NONBLOCK);
        run(std::string("ip addr add 10.10.10.1/24 dev ") + kDev);
        run(std::string("ip link set ") + kDev + " mtu 1500 up");
        run(std::string("ip route add default dev ") + kDev);
        // IPv6 has to be on before the address below can be added. The nodad option skips
        // duplicate address detection, so the address is usable at once.
        run(std::string("sysctl -w net.ipv6.conf.") + kDev + ".disable_ipv6=0");
        run(std::string("ip -6 addr add fd00::1/64 dev ") + kDev + " nodad");
        run(std::string("ip -6 route add default dev ") + kDev);
        // Both ends are non-blocking: wake() must not stall on a full pipe, and loop() reads until
        // the pipe is empty.
        if (::pipe2(m_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        s_self = this;
        // Runs before the thread exists, so the stack is set up without anything else touching it.
        bringUp();
        m_thread = std::thread([this] { loop(); });
    }

    ~StackHarness() {
        // Teardown is posted as a task because the stack belongs to the loop thread. The thread is
        // then stopped and joined before the descriptors it polls are closed.
        call([this] { tearDownStack(); });
        m_stop = true;
        wake();
        m_thread.join();
        s_self = nullptr;
        ::close(m_tun);
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

    // Runs fn on the stack thread and waits for it.
    template <typename F>
    auto call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        // The task is shared because std::function needs a copyable target and packaged_task is
        // move-only. An exception thrown by fn is rethrown by get(). Calling this from the stack
        // thread would deadlock, as that thread would wait for a task it has to run itself.
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        {
            std::lock_guard<std::mutex> lk(m_mu);
            m_tasks.emplace_back([task] { (*task)(); });
        }
        wake();
        return fut.get();
    }

    // Polls pred on the stack thread until it holds or the time is up.
    bool waitFor(const std::function<bool()>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (call(pred)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        return call(pred);
    }

    // The new interval applies after the tick already scheduled. A shorter one makes the stack's
    // time run faster, since its TCP timers count calls of tcp_tmr().
    void setTimerInterval(std::chrono::milliseconds ms) {
        call([this, ms] { m_tmrInterval = ms; });
    }
    void setImpairment(const Impairment& toKernel, const Impairment& toStack) {
        // Both directions change in one task, so no packet passes between the two assignments.
        call([this, toKernel, toStack] {
            m_toKernel = toKernel;
            m_toStack = toStack;
        });
    }

    // Stack-thread state (touch only inside call()).
    netif m_netif{};
    tcp_pcb_listen* m_listener = nullptr;
    udp_pcb* m_udpListener = nullptr;
    raw_pcb* m_icmpListener = nullptr;
    std::vector<std::unique_ptr<TcpConn>> m_conns;
    std::vector<std::unique_ptr<UdpFlow>> m_udpFlows;
    std::function<void(TcpConn&)> m_onAccept;
    // The handler takes over the pbuf and must free it; without a handler the harness does.
    std::function<void(pbuf*, const ip_addr_t* dst, uint16_t dport, const ip_addr_t* src, uint16_t sport)>
        m_onUdpListener;
    std::function<uint8_t(raw_pcb*, pbuf*, const ip_addr_t* src)> m_onIcmpListener;
    // Counts each packet the interface's input turned away, without looking at its IP version.
    uint64_t m_refusedV6 = 0;
    // Packets in are counted after impairment, so a dropped one is missing and a duplicate counts
    // twice. Packets out are counted before it.
    uint64_t m_packetsIn = 0;
    uint64_t m_packetsOut = 0;
    uint64_t m_bytesIn = 0;
    std::vector<std::pair<OrphanKind, void*>> m_orphans;

    // Moves as much of tx as the stack accepts into its send buffer; the rest waits for onSent().
    // tcp_write() takes a 16-bit length, so with room for 131,072 bytes a tx of 100,000 goes in as
    // 65,535 and then 34,465.
    void flush(TcpConn& c) {
        while (c.pcb != nullptr && !c.tx.empty() && tcp_sndbuf(c.pcb) > 0) {
            size_t n = std::min<size_t>({c.tx.size(), tcp_sndbuf(c.pcb), 0xFFFF});
            // The stack must copy the bytes, because they are erased from tx right afterwards.
            if (tcp_write(c.pcb, c.tx.data(), static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) {
                break;
            }
            c.tx.erase(0, n);
        }
        if (c.pcb != nullptr) {
            tcp_output(c.pcb);
        }
    }

    // On a connection without a pcb the data just stays in tx.
    void send(TcpConn& c, const std::string& data) {
        c.tx += data;
        flush(c);
    }

    // Cuts the connection off from the stack's callbacks before its pcb is given up: tcp_abort()
    // would otherwise report through onErr(), and a closed pcb can live on in the stack while the
    // FIN is exchanged.
    void detach(TcpConn& c) {
        if (c.pcb != nullptr) {
            tcp_arg(c.pcb, nullptr);
            tcp_recv(c.pcb, nullptr);
            tcp_sent(c.pcb, nullptr);
            tcp_err(c.pcb, nullptr);
        }
    }

    // Needs a pcb that is not null. If the stack cannot close it, the pcb is aborted instead, so
    // it is given up either way and the result tells which happened. Bytes still in tx are not
    // sent.
    err_t close(TcpConn& c) {
        detach(c);
        err_t e = tcp_close(c.pcb);
        if (e != ERR_OK) {
            tcp_abort(c.pcb);
        }
        c.pcb = nullptr;
        return e;
    }

    void abort(TcpConn& c) {
        detach(c);
        tcp_abort(c.pcb);
        c.pcb = nullptr;
    }

  private:
    // onRecv() and onSent() get the connection as their argument, so they reach the harness
    // through this pointer.
    static inline StackHarness* s_self = nullptr;

    static err_t netifInit(netif* n) {
        // These letters plus the interface number form the name "ho0" that the listeners bind to.
        // The MTU matches the one set on the device.
        n->name[0] = 'h';
        n->name[1] = 'o';
        n->mtu = 1500;
        n->output = &StackHarness::output4;
        n->output_ip6 = &StackHarness::output6;
        return ERR_OK;
    }

    static err_t output4(netif* n, pbuf* p, const ip_addr_t*) {
        // Success is returned even when impairment drops the packet, so the stack sees a loss as
        // it would on a real link, by a missing acknowledgement.
        static_cast<StackHarness*>(n->state)->emit(p);
        return ERR_OK;
    }
    static err_t output6(netif* n, pbuf* p, const ip_addr_t*) {
        static_cast<StackHarness*>(n->state)->emit(p);
        return ERR_OK;
    }

    bool chance(double prob) {
        // A probability of 0 draws no random number, so switched-off impairments do not shift the
        // sequence. 1 always holds, as the draw stays below 1.
        return prob > 0 && std::uniform_real_distribution<double>(0, 1)(m_rng) < prob;
    }

    void emit(pbuf* p) {
        // A packet may be a chain of pbufs, while the device needs it whole in a single write.
        std::string pkt(p->tot_len, '\0');
        pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
        m_packetsOut++;
        impair(m_toKernel, std::move(pkt), m_heldToKernel, [this](const std::string& b) {
            ssize_t w = ::write(m_tun, b.data(), b.size());
            (void)w;
        });
    }

    // Reordering holds one packet back until the next one that is not dropped has gone out: with A
    // held, B leaves first and then A, or B, B, A if B is duplicated. While the slot is taken no
    // further packet is held. A held packet goes out once, even if it was also picked for
    // duplication.
    template <typename Sink>
    void impair(const Impairment& imp, std::string pkt, std::string& held, Sink sink) {
        if (chance(imp.drop)) {
            return;
        }
        bool dup = chance(imp.dup);
        if (held.empty() && chance(imp.reorder)) {
            held = std::move(pkt);
            return;
        }
        sink(pkt);
        if (dup) {
            sink(pkt);
        }
        if (!held.empty()) {
            std::string h = std::move(held);
            // An empty string marks the slot as free, and a moved-from string is not guaranteed to
            // be empty.
            held.clear();
            sink(h);
        }
    }

    void inject(const std::string& b) {
        // With no pbuf to be had the packet is lost and not counted.
        pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(b.size()), PBUF_POOL);
        if (p == nullptr) {
            return;
        }
        pbuf_take(p, b.data(), static_cast<uint16_t>(b.size()));
        m_packetsIn++;
        m_bytesIn += b.size();
        // On success the stack owns the pbuf; on an error it is still ours to free.
        if (m_netif.input(p, &m_netif) != ERR_OK) {
            m_refusedV6++;
            pbuf_free(p);
        }
    }

    void bringUp() {
        zvtest::bringUpPassNetif(m_netif, this, &StackHarness::netifInit);
        stack_set_orphan_hook(
            [](void* arg, OrphanKind k, void* pcb) {
                static_cast<StackHarness*>(arg)->m_orphans.emplace_back(k, pcb);
            },
            this);

        tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        tcp_bind_to_netif(pcb, "ho0");
        tcp_bind_netif(pcb, &m_netif);
        // tcp_listen() replaces the pcb with a listening one and frees the original, so the
        // argument and the accept callback go on the returned pcb.
        m_listener = tcp_listen(pcb, 255);
        tcp_arg(m_listener, this);
        tcp_accept(m_listener, &StackHarness::onAccept);

        m_udpListener = udp_new_ip_type(IPADDR_TYPE_V4);
        udp_bind_netif(m_udpListener, &m_netif);
        udp_bind_to_netif(m_udpListener, "ho0");
        udp_recv(m_udpListener, &StackHarness::onUdpListener, this);

        m_icmpListener = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
        raw_bind_netif(m_icmpListener, &m_netif);
        raw_bind_to_netif(m_icmpListener, "ho0");
        raw_recv(m_icmpListener, &StackHarness::onIcmpListener, this);
    }

    // Leaves the stack's global lists empty for the next test.
    void tearDownStack() {
        // Connections go first, through abort(), so that their callbacks are detached; the
        // interface goes last because the pcbs are bound to it.
        for (auto& c : m_conns) {
            if (c->pcb != nullptr) {
                abort(*c);
            }
        }
        releaseAllPcbs();
        stack_set_orphan_hook(nullptr, nullptr);
        netif_remove(&m_netif);
    }

    static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
        auto* self = static_cast<StackHarness*>(arg);
        // The stack can also call this to report a failed accept, without a pcb.
        if (pcb == nullptr || err != ERR_OK) {
            return ERR_VAL;
        }
        auto conn = std::make_unique<TcpConn>();
        conn->pcb = pcb;
        // The local end is the address and port the kernel side dialled; the remote end is the
        // kernel socket's own.
        conn->local = pcb->local_ip;
        conn->localPort = pcb->local_port;
        conn->remote = pcb->remote_ip;
        conn->remotePort = pcb->remote_port;
        TcpConn* c = conn.get();
        // The vector owns the connection through a pointer, so the address given to tcp_arg()
        // stays valid when the vector grows.
        self->m_conns.push_back(std::move(conn));
        tcp_arg(pcb, c);
        tcp_recv(pcb, &StackHarness::onRecv);
        tcp_sent(pcb, &StackHarness::onSent);
        tcp_err(pcb, &StackHarness::onErr);
        tcp_nagle_disable(pcb);
        if (self->m_onAccept) {
            // Called last, when the callbacks are in place, so the handler can already send.
            self->m_onAccept(*c);
        }
        return ERR_OK;
    }

    static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
        auto* c = static_cast<TcpConn*>(arg);
        StackHarness* self = s_self;
        // A null pbuf is the peer's FIN. Unless closeOnFin is set the connection stays half open
        // and can still send.
        if (p == nullptr) {
            c->gotFin = true;
            if (c->closeOnFin) {
                self->close(*c);
            }
            return ERR_OK;
        }
        if (!c->consume) {
            return ERR_MEM;  // refuse: the stack keeps it
        }
        c->rxBytes += p->tot_len;
        if (c->keepData || c->echo) {
            std::string data(p->tot_len, '\0');
            pbuf_copy_partial(p, data.data(), p->tot_len, 0);
            if (c->keepData) {
                c->rx += data;
            }
            if (c->echo) {
                c->tx += data;
            }
        }
        // Reopens the receive window by the whole packet. It has to come before pbuf_free(), which
        // may release the length read here.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
        if (c->echo) {
            self->flush(*c);
        }
        return ERR_OK;
    }

    static err_t onSent(void* arg, tcp_pcb*, uint16_t) {
        auto* c = static_cast<TcpConn*>(arg);
        // Acknowledged bytes have freed room in the send buffer, so more of tx can go in.
        s_self->flush(*c);
        return ERR_OK;
    }

    static void onErr(void* arg, err_t err) {
        auto* c = static_cast<TcpConn*>(arg);
        if (c == nullptr) {
            return;
        }
        c->errored = true;
        c->err = err;
        // The stack has already freed the pcb when it reports an error, so the pointer is dropped
        // without closing or aborting.
        c->pcb = nullptr;
    }

    static void onUdpListener(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
        auto* self = static_cast<StackHarness*>(arg);
        // Taken from the pcb's remote fields and passed on as the destination, while addr and port
        // are the sender. They are copied, as the one listening pcb serves successive datagrams.
        ip_addr_t dst = pcb->remote_ip;
        uint16_t dport = pcb->remote_port;
        if (self->m_onUdpListener) {
            self->m_onUdpListener(p, &dst, dport, addr, port);
        } else {
            pbuf_free(p);
        }
    }

    static uint8_t onIcmpListener(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* src) {
        auto* self = static_cast<StackHarness*>(arg);
        if (self->m_onIcmpListener) {
            // A nonzero result tells the stack that the handler has consumed and freed the packet.
            return self->m_onIcmpListener(pcb, p, src);
        }
        return 0;  // let the stack's echo responder answer
    }

    void wake() {
        char c = 1;
        // If the pipe is full a wake-up is already pending, so a failed write loses nothing.
        ssize_t w = ::write(m_wake[1], &c, 1);
        (void)w;
    }

    // Each pass handles waiting packets, then posted tasks, then the timers, all on this one
    // thread, so the stack needs no lock.
    void loop() {
        auto nextTmr = std::chrono::steady_clock::now() + m_tmrInterval;
        std::string buf(65536, '\0');
        while (!m_stop) {
            auto now = std::chrono::steady_clock::now();
            // Clamped at 0 because poll() takes a negative timeout as waiting forever, which an
            // overdue tick would otherwise cause.
            int timeout = static_cast<int>(std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(nextTmr - now).count()));
            pollfd fds[2] = {{m_tun, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            ::poll(fds, 2, timeout);
            if ((fds[1].revents & POLLIN) != 0) {
                char tmp[64];
                while (::read(m_wake[0], tmp, sizeof(tmp)) > 0) {
                }
            }
            // The cap keeps a flood of packets from starving the tasks and timers. The device is
            // non-blocking, so an empty queue ends the loop early.
            for (int i = 0; i < 256; i++) {
                ssize_t n = ::read(m_tun, buf.data(), buf.size());
                if (n <= 0) {
                    break;
                }
                std::string pkt(buf.data(), static_cast<size_t>(n));
                impair(m_toStack, std::move(pkt), m_heldToStack, [this](const std::string& b) { inject(b); });
            }
            std::deque<std::function<void()>> tasks;
            {
                std::lock_guard<std::mutex> lk(m_mu);
                // Swapped out under the lock and run without it, so other threads can post while
                // tasks run.
                tasks.swap(m_tasks);
            }
            for (auto& t : tasks) {
                t();
            }
            now = std::chrono::steady_clock::now();
            if (now >= nextTmr) {
                tcp_tmr();
                // Every fourth tick, which is once a second at the default 250 ms, the period the
                // reassembly timer expects.
                if ((++m_tmrCount & 3) == 0) {
                    ip_reass_tmr();
                }
                // Counted from now rather than from the missed deadline, so a stall is not
                // followed by a burst of ticks.
                nextTmr = now + m_tmrInterval;
            }
        }
        // Tasks posted after the last pass still run, so that a caller waiting in call() gets its
        // result.
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard<std::mutex> lk(m_mu);
            tasks.swap(m_tasks);
        }
        for (auto& t : tasks) {
            t();
        }
    }

    int m_tun = -1;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mu;
    // Guarded by m_mu, unlike the timer and impairment fields below, which the loop thread uses
    // without a lock.
    std::deque<std::function<void()>> m_tasks;
    std::chrono::milliseconds m_tmrInterval{250};
    uint32_t m_tmrCount = 0;
    std::mt19937 m_rng;
    Impairment m_toKernel;
    Impairment m_toStack;
    std::string m_heldToKernel;
    std::string m_heldToStack;
};

// Kernel-side helpers (run on the test thread, inside the namespace).
inline sockaddr_in sockAddr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Bounds blocking calls, so a stack that stops answering fails a test instead of hanging it. On
// Linux the send timeout also limits connect().
inline void setTimeouts(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// Returns a connected descriptor that the caller must close, or -1.
inline int kernelConnect(const char* ip, uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setTimeouts(fd, 10);
    sockaddr_in a = sockAddr(ip, port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that would end
        // the process. On false, part of the data may already have been sent.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

inline std::string recvExactly(int fd, size_t len) {
    std::string out;
    char buf[65536];
    while (out.size() < len) {
        // Never asks for more than is missing, so later bytes stay in the socket. A timeout, error
        // or end of stream returns a shorter string, which callers have to check for.
        ssize_t n = ::recv(fd, buf, std::min(sizeof(buf), len - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

inline std::string pattern(size_t len, uint32_t seed) {
    std::string s(len, '\0');
    // The generator's output is fixed by the C++ standard, so the same seed and length give the
    // same bytes everywhere.
    std::mt19937 r(seed);
    for (auto& ch : s) {
        ch = static_cast<char>(r() & 0xFF);
    }
    return s;
}

inline std::string ipText(const ip_addr_t& a) {
    char b[64];
    // Text that does not fit the buffer gives an empty string.
    return ipaddr_ntoa_r(&a, b, sizeof(b)) != nullptr ? std::string(b) : std::string();
}

}  // namespace stacktest
