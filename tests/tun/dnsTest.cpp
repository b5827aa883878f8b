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
#include <sstream>
#include <thread>

#include "daemon/netconf/dsDict.h"
#include "daemon/netconf/macDns.h"
#include "daemon/netconf/proxySettings.h"
#include "daemon/tun/client/tunBuilderCapture.h"
#include "daemon/tun/tunLog.h"
#include "platform/dynstore/dynamicStore.h"
#include "tests/tun/fakeResolved.h"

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

// What runs on this machine never decides a test: systemd-resolved is absent
// from the bus unless a test brings its own.
class NoResolvedEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        absent.running = false;
        set_resolved_client(&absent);
    }
    void TearDown() override { set_resolved_client(nullptr); }
    zvtest::FakeResolved absent;
};
[[maybe_unused]] ::testing::Environment* const kNoResolved =
    ::testing::AddGlobalTestEnvironment(new NoResolvedEnvironment);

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
    // In memory where the machine has it: the trials are about the order of
    // the writes, and a disk busy with other work makes each fsync take
    // seconds.
    const std::filesystem::path base = ::access("/dev/shm", W_OK) == 0
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    const auto dir = base / ("zvkill-" + std::to_string(::getpid()));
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

namespace {

std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string file_text(const std::filesystem::path& path) {
    std::string text;
    read_file(path.string(), text);
    return text;
}

bool empty_or_absent(const std::filesystem::path& dir) {
    return !std::filesystem::exists(dir) || std::filesystem::is_empty(dir);
}

// Applies the tunnel's DNS in a child that then ends without reverting, as a
// daemon killed while accelerating does.
void apply_and_die(const std::string& state, const std::string& resolv) {
    const pid_t child = ::fork();
    if (child == 0) {
        FixedRouteStore store(DynamicStoreSettings{state, resolv});
        set_dynamic_store(&store);
        MacDNS dns("proxyConnect");
        _exit(dns.setdns(redirect_config()) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// A resolver file that is a symbolic link (a resolver manager's file, as on
// most desktops) is never written through: during the acceleration the path
// holds the daemon's own file, the link's target is untouched, and the stop or
// the restore after a kill puts the very same link back, also one that points
// at nothing.
TEST(LinuxDynamicStore, SymbolicLinkResolverComesBackAsTheSameLink) {
    const std::string managed = "# managed by another program\nnameserver 127.0.0.53\noptions edns0\n";
    for (const bool dangling : {false, true}) {
        SCOPED_TRACE(dangling ? "a link to nothing" : "a link to a manager's file");
        const auto dir = fresh_dir("zvlink");
        std::filesystem::create_directories(dir / "etc");
        std::filesystem::create_directories(dir / "run" / "resolve");
        const auto target = dir / "run" / "resolve" / "stub-resolv.conf";
        if (!dangling)
            std::ofstream(target) << managed;
        const std::string link_text = "../run/resolve/stub-resolv.conf";
        const std::string resolv = (dir / "etc" / "resolv.conf").string();
        std::filesystem::create_symlink(link_text, resolv);
        const std::string state = (dir / "state").string();
        auto is_the_link = [&] {
            return std::filesystem::is_symlink(resolv) && std::filesystem::read_symlink(resolv) == link_text;
        };

        for (const bool killed : {false, true}) {
            SCOPED_TRACE(killed ? "killed, then restored" : "stopped");
            if (killed) {
                apply_and_die(state, resolv);
            } else {
                FixedRouteStore store(DynamicStoreSettings{state, resolv});
                set_dynamic_store(&store);
                MacDNS dns("proxyConnect");
                ASSERT_TRUE(dns.setdns(redirect_config())) << dns.last_error();
                set_dynamic_store(nullptr);
            }
            EXPECT_FALSE(std::filesystem::is_symlink(resolv));
            EXPECT_NE(file_text(resolv).find("nameserver 10.10.10.1\n"), std::string::npos);
            if (!dangling) {
                EXPECT_EQ(file_text(target), managed) << "the manager's file is not the daemon's to write";
            }

            FixedRouteStore store(DynamicStoreSettings{state, resolv});
            set_dynamic_store(&store);
            MacDNS dns("proxyConnect");
            if (killed)
                EXPECT_TRUE(dns.restore_after_crash());
            else
                EXPECT_TRUE(dns.resetdns());
            set_dynamic_store(nullptr);
            EXPECT_TRUE(is_the_link());
            EXPECT_EQ(std::filesystem::exists(target), !dangling);
            if (!dangling) {
                EXPECT_EQ(file_text(target), managed);
            }
            EXPECT_TRUE(empty_or_absent(state));
            EXPECT_FALSE(any_temporary(dir / "etc"));
        }
        std::filesystem::remove_all(dir);
    }
}

// The user's network changes during the acceleration (another network's DHCP
// rewrites the resolver file): the stop, or the restore after a kill, leaves
// that program's file as it is, says so, and keeps nothing of the old network.
TEST(LinuxDynamicStore, ResolverRewrittenByAnotherProgramIsLeftAsItIs) {
    const std::string home = "# home\nnameserver 192.168.1.1\nsearch lan\n";
    const std::string other =
        "# Generated by the network manager\nnameserver 172.16.0.1\nsearch cafe.example\n";
    std::vector<std::string> notes;
    set_dynamic_store_log([&](const std::string& line) { notes.push_back(line); });
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed, then restored" : "stopped");
        const auto dir = fresh_dir("zvother");
        const std::string resolv = (dir / "resolv.conf").string();
        const std::string state = (dir / "state").string();
        std::ofstream(resolv) << home;
        if (killed) {
            apply_and_die(state, resolv);
        } else {
            FixedRouteStore store(DynamicStoreSettings{state, resolv});
            set_dynamic_store(&store);
            ASSERT_TRUE(MacDNS("proxyConnect").setdns(redirect_config()));
            set_dynamic_store(nullptr);
        }
        ASSERT_NE(file_text(resolv), home);
        // Replaced the way such programs do it: a new file renamed over.
        ASSERT_TRUE(write_file_atomic(resolv, other));

        notes.clear();
        FixedRouteStore store(DynamicStoreSettings{state, resolv});
        set_dynamic_store(&store);
        MacDNS dns("proxyConnect");
        if (killed)
            dns.restore_after_crash();
        else
            dns.resetdns();
        EXPECT_TRUE(dns.last_error().empty()) << dns.last_error();
        EXPECT_FALSE(dns.crash_state_left());
        set_dynamic_store(nullptr);
        EXPECT_EQ(file_text(resolv), other);
        EXPECT_TRUE(empty_or_absent(state));
        ASSERT_FALSE(notes.empty());
        EXPECT_NE(notes[0].find("was changed by another program since the daemon wrote it"),
                  std::string::npos)
            << notes[0];
        std::filesystem::remove_all(dir);
    }
    set_dynamic_store_log(nullptr);
}

// A restore record of the layout an earlier version left (every key in one
// file, the resolver file's first bytes and other entries apart) still puts
// the system back.
TEST(LinuxDynamicStore, RecordOfTheEarlierLayoutIsRestored) {
    const auto dir = fresh_dir("zvlegacy");
    const std::string resolv = (dir / "resolv.conf").string();
    const auto state = dir / "state";
    std::filesystem::create_directories(state);
    const std::string home = "# home\nnameserver 192.168.1.1\nsearch lan\noptions ndots:1\n";
    std::ofstream(resolv) << "# written by com.vorel.Pondrake.helper; restored when it stops\n"
                             "nameserver 10.10.10.1\n# home\noptions ndots:1\n";
    std::ofstream(state / "resolver.orig") << home;
    std::ofstream(state / "resolver.json")
        << R"({"proxyConnectOrigSearchDomains":["lan"],"proxyConnectOrigSearchOrder":"proxyConnectDeleteValue",)"
           R"("proxyConnectOrigServerAddresses":["192.168.1.1"],"SearchOrder":5000})";
    std::ofstream(state / "store.json")
        << R"({"State:/Network/Service/proxyConnect/Info":{"PrimaryService":"eth0"}})";
    FixedRouteStore store(DynamicStoreSettings{state.string(), resolv});
    set_dynamic_store(&store);
    MacDNS dns("proxyConnect");
    EXPECT_TRUE(dns.restore_after_crash()) << dns.last_error();
    set_dynamic_store(nullptr);
    EXPECT_EQ(file_text(resolv), home);
    EXPECT_TRUE(empty_or_absent(state));
    std::filesystem::remove_all(dir);
}

// Every change the DNS step cannot make, or cannot record for its undo, is
// said with the store's reason, and fails the step: the set-up reverts then.
// A revert that does not land keeps the marker for the next try.
TEST_F(StoreFixture, ChangesThatCannotBeMadeOrRecordedAreSaid) {
    store.put("State:/Network/Global/IPv4", global("eth0"));
    store.put(kPrimaryDns, {{"ServerAddresses", Strings{"192.168.1.1"}}});
    std::vector<std::string> logged;
    tun_log_set_observer([&](int severity, const std::string& text) {
        if (severity >= TUN_ERROR)
            logged.push_back(text);
    });
    store.fail_writes = true;
    MacDNSWatchdog::Ptr w(new MacDNSWatchdog());
    MacDNS::Config::Ptr cfg(new MacDNS::Config(redirect_config()));
    MacDNSWatchdog::DNSAction apply(w, cfg, MacDNSWatchdog::DNS_PURGE);
    std::ostringstream os;
    EXPECT_EQ(err_of([&] { apply.execute(os); }),
              "macdns_error: cannot save the restore marker: writes are refused");
    EXPECT_FALSE(store.has(kInfo));
    EXPECT_EQ(*store.copy_value(kPrimaryDns), (DSDictionary{{"ServerAddresses", Strings{"192.168.1.1"}}}));
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(
        logged.back().find("the DNS settings were not changed: macdns_error: cannot save the restore marker"),
        std::string::npos)
        << logged.back();

    store.fail_writes = false;
    EXPECT_NO_THROW(apply.execute(os));
    store.fail_writes = true;
    MacDNSWatchdog::DNSAction revert(w, MacDNS::Config::Ptr(), MacDNSWatchdog::DNS_PURGE);
    EXPECT_NE(err_of([&] { revert.execute(os); }).find("cannot restore " + std::string(kPrimaryDns)),
              std::string::npos);
    EXPECT_TRUE(store.has(kInfo)) << "kept for the next try";
    store.fail_writes = false;
    EXPECT_NO_THROW(revert.execute(os));
    EXPECT_FALSE(store.has(kInfo));
    EXPECT_EQ(*store.copy_value(kPrimaryDns), (DSDictionary{{"ServerAddresses", Strings{"192.168.1.1"}}}));
    tun_log_set_observer({});
}

namespace {

const char* kServiceDns = "State:/Network/Service/proxyConnect/DNS";

// The Linux store beside a systemd-resolved of the test's own making; the
// tunnel device is the loopback device, which every machine has.
struct ResolvedRig {
    ResolvedRig() : dir(fresh_dir("zvresolved")) {
        resolv = (dir / "resolv.conf").string();
        state = (dir / "state").string();
        std::ofstream(resolv) << stub;
        store = std::make_unique<FixedRouteStore>(DynamicStoreSettings{state, resolv, &resolved});
        set_dynamic_store(store.get());
    }
    ~ResolvedRig() {
        set_dynamic_store(nullptr);
        std::filesystem::remove_all(dir);
    }
    const MacDNS::Config& config() {
        if (!tunnel) {
            TunBuilderCapture c;
            c.tun_builder_add_dns_server("10.10.10.1", false);
            tunnel.reset(new MacDNS::Config(c));
            tunnel->interface_name = "lo";
        }
        return *tunnel;
    }
    MacDNS::Config::Ptr tunnel;
    const int lo = static_cast<int>(if_nametoindex("lo"));
    const std::string stub = "nameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
    std::filesystem::path dir;
    std::string resolv, state;
    zvtest::FakeResolved resolved;
    std::unique_ptr<FixedRouteStore> store;
};

}  // namespace

// Where systemd-resolved owns name resolution the tunnel's servers go to it
// for the tunnel device, routing every name there ("~."), and the resolver
// file is never written; the keys read what the system resolves with; the
// revert reverts the device and leaves nothing behind.
TEST(ResolvedMode, TunnelDnsGoesToTheDeviceAndNothingIsLeft) {
    ResolvedRig rig;
    rig.resolved.state[0].servers = {"192.0.2.53"};
    MacDNS dns("proxyConnect");
    ASSERT_TRUE(dns.setdns(rig.config())) << dns.last_error();
    const LinkDns tunnel{{"10.10.10.1"}, {{".", true}}, true};
    EXPECT_EQ(rig.resolved.state[rig.lo], tunnel);
    EXPECT_EQ(file_text(rig.resolv), rig.stub);
    EXPECT_EQ(*rig.store->copy_value(kServiceDns), (DSDictionary{{"InterfaceName", std::string("lo")},
                                                                 {"ServerAddresses", Strings{"10.10.10.1"}},
                                                                 {"SupplementalMatchDomains", Strings{""}}}));
    // The uplink's own servers (here the global ones: it has none of its own).
    EXPECT_EQ(std::get<Strings>(rig.store->copy_value(kPrimaryDns)->at("ServerAddresses")),
              Strings{"192.0.2.53"});
    EXPECT_FALSE(dns.setdns(rig.config())) << "nothing new to write";

    EXPECT_TRUE(dns.resetdns()) << dns.last_error();
    EXPECT_EQ(rig.resolved.state.count(rig.lo), 0u);
    EXPECT_EQ(file_text(rig.resolv), rig.stub);
    EXPECT_TRUE(empty_or_absent(rig.state));
    EXPECT_FALSE(dns.crash_state_left());
}

// systemd-resolved is rude the ways it is on a real machine: it refuses a
// call, answers too late, is not there, or no longer knows the device. A
// refused apply reverts the device and says why; a revert that cannot land
// keeps the record for the next try; a service or device that is gone took
// the settings with it, and an index another device holds now is not touched.
TEST(ResolvedMode, RudeAnswersAreSaidAndNothingIsLeftBehind) {
    using zvtest::FakeResolved;
    {
        ResolvedRig rig;
        rig.resolved.fail_next["SetLinkDomains"] = {FakeResolved::kAccessDenied, "Access denied"};
        MacDNS dns("proxyConnect");
        EXPECT_FALSE(dns.setdns(rig.config()));
        EXPECT_NE(dns.last_error().find("systemd-resolved did not take the DNS servers of lo: "
                                        "org.freedesktop.DBus.Error.AccessDenied: Access denied"),
                  std::string::npos)
            << dns.last_error();
        EXPECT_EQ(rig.resolved.calls.back(), "RevertLink " + std::to_string(rig.lo));
        EXPECT_EQ(rig.resolved.state.count(rig.lo), 0u);
        EXPECT_TRUE(dns.resetdns());
        EXPECT_TRUE(empty_or_absent(rig.state));
    }
    {
        ResolvedRig rig;
        MacDNS dns("proxyConnect");
        ASSERT_TRUE(dns.setdns(rig.config()));
        rig.resolved.fail_next["RevertLink"] = {FakeResolved::kNoReply, "Connection timed out"};
        dns.resetdns();
        EXPECT_NE(
            dns.last_error().find("systemd-resolved did not revert lo: org.freedesktop.DBus.Error.NoReply"),
            std::string::npos)
            << dns.last_error();
        EXPECT_TRUE(dns.crash_state_left()) << "kept for the next try";
        EXPECT_TRUE(dns.restore_after_crash());
        EXPECT_EQ(rig.resolved.state.count(rig.lo), 0u);
        EXPECT_TRUE(empty_or_absent(rig.state));
    }
    {
        ResolvedRig rig;
        MacDNS dns("proxyConnect");
        ASSERT_TRUE(dns.setdns(rig.config()));
        rig.resolved.running = false;  // stopped meanwhile: its settings went with it
        EXPECT_TRUE(MacDNS("proxyConnect").restore_after_crash());
        EXPECT_TRUE(empty_or_absent(rig.state));
    }
    {
        ResolvedRig rig;
        MacDNS dns("proxyConnect");
        ASSERT_TRUE(dns.setdns(rig.config()));
        // The device went (a kill took it) and its index now names no device
        // of that name: nothing is reverted, the record goes.
        for (const auto& entry : std::filesystem::directory_iterator(rig.state)) {
            std::string text = file_text(entry.path());
            const std::string index = "\"InterfaceIndex\":" + std::to_string(rig.lo);
            if (const size_t at = text.find(index); at != std::string::npos) {
                text.replace(at, index.size(), "\"InterfaceIndex\":999999");
                std::ofstream(entry.path(), std::ios::trunc) << text;
            }
        }
        rig.resolved.calls.clear();
        EXPECT_TRUE(MacDNS("proxyConnect").restore_after_crash());
        for (const auto& call : rig.resolved.calls)
            EXPECT_EQ(call.rfind("RevertLink", 0), std::string::npos) << call;
        EXPECT_TRUE(empty_or_absent(rig.state));
    }
}

// Which resolver owns name resolution, as systemd-resolved tells it (or, where
// it does not say, as its stub address in the file does).
TEST(ResolvedMode, OwnerOfNameResolution) {
    struct Case {
        bool running;
        const char* mode;
        const char* file;
        bool per_device;
    };
    const Case cases[] = {
        {true, "stub", "nameserver 127.0.0.53\n", true},
        {true, "uplink", "nameserver 192.0.2.1\n", true},
        {true, "static", "nameserver 127.0.0.53\n", true},
        {true, "foreign", "nameserver 192.0.2.1\n", false},
        {true, "missing", "", false},
        {true, "", "nameserver 127.0.0.53\n", true},
        {true, "", "nameserver 192.0.2.1\n", false},
        {false, "stub", "nameserver 127.0.0.53\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.running ? "running, " : "absent, ") + c.mode + ", " + c.file);
        ResolvedRig rig;
        rig.resolved.running = c.running;
        rig.resolved.mode = c.mode;
        std::ofstream(rig.resolv, std::ios::trunc) << c.file;
        EXPECT_EQ(rig.store->dns_per_interface(), c.per_device);
        MacDNS dns("proxyConnect");
        EXPECT_TRUE(dns.setdns(rig.config())) << dns.last_error();
        EXPECT_EQ(file_text(rig.resolv) == c.file, c.per_device) << "the file is written only in file mode";
        EXPECT_TRUE(dns.resetdns()) << dns.last_error();
        EXPECT_EQ(file_text(rig.resolv), c.file);
        EXPECT_TRUE(empty_or_absent(rig.state));
    }
}

// Where the link's folder cannot be written (the service unit's read-only
// /etc, which leaves the link's target writable), the link itself stays, and
// its target is written through it and put back byte for byte, at the stop and
// by the restore after a kill.
TEST(LinuxDynamicStore, SymbolicLinkInAReadOnlyFolderIsWrittenThrough) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root (a mount namespace)";
    const auto dir = fresh_dir("zvlinkro");
    std::filesystem::create_directories(dir / "etc");
    std::filesystem::create_directories(dir / "run");
    const std::string managed = "# managed by another program\nnameserver 192.0.2.53\nsearch lan\n";
    const auto target = dir / "run" / "resolv.conf";
    std::ofstream(target) << managed;
    const std::string resolv = (dir / "etc" / "resolv.conf").string();
    std::filesystem::create_symlink("../run/resolv.conf", resolv);
    const std::string state = (dir / "state").string();
    // One step in a child whose /etc of the test is read-only, as the unit has it:
    // 0 apply and stop, 1 apply and die, 2 restore.
    auto step = [&](int what) {
        const pid_t child = ::fork();
        if (child == 0) {
            const std::string etc = (dir / "etc").string();
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                _exit(3);
            FixedRouteStore store(DynamicStoreSettings{state, resolv});
            set_dynamic_store(&store);
            MacDNS dns("proxyConnect");
            if (what == 2)
                _exit(dns.restore_after_crash() && !dns.crash_state_left() ? 0 : 1);
            if (!dns.setdns(redirect_config()))
                _exit(1);
            if (!std::filesystem::is_symlink(resolv) ||
                file_text(target).find("nameserver 10.10.10.1\n") == std::string::npos)
                _exit(2);
            _exit(what == 1 || dns.resetdns() ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(step(0), 0) << "3: no read-only folder could be set up, 2: not written through the link";
    EXPECT_EQ(file_text(target), managed);
    ASSERT_EQ(step(1), 0);
    EXPECT_NE(file_text(target), managed);
    EXPECT_EQ(step(2), 0);
    EXPECT_EQ(file_text(target), managed);
    EXPECT_TRUE(std::filesystem::is_symlink(resolv));
    EXPECT_TRUE(empty_or_absent(state));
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
