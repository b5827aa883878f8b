// Runs one TUN session the way the engine does, for the namespace tests:
// prints "UP <device> <vip4> <vgw4>" once the device is up, one "PKT <proto>
// <src> <dst> <len>" line per IPv4 packet read, answers ICMP echo requests and
// echoes UDP datagrams back through the packet I/O, and stops on "STOP".
//   tun_driver --state DIR [--restore]
// It refuses to run outside a named test namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "daemon/netconf/macDns.h"
#include "daemon/tun/optionText.h"
#include "daemon/tun_client/tunClientWrapper.h"
#include "platform/dynstore/dynamicStore.h"
#include "platform/protect/socketProtect.h"

using namespace zvproxy;

namespace {

// The main thread sets up the session and then only reads commands from standard input, while a
// second thread runs the I/O context. Once that thread runs, packets, sends and the final stop are
// handled on it one at a time. Driver receives the session's events, turns a packet into its
// answer in the same buffer and hands it back to the client. All results leave through say, whose
// endl flushes so that a reader on a pipe sees each line at once.
void say(const std::string& line) {
    std::cout << line << std::endl;
}

// Internet checksum over big-endian words. The checksum field must be zero when this is called.
// Carries are folded back in: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002, and the result is its
// complement, 0xFFFD.
uint16_t checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += (uint32_t{p[i]} << 8) | p[i + 1];
    // An odd last byte counts as the high half of a word padded with zero.
    if (n & 1)
        sum += uint32_t{p[n - 1]} << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

std::string ip_text(const uint8_t* p) {
    char b[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, p, b, sizeof b);
}

class Driver : public TunInputEvents {
  public:
    MyTunClient* wrapper = nullptr;
    std::atomic<bool> failed{false};

    void onTunPacket(BufferPtr& packet) override {
        uint8_t* p = packet->data();
        const size_t n = packet->size();
        if (n < 20)
            return;
        // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
        const size_t ihl = (p[0] & 0x0F) * 4u;
        const uint8_t proto = p[9];
        say("PKT " + std::to_string(proto) + " " + ip_text(p + 12) + " " + ip_text(p + 16) + " " +
            std::to_string(n));
        // The PKT line is already out, so a short packet is still reported. The answer code
        // touches bytes up to ihl + 7, which need a full 8 bytes after the IP header.
        if (ihl < 20 || n < ihl + 8)
            return;
        uint8_t tmp[4];
        std::memcpy(tmp, p + 12, 4);
        std::memcpy(p + 12, p + 16, 4);
        std::memcpy(p + 16, tmp, 4);
        if (proto == 1 && p[ihl] == 8) {  // echo request -> echo reply
            p[ihl] = 0;
            p[ihl + 2] = p[ihl + 3] = 0;
            // The ICMP checksum covers its header and payload but no IP addresses, so it starts at
            // ihl.
            const uint16_t c = checksum(p + ihl, n - ihl);
            p[ihl + 2] = static_cast<uint8_t>(c >> 8);
            p[ihl + 3] = static_cast<uint8_t>(c);
        } else if (proto == 17) {  // swap the ports; a zero checksum means none for IPv4
            std::swap(p[ihl], p[ihl + 2]);
            std::swap(p[ihl + 1], p[ihl + 3]);
            p[ihl + 6] = p[ihl + 7] = 0;
        } else {
            return;
        }
        // The IP header has its own checksum, taken over ihl bytes so that options are included.
        p[10] = p[11] = 0;
        const uint16_t c = checksum(p, ihl);
        p[10] = static_cast<uint8_t>(c >> 8);
        p[11] = static_cast<uint8_t>(c);
        const bool ok = wrapper->tun_client->send_packet(*packet);
        say(std::string("SENT ") + (ok ? "ok" : "failed"));
    }
    void onTunConnected(TunClient& c) override {
        say("UP " + c.device_name() + " " + c.tunnel_ip4() + " " + c.gateway_ip4());
    }
    void onTunError(uint32_t code, const std::string& text, bool) override {
        // Atomic because main reads it, while later errors can arrive on the engine thread.
        failed = true;
        say("ERROR " + std::to_string(code) + " " + text);
    }
};

// Only a named namespace (one that `ip netns add` made, as the tests do) is
// acceptable; the namespace the machine itself runs in never is.
bool in_named_netns() {
    struct stat self {};
    if (::stat("/proc/self/ns/net", &self) != 0)
        return false;
    std::error_code ec;
    // With the error code, a missing /run/netns gives an empty range, and the answer is false.
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
        struct stat st {};
        // Inode and device together identify a namespace, whatever name it is mounted under.
        if (::stat(e.path().c_str(), &st) == 0 && st.st_ino == self.st_ino && st.st_dev == self.st_dev)
            return true;
    }
    return false;
}

void udp_send(const std::string& ip, int port, const std::string& msg, bool protect) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    std::string err;
    // Protection has to be in place before sendto, since the datagram is routed at that moment.
    if (protect && !socket_protector().protect(fd, &err)) {
        say("PROTECT-FAIL " + err);
        ::close(fd);
        return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    const ssize_t n = ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    say(std::string(protect ? "PROTECTED " + socket_protector().interface_name() : "PLAIN") + " " +
        (n == static_cast<ssize_t>(msg.size()) ? "sent" : "not-sent"));
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string state_dir;
    bool restore_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A trailing --state without a value matches no branch, leaves state_dir empty and ends in
        // the usage message.
        if (a == "--state" && i + 1 < argc) {
            state_dir = argv[++i];
        } else if (a == "--restore") {
            restore_only = true;
        }
    }
    if (state_dir.empty()) {
        std::cerr << "usage: tun_driver --state DIR [--restore]" << std::endl;
        return 2;
    }
    // Checked before the store is created or a session started, so a refusal changes nothing.
    if (!in_named_netns()) {
        std::cerr << "tun_driver: refusing to run outside a test namespace" << std::endl;
        return 2;
    }
    LinuxDynamicStore store(DynamicStoreSettings{state_dir, "/etc/resolv.conf"});
    set_dynamic_store(&store);
    set_dynamic_store_log([](const std::string& line) { say("NOTE " + line); });
    dns_purge_settings().command.clear();

    // Recovery needs no device or engine thread. Exit code 1 means crash state is still there;
    // RESTORED and NOTHING both give 0.
    if (restore_only) {
        store.remove_stale_temporaries();
        MacDNS dns("proxyConnect");
        const bool restored = dns.restore_after_crash();
        if (dns.crash_state_left()) {
            say("KEPT " + dns.last_error());
            return 1;
        }
        say(restored ? "RESTORED" : "NOTHING");
        return 0;
    }

    auto io = std::make_shared<boost::asio::io_context>();
    Driver driver;
    RCPtr<MyTunClient> wrapper(new MyTunClient(io, driver));
    // Set before the session starts, because onTunPacket sends its answers through this pointer.
    driver.wrapper = wrapper.get();

    TunMac::ClientConfig::Ptr config(new TunMac::ClientConfig());
    config->tun_prop.session_name = "just for the test";
    config->tun_prop.mtu = 1500;
    config->tun_prop.layer = Layer::OSI_LAYER_3;
    config->n_parallel = 8;
    config->frame = wrapper->frame;
    config->stats = wrapper->stats;
    wrapper->config = config;

    const std::string text = build_tun_option_text("10.10.10.1", "10.10.10.1", "10.10.10.2", "255.255.255.0");
    const OptionList options = OptionList::parse_text(text);
    wrapper->tun_client = config->new_client(*io, *wrapper);
    wrapper->tun_client->start_session(options, IP::Addr::parse("192.168.5.1"));
    // Start reports its outcome before returning, so a failure shows here, before the engine
    // thread exists to be joined.
    if (driver.failed) {
        wrapper->tun_client->stop_session();
        return 3;
    }

    // Keeps run() from returning when no read is pending, so posted commands still find a running
    // loop.
    auto guard = boost::asio::make_work_guard(*io);
    std::thread engine([&] { io->run(); });

    std::string line;
    // End of input ends the session just as STOP does.
    while (std::getline(std::cin, line)) {
        if (line == "STOP")
            break;
        std::istringstream ls(line);
        std::string cmd, ip, msg;
        int port = 0;
        ls >> cmd >> ip >> port >> msg;
        if (cmd == "PROTECT-SEND" || cmd == "PLAIN-SEND") {
            // Captured by copy, since these locals are gone by the next loop turn, possibly before
            // the handler runs.
            boost::asio::post(*io, [=] { udp_send(ip, port, msg, cmd == "PROTECT-SEND"); });
        }
    }
    std::promise<void> stopped;
    // Stopping on the engine thread keeps it from overlapping a packet callback. Sends posted
    // earlier run first, and waiting on the promise keeps the captured references valid.
    boost::asio::post(*io, [&] {
        wrapper->tun_client->stop_session();
        stopped.set_value();
    });
    stopped.get_future().wait();
    guard.reset();
    io->stop();
    engine.join();
    // Released only after the join, when no handler can still be using the client.
    wrapper->tun_client.reset();
    say("STOPPED");
    return 0;
}
