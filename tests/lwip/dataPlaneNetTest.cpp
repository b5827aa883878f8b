// The whole data path in a test network of three namespaces: the engine with
// its real TUN device, stack and tunnels in the client namespace; the test
// relay node (control side and data plane, as a program) in the router
// namespace; a web server, a UDP echo and dnsmasq in the host namespace. The
// kernel's own curl, ping, dig and sockets in the client namespace are the game.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/client/engineDefaults.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/lwip/core/raw.h"
#include "daemon/lwip/core/tcp.h"
#include "daemon/lwip/core/udp.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/netconf/macDns.h"
#include "platform/dynstore/dynamicStore.h"
#include "platform/protect/socketProtect.h"
#include "testbed/netns/testNet.h"
#include "tests/client/engineFakes.h"
#include "tests/client/startDocument.h"

#ifndef ZV_RELAY_CONTROL_BIN
#error "ZV_RELAY_CONTROL_BIN must name the relay node program"
#endif

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
using zvtest::Child;
using zvtest::TestNet;

constexpr const char* kRelayIp = "10.200.1.1";
constexpr const char* kClientIp = "10.200.1.2";
constexpr const char* kRouterHostSide = "10.200.2.1";
// Reached through the relay.
constexpr const char* kTunnelHost = "10.200.2.2";
// Reached directly: the divert rules tag it "local".
constexpr const char* kLocalHost = "10.200.2.3";
constexpr uint16_t kHttpPort = 8080;
constexpr uint16_t kEchoPort = 9000;
constexpr size_t kBigPage = 3 * 1024 * 1024;
// The host's stream service (StreamService).
constexpr uint16_t kStreamPort = 9100;

bool enterNamespace(const std::string& ns) {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

size_t openDescriptors() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        n++;
    }
    return n;
}

sockaddr_in address(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string peerText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return text;
}

// The web server and the UDP echo of the host namespace, on one thread of
// their own. "/" answers "peer <address>" (the source the host saw), "/big"
// a large page of known bytes. The echo answers "<payload>|<address>".
class HostServices {
  public:
    explicit HostServices(const std::string& ns) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, ns, &ready] {
            bool ok = enterNamespace(ns);
            if (ok) {
                m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int on = 1;
                ::setsockopt(m_tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                const sockaddr_in http = address("0.0.0.0", kHttpPort);
                ok = ::bind(m_tcp, reinterpret_cast<const sockaddr*>(&http), sizeof(http)) == 0 &&
                     ::listen(m_tcp, 512) == 0;
                // One echo socket per address, so that each answer leaves from
                // the address it was sent to.
                for (size_t i = 0; i < 2; ++i) {
                    m_udp[i] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const sockaddr_in echo = address(i == 0 ? kTunnelHost : kLocalHost, kEchoPort);
                    ok = ok && ::bind(m_udp[i], reinterpret_cast<const sockaddr*>(&echo), sizeof(echo)) == 0;
                }
            }
            ready.set_value(ok);
            if (!ok) {
                return;
            }
            // Several connections at a time, so that one slow client never
            // holds up the others; threads made here live in the namespace too.
            ::fcntl(m_tcp, F_SETFL, O_NONBLOCK);
            std::vector<std::thread> workers;
            for (int i = 0; i < kHttpWorkers; ++i) {
                workers.emplace_back([this] { serveHttp(); });
            }
            serveEcho();
            for (auto& worker : workers) {
                worker.join();
            }
        });
        m_ok = started.get();
    }
    ~HostServices() {
        m_stop.store(true);
        m_thread.join();
        for (int fd : {m_tcp, m_udp[0], m_udp[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    bool ok() const { return m_ok; }
    static std::string bigPage() {
        std::string page(kBigPage, '\0');
        for (size_t i = 0; i < page.size(); ++i) {
            page[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
        }
        return page;
    }

  private:
    static constexpr int kHttpWorkers = 8;

    void serveEcho() {
        while (!m_stop.load()) {
            pollfd fds[2] = {{m_udp[0], POLLIN, 0}, {m_udp[1], POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0) {
                continue;
            }
            for (size_t i = 0; i < 2; ++i) {
                if ((fds[i].revents & POLLIN) == 0) {
                    continue;
                }
                char buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof(from);
                const ssize_t n =
                    ::recvfrom(m_udp[i], buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n >= 0) {
                    const std::string reply = std::string(buf, static_cast<size_t>(n)) + "|" + peerText(from);
                    ::sendto(m_udp[i], reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                             len);
                }
            }
        }
    }
    void serveHttp() {
        const std::string big = bigPage();
        while (!m_stop.load()) {
            pollfd listener{m_tcp, POLLIN, 0};
            if (::poll(&listener, 1, 100) <= 0) {
                continue;
            }
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            const int conn = ::accept4(m_tcp, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (conn >= 0) {
                answer(conn, peerText(from), big);
                ::close(conn);
            }
        }
    }
    static void answer(int conn, const std::string& peer, const std::string& big) {
        timeval tv{30, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
            const ssize_t n = ::recv(conn, buf, sizeof(buf), 0);
            if (n <= 0) {
                return;
            }
            request.append(buf, static_cast<size_t>(n));
        }
        const bool wantBig = request.rfind("GET /big", 0) == 0;
        const std::string body = wantBig ? big : "peer " + peer + "\n";
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        const std::string all = head + body;
        size_t off = 0;
        while (off < all.size()) {
            const ssize_t n = ::send(conn, all.data() + off, all.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            off += static_cast<size_t>(n);
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_tcp = -1;
    int m_udp[2] = {-1, -1};
    bool m_ok = false;
};

// The bytes of the long streams both ways: the game's upload at stream
// offset i, and the host's download.
uint8_t upByte(size_t i) {
    return static_cast<uint8_t>((i * 2654435761u) >> 11);
}
uint8_t downByte(size_t i) {
    return static_cast<uint8_t>((i * 40503u + (i >> 9)) >> 3);
}

// Sends `total` bytes of the pattern on a blocking socket; the count sent.
size_t sendPattern(int fd, size_t total, uint8_t (*byteAt)(size_t)) {
    std::vector<uint8_t> buf(100000);
    size_t at = 0;
    while (at < total) {
        const size_t n = std::min(buf.size(), total - at);
        for (size_t i = 0; i < n; ++i) {
            buf[i] = byteAt(at + i);
        }
        size_t off = 0;
        while (off < n) {
            const ssize_t w = ::send(fd, buf.data() + off, n - off, MSG_NOSIGNAL);
            if (w <= 0) {
                return at + off;
            }
            off += static_cast<size_t>(w);
        }
        at += n;
    }
    return at;
}

// Reads up to `total` bytes from a blocking socket, checking them against the
// pattern; the first part slowly, in small reads with pauses, so that the
// sender meets a full window. Answers the count and the wrong bytes.
std::pair<size_t, size_t> receivePattern(int fd, size_t total, uint8_t (*byteAt)(size_t)) {
    std::vector<uint8_t> buf(65536);
    size_t at = 0;
    size_t wrong = 0;
    while (at < total) {
        const bool slow = at < total / 4;
        const ssize_t n = ::recv(fd, buf.data(), slow ? 2000 : buf.size(), 0);
        if (n <= 0) {
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[static_cast<size_t>(i)] != byteAt(at + static_cast<size_t>(i))) {
                wrong++;
            }
        }
        at += static_cast<size_t>(n);
        if (slow && (at / 2000) % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return {at, wrong};
}

// A blocking connection to the stream service at `ip`, each read and write
// bounded by `seconds`; -1 when it cannot be made.
int connectStream(const char* ip, time_t seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    const sockaddr_in to = address(ip, kStreamPort);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The host's end of the long streams: on every connection it checks the
// upload against upByte while it sends the download, each on a thread of its
// own, and records what it saw.
class StreamService {
  public:
    struct Seen {
        size_t received = 0;
        size_t wrong = 0;
        size_t sent = 0;
    };

    StreamService(const std::string& ns, size_t upBytes, size_t downBytes)
        : m_upBytes(upBytes), m_downBytes(downBytes) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        m_thread = std::thread([this, ns, &ready] {
            bool ok = enterNamespace(ns);
            if (ok) {
                m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const int on = 1;
                ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
                // A small receive buffer: the upload backs up into the engine.
                const int small = 16384;
                ::setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
                const sockaddr_in at = address("0.0.0.0", kStreamPort);
                ok = ::bind(m_listen, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) == 0 &&
                     ::listen(m_listen, 16) == 0;
            }
            ready.set_value(ok);
            if (ok) {
                serve();
            }
        });
        m_ok = started.get();
    }
    ~StreamService() {
        m_stop.store(true);
        m_thread.join();
        if (m_listen >= 0) {
            ::close(m_listen);
        }
    }
    bool ok() const { return m_ok; }
    // Connections whose client side ended in an orderly close (not a reset or
    // a time-out) once its upload was read.
    size_t ended() const { return m_ended.load(); }
    std::vector<Seen> seen() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

  private:
    void serve() {
        std::vector<std::thread> workers;
        while (!m_stop.load()) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const int conn = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                continue;
            }
            timeval tv{30, 0};
            ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            ::setsockopt(conn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
            workers.emplace_back([this, conn] {
                size_t sent = 0;
                std::thread writer([&] { sent = sendPattern(conn, m_downBytes, downByte); });
                const auto [received, wrong] = receivePattern(conn, m_upBytes, upByte);
                writer.join();
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_seen.push_back({received, wrong, sent});
                }
                // Until the client has read everything and closes.
                char rest[256];
                ssize_t n = 0;
                while ((n = ::recv(conn, rest, sizeof(rest), 0)) > 0) {
                }
                if (n == 0) {
                    m_ended.fetch_add(1);
                }
                ::close(conn);
            });
        }
        for (auto& worker : workers) {
            worker.join();
        }
    }

    size_t m_upBytes;
    size_t m_downBytes;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_ended{0};
    int m_listen = -1;
    bool m_ok = false;
    std::mutex m_mutex;
    std::vector<Seen> m_seen;
};

struct AtExit {
    std::function<void()> action;
    ~AtExit() {
        if (action) {
            action();
        }
    }
};

class DataPlaneNet : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        net = std::make_unique<TestNet>("zvln" + std::to_string(::getpid() % 100000));
        ASSERT_TRUE(net->ok()) << net->error();
        ASSERT_EQ(TestNet::exec(net->host(), {"/sbin/ip", "addr", "add", std::string(kLocalHost) + "/24",
                                              "dev", net->host().substr(0, net->host().size() - 2) + "-hu"}),
                  0);
        char stateTemplate[] = "/tmp/zvln-state-XXXXXX";
        ASSERT_NE(::mkdtemp(stateTemplate), nullptr);
        stateDir = stateTemplate;
        store = std::make_unique<LinuxDynamicStore>(DynamicStoreSettings{stateDir, net->resolver_file()});
        set_dynamic_store(store.get());
        purge = dns_purge_settings().command;
        dns_purge_settings().command.clear();

        host = std::make_unique<HostServices>(net->host());
        ASSERT_TRUE(host->ok());
        dnsmasq = std::make_unique<Child>(std::vector<std::string>{
            "/sbin/ip", "netns", "exec", net->host(), "/usr/sbin/dnsmasq", "--keep-in-foreground",
            "--log-facility=-", "--no-resolv", "--no-hosts", "--conf-file=/dev/null", "--bind-interfaces",
            "--listen-address=" + std::string(kTunnelHost), "--address=/game.test/" + std::string(kLocalHost),
            "--pid-file=" + stateDir + "/dnsmasq.pid", "--user=root"});
        // Its first line says that it listens (or why it cannot).
        ASSERT_NE(dnsmasq->wait_line("dnsmasq", 15s).find("started"), std::string::npos)
            << dnsmasq->transcript();
        relay = std::make_unique<Child>(std::vector<std::string>{
            "/sbin/ip", "netns", "exec", net->router(), ZV_RELAY_CONTROL_BIN, "--bind", kRelayIp, "--user",
            "player01&60&1024&5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D:Pw-5ecret!", "--duration", "900"});
        const std::string ready = relay->wait_line("ready ", 15s);
        ASSERT_FALSE(ready.empty()) << relay->transcript();
        startEngine();
    }

    void TearDown() override {
        stopEngine();
        if (relay) {
            relay->send_line("quit");
            if (relay->wait_exit(10s) < 0) {
                relay->kill9();
            }
            relay.reset();
        }
        if (dnsmasq) {
            dnsmasq->kill9();
            dnsmasq.reset();
        }
        host.reset();
        ClientConfigure::instance()->resetToDefaults();
        set_dynamic_store(nullptr);
        dns_purge_settings().command = purge;
        store.reset();
        net.reset();
        if (!stateDir.empty()) {
            std::filesystem::remove_all(stateDir);
        }
    }

    void startEngine() {
        EngineParts parts = defaultEngineParts();
        auto makePlane = parts.delegator;
        parts.delegator = [this, makePlane](uint32_t kind, const EngineParts::Io& io) {
            auto made = makePlane(kind, io);
            plane = std::dynamic_pointer_cast<LwipManager>(made);
            return made;
        };
        client = std::make_unique<socks5Client>(events.callback(), parts);
        client->initial(log.callback());
        // Relay and direct sockets leave by the uplink, whatever the TUN's
        // routes say.
        socket_protector().set_interface(net->client_uplink());
        const std::string document =
            testing::withValue(testing::withValue(testing::without(testing::kStartDocument, "/multiLink"),
                                                  "/server/address", std::string("\"") + kRelayIp + "\""),
                               "/multiAreaLinks", "[]");
        const std::string logged =
            testing::withValue(document, "/custom_profile/zvproxy_game_config/log_level", "\"DEBUG\"");
        std::promise<bool> done;
        finished = done.get_future();
        engine = std::thread([this, logged, done = std::move(done)]() mutable {
            if (!enterNamespace(net->client())) {
                done.set_value(false);
                return;
            }
            done.set_value(client->start(logged, nullptr, make_protect_hook()));
        });
        ASSERT_TRUE(testing::eventually([&] { return events.has("CONNECTED"); }, 20s)) << log.all();
        ASSERT_TRUE(testing::eventually([&] { return !client->getConnectInfo().tunName.empty(); }, 20s))
            << log.all();
        ASSERT_TRUE(
            testing::eventually([&] { return onEngine([&] { return plane && plane->isRunning(); }); }, 20s));
        const bool diverted = onEngine([&] {
            // DNS and the second host go direct, everything else through the
            // relay; direct DNS asks the host namespace's resolver.
            ClientConfigure::instance()->localDnsServers = {kTunnelHost};
            return plane->setDivertConfig(
                R"({"divert": {"apiVersion": "2", "dns": {"servers": [], "defaultOutTag": "local"},)"
                R"("routing": {"defaultOutTag": "tunnel", "rules": [{"outTag": "local", "ip": [")" +
                std::string(kLocalHost) + R"("]}]}}})");
        });
        ASSERT_TRUE(diverted);
    }

    void stopEngine() {
        if (!client) {
            return;
        }
        if (engine.joinable()) {
            client->stop();
            if (finished.wait_for(20s) != std::future_status::ready) {
                client->stop();
            }
            engine.join();
        }
        plane.reset();
        client.reset();
    }

    // Runs f on the engine thread and answers its result.
    template <typename F>
    auto onEngine(F f) -> decltype(f()) {
        using R = decltype(f());
        auto io = client->ioContext();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
        auto result = task->get_future();
        boost::asio::post(*io, [task] { (*task)(); });
        return result.get();
    }

    std::string inClient(const std::vector<std::string>& argv, int* status = nullptr) {
        std::string out;
        const int rc = TestNet::exec(net->client(), argv, &out);
        if (status != nullptr) {
            *status = rc;
        }
        return out;
    }

    // One datagram from the client namespace to host:port, sent again (up to
    // `tries` times) while no answer comes; the answer or why there is none.
    static std::string udpAsk(const char* ip, uint16_t port, const std::string& payload, int fd,
                              int tries = 3) {
        const sockaddr_in to = address(ip, port);
        pollfd p{fd, POLLIN, 0};
        int ready = 0;
        for (int i = 0; i < tries && ready <= 0; ++i) {
            if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                         sizeof(to)) < 0) {
                return "send failed: " + std::string(std::strerror(errno));
            }
            ready = ::poll(&p, 1, 5000);
        }
        if (ready <= 0) {
            return "no answer";
        }
        char buf[2048];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n))
                     : "receive failed: " + std::string(std::strerror(errno));
    }

    // Runs f on a thread that lives in the client namespace.
    template <typename F>
    void inClientThread(F f) {
        std::thread t([&] {
            if (enterNamespace(net->client())) {
                f();
            }
        });
        t.join();
    }

    // Drives the engine clock past every idle and linger time and lets the
    // stack's timers finish every closing connection; answers the leftovers.
    struct Leftovers {
        size_t sessions = 0, tcpActive = 0, tcpTimeWait = 0, tcpListeners = 0, udpBlocks = 0, rawBlocks = 0;
    };
    Leftovers sweepEverything(int rounds) {
        for (int i = 0; i < rounds; ++i) {
            onEngine([&] {
                sessionClock.fetch_add(Session::kIdleSeconds + 1);
                plane->sessionTick();
                // Two minutes of the stack's slow timer per round: time-wait ends.
                for (int t = 0; t < 20; ++t) {
                    tcp_tmr();
                }
                return 0;
            });
        }
        return onEngine([&] {
            Leftovers l;
            l.sessions = plane->sessionCount();
            for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
                l.tcpActive++;
            }
            for (tcp_pcb* p = tcp_tw_pcbs; p != nullptr; p = p->next) {
                l.tcpTimeWait++;
            }
            for (tcp_pcb_listen* p = tcp_listen_pcbs; p != nullptr; p = p->next) {
                l.tcpListeners++;
            }
            for (udp_pcb* p = udp_pcbs; p != nullptr; p = p->next) {
                l.udpBlocks++;
            }
            for (raw_pcb* p = raw_pcbs; p != nullptr; p = p->next) {
                l.rawBlocks++;
            }
            return l;
        });
    }

    std::unique_ptr<TestNet> net;
    std::string stateDir;
    std::unique_ptr<LinuxDynamicStore> store;
    std::vector<std::string> purge;
    std::unique_ptr<HostServices> host;
    std::unique_ptr<Child> dnsmasq;
    std::unique_ptr<Child> relay;
    testing::EventLog events;
    testing::SharedLog log;
    std::unique_ptr<socks5Client> client;
    std::shared_ptr<LwipManager> plane;
    std::thread engine;
    std::future<bool> finished;
};

TEST_F(DataPlaneNet, TheKernelsTrafficGoesThroughTheRelayOrDirect) {
    // A page through the relay: the host sees the relay's address.
    int status = -1;
    std::string page =
        inClient({"/usr/bin/curl", "-s", "--max-time", "30", "http://10.200.2.2:8080/"}, &status);
    EXPECT_EQ(status, 0) << log.all();
    EXPECT_EQ(page, std::string("peer ") + kRouterHostSide + "\n");

    // A large page arrives whole.
    page = inClient({"/usr/bin/curl", "-s", "--max-time", "60", "http://10.200.2.2:8080/big"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(page.size(), kBigPage);
    EXPECT_TRUE(page == HostServices::bigPage());

    // The flow tagged "local" goes direct: the host sees the client itself.
    page = inClient({"/usr/bin/curl", "-s", "--max-time", "30", "http://10.200.2.3:8080/"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(page, std::string("peer ") + kClientIp + "\n");

    // UDP both ways.
    inClientThread([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(udpAsk(kTunnelHost, kEchoPort, "hello", fd), std::string("hello|") + kRouterHostSide);
        ::close(fd);
        const int direct = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(udpAsk(kLocalHost, kEchoPort, "hi", direct), std::string("hi|") + kClientIp) << log.all();
        ::close(direct);
    });

    // ICMP goes through the relay.
    inClient({"/bin/ping", "-n", "-c", "2", "-W", "5", kTunnelHost}, &status);
    EXPECT_EQ(status, 0) << log.all();

    // DNS is answered by the host namespace's resolver.
    const std::string answer =
        inClient({"/usr/bin/dig", "+short", "+time=5", "+tries=2", "@10.200.2.2", "game.test"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, std::string(kLocalHost) + "\n");
}

TEST_F(DataPlaneNet, LongStreamsBothWaysArriveByteForByteThroughTheRelayAndDirect) {
    // Both ends read slowly at first, so each direction backs up through the
    // stack, the engine's endpoints and the relay tunnel (scrambled by the
    // start document) or the direct socket.
    constexpr size_t kUp = 16 * 1024 * 1024 + 321;
    constexpr size_t kDown = 16 * 1024 * 1024 + 4321;
    StreamService service(net->host(), kUp, kDown);
    ASSERT_TRUE(service.ok());
    for (const char* target : {kTunnelHost, kLocalHost}) {
        SCOPED_TRACE(target);
        size_t sent = 0;
        std::pair<size_t, size_t> got{0, 0};
        inClientThread([&] {
            const int fd = connectStream(target, 30);
            if (fd < 0) {
                return;
            }
            std::thread writer([&] { sent = sendPattern(fd, kUp, upByte); });
            got = receivePattern(fd, kDown, downByte);
            writer.join();
            ::close(fd);
        });
        EXPECT_EQ(sent, kUp) << log.all();
        EXPECT_EQ(got.first, kDown);
        EXPECT_EQ(got.second, 0u);
    }
    ASSERT_TRUE(testing::eventually([&] { return service.seen().size() == 2; }, 30s));
    for (const auto& seen : service.seen()) {
        EXPECT_EQ(seen.received, kUp);
        EXPECT_EQ(seen.wrong, 0u);
        EXPECT_EQ(seen.sent, kDown);
    }
}

TEST_F(DataPlaneNet, AGameThatClosesItsSendingSideHasItsWholeUploadDeliveredAndTheFlowEnded) {
    // The host reads slowly through a small window, so most of the upload is
    // still held in the engine when the game's FIN comes in behind it.
    constexpr size_t kUp = 600 * 1024 + 77;
    StreamService service(net->host(), kUp, 0);
    ASSERT_TRUE(service.ok());
    for (const char* target : {kTunnelHost, kLocalHost}) {
        SCOPED_TRACE(target);
        size_t sent = 0;
        ssize_t last = -1;
        inClientThread([&] {
            const int fd = connectStream(target, 60);
            if (fd < 0) {
                return;
            }
            sent = sendPattern(fd, kUp, upByte);
            ::shutdown(fd, SHUT_WR);
            // The flow ends towards the game too: an end of stream, not a
            // reset or a read left hanging.
            char b;
            last = ::recv(fd, &b, 1, 0);
            ::close(fd);
        });
        EXPECT_EQ(sent, kUp) << log.all();
        EXPECT_EQ(last, 0) << std::strerror(errno);
    }
    ASSERT_TRUE(testing::eventually([&] { return service.ended() == 2; }, 60s)) << service.ended();
    ASSERT_EQ(service.seen().size(), 2u);
    for (const auto& seen : service.seen()) {
        EXPECT_EQ(seen.received, kUp);
        EXPECT_EQ(seen.wrong, 0u);
    }
    const Leftovers left = sweepEverything(3);
    EXPECT_EQ(left.sessions, 0u);
    EXPECT_EQ(left.tcpActive, 0u);
}

TEST_F(DataPlaneNet, ThousandsOfShortFlowsLeaveNothingBehind) {
    // A first round so that every lazily made part exists before counting.
    inClient({"/usr/bin/curl", "-s", "--max-time", "30", "http://10.200.2.3:8080/"});
    inClientThread([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        udpAsk(kTunnelHost, kEchoPort, "warm", fd);
        ::close(fd);
    });
    const Leftovers start = sweepEverything(4);
    ASSERT_EQ(start.sessions, 0u);
    const size_t baseline = openDescriptors();

    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;  // 2000 of each kind
    std::atomic<int> tcpOk{0};
    std::atomic<int> udpOk{0};
    std::mutex failuresMutex;
    std::vector<std::string> failures;
    auto note = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(failuresMutex);
        if (failures.size() < 20) {
            failures.push_back(what);
        }
    };
    auto failureText = [&] {
        std::lock_guard<std::mutex> lock(failuresMutex);
        std::string text;
        for (const auto& f : failures) {
            text += f + "\n";
        }
        return text;
    };
    std::vector<std::thread> workers;
    for (int w = 0; w < kThreads; ++w) {
        workers.emplace_back([&, w] {
            if (!enterNamespace(net->client())) {
                return;
            }
            for (int i = 0; i < kPerThread; ++i) {
                // Half of the flows through the relay, half direct.
                const char* target = (i % 2 == 0) ? kTunnelHost : kLocalHost;
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                timeval tv{30, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                const sockaddr_in to = address(target, kHttpPort);
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
                    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    std::string reply;
                    char buf[1024];
                    ssize_t n;
                    while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) {
                        reply.append(buf, static_cast<size_t>(n));
                    }
                    const int error = n < 0 ? errno : 0;
                    if (reply.find("peer ") != std::string::npos) {
                        tcpOk++;
                    } else {
                        note(std::string("tcp ") + target + ": " + std::to_string(reply.size()) +
                             " bytes, then " + (error != 0 ? std::strerror(error) : "end"));
                    }
                } else {
                    note(std::string("tcp ") + target + ": connect " + std::strerror(errno));
                }
                ::close(fd);
                const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                const std::string payload = "u" + std::to_string(w) + "-" + std::to_string(i);
                const std::string answer = udpAsk(target, kEchoPort, payload, u);
                if (answer.rfind(payload + "|", 0) == 0) {
                    udpOk++;
                } else {
                    note(std::string("udp ") + target + ": " + answer);
                }
                ::close(u);
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    EXPECT_EQ(tcpOk.load(), kThreads * kPerThread) << failureText();
    EXPECT_EQ(udpOk.load(), kThreads * kPerThread) << failureText();

    const Leftovers end = sweepEverything(120);
    EXPECT_EQ(end.sessions, 0u);
    EXPECT_EQ(end.tcpActive, 0u);
    EXPECT_EQ(end.tcpTimeWait, 0u);
    EXPECT_EQ(end.tcpListeners, 1u);
    EXPECT_EQ(end.udpBlocks, 1u);
    EXPECT_EQ(end.rawBlocks, 1u);
    // Every socket of those flows is closed again (the engine's own, the
    // tunnels' and the direct ones).
    EXPECT_TRUE(testing::eventually([&] { return openDescriptors() <= baseline; }, 20s))
        << openDescriptors() << " descriptors, " << baseline << " before";
}

// UDP flows made at a steady 200 a second, each one datagram and its answer,
// on the engine's real clock: the sweep closes each flow when its idle time is
// up and releases it after its grace period whatever the rate, so once the
// last flow has been idle that long every descriptor is closed again, and
// none before its idle time.
TEST_F(DataPlaneNet, FlowsChurnedAtTwoHundredASecondAreAllReleasedOnTime) {
    // One socket per live flow: thousands at once.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    inClientThread([&] {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        udpAsk(kTunnelHost, kEchoPort, "warm", fd);
        ::close(fd);
    });
    const Leftovers start = sweepEverything(4);
    ASSERT_EQ(start.sessions, 0u);
    const size_t baseline = openDescriptors();

    constexpr int kFlows = 10000;
    constexpr auto kEvery = 5ms;  // 200 a second
    std::atomic<int> answered{0};
    std::string firstFailure;
    size_t peakSessions = 0;
    inClientThread([&] {
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < kFlows; ++i) {
            std::this_thread::sleep_until(begin + i * kEvery);
            const char* target = (i % 2 == 0) ? kLocalHost : kTunnelHost;
            const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const std::string payload = "c" + std::to_string(i);
            const std::string answer = udpAsk(target, kEchoPort, payload, u);
            ::close(u);
            if (answer.rfind(payload + "|", 0) == 0) {
                answered++;
            } else if (firstFailure.empty()) {
                firstFailure = std::string(target) + ": " + answer;
            }
            if (i % 500 == 0) {
                peakSessions = std::max(peakSessions, onEngine([&] { return plane->sessionCount(); }));
            }
        }
    });
    const auto churned = std::chrono::steady_clock::now();
    // Nearly every flow was answered (a loaded machine may lose a datagram
    // three times over now and then).
    EXPECT_GE(answered.load(), kFlows * 99 / 100) << firstFailure;
    // Flows close after their idle time, not at once: those of the last
    // seconds are still there.
    std::this_thread::sleep_until(churned + 15s);
    EXPECT_GT(onEngine([&] { return plane->sessionCount(); }), 0u);
    // 30 s idle, then 9 s of grace: everything is released well within a
    // minute and a quarter of the last datagram.
    bool released = false;
    while (!released && std::chrono::steady_clock::now() < churned + 75s) {
        std::this_thread::sleep_for(500ms);
        released = onEngine([&] { return plane->sessionCount(); }) == 0 && openDescriptors() <= baseline;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - churned);
    EXPECT_TRUE(released) << onEngine([&] { return plane->sessionCount(); }) << " sessions, "
                          << openDescriptors() << " descriptors (" << baseline << " before) " << took.count()
                          << " s after the last flow; at most " << peakSessions << " sessions at once";
}

}  // namespace
}  // namespace zvproxy
