// dnsmasq in a network namespace of the test answers dig; the test relays
// the datagrams between them and passes each one through the filter, so the
// filter sees (and may rewrite) real DNS traffic.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "daemon/divert/packetFilter.h"
#include "daemon/divert/routeManager.h"
#include "tests/divert/dnsBuilder.h"
#include "tests/divert/testSupport.h"

namespace {

// The shell's exit status gives the answer. The name goes into the command unquoted, so it has to
// be a plain word.
bool haveTool(const char* name) {
    std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Returns what the command printed on standard output. A failure to start gives an empty string
// and the exit status is not passed on, so callers judge by the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    return out;
}

// Binds to loopback; port 0 lets the kernel choose one. The socket belongs to the network
// namespace the calling thread is in at that moment, so the relay calls this after setns. Returns
// -1 on failure with nothing left open, otherwise the caller closes the descriptor.
int udpSocket(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// A timeout and a poll error both count as not readable.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// The names are chosen to tell the two tag lookups apart. game.example has a DNS server entry and
// a routing rule, multi.example just a routing rule, pinned.example a fixed address, and
// alias.example, which is not listed, falls to the defaults.
const char* kDocument = R"({"divert": {"apiVersion": "2",
  "dns": {"servers": [{"outTag": "cn2", "domains": ["game.example"]}], "defaultOutTag": "tunnel",
          "hosts": [{"domain": "pinned.example", "ip": "10.1.2.3"}]},
  "routing": {"rules": [{"outTag": "cn2", "domain": ["game.example"]}, {"outTag": "local", "domain": ["multi.example"]}],
              "defaultOutTag": "tunnel"}}})";

// Owns the namespace and the dnsmasq process for one test. The fields record what was really
// created, because TearDown also runs after a skipped or half-finished SetUp.
class RealDns : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        if (!haveTool("dnsmasq") || !haveTool("dig") || !haveTool("ip")) {
            GTEST_SKIP() << "needs dnsmasq, dig and ip";
        }
        // The process id keeps test runs at the same time from choosing the same namespace name.
        ns = "divdns" + std::to_string(::getpid());
        ASSERT_EQ(std::system(("ip netns add " + ns).c_str()), 0);
        nsMade = true;
        // Loopback is down in a new namespace, and both dnsmasq and the relay need 127.0.0.1.
        ASSERT_EQ(std::system(("ip -n " + ns + " link set lo up").c_str()), 0);
        dnsmasq = ::fork();
        ASSERT_GE(dnsmasq, 0);
        // The child must never return into the test runner: either execlp replaces it or _exit
        // ends it. "ip netns exec" in turn replaces itself with dnsmasq, which stays in the
        // foreground, so the stored pid is the server's own.
        if (dnsmasq == 0) {
            ::execlp("ip", "ip", "netns", "exec", ns.c_str(), "dnsmasq", "--keep-in-foreground",
                     "--no-resolv", "--no-hosts", "--no-poll", "--bind-interfaces",
                     "--listen-address=127.0.0.1", "--port=5353", "--pid-file=", "--log-facility=/dev/null",
                     "--host-record=game.example,198.51.100.20", "--host-record=multi.example,203.0.113.5",
                     "--host-record=multi.example,203.0.113.6", "--host-record=pinned.example,198.18.9.9",
                     "--cname=alias.example,multi.example", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    void TearDown() override {
        // The check matters beyond tidiness: after a failed fork the value is -1, and kill(-1)
        // would signal every process the test is allowed to signal. The server is stopped and
        // reaped before its namespace is removed.
        if (dnsmasq > 0) {
            ::kill(dnsmasq, SIGTERM);
            ::waitpid(dnsmasq, nullptr, 0);
        }
        if (nsMade) {
            (void)std::system(("ip netns del " + ns).c_str());
        }
    }

    std::string ns;
    bool nsMade = false;
    pid_t dnsmasq = -1;
};

TEST_F(RealDns, DigThroughTheFilter) {
    divertTest::SettingsGuard guard;
    auto io = boost::make_shared<boost::asio::io_context>();
    zvproxy::PacketFilter filter(io);
    ASSERT_TRUE(filter.loadDivertConfig(kDocument));

    // Guards the list while the relay appends to it. The main thread reads the list after join,
    // when no lock is needed.
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // (kind name, outTag)
    std::atomic<bool> ready{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};

    // setns moves just the calling thread, so the relay gets a thread of its own and the main
    // thread stays in the original namespace, reaching the relay through "ip netns exec".
    std::thread relay([&] {
        int nsFd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsFd < 0 || ::setns(nsFd, CLONE_NEWNET) != 0) {
            failed = true;
            return;
        }
        ::close(nsFd);
        // dig sends to the front socket on 5300; the back socket talks to dnsmasq on 5353.
        int front = udpSocket(5300);
        int back = udpSocket(0);
        if (front < 0 || back < 0) {
            failed = true;
            return;
        }
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(5353);
        // Wait until dnsmasq answers.
        std::vector<uint8_t> probe = divertTest::Dns(false, 1, 0).question("game.example").bytes();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        uint8_t buffer[1500];
        // A probe sent before dnsmasq has bound its port is lost, so it is sent again after each
        // 100 ms wait. Probes bypass the filter and therefore leave no entry in the list and no
        // learned route.
        while (std::chrono::steady_clock::now() < deadline) {
            ::sendto(back, probe.data(), probe.size(), 0, reinterpret_cast<sockaddr*>(&server),
                     sizeof(server));
            if (readable(back, 100) && ::recv(back, buffer, sizeof(buffer), 0) > 0) {
                ready = true;
                break;
            }
        }
        if (!ready) {
            failed = true;
            return;
        }
        // Queries are handled one at a time, each with its response, which fixes the order of the
        // recorded entries and lets both directions share the buffer. The 50 ms wait bounds how
        // long an idle relay takes to notice stop.
        while (!stop) {
            if (!readable(front, 50)) {
                continue;
            }
            sockaddr_in client{};
            socklen_t clientLength = sizeof(client);
            ssize_t n = ::recvfrom(front, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client),
                                   &clientLength);
            if (n <= 0) {
                continue;
            }
            // The same endpoint accompanies the query and its response, and the DNS name is read
            // from it after each filter call.
            auto endpoint = std::make_shared<zvproxy::EndPointAdapter>(
                boost::asio::ip::address_v4::loopback(), 53, 17, "", 0, 0);
            std::string tag =
                filter.filterDnsPacket(std::span<uint8_t>(buffer, static_cast<size_t>(n)), endpoint);
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.emplace_back("query " + endpoint->getDnsName(), tag);
            }
            ::sendto(back, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&server),
                     sizeof(server));
            // Without an answer the query entry stays alone in the list, so the final comparison
            // fails instead of the relay hanging.
            if (!readable(back, 2000)) {
                continue;
            }
            ssize_t m = ::recv(back, buffer, sizeof(buffer), 0);
            if (m <= 0) {
                continue;
            }
            // The filter may change the addresses inside the buffer, and those same bytes are then
            // sent on, so dig sees what an application would see.
            tag = filter.filterDnsPacket(std::span<uint8_t>(buffer, static_cast<size_t>(m)), endpoint);
            {
                std::lock_guard<std::mutex> lock(mutex);
                seen.emplace_back("response " + endpoint->getDnsName(), tag);
            }
            ::sendto(front, buffer, static_cast<size_t>(m), 0, reinterpret_cast<sockaddr*>(&client),
                     clientLength);
        }
        ::close(front);
        ::close(back);
    });

    // A single try matters: a retry would put a second query into the recorded list.
    auto dig = [&](const std::string& name) {
        return run("ip netns exec " + ns + " dig +short +tries=1 +time=3 -p 5300 @127.0.0.1 " + name + " A");
    };
    // One second longer than the relay's own limit, so the relay normally reports its failure
    // first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (!ready && !failed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ready) << "dnsmasq did not answer";
    // The order counts. alias.example resolves to the same two addresses as multi.example, and
    // asking for multi.example later lets its routing tag replace the earlier one. The capitals in
    // GAME.example check that matching ignores case.
    std::string alias = dig("alias.example");
    std::string game = dig("GAME.example");
    std::string multi = dig("multi.example");
    std::string pinned = dig("pinned.example");
    stop = true;
    relay.join();
    ASSERT_FALSE(failed);

    EXPECT_NE(alias.find("multi.example."), std::string::npos) << alias;
    EXPECT_NE(game.find("198.51.100.20"), std::string::npos) << game;
    EXPECT_NE(multi.find("203.0.113.5"), std::string::npos) << multi;
    EXPECT_NE(multi.find("203.0.113.6"), std::string::npos) << multi;
    EXPECT_EQ(pinned, "10.1.2.3\n") << "the application sees the pinned address";

    // multi.example changes tag between the two directions: the query finds no DNS server entry
    // and takes the default, while the response follows the routing rule. alias.example stays on
    // the default even though its CNAME leads to multi.example.
    std::vector<std::pair<std::string, std::string>> expected = {
        {"query alias.example", "tunnel"},  {"response alias.example", "tunnel"},
        {"query game.example", "cn2"},      {"response game.example", "cn2"},
        {"query multi.example", "tunnel"},  {"response multi.example", "local"},
        {"query pinned.example", "tunnel"}, {"response pinned.example", "tunnel"},
    };
    EXPECT_EQ(seen, expected);

    // The route table takes addresses in host order, while inet_addr gives network order.
    auto route = [&](const char* address) {
        return filter.routeManager()->lookUpRoute(ntohl(inet_addr(address)));
    };
    EXPECT_EQ(route("198.51.100.20"), "cn2");
    EXPECT_EQ(route("203.0.113.5"), "local") << "the later multi.example answer replaced the alias one";
    EXPECT_EQ(route("203.0.113.6"), "local");
    EXPECT_EQ(route("10.1.2.3"), "tunnel");
    // Learned: the game address, the two multi addresses and the pinned one;
    // the server's own answer for the pinned name is not among them.
    EXPECT_EQ(filter.routeManager()->learnedCount(), 4u);
}

}  // namespace
