// End to end in namespaces the test makes: the TUN session brings its device,
// routes and DNS up inside the client namespace, the kernel's own ping and UDP
// go through the packet I/O, and stop leaves no trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <fstream>
#include <sstream>

#include <cstdlib>
#include <filesystem>

#include "testbed/netns/testNet.h"

using namespace std::chrono_literals;
using zvtest::Child;
using zvtest::TestNet;

namespace {

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Snapshot {
    std::string addr, route, resolver;
};

void expect_same(const Snapshot& after, const Snapshot& before) {
    EXPECT_EQ(after.addr, before.addr);
    EXPECT_EQ(after.route, before.route);
    EXPECT_EQ(after.resolver, before.resolver);
}

class NetnsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root for network namespaces";
        net_ = std::make_unique<TestNet>("zvt" + std::to_string(::getpid() % 100000));
        ASSERT_TRUE(net_->ok()) << net_->error();
        char tmpl[] = "/tmp/zvtun-state-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        state_dir_ = tmpl;
    }
    void TearDown() override {
        net_.reset();
        if (!state_dir_.empty())
            std::filesystem::remove_all(state_dir_);
    }

    Snapshot snapshot() {
        Snapshot s;
        EXPECT_EQ(TestNet::exec(net_->client(), {"/sbin/ip", "-j", "addr"}, &s.addr), 0);
        EXPECT_EQ(TestNet::exec(net_->client(), {"/sbin/ip", "-j", "route"}, &s.route), 0);
        s.resolver = read_all(net_->resolver_file());
        return s;
    }

    std::unique_ptr<Child> driver(bool restore = false) {
        std::vector<std::string> argv = {"/sbin/ip", "netns",   "exec",    net_->client(),
                                         TUN_DRIVER, "--state", state_dir_};
        if (restore)
            argv.push_back("--restore");
        return std::make_unique<Child>(argv);
    }

    std::string in_client(const std::vector<std::string>& argv) {
        std::string out;
        TestNet::exec(net_->client(), argv, &out);
        return out;
    }

    std::unique_ptr<TestNet> net_;
    std::string state_dir_;
};

sockaddr_in addr_of(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

std::string recv_within(int fd, std::chrono::milliseconds t) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(t.count())) <= 0)
        return {};
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST_F(NetnsTest, SessionCarriesPacketsAndStopLeavesNoTrace) {
    const Snapshot before = snapshot();
    auto d = driver();
    const std::string up = d->wait_line("UP ", 15s);
    ASSERT_EQ(up, "UP utun0 10.10.10.2 10.10.10.1") << d->transcript();

    // Device, address, MTU, routes and DNS as the option text describes them.
    const std::string link = in_client({"/sbin/ip", "-o", "addr", "show", "dev", "utun0"});
    EXPECT_NE(link.find("inet 10.10.10.2/24"), std::string::npos) << link;
    EXPECT_NE(in_client({"/sbin/ip", "link", "show", "dev", "utun0"}).find("mtu 1500"), std::string::npos);
    const std::string routes = in_client({"/sbin/ip", "route"});
    for (const char* r : {"6.6.6.6 via 10.10.10.1 dev utun0", "1.0.0.0/8 via 10.10.10.1 dev utun0",
                          "8.0.0.0/5 via 10.10.10.1 dev utun0", "128.0.0.0/1 via 10.10.10.1 dev utun0",
                          "default via 10.200.1.1"}) {
        EXPECT_NE(routes.find(r), std::string::npos) << r << "\n" << routes;
    }
    const std::string resolv = read_all(net_->resolver_file());
    EXPECT_NE(resolv.find("nameserver 10.10.10.1\n"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find("10.200.1.1"), std::string::npos) << resolv;
    EXPECT_EQ(resolv.find("search test.example"), std::string::npos) << resolv;
    EXPECT_NE(resolv.find("options ndots:1"), std::string::npos) << resolv;

    // The kernel's ping reaches the packet I/O, and the reply written back reaches the kernel.
    EXPECT_EQ(TestNet::exec(net_->client(), {"/bin/ping", "-n", "-c", "1", "-W", "5", "6.6.6.6"}), 0)
        << d->transcript();
    EXPECT_NE(d->wait_line("PKT 1 10.10.10.2 6.6.6.6", 5s), "") << d->transcript();

    // UDP likewise.
    const int udp = TestNet::socket_in(net_->client(), AF_INET, SOCK_DGRAM);
    ASSERT_GE(udp, 0);
    const sockaddr_in to = addr_of("6.6.6.6", 9999);
    ASSERT_EQ(::sendto(udp, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
    EXPECT_EQ(recv_within(udp, 5000ms), "hello");
    EXPECT_NE(d->wait_line("PKT 17 10.10.10.2 6.6.6.6", 5s), "") << d->transcript();
    ::close(udp);

    // The routes cover the host's address, yet a protected socket leaves by the uplink.
    const int sink = TestNet::socket_in(net_->host(), AF_INET, SOCK_DGRAM);
    ASSERT_GE(sink, 0);
    const sockaddr_in bind_to = addr_of(TestNet::host_ip(), 7777);
    ASSERT_EQ(::bind(sink, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to), 0);
    ASSERT_TRUE(d->send_line("PLAIN-SEND 10.200.2.2 7777 viatun"));
    EXPECT_NE(d->wait_line("PKT 17 10.10.10.2 10.200.2.2", 5s), "") << d->transcript();
    ASSERT_TRUE(d->send_line("PROTECT-SEND 10.200.2.2 7777 viaphys"));
    EXPECT_EQ(d->wait_line("PROTECTED", 5s), "PROTECTED " + net_->client_uplink() + " sent")
        << d->transcript();
    EXPECT_EQ(recv_within(sink, 5000ms), "viaphys");
    ::close(sink);

    ASSERT_TRUE(d->send_line("STOP"));
    EXPECT_NE(d->wait_line("STOPPED", 15s), "") << d->transcript();
    EXPECT_EQ(d->wait_exit(10s), 0);
    expect_same(snapshot(), before);
}

TEST_F(NetnsTest, TakesFirstFreeUnit) {
    ASSERT_EQ(TestNet::exec(net_->client(), {"/sbin/ip", "tuntap", "add", "dev", "utun0", "mode", "tun"}), 0);
    ASSERT_EQ(TestNet::exec(net_->client(), {"/sbin/ip", "tuntap", "add", "dev", "utun1", "mode", "tun"}), 0);
    const Snapshot before = snapshot();
    auto d = driver();
    EXPECT_EQ(d->wait_line("UP ", 15s), "UP utun2 10.10.10.2 10.10.10.1") << d->transcript();
    ASSERT_TRUE(d->send_line("STOP"));
    EXPECT_EQ(d->wait_exit(15s), 0) << d->transcript();
    expect_same(snapshot(), before);
}

TEST_F(NetnsTest, FailingCommandIsAnErrorAndRevertsCleanly) {
    // A route the set-up cannot add (it exists already) makes one `ip` command fail.
    ASSERT_EQ(TestNet::exec(net_->client(), {"/sbin/ip", "route", "add", "6.6.6.6/32", "dev", "lo"}), 0);
    const Snapshot before = snapshot();
    auto d = driver();
    const std::string err = d->wait_line("ERROR ", 15s);
    EXPECT_EQ(err.rfind("ERROR 18 tun_mac_setup: 1 set-up step(s) of utun0 failed", 0), 0u)
        << d->transcript();
    EXPECT_EQ(d->transcript().find("SUCCEEDED"), std::string::npos);
    EXPECT_EQ(d->wait_exit(15s), 3);
    expect_same(snapshot(), before);
}

TEST_F(NetnsTest, KillThenRestartRestoresDns) {
    const Snapshot before = snapshot();
    auto d = driver();
    ASSERT_NE(d->wait_line("UP ", 15s), "") << d->transcript();
    ASSERT_NE(read_all(net_->resolver_file()), before.resolver);
    d->kill9();
    // The device went with the process; the resolver file is left changed.
    EXPECT_NE(read_all(net_->resolver_file()), before.resolver);

    auto r = driver(true);
    EXPECT_EQ(r->wait_line("RESTORED", 15s), "RESTORED") << r->transcript();
    EXPECT_EQ(r->wait_exit(10s), 0);
    expect_same(snapshot(), before);

    // A normal start and stop after that still leaves everything as it was.
    auto again = driver();
    ASSERT_NE(again->wait_line("UP ", 15s), "") << again->transcript();
    ASSERT_TRUE(again->send_line("STOP"));
    EXPECT_EQ(again->wait_exit(15s), 0);
    expect_same(snapshot(), before);
}
