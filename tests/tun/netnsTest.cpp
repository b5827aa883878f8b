// End to end in namespaces the test makes: the TUN session brings its device,
// routes and DNS up inside the client namespace, the kernel's own ping and UDP
// go through the packet I/O, and stop leaves no trace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <sstream>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/dynstore/dynamicStore.h"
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

    // ZV_TUN_DRIVER names another build's driver (to try a candidate).
    static std::string driver_path() {
        const char* other = std::getenv("ZV_TUN_DRIVER");
        return other != nullptr && *other != '\0' ? other : TUN_DRIVER;
    }

    std::unique_ptr<Child> driver(bool restore = false) {
        std::vector<std::string> argv = {"/sbin/ip",    "netns",   "exec",    net_->client(),
                                         driver_path(), "--state", state_dir_};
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

namespace {

// A state folder on a tmpfs of its own (16 pages), filled until only some
// pages stay free, or mounted read-only.
class StateFolder {
  public:
    explicit StateFolder(bool read_only) {
        char tmpl[] = "/tmp/zvtun-tmpfs-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr)
            return;
        path_ = tmpl;
        mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
        if (mounted_ && read_only)
            mounted_ = ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k") == 0;
    }
    ~StateFolder() {
        if (mounted_)
            ::umount2(path_.c_str(), MNT_DETACH);
        if (!path_.empty())
            ::rmdir(path_.c_str());
    }
    bool ok() const { return mounted_; }
    std::string state() const { return path_ + "/state"; }
    long free_pages() const {
        struct statvfs v {};
        return ::statvfs(path_.c_str(), &v) == 0 ? static_cast<long>(v.f_bavail) : -1;
    }
    // Fills the folder until `pages` stay free.
    void fill_to(long pages) {
        std::ofstream filler(path_ + "/filler", std::ios::app | std::ios::binary);
        const std::string page(4096, 'x');
        for (long n = free_pages() - pages; n > 0 && filler; --n)
            filler.write(page.data(), static_cast<std::streamsize>(page.size())) << std::flush;
    }

  private:
    std::string path_;
    bool mounted_ = false;
};

// What a resolver reads in a resolver file: its servers and search domains.
zvproxy::DSDictionary meaning(const std::string& text) {
    return zvproxy::LinuxDynamicStore::parse_resolver(text);
}

bool empty_or_absent(const std::string& dir) {
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

// Temporary copies in the directory, of every writer or of one.
std::vector<std::string> temporaries(const std::string& dir, const std::string& pid = {}) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const size_t at = name.find(zvproxy::kTemporaryInfix);
        if (at != std::string::npos &&
            (pid.empty() || name.compare(at + std::string(zvproxy::kTemporaryInfix).size(), pid.size() + 1,
                                         pid + ".") == 0)) {
            found.push_back(name);
        }
    }
    return found;
}

// The test's folders and namespaces live in a mount namespace of its own, so
// that they go with the test whatever happens.
class NetnsMountTest : public NetnsTest {
  protected:
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "needs root for network and mount namespaces";
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
        NetnsTest::SetUp();
    }
};

}  // namespace

// A start whose restore record cannot be saved (a full or read-only state
// folder) changes nothing and says why; with room for the record it runs, and
// the stop, or the restore after a kill, puts everything back also when the
// folder is full by then: what they remove needs no room.
TEST_F(NetnsMountTest, StateFolderFullOrReadOnly) {
    struct Case {
        const char* name;
        long free_pages;
        bool read_only;
        const char* refusal;  // nullptr: the start runs
    };
    const Case cases[] = {
        {"0 pages free", 0, false, "No space left on device"},
        {"1 page free", 1, false, "No space left on device"},
        {"2 pages free", 2, false, nullptr},
        {"read-only", -1, true, "Read-only file system"},
    };
    const Snapshot before = snapshot();
    const std::string kept = state_dir_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateFolder folder(c.read_only);
        ASSERT_TRUE(folder.ok()) << std::strerror(errno);
        state_dir_ = folder.state();
        if (c.free_pages >= 0) {
            folder.fill_to(c.free_pages);
            ASSERT_EQ(folder.free_pages(), c.free_pages);
        }
        auto d = driver();
        if (c.refusal != nullptr) {
            const std::string err = d->wait_line("ERROR ", 15s);
            EXPECT_EQ(err.rfind("ERROR 18 tun_mac_setup: the DNS settings of utun0 were not changed", 0), 0u)
                << d->transcript();
            EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
            EXPECT_EQ(d->wait_exit(15s), 3);
            expect_same(snapshot(), before);
            EXPECT_TRUE(empty_or_absent(state_dir_));
            continue;
        }
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(killed ? "killed, then restored" : "stopped");
            auto run = killed ? driver() : std::move(d);
            ASSERT_EQ(run->wait_line("UP ", 15s), "UP utun0 10.10.10.2 10.10.10.1") << run->transcript();
            EXPECT_NE(read_all(net_->resolver_file()).find("nameserver 10.10.10.1\n"), std::string::npos);
            folder.fill_to(0);
            if (killed) {
                run->kill9();
                auto r = driver(true);
                EXPECT_EQ(r->wait_line("RESTORED", 15s), "RESTORED") << r->transcript();
                EXPECT_EQ(r->wait_exit(10s), 0);
            } else {
                ASSERT_TRUE(run->send_line("STOP"));
                EXPECT_EQ(run->wait_exit(15s), 0) << run->transcript();
            }
            expect_same(snapshot(), before);
            EXPECT_TRUE(empty_or_absent(state_dir_));
            std::filesystem::remove(std::filesystem::path(state_dir_).parent_path() / "filler");
            folder.fill_to(c.free_pages);
        }
    }
    state_dir_ = kept;
}

// The user's network changes while the acceleration runs (another network's
// DHCP rewrites the resolver file): the stop leaves that file as it is, and
// nothing of the earlier network is written back, also when the state folder
// had room for the marker and the record only.
TEST_F(NetnsMountTest, ResolverRewrittenMeanwhileIsKept) {
    StateFolder folder(false);
    ASSERT_TRUE(folder.ok());
    const std::string kept = state_dir_;
    state_dir_ = folder.state();
    folder.fill_to(2);
    auto d = driver();
    ASSERT_NE(d->wait_line("UP ", 15s), "") << d->transcript();
    const std::string other = "# another network\nnameserver 10.200.1.99\nsearch cafe.example\n";
    { std::ofstream(net_->resolver_file(), std::ios::trunc) << other; }
    ASSERT_TRUE(d->send_line("STOP"));
    EXPECT_NE(d->wait_line("NOTE ", 15s).find("was changed by another program"), std::string::npos)
        << d->transcript();
    EXPECT_EQ(d->wait_exit(15s), 0);
    EXPECT_EQ(read_all(net_->resolver_file()), other);
    EXPECT_TRUE(empty_or_absent(state_dir_));
    state_dir_ = kept;
}

// The resolver file that `ip netns exec` binds over /etc/resolv.conf cannot be
// renamed over. Its restore is killed at each of its steps in turn (the N-th
// call of each kind of write, through strace's fault injection): the file is
// never empty and always reads as the tunnel's or the user's settings, no
// temporary copy is made beside the namespace's or the host's resolver file,
// and the next restore puts it back byte for byte.
TEST_F(NetnsTest, RestoreKilledAtEachStepLeavesEitherText) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace (Debian package strace)";
    const Snapshot before = snapshot();
    {
        auto d = driver();
        ASSERT_EQ(d->wait_line("UP ", 15s), "UP utun0 10.10.10.2 10.10.10.1") << d->transcript();
        d->kill9();
    }
    const std::string applied = read_all(net_->resolver_file());
    ASSERT_NE(meaning(applied), meaning(before.resolver));
    const std::string saved = state_dir_ + "-applied";
    std::filesystem::copy(state_dir_, saved, std::filesystem::copy_options::recursive);
    const std::string trace = state_dir_ + "-trace";
    const std::string netns_dir = "/etc/netns/" + net_->client();
    const char* const asan_options = std::getenv("ASAN_OPTIONS");
    const std::string traced_asan_options = std::string("ASAN_OPTIONS=") +
                                            (asan_options ? std::string(asan_options) + ":" : "") +
                                            "detect_leaks=0";
    int kills = 0;
    for (const char* step : {"write", "pwrite64", "ftruncate", "fsync", "rename", "unlink", "symlink"}) {
        for (int n = 1; n < 200; ++n) {
            SCOPED_TRACE(std::string("killed at ") + step + " number " + std::to_string(n));
            std::filesystem::remove_all(state_dir_);
            std::filesystem::copy(saved, state_dir_, std::filesystem::copy_options::recursive);
            { std::ofstream(net_->resolver_file(), std::ios::trunc) << applied; }
            // A sanitizer build's leak check stops the program's threads with
            // ptrace at its exit, which a program strace already traces refuses
            // (and the run then never ends well): it is off for the traced run.
            const int status = TestNet::exec(
                net_->client(), {"/usr/bin/env", traced_asan_options, "/usr/bin/strace", "-f", "-qq", "-o",
                                 trace, "-e", std::string("trace=") + step, "-e",
                                 std::string("inject=") + step + ":signal=KILL:when=" + std::to_string(n),
                                 driver_path(), "--state", state_dir_, "--restore"});
            if (status == 0)
                break;
            ++kills;
            const std::string now = read_all(net_->resolver_file());
            EXPECT_FALSE(now.empty());
            EXPECT_TRUE(meaning(now) == meaning(applied) || meaning(now) == meaning(before.resolver)) << now;
            std::string pid;
            std::istringstream(read_all(trace)) >> pid;
            const auto beside_host = temporaries("/etc", pid);
            EXPECT_TRUE(beside_host.empty()) << "a copy beside the host's /etc/resolv.conf";
            for (const auto& name : beside_host)
                std::filesystem::remove("/etc/" + name);
            // The next restore puts everything back.
            auto r = driver(true);
            EXPECT_EQ(r->wait_exit(10s), 0) << r->transcript();
            EXPECT_TRUE(r->transcript().find("RESTORED") != std::string::npos ||
                        r->transcript().find("NOTHING") != std::string::npos)
                << r->transcript();
            expect_same(snapshot(), before);
            EXPECT_TRUE(empty_or_absent(state_dir_));
            EXPECT_TRUE(temporaries(netns_dir).empty());
        }
    }
    EXPECT_GT(kills, 3);
    std::cout << kills << " restores killed, each at another step, and put right\n";
    std::filesystem::remove_all(saved);
    std::filesystem::remove(trace);
}
