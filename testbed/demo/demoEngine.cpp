// The engine side of the demonstration: brings a TUN session up inside a test
// namespace and terminates whatever the kernel routes into it with the
// engine's own TCP/IP stack (ICMP echo, TCP and UDP echo, for any destination).
// Prints "UP <device> <address> <gateway>" once the device is up, "SIGNAL <n>"
// on a signal and "STOPPED" when the session is gone; stops on "STOP", end of
// input, SIGINT or SIGTERM.
//   zv-demo --state DIR [--resolver FILE]
// It refuses to run outside a named namespace, so it can never touch the
// machine's own network settings.
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/log/core.hpp>

#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/lwip/core/stack.h"
#include "daemon/netconf/macDns.h"
#include "daemon/tun/optionText.h"
#include "daemon/tun/tunLog.h"
#include "daemon/tun_client/tunClientWrapper.h"
#include "platform/dynstore/dynamicStore.h"

using namespace zvproxy;

namespace {

// The TUN addresses: the kernel side of the device and the gateway behind it,
// which is where the engine's stack sits.
constexpr const char* kLocal = "10.10.10.2";
constexpr const char* kGateway = "10.10.10.1";
constexpr const char* kNetmask = "255.255.255.0";

// Flushes on each line, so a program reading this through a pipe sees a marker such as "UP" as
// soon as it is printed.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Formats into a local buffer and returns a string of its own, because callers such as on_udp put
// two addresses into one log call. An address that cannot be formatted becomes "?".
std::string text_of(const ip_addr_t& a) {
    char b[64];
    return ipaddr_ntoa_r(&a, b, sizeof b) != nullptr ? std::string(b) : std::string("?");
}

std::string endpoint(const ip_addr_t& a, uint16_t port) {
    return text_of(a) + ":" + std::to_string(port);
}

// Looks for an entry in /run/netns that is the same namespace file as this process's own. Inode
// numbers are unique only within one device, so both numbers have to match. A missing /run/netns
// leaves the loop without entries and the answer is false.
bool in_named_netns() {
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) != 0)
        return false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == self.st_ino && st.st_dev == self.st_dev)
            return true;
    }
    return false;
}

void show_settings() {
    const ClientConfigure& c = *ClientConfigure::instance();
    say("== engine settings (defaults)");
    say("   mtu " + std::to_string(c.mtu) + ", tcpRateLimit " + std::to_string(c.tcpRateLimit) +
        " KB/s, udpRateLimit " + std::to_string(c.udpRateLimit) + " KB/s");
    say("   natOpen " + std::string(c.natOpen ? "true" : "false") + ", enableKcp " +
        (c.enableKcp ? "true" : "false") + ", sessionSize " + std::to_string(c.sessionSize) + ", authType " +
        std::to_string(c.authType) + ", logLevel " + std::to_string(c.logLevel) + ", tunIndex " +
        std::to_string(c.tunIndex));
}

// One TCP connection the stack accepted; echoes what it reads.
struct Conn {
    tcp_pcb* pcb = nullptr;
    std::string name;
    // Bytes read but not yet accepted by tcp_write; flush() takes them from the front.
    std::string pending;
    // Counted in on_recv when the data is read, not when it is sent or acknowledged.
    uint64_t echoed = 0;
};

// Joins the two halves: packets from the device enter the stack through onTunPacket, and what the
// stack sends leaves through output4 and emit. The stack keeps its state in globals and has no
// locking here, so everything runs on the thread that calls io->run(); other threads must post to
// the context. Because of those globals and self_, only one Demo can be in use at a time.
class Demo : public TunInputEvents {
  public:
    explicit Demo(std::shared_ptr<boost::asio::io_context> io)
        : io_(std::move(io)), tcp_timer_(*io_), signals_(*io_, SIGINT, SIGTERM) {}

    bool start();
    // Ends everything on the engine thread; the io context then runs out of work.
    void stop();

    void onTunPacket(BufferPtr& packet) override;
    void onTunConnected(TunClient& c) override {
        say("UP " + c.device_name() + " " + c.tunnel_ip4() + " " + c.gateway_ip4());
    }
    void onTunError(uint32_t code, const std::string& text, bool) override {
        failed_ = true;
        PLOG_ERROR("TUN session error %u: %s", code, text.c_str());
    }

  private:
    void start_stack();
    void stop_stack();
    void arm_timer();
    void emit(pbuf* p);
    void flush(Conn& c);
    void drop(Conn& c, bool abort);

    // Plain function pointers for the stack's C interface. The arg of on_accept, on_udp and
    // on_icmp is the Demo, while on_recv, on_sent and on_err get the Conn and reach the Demo
    // through self_.
    static err_t netif_init(netif* n);
    static err_t output4(netif* n, pbuf* p, const ip_addr_t*);
    static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err);
    static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
    static err_t on_sent(void* arg, tcp_pcb* pcb, uint16_t len);
    static void on_err(void* arg, err_t err);
    static void on_udp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port);
    static uint8_t on_icmp(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* src);

    static inline Demo* self_ = nullptr;

    std::shared_ptr<boost::asio::io_context> io_;
    RCPtr<MyTunClient> wrapper_;
    boost::asio::steady_timer tcp_timer_;
    boost::asio::signal_set signals_;
    // The stack links this object into its own list by address, so it must stay in place from
    // netif_add until netif_remove.
    netif netif_{};
    bool stack_up_ = false;
    bool stopped_ = false;
    // Set by onTunError; start() reads it right after start_session to learn whether the session
    // failed while starting.
    bool failed_ = false;
    unsigned ticks_ = 0;
    tcp_pcb_listen* tcp_listener_ = nullptr;
    udp_pcb* udp_listener_ = nullptr;
    raw_pcb* icmp_listener_ = nullptr;
    // A list, because tcp_arg holds the address of each Conn: adding or removing other connections
    // must not move it.
    std::list<Conn> conns_;
};

bool Demo::start() {
    self_ = this;
    // The stack comes up before the session, since onTunPacket drops whatever arrives while
    // stack_up_ is false. In the other direction, emit drops packets until tun_client exists.
    start_stack();

    wrapper_.reset(new MyTunClient(io_, *this));
    TunMac::ClientConfig::Ptr config(new TunMac::ClientConfig());
    config->tun_prop.session_name = "Pondrake demo";
    config->tun_prop.mtu = 1500;
    config->tun_prop.layer = Layer::OSI_LAYER_3;
    config->n_parallel = 8;
    config->frame = wrapper_->frame;
    config->stats = wrapper_->stats;
    wrapper_->config = config;

    const std::string text = build_tun_option_text(kGateway, kGateway, kLocal, kNetmask);
    say("== TUN option text");
    std::string line;
    for (char ch : text) {
        if (ch == '\n') {
            say("   " + line);
            line.clear();
        } else {
            line += ch;
        }
    }
    // Prints a last line that has no newline: "a\nb" gives two lines, and "a\n" gives one without
    // an empty line after it.
    if (!line.empty())
        say("   " + line);

    say("== starting the TUN session");
    const OptionList options = OptionList::parse_text(text);
    wrapper_->tun_client = config->new_client(*io_, *wrapper_);
    wrapper_->tun_client->start_session(options, IP::Addr::parse("192.168.5.1"));
    // On this path neither the signal wait nor the timer has been started, so nothing of theirs
    // keeps run() going after stop().
    if (failed_) {
        stop();
        return false;
    }
    // The signals are registered from the constructor on, so one that arrives before this wait is
    // queued and delivered here. When stop() cancels the wait, the handler runs with an error and
    // does nothing.
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
        if (!ec) {
            say("SIGNAL " + std::to_string(sig));
            PLOG_INFO("signal %d: stopping", sig);
            stop();
        }
    });
    arm_timer();
    return true;
}

// Can be reached from a failed start, a signal, the input thread's post and the handler in main,
// in some runs more than once; stopped_ makes the later calls return at once. The checks on
// wrapper_ and tun_client cover a start that threw before they were set.
void Demo::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    tcp_timer_.cancel();
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    if (wrapper_ && wrapper_->tun_client) {
        say("== stopping the TUN session");
        wrapper_->tun_client->stop_session();
    }
    stop_stack();
}

void Demo::start_stack() {
    lwip_init();
    ip_addr_t addr{}, mask{}, gw{};
    ipaddr_aton(kGateway, &addr);
    ipaddr_aton(kNetmask, &mask);
    // Passes this as the interface's state, which output4 reads back to find the Demo. ip_input is
    // the entry point because the device delivers bare IP packets with no Ethernet header. The
    // gateway stays all zero.
    netif_add(&netif_, &addr, &mask, &gw, this, &Demo::netif_init, ip_input);
    netif_set_up(&netif_);
    netif_set_link_up(&netif_);
    // Take every destination, not only the interface's own address.
    netif_set_pass_tcp(&netif_, 1);
    netif_set_pass_udp(&netif_, 1);
    netif_set_pass_icmp(&netif_, 1);
    netif_set_default(&netif_);

    // The name "ho0" used for the bindings below is the two letters set in netif_init plus the
    // interface number, so a change to one needs the other.
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    tcp_bind_to_netif(pcb, "ho0");
    tcp_bind_netif(pcb, &netif_);
    // tcp_listen gives back a different, smaller block and frees the one passed in, so pcb must
    // not be used after this and the callbacks go on the returned listener.
    tcp_listener_ = tcp_listen(pcb, 64);
    tcp_arg(tcp_listener_, this);
    tcp_accept(tcp_listener_, &Demo::on_accept);

    udp_listener_ = udp_new_ip_type(IPADDR_TYPE_V4);
    udp_bind_netif(udp_listener_, &netif_);
    udp_bind_to_netif(udp_listener_, "ho0");
    udp_recv(udp_listener_, &Demo::on_udp, this);

    icmp_listener_ = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
    raw_bind_netif(icmp_listener_, &netif_);
    raw_bind_to_netif(icmp_listener_, "ho0");
    raw_recv(icmp_listener_, &Demo::on_icmp, this);
    stack_up_ = true;
    PLOG_INFO("stack: interface ho0 %s/%s takes TCP, UDP and ICMP for any destination", kGateway, kNetmask);
}

void Demo::stop_stack() {
    if (!stack_up_)
        return;
    stack_up_ = false;
    // drop() removes the entry from conns_, so the front is a new connection each time and the
    // loop ends.
    while (!conns_.empty())
        drop(conns_.front(), true);
    // Whatever is still lingering (time-wait, closing) goes too, so nothing is left allocated.
    while (tcp_active_pcbs != nullptr) {
        // Without the error callback the abort cannot call back into this class while it is being
        // taken down.
        tcp_err(tcp_active_pcbs, nullptr);
        tcp_abort(tcp_active_pcbs);
    }
    while (tcp_tw_pcbs != nullptr)
        tcp_abort(tcp_tw_pcbs);
    while (tcp_bound_pcbs != nullptr)
        tcp_abort(tcp_bound_pcbs);
    while (tcp_listen_pcbs != nullptr)
        tcp_close(tcp_listen_pcbs);
    while (udp_pcbs != nullptr)
        udp_remove(udp_pcbs);
    while (raw_pcbs != nullptr)
        raw_remove(raw_pcbs);
    // Runs down the timers of datagrams still waiting for fragments in one go, instead of one step
    // a second, so their buffers are released before the interface is removed.
    for (int i = 0; i < 20; i++)
        ip_reass_tmr();
    netif_remove(&netif_);
    PLOG_INFO("stack: stopped");
}

void Demo::arm_timer() {
    tcp_timer_.expires_after(std::chrono::milliseconds(250));
    tcp_timer_.async_wait([this](const boost::system::error_code& ec) {
        // stopped_ is checked as well because a wait that had already expired when stop()
        // cancelled the timer still arrives without an error.
        if (ec || stopped_)
            return;
        tcp_tmr();
        // ticks_ goes up every 250 ms, and its low two bits are zero at 4, 8, 12 and so on, so
        // reassembly timing runs once a second.
        if ((++ticks_ & 3) == 0)
            ip_reass_tmr();
        arm_timer();
    });
}

// Copies the packet into a pbuf, whose length fields are 16 bits wide; hence the upper limit of
// 0xFFFF. Empty packets are ignored.
void Demo::onTunPacket(BufferPtr& packet) {
    if (!stack_up_ || packet->size() == 0 || packet->size() > 0xFFFF)
        return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(packet->size()), PBUF_POOL);
    if (p == nullptr) {
        PLOG_WARN("stack: out of buffers, packet of %zu bytes dropped", packet->size());
        return;
    }
    pbuf_take(p, packet->data(), static_cast<uint16_t>(packet->size()));
    // An accepted pbuf belongs to the stack from here on; only a refused one is still ours to
    // free.
    if (netif_.input(p, &netif_) != ERR_OK)
        pbuf_free(p);
}

void Demo::emit(pbuf* p) {
    if (!wrapper_ || !wrapper_->tun_client)
        return;
    // Head room in case the device wants a family prefix in front of the packet.
    BufferAllocated buf(size_t{p->tot_len} + 16, 0);
    buf.set_headroom(16);
    buf.set_size(p->tot_len);
    // The packet may be a chain of pbufs, so it is gathered into one contiguous buffer. p itself
    // stays with the stack and is not freed here.
    pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
    if (!wrapper_->tun_client->send_packet(buf))
        PLOG_WARN("stack: a packet of %u bytes could not be written to the device", unsigned{p->tot_len});
}

err_t Demo::netif_init(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->mtu = 1500;
    n->output = &Demo::output4;
    return ERR_OK;
}

err_t Demo::output4(netif* n, pbuf* p, const ip_addr_t*) {
    static_cast<Demo*>(n->state)->emit(p);
    return ERR_OK;
}

err_t Demo::on_accept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<Demo*>(arg);
    if (pcb == nullptr || err != ERR_OK)
        return ERR_VAL;
    self->conns_.emplace_back();
    Conn& c = self->conns_.back();
    c.pcb = pcb;
    // Kept as text because on_err still logs the name when the block is already gone. The local
    // side is the address the client was calling, which can be any destination.
    c.name = endpoint(pcb->remote_ip, pcb->remote_port) + " -> " + endpoint(pcb->local_ip, pcb->local_port);
    tcp_arg(pcb, &c);
    tcp_recv(pcb, &Demo::on_recv);
    tcp_sent(pcb, &Demo::on_sent);
    tcp_err(pcb, &Demo::on_err);
    tcp_nagle_disable(pcb);
    PLOG_INFO("stack: TCP %s accepted", c.name.c_str());
    return ERR_OK;
}

err_t Demo::on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<Conn*>(arg);
    if (p == nullptr) {
        PLOG_INFO("stack: TCP %s closed by the client after %llu byte(s) echoed", c->name.c_str(),
                  static_cast<unsigned long long>(c->echoed));
        self_->drop(*c, false);
        return ERR_OK;
    }
    std::string data(p->tot_len, '\0');
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    // Reopens the receive window by the amount taken; without it the client would stall once the
    // window was used up.
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    c->pending += data;
    c->echoed += data.size();
    PLOG_INFO("stack: TCP %s echoing %zu byte(s)", c->name.c_str(), data.size());
    self_->flush(*c);
    return ERR_OK;
}

err_t Demo::on_sent(void* arg, tcp_pcb*, uint16_t) {
    self_->flush(*static_cast<Conn*>(arg));
    return ERR_OK;
}

void Demo::on_err(void* arg, err_t err) {
    auto* c = static_cast<Conn*>(arg);
    if (c == nullptr)
        return;
    // The stack has freed the block already.
    PLOG_INFO("stack: TCP %s ended (%d)", c->name.c_str(), static_cast<int>(err));
    c->pcb = nullptr;
    self_->drop(*c, false);
}

// Hands over as much of pending as the send buffer takes; on_sent calls again when
// acknowledgements free space. With 5000 bytes pending and room for 2000, 2000 are written and
// 3000 wait. A failed tcp_write also leaves its bytes in pending for a later call.
void Demo::flush(Conn& c) {
    while (c.pcb != nullptr && !c.pending.empty() && tcp_sndbuf(c.pcb) > 0) {
        const size_t n = std::min<size_t>({c.pending.size(), tcp_sndbuf(c.pcb), 0xFFFF});
        // The copy flag is needed because the erase below changes the memory the data was read
        // from.
        if (tcp_write(c.pcb, c.pending.data(), static_cast<uint16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK)
            break;
        c.pending.erase(0, n);
    }
    if (c.pcb != nullptr)
        tcp_output(c.pcb);
}

// Detaches the callbacks before closing, so the stack holds no pointer to the Conn while it
// finishes the connection by itself, and an abort does not come back through on_err. The Conn is
// destroyed at the end: callers must not use c afterwards.
void Demo::drop(Conn& c, bool abort) {
    if (c.pcb != nullptr) {
        tcp_arg(c.pcb, nullptr);
        tcp_recv(c.pcb, nullptr);
        tcp_sent(c.pcb, nullptr);
        tcp_err(c.pcb, nullptr);
        if (abort || tcp_close(c.pcb) != ERR_OK)
            tcp_abort(c.pcb);
        c.pcb = nullptr;
    }
    conns_.remove_if([&](const Conn& x) { return &x == &c; });
}

void Demo::on_udp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, uint16_t port) {
    auto* self = static_cast<Demo*>(arg);
    // The listener learns where the datagram was going; the answer comes from there.
    ip_addr_t dst = pcb->remote_ip;
    const uint16_t dport = pcb->remote_port;
    ip_addr_t src = *addr;
    PLOG_INFO("stack: UDP %s -> %s, echoing %u byte(s)", endpoint(src, port).c_str(),
              endpoint(dst, dport).c_str(), unsigned{p->tot_len});
    // A short-lived block for each datagram, bound to the original destination and connected to
    // the sender. If A:5000 sent to B:53, the echo leaves from B:53 to A:5000. If a step fails, no
    // answer is sent.
    udp_pcb* f = udp_new();
    if (f != nullptr) {
        udp_bind_netif_flags(f, &self->netif_, 0);
        if (udp_bind(f, &dst, dport) == ERR_OK && udp_connect(f, &src, port) == ERR_OK)
            udp_send(f, p);
        udp_remove(f);
    }
    // udp_send does not take over the pbuf, and a UDP receive callback owns the one it is given,
    // so it is freed here on every path.
    pbuf_free(p);
}

uint8_t Demo::on_icmp(void*, raw_pcb* pcb, pbuf* p, const ip_addr_t* src) {
    const auto* icmp = static_cast<const uint8_t*>(p->payload);
    if (p->len > 0 && icmp[0] == 8)
        PLOG_INFO("stack: ICMP echo request %s -> %s, answered by the stack", text_of(*src).c_str(),
                  text_of(pcb->remote_ip).c_str());
    // Returning 0 also leaves p with the stack, so unlike in on_udp it must not be freed here.
    return 0;  // not taken: the stack's own echo responder answers from the pinged address
}

}  // namespace

int main(int argc, char** argv) {
    std::string state_dir, resolver = "/etc/resolv.conf";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) {
            state_dir = argv[++i];
        } else if (a == "--resolver" && i + 1 < argc) {
            resolver = argv[++i];
        } else {
            // Clearing the directory sends an unknown option, or one without its value, to the
            // usage message below, even if a valid --state came earlier.
            state_dir.clear();
            break;
        }
    }
    if (state_dir.empty()) {
        std::cerr << "usage: zv-demo --state DIR [--resolver FILE]" << std::endl;
        return 2;
    }
    if (!in_named_netns()) {
        std::cerr << "zv-demo: refusing to run outside a named network namespace" << std::endl;
        return 2;
    }

    PlumoLog* log = Singleton<PlumoLog>::instance();
    log->init([](const std::string& line) {
        // Records of several lines (the TUN set-up lists its commands) stay visibly one record.
        std::string prefix = "   log| ";
        size_t start = 0;
        while (start < line.size()) {
            size_t end = line.find('\n', start);
            if (end == std::string::npos)
                end = line.size();
            std::string part = line.substr(start, end - start);
            if (!part.empty() && part.back() == '\r')
                part.pop_back();
            // Drops blank lines inside a record but keeps a blank first one. "a\r\nb" comes out as
            // "   log| a" and "   log|     b".
            if (!part.empty() || prefix == "   log| ")
                say(prefix + part);
            prefix = "   log|     ";
            start = end + 1;
        }
    });
    log->setLevel(PlumoLog::parseLevel("INFO"));
    // The TUN code's own records go through the same log instead of boost.log's console.
    boost::log::core::get()->set_logging_enabled(false);
    tun_log_set_observer([](int severity, const std::string& text) {
        if (severity >= TUN_ERROR)
            PLOG_ERROR("tun: %s", text.c_str());
        else if (severity == TUN_WARNING)
            PLOG_WARN("tun: %s", text.c_str());
        else if (severity == TUN_INFO)
            PLOG_INFO("tun: %s", text.c_str());
    });

    show_settings();

    // Registered by address below, so it has to outlive the session; the pointer is cleared after
    // run() returns.
    LinuxDynamicStore store(DynamicStoreSettings{state_dir, resolver});
    set_dynamic_store(&store);
    dns_purge_settings().command.clear();  // no resolver cache runs in the namespace

    // Shared with the input thread, which holds its own copy and so can still post after main's
    // block has ended.
    auto io = std::make_shared<boost::asio::io_context>();
    int rc = 0;
    {
        // No work guard: once the session, the timer and the signal wait are
        // gone the context runs out of work and run() returns.
        Demo demo(io);
        // Posted rather than called, so that start() runs on the engine thread like the callbacks.
        // The handler catches exceptions, so a failed start ends through stop() instead of
        // throwing out of run().
        boost::asio::post(*io, [&] {
            try {
                if (!demo.start())
                    rc = 3;
            } catch (const std::exception& e) {
                PLOG_ERROR("start failed: %s", e.what());
                demo.stop();
                rc = 3;
            }
        });
        // Commands arrive on standard input; its end stops the demo too. The
        // thread is left blocked in its read when a signal ends the demo.
        std::thread input([io, &demo] {
            std::string line;
            while (std::getline(std::cin, line) && line != "STOP") {
            }
            // stop() has to run on the engine thread, hence the post. Once run() has returned, a
            // handler posted here is queued but never executed.
            boost::asio::post(*io, [&demo] { demo.stop(); });
        });
        input.detach();
        io->run();
        tun_log_set_observer(nullptr);
        set_dynamic_store(nullptr);
    }
    // Comes after the block, when the Demo has been destroyed. A failed start prints it too, so
    // only the exit status of 3 tells the two apart.
    say("STOPPED");
    return rc;
}
