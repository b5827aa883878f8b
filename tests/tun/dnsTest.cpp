#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "daemon/netconf/dsDict.h"
#include "daemon/netconf/macDns.h"
#include "daemon/netconf/proxySettings.h"
#include "daemon/tun/client/tunBuilderCapture.h"
#include "platform/dynstore/dynamicStore.h"

using namespace zvproxy;
using Strings = std::vector<std::string>;

namespace {

std::string err_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

const char* kPrimaryDns = "Setup:/Network/Service/eth0/DNS";
const char* kInfo = "State:/Network/Service/proxyConnect/Info";

DSDictionary global(const std::string& service) {
    return {
        {"PrimaryInterface", service}, {"PrimaryService", service}, {"Router", std::string("192.168.1.1")}};
}

MacDNS::Config redirect_config() {
    TunBuilderCapture c;
    c.tun_builder_add_dns_server("10.10.10.1", false);
    return MacDNS::Config(c);
}

class StoreFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        set_dynamic_store(&store);
        dns_purge_settings().command.clear();
    }
    void TearDown() override { set_dynamic_store(nullptr); }
    MemoryDynamicStore store;
};

}  // namespace

TEST_F(StoreFixture, SavedPriorValues) {
    // An absent key: the marker is saved, and restoring leaves nothing, so the key goes.
    {
        DSDict d(store, "zv", "Setup:/K");
        EXPECT_TRUE(d.snapshot.empty());
        d.save_prior("A");
        d.set("A", std::string("new"));
        EXPECT_TRUE(d.write_to_store());
        EXPECT_EQ(std::get<std::string>(store.copy_value("Setup:/K")->at("zvOrigA")), "zvDeleteValue");
    }
    {
        DSDict d(store, "zv", "Setup:/K");
        d.begin_modify();
        d.restore_prior();
        EXPECT_TRUE(d.write_to_store());
        EXPECT_FALSE(store.has("Setup:/K"));
    }
    // Applied twice: the first prior value survives.
    store.put("Setup:/P", {{"A", int32_t{1}}, {"zvOrig", std::string("kept")}});
    for (int round = 0; round < 2; ++round) {
        DSDict d(store, "zv", "Setup:/P");
        d.save_prior("A");
        d.set("A", int32_t{10 + round});
        d.write_to_store();
    }
    EXPECT_EQ(std::get<int32_t>(store.copy_value("Setup:/P")->at("zvOrigA")), 1);
    {
        DSDict d(store, "zv", "Setup:/P");
        d.begin_modify();
        d.modified->erase("A");  // K absent at restore time still comes back
        d.restore_prior();
        d.write_to_store();
    }
    EXPECT_EQ(*store.copy_value("Setup:/P"),
              (DSDictionary{{"A", int32_t{1}}, {"zvOrig", std::string("kept")}}));
    // No change, no write; removing a changed dictionary is refused.
    DSDict d(store, "zv", "Setup:/P");
    d.begin_modify();
    EXPECT_FALSE(d.write_to_store());
    EXPECT_TRUE(d.remove_from_store());
    DSDict e(store, "zv", "Setup:/Q");
    e.set("x", std::string("y"));
    EXPECT_EQ(err_of([&] { e.remove_from_store(); }),
              "dsdict_error: internal error: remove_from_store called on modified dict");
    store.fail_writes = true;
    EXPECT_FALSE(e.write_to_store());
}

TEST_F(StoreFixture, RedirectDnsAppliesOnceAndRestoresOnTheChangedService) {
    store.put("State:/Network/Global/IPv4", global("eth0"));
    store.put(kPrimaryDns, {{"ServerAddresses", Strings{"192.168.1.1"}}, {"SearchDomains", Strings{"lan"}}});
    const DSDictionary original = *store.copy_value(kPrimaryDns);

    MacDNS dns;
    EXPECT_TRUE(dns.setdns(redirect_config()));
    const auto applied = *store.copy_value(kPrimaryDns);
    EXPECT_EQ(std::get<Strings>(applied.at("ServerAddresses")), Strings{"10.10.10.1"});
    EXPECT_EQ(std::get<int32_t>(applied.at("SearchOrder")), 5000);
    EXPECT_EQ(applied.count("SearchDomains"), 0u);
    EXPECT_EQ(std::get<Strings>(applied.at("proxyConnectOrigServerAddresses")), Strings{"192.168.1.1"});
    EXPECT_EQ(std::get<std::string>(applied.at("proxyConnectOrigSearchOrder")), "proxyConnectDeleteValue");
    EXPECT_EQ(std::get<std::string>(store.copy_value(kInfo)->at("PrimaryService")), "eth0");
    EXPECT_FALSE(dns.setdns(redirect_config()));  // nothing new to write

    // The primary service moves before the revert: the changed one is restored.
    store.put("State:/Network/Global/IPv4", global("wlan0"));
    store.put("Setup:/Network/Service/wlan0/DNS", {{"ServerAddresses", Strings{"172.16.0.1"}}});
    MacDNS fresh;
    EXPECT_TRUE(fresh.resetdns());
    EXPECT_EQ(*store.copy_value(kPrimaryDns), original);
    EXPECT_EQ(*store.copy_value("Setup:/Network/Service/wlan0/DNS"),
              (DSDictionary{{"ServerAddresses", Strings{"172.16.0.1"}}}));
    EXPECT_FALSE(store.has(kInfo));
}

TEST_F(StoreFixture, NoPrimaryServiceAndSplitMode) {
    MacDNS dns;
    EXPECT_FALSE(dns.setdns(redirect_config()));
    EXPECT_FALSE(dns.resetdns());

    store.put("State:/Network/Global/IPv4", global("eth0"));
    TunBuilderCapture c;
    c.tun_builder_add_dns_server("10.10.10.1", false);
    c.tun_builder_add_search_domain("corp.example");
    const MacDNS::Config split(c);
    EXPECT_FALSE(split.redirect_dns);
    EXPECT_EQ(split.to_string(), "RD=0 SO=5000 DNS=10.10.10.1 DOM=corp.example ADS=");
    EXPECT_TRUE(dns.setdns(split));
    const auto d = *store.copy_value("State:/Network/Service/proxyConnect/DNS");
    EXPECT_EQ(std::get<int32_t>(d.at("SupplementalMatchDomainsNoSearch")), 1);
    EXPECT_FALSE(store.has(kPrimaryDns));
    EXPECT_TRUE(dns.resetdns());
    EXPECT_FALSE(store.has("State:/Network/Service/proxyConnect/DNS"));
    c.tun_builder_reroute_gw(true, false, 0x103);
    EXPECT_TRUE(MacDNS::Config(c).redirect_dns);
}

TEST_F(StoreFixture, DnsActionsAndProxy) {
    store.put("State:/Network/Global/IPv4", global("eth0"));
    store.put("Setup:/Network/Service/eth0/Proxies", {{"ProxyAutoConfigEnable", int32_t{0}}});
    MacProxySettings::Ptr p(new MacProxySettings("http://pac.example/p"));
    ProxySettings::ProxyAction apply(p, false), revert(p, true);
    std::ostringstream os;
    apply.execute(os);
    apply.execute(os);
    auto d = *store.copy_value("Setup:/Network/Service/eth0/Proxies");
    EXPECT_EQ(std::get<int32_t>(d.at("ProxyAutoConfigEnable")), 1);
    EXPECT_EQ(std::get<int32_t>(d.at("VintrelConnectOrigProxyAutoConfigEnable")), 0);
    revert.execute(os);
    EXPECT_EQ(*store.copy_value("Setup:/Network/Service/eth0/Proxies"),
              (DSDictionary{{"ProxyAutoConfigEnable", int32_t{0}}}));
    EXPECT_EQ(
        os.str(),
        "ProxyAction: auto config: http://pac.example/p\nProxyAction: auto config: http://pac.example/p\n"
        "ProxyAction: auto config: http://pac.example/p\n");
    MacProxySettings::Ptr empty(new MacProxySettings(""));
    EXPECT_EQ(ProxySettings::ProxyAction(empty, false).to_string(), "");
    store.put("State:/Network/Global/IPv4", {});
    EXPECT_EQ(err_of([&] { p->set_proxy(false); }), "macproxy_error: no primary service");

    MacDNSWatchdog::Ptr w(new MacDNSWatchdog());
    MacDNS::Config::Ptr cfg(new MacDNS::Config(redirect_config()));
    EXPECT_EQ(
        MacDNSWatchdog::DNSAction(w, cfg, MacDNSWatchdog::DNS_PURGE | MacDNSWatchdog::DNS_ENABLE).to_string(),
        "MacDNSAction: FLAGS=EF RD=1 SO=5000 DNS=10.10.10.1 DOM= ADS=");
}

TEST(LinuxDynamicStore, ResolverFileComesBackByteForByte) {
    const auto dir = std::filesystem::temp_directory_path() / ("zvstore-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string resolv = (dir / "resolv.conf").string();
    const std::string original =
        "# made by hand\nnameserver 192.168.1.1\nnameserver 192.168.1.2\n"
        "search lan example\noptions edns0\n";
    { std::ofstream(resolv) << original; }
    LinuxDynamicStore store(DynamicStoreSettings{(dir / "state").string(), resolv});
    const std::string key = "Setup:/Network/Service/eth0/DNS";
    auto d = *store.copy_value(key);
    EXPECT_EQ(std::get<Strings>(d.at("ServerAddresses")), (Strings{"192.168.1.1", "192.168.1.2"}));
    EXPECT_EQ(std::get<Strings>(d.at("SearchDomains")), (Strings{"lan", "example"}));

    {
        DSDict p(store, "proxyConnect", key);
        p.save_prior("ServerAddresses");
        p.set("ServerAddresses", Strings{"10.10.10.1"});
        p.save_prior("SearchDomains");
        p.save_prior("SearchOrder");
        p.set("SearchOrder", int32_t{5000});
        EXPECT_TRUE(p.write_to_store());
    }
    std::string now;
    ASSERT_TRUE(read_file(resolv, now));
    EXPECT_NE(now.find("nameserver 10.10.10.1\n"), std::string::npos);
    EXPECT_EQ(now.find("192.168.1.1"), std::string::npos);
    EXPECT_NE(now.find("options edns0"), std::string::npos);
    // A new store object (a new process) still sees the saved values.
    LinuxDynamicStore after_crash(DynamicStoreSettings{(dir / "state").string(), resolv});
    {
        DSDict p(after_crash, "proxyConnect", key);
        EXPECT_EQ(std::get<Strings>(p.snapshot.at("proxyConnectOrigServerAddresses")),
                  (Strings{"192.168.1.1", "192.168.1.2"}));
        p.begin_modify();
        p.restore_prior();
        EXPECT_TRUE(p.write_to_store());
    }
    ASSERT_TRUE(read_file(resolv, now));
    EXPECT_EQ(now, original);
    EXPECT_FALSE(std::filesystem::exists(dir / "state" / "resolver.orig"));
    EXPECT_FALSE(std::filesystem::exists(dir / "state" / "resolver.json"));

    // Values that would add lines to the file are refused.
    EXPECT_FALSE(store.set_value(key, {{"ServerAddresses", Strings{"1.1.1.1\nnameserver 6.6.6.6"}}}));
    ASSERT_TRUE(read_file(resolv, now));
    EXPECT_EQ(now, original);
    // The routing views cannot be written; other keys persist in the state directory.
    EXPECT_FALSE(store.set_value("State:/Network/Global/IPv4", {}));
    EXPECT_TRUE(store.set_value("State:/Network/Service/x/Info", {{"PrimaryService", std::string("eth0")}}));
    EXPECT_TRUE(after_crash.copy_value("State:/Network/Service/x/Info").has_value());
    EXPECT_TRUE(store.remove_value("State:/Network/Service/x/Info"));
    EXPECT_FALSE(after_crash.copy_value("State:/Network/Service/x/Info").has_value());
    std::filesystem::remove_all(dir);
}

// Two engines in two namespaces replace resolver files that live side by side
// in one directory: neither may lose its write to the other's temporary copy.
TEST(LinuxDynamicStore, ConcurrentReplacementsOfOneFileAllLand) {
    const auto dir = std::filesystem::temp_directory_path() / ("zvatomic-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "resolv.conf").string();
    const std::string first(4096, 'a'), second(4096, 'b');
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& data) {
        for (int i = 0; i < 300; ++i) {
            if (!write_file_atomic(path, data)) {
                ++failures;
            }
        }
    };
    std::thread a(writer, first), b(writer, second);
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0);
    std::string now;
    ASSERT_TRUE(read_file(path, now));
    EXPECT_TRUE(now == first || now == second);
    // No temporary copy is left behind.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove_all(dir);
}

namespace {

// The Linux store with a fixed primary service, so that the apply does not
// depend on the host's routes.
class FixedRouteStore : public LinuxDynamicStore {
  public:
    using LinuxDynamicStore::LinuxDynamicStore;
    std::optional<DSDictionary> copy_value(const std::string& key) override {
        if (key == "State:/Network/Global/IPv4")
            return global("eth0");
        if (key == "State:/Network/Global/IPv6")
            return std::nullopt;
        return LinuxDynamicStore::copy_value(key);
    }
};

bool any_temporary(const std::filesystem::path& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().filename().string().find(kTemporaryInfix) != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

// A process applying the tunnel's DNS is killed (SIGKILL) at moments spread
// over the whole apply, then a new process restores what it left. Every trial
// must give back the resolver file byte for byte, leave no restore state and
// no temporary copy behind; the restore marker is saved before the resolver
// file is touched, so no moment is without it.
TEST(LinuxDynamicStore, KillAtAnyMomentOfTheApplyIsRestored) {
    const auto dir = std::filesystem::temp_directory_path() / ("zvkill-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "etc");
    const std::string resolv = (dir / "etc" / "resolv.conf").string();
    const std::string state = (dir / "state").string();
    const std::string original = "# home\nnameserver 192.168.1.1\nsearch lan\noptions ndots:1\n";
    dns_purge_settings().command.clear();

    // One apply in a child; answers the child's status and how long the apply
    // took (µs), or is killed `kill_after` µs after the child said it begins.
    auto trial = [&](long kill_after, long* took) {
        { std::ofstream(resolv, std::ios::trunc) << original; }
        int go[2];
        EXPECT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(go[0]);
            FixedRouteStore store(DynamicStoreSettings{state, resolv});
            set_dynamic_store(&store);
            MacDNS dns("proxyConnect");
            const auto begin = std::chrono::steady_clock::now();
            [[maybe_unused]] ssize_t n = ::write(go[1], "g", 1);
            const bool changed = dns.setdns(redirect_config());
            const long us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - begin)
                                .count();
            n = ::write(go[1], &us, sizeof us);
            _exit(changed ? 0 : 1);
        }
        ::close(go[1]);
        char g = 0;
        EXPECT_EQ(::read(go[0], &g, 1), 1);
        if (kill_after >= 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(kill_after));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        long us = 0;
        if (::read(go[0], &us, sizeof us) == static_cast<ssize_t>(sizeof us) && took != nullptr)
            *took = us;
        ::close(go[0]);
        return status;
    };

    // How long an apply takes here, unkilled (and that it changes the file).
    long longest = 0;
    for (int i = 0; i < 5; ++i) {
        long took = 0;
        ASSERT_EQ(trial(-1, &took), 0);
        longest = std::max(longest, took);
        std::string now;
        ASSERT_TRUE(read_file(resolv, now));
        ASSERT_NE(now, original);
        std::filesystem::remove_all(state);
    }

    const int trials = 120;
    int restored = 0;
    for (int i = 0; i < trials; ++i) {
        std::filesystem::remove_all(state);
        // Spread over the apply and a little past its end.
        trial(static_cast<long>((longest * 3 / 2) * i / trials), nullptr);
        FixedRouteStore store(DynamicStoreSettings{state, resolv});
        set_dynamic_store(&store);
        store.remove_stale_temporaries();
        MacDNS dns("proxyConnect");
        dns.restore_after_crash();
        std::string now;
        read_file(resolv, now);
        const bool clean = !dns.crash_state_left() && !any_temporary(dir / "etc") &&
                           (!std::filesystem::exists(state) || std::filesystem::is_empty(state));
        if (now == original && clean) {
            ++restored;
        } else {
            ADD_FAILURE() << "trial " << i << " killed after " << (longest * 3 / 2) * i / trials
                          << " us: resolver " << (now == original ? "restored" : "left changed:\n" + now)
                          << (clean ? "" : ", state or temporary copies left");
        }
        set_dynamic_store(nullptr);
    }
    EXPECT_EQ(restored, trials);
    std::cout << restored << "/" << trials << " kills restored byte for byte (apply takes up to " << longest
              << " us)\n";
    std::filesystem::remove_all(dir);
}

// Temporary copies are removed only when their writer has ended, an ended
// writer that is not reaped yet included; a running writer's copy stays.
TEST(LinuxDynamicStore, StaleTemporariesOfEndedWritersGo) {
    const auto dir = std::filesystem::temp_directory_path() / ("zvstale-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const pid_t ended = ::fork();
    if (ended == 0)
        _exit(0);
    // Not reaped until the end: a zombie while the copies are looked at.
    for (int i = 0; i < 200; ++i) {
        std::string stat;
        read_file("/proc/" + std::to_string(ended) + "/stat", stat);
        if (stat.find(") Z") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string mine = "resolv.conf.zvtmp." + std::to_string(::getpid()) + ".aaaaaa";
    const std::string running = "store.json.zvtmp.1.bbbbbb";
    const std::string zombie = "resolv.conf.zvtmp." + std::to_string(ended) + ".cccccc";
    const std::string other = "resolv.conf.zvtmp.x1.dddddd";
    for (const auto& name : {mine, running, zombie, other})
        std::ofstream(dir / name) << "x";
    remove_stale_temporaries(dir.string(), "resolv.conf");
    EXPECT_TRUE(std::filesystem::exists(dir / mine));
    EXPECT_TRUE(std::filesystem::exists(dir / running)) << "another name's copy";
    EXPECT_FALSE(std::filesystem::exists(dir / zombie));
    EXPECT_TRUE(std::filesystem::exists(dir / other)) << "not a name of ours";
    remove_stale_temporaries(dir.string(), "");
    EXPECT_TRUE(std::filesystem::exists(dir / running)) << "pid 1 runs";
    ::waitpid(ended, nullptr, 0);
    std::filesystem::remove_all(dir);
}

// The service unit makes the resolver file writable and its folder read-only
// (ReadWritePaths= in a read-only /etc): no temporary copy can be made beside
// it, and the file is rewritten where it stands.
TEST(LinuxDynamicStore, ResolverInAReadOnlyFolderIsRewrittenInPlace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (a mount namespace)";
    const auto dir = std::filesystem::temp_directory_path() / ("zvrofolder-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "resolv.conf").string();
    std::ofstream(file) << "nameserver 10.53.0.1\n";
    // In a mount namespace of its own, as systemd sets the service up.
    const pid_t child = ::fork();
    if (child == 0) {
        const std::string d = dir.string();
        const bool setUp =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, d.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
            ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
            ::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
        if (!setUp)
            _exit(3);
        _exit(write_file_atomic(file, "nameserver 10.10.10.1\n") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "no read-only folder could be set up";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write failed";
    std::string text;
    read_file(file, text);
    EXPECT_EQ(text, "nameserver 10.10.10.1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()),
              1)
        << "nothing but the file in its folder";
    std::filesystem::remove_all(dir);
}
