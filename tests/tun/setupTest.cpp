/*
 * Checks the path from a captured tunnel configuration to applied system changes and back.
 * Setup::build_actions turns a capture into an apply list and a revert list, and open_free_utun
 * opens a device, runs the first list and arms the second, which destroy then runs once. A failed
 * step makes the set-up revert itself and close the device. The fixture replaces the command
 * runner, the dynamic store and the tun device with fakes, while the runner and Command tests
 * start real programs. Release text parsing is checked at the end.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sstream>

#include "daemon/netconf/macDns.h"
#include "daemon/tun/action.h"
#include "daemon/tun/command.h"
#include "daemon/tun/mac/tunSetup.h"
#include "platform/command/commandRunner.h"
#include "platform/dynstore/dynamicStore.h"
#include "platform/tundev/tunDevice.h"

using namespace zvproxy;
using Argv = std::vector<std::string>;

namespace {

// Returns a fixed text when f does not throw, so an expected message cannot match by accident.
std::string err_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

class Step : public Action {
  public:
    // Keeps a reference to the log, so the vector must outlive the step.
    Step(std::string n, std::vector<std::string>& log, bool fail = false)
        : name(std::move(n)), log_(log), fail_(fail) {}
    void execute(std::ostream& os) override {
        os << name << std::endl;
        // Recorded before the throw, so the log shows that a failing step did run.
        log_.push_back(name);
        if (fail_)
            throw Exception("step " + name + " broke");
    }
    std::string to_string() const override { return name; }
    std::string name;

  private:
    std::vector<std::string>& log_;
    bool fail_;
};

}  // namespace

TEST(ActionList, RunsOnceWhenArmedAndGoesOnAfterAFailure) {
    std::vector<std::string> log;
    ActionList::Ptr l(new ActionList());
    l->add(Action::Ptr(new Step("a", log)));
    l->add(Action::Ptr(new Step("b", log, true)));
    // A null pointer is dropped when added, which is why the size is 3 and not 4.
    l->add(Action::Ptr());
    l->add(Action::Ptr(new Step("c", log)));
    EXPECT_EQ(l->size(), 3u);
    std::ostringstream os;
    l->destroy(os);
    EXPECT_TRUE(log.empty());  // never armed
    l->enable_destroy = true;
    // The first armed call runs the steps and the second does nothing: the log below holds each
    // name once.
    l->destroy(os);
    l->destroy(os);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    // The error of b is written to the stream and c still runs after it.
    EXPECT_NE(os.str().find("action exception: step b broke\nc\n"), std::string::npos);
    // The result counts failed steps, here b alone. Unlike destroy, execute can run the list
    // again.
    EXPECT_EQ(l->execute(os), 1u);
}

TEST(ScopedFD, ReleaseKeepsTheDescriptorOpen) {
    int fd = ::open("/dev/null", O_RDONLY);
    {
        ScopedFD s(fd);
        EXPECT_EQ(s.release(), fd);
    }
    // F_GETFD gives 0 for an open descriptor without close-on-exec, and -1 once it is closed.
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0);
    { ScopedFD s(fd); }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(CommandRunner, OutputStatusAndChildHygiene) {
    LinuxCommandRunner r(std::chrono::seconds(5));
    std::string out;
    // Standard error and standard output go into one string, in the order they were written.
    EXPECT_EQ(r.run({"/bin/sh", "-c", "echo err >&2; echo out"}, out), 0);
    EXPECT_EQ(out, "err\nout\n");
    EXPECT_EQ(r.run({"/bin/sh", "-c", "head -c 5000 /dev/zero | tr '\\0' x"}, out), 0);
    EXPECT_EQ(out, std::string(5000, 'x'));
    EXPECT_EQ(r.run({"/bin/sh", "-c", "exit 1"}, out), 1);
    // A program that cannot be started gives 127, as in a shell, and clears the earlier output.
    EXPECT_EQ(r.run({"/nonexistent/program"}, out), 127);
    EXPECT_EQ(out, "");
    // The shell kills itself through $$. Death by signal gives -1, but what was written before it
    // is kept.
    EXPECT_EQ(r.run({"/bin/sh", "-c", "echo before; kill -9 $$"}, out), -1);
    EXPECT_EQ(out, "before\n");
    // Fixed environment, no inherited descriptors beyond 0-2.
    ::setenv("ZV_SECRET_TEST_VAR", "x", 1);
    // The variable set above must not show up: the child gets these two entries instead of the
    // parent's environment.
    EXPECT_EQ(r.run({"/usr/bin/env"}, out), 0);
    EXPECT_EQ(out, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\nLC_ALL=C\n");
    // Such a descriptor would normally survive exec, so the listing below proves that the runner
    // closes it in the child.
    const int leak = ::open("/dev/null", O_RDONLY);  // no close-on-exec
    EXPECT_EQ(r.run({"/bin/sh", "-c", "ls /proc/self/fd"}, out), 0);
    EXPECT_EQ(out, "0\n1\n2\n3\n");  // 3 is the directory ls itself reads
    ::close(leak);
    // A program that never ends is killed after the time-out.
    LinuxCommandRunner quick(std::chrono::milliseconds(300));
    // The time-out of 300 ms ends a 30 s sleep and gives the same -1 as death by signal.
    EXPECT_EQ(quick.run({"/bin/sleep", "30"}, out), -1);
}

TEST(Command, WritesItsAccountAndFailsOnNonZeroExit) {
    std::ostringstream os;
    Command ok({"/bin/echo", "hi"});
    ok.execute(os);
    EXPECT_EQ(os.str(), "/bin/echo hi\nhi\n");
    // The output has no final newline, and it must reach the stream before the exception for exit
    // status 2 is thrown.
    Command bad({"/bin/sh", "-c", "printf partial; exit 2"});
    std::ostringstream os2;
    EXPECT_EQ(err_of([&] { bad.execute(os2); }),
              "command_error: /bin/sh -c printf partial; exit 2 : exit status 2");
    EXPECT_EQ(os2.str(), "/bin/sh -c printf partial; exit 2\npartial");
    // An empty argv is reported in the stream and does not throw.
    Command empty;
    std::ostringstream os3;
    empty.execute(os3);
    EXPECT_EQ(os3.str(), "Error: command called with empty argv\n");
}

namespace {

// Fakes for every system facility of the set-up.
class SetupFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // These setters take pointers to fixture members, so TearDown must reset them before the
        // members are destroyed.
        set_command_runner(&runner);
        set_dynamic_store(&store);
        set_tun_device(&device);
        // The settings are shared by the whole process. The short name keeps the expected commands
        // free of a path, and TearDown puts the full one back.
        TunMac::setup_settings().ip = "ip";
        // Describes the uplink: exclude routes and the route to the remote address go through this
        // router and interface.
        store.put("State:/Network/Global/IPv4", {{"PrimaryInterface", std::string("eth0")},
                                                 {"PrimaryService", std::string("eth0")},
                                                 {"Router", std::string("192.168.1.1")}});
        // The DNS value that a revert has to bring back.
        store.put("Setup:/Network/Service/eth0/DNS",
                  {{"ServerAddresses", std::vector<std::string>{"192.168.1.1"}}});
    }
    void TearDown() override {
        set_command_runner(nullptr);
        set_dynamic_store(nullptr);
        set_tun_device(nullptr);
        TunMac::setup_settings().ip = "/sbin/ip";
    }

    // The basic configuration: one IPv4 address with its gateway, two routes, a DNS server and an
    // MTU. It yields five ip commands and one DNS step.
    static TunBuilderCapture engine_capture() {
        TunBuilderCapture c;
        c.tun_builder_add_address("10.10.10.2", 24, "10.10.10.1", false, false);
        c.tun_builder_add_route("6.6.6.6", 32, -1, false);
        c.tun_builder_add_route("128.0.0.0", 1, -1, false);
        c.tun_builder_add_dns_server("10.10.10.1", false);
        c.tun_builder_set_mtu(1500);
        return c;
    }

    std::vector<Argv> commands() const {
        std::vector<Argv> out;
        for (auto& a : runner.calls())
            out.push_back(a);
        return out;
    }

    FakeCommandRunner runner;
    MemoryDynamicStore store;
    FakeTunDevice device;
};

// Compares planned steps by their text, in list order, without running them.
std::vector<std::string> texts(const ActionList& l) {
    std::vector<std::string> t;
    for (auto& a : l.actions())
        t.push_back(a->to_string());
    return t;
}

}  // namespace

TEST_F(SetupFixture, BuildActionsForTheEngineCapture) {
    ActionList a, r;
    std::ostringstream os;
    const MacGWInfo gw(store);
    TunMac::Setup::build_actions("utun3", engine_capture(), gw, a, r, os);
    EXPECT_EQ(texts(a), (std::vector<std::string>{
                            "ip link set dev utun3 down",
                            "ip addr add 10.10.10.2/24 dev utun3",
                            "ip link set dev utun3 mtu 1500 up",
                            "ip route add 6.6.6.6/32 via 10.10.10.1 dev utun3",
                            "ip route add 128.0.0.0/1 via 10.10.10.1 dev utun3",
                            "MacDNSAction: FLAGS=F RD=1 SO=5000 DNS=10.10.10.1 DOM= ADS=",
                        }));
    // The revert deletes the routes while the interface is still up, then takes it down and
    // restores DNS.
    EXPECT_EQ(texts(r), (std::vector<std::string>{
                            "ip route del 6.6.6.6/32 via 10.10.10.1 dev utun3",
                            "ip route del 128.0.0.0/1 via 10.10.10.1 dev utun3",
                            "ip link set dev utun3 down",
                            "MacDNSAction: FLAGS=F",
                        }));
    EXPECT_EQ(a.actions()[0].get(), r.actions()[2].get());  // one shared step
    EXPECT_EQ(os.str(), "");
}

TEST_F(SetupFixture, BuildActionsNotesAndSpecialRoutes) {
    {
        // No address means no tunnel gateway, so each of the two routes gives an error line and no
        // command.
        TunBuilderCapture c;
        c.tun_builder_add_route("1.0.0.0", 8, -1, false);
        c.tun_builder_add_route("2.0.0.0", 7, -1, false);
        ActionList a, r;
        std::ostringstream os;
        TunMac::Setup::build_actions("utun0", c, MacGWInfo(store), a, r, os);
        EXPECT_EQ(os.str(),
                  "ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway\n"
                  "ERROR: IPv4 route pushed without IPv4 ifconfig and/or route-gateway\n");
        EXPECT_EQ(a.size(), 2u);  // down, DNS
        EXPECT_EQ(r.size(), 2u);
    }
    {
        TunBuilderCapture c = engine_capture();
        c.tun_builder_exclude_route("203.0.113.0", 24, -1, false);
        c.tun_builder_reroute_gw(true, false, 0x113);
        // The remote host gets its own /32 route by the uplink, which keeps traffic to it out of
        // the tunnel.
        c.tun_builder_set_remote_address("198.51.100.7", false);
        c.tun_builder_add_address("fd00::2", 64, "", true, false);
        c.tun_builder_add_route("fd01::", 16, -1, true);
        c.tun_builder_set_block_ipv6(true);
        c.tun_builder_set_proxy_auto_config_url("http://pac.example/p.pac");
        ActionList a, r;
        std::ostringstream os;
        TunMac::Setup::build_actions("utun0", c, MacGWInfo(store), a, r, os);
        const auto t = texts(a);
        // Looks for a step anywhere in the list, so these checks do not fix the order.
        auto has = [&](const std::string& s) { return std::find(t.begin(), t.end(), s) != t.end(); };
        EXPECT_TRUE(has("ip route add 203.0.113.0/24 via 192.168.1.1 dev eth0"));
        EXPECT_TRUE(has("ip route add 198.51.100.7/32 via 192.168.1.1 dev eth0"));
        EXPECT_TRUE(has("ip route add 0.0.0.0/1 via 10.10.10.1 dev utun0"));
        // Blocking IPv6 adds unreachable routes, and the IPv6 address and route from the capture
        // are then left out.
        EXPECT_TRUE(has("ip -6 route add unreachable 2000::/4"));
        EXPECT_TRUE(has("ip -6 route add unreachable fc00::/7"));
        EXPECT_FALSE(has("ip -6 addr add fd00::2/64 dev utun0"));  // blocked
        EXPECT_FALSE(has("ip -6 route add fd01::/16 dev utun0"));
        EXPECT_EQ(t.back(), "ProxyAction: auto config: http://pac.example/p.pac");
        EXPECT_EQ(texts(r).back(), "ProxyAction: auto config: http://pac.example/p.pac");
    }
    {
        // Replaces the whole entry, so Router is gone. The exclude route then has no gateway,
        // which gives a note and not an exception.
        store.put("State:/Network/Global/IPv4", {{"PrimaryInterface", std::string("eth0")}});
        TunBuilderCapture c = engine_capture();
        c.tun_builder_exclude_route("203.0.113.0", 24, -1, false);
        ActionList a, r;
        std::ostringstream os;
        TunMac::Setup::build_actions("utun0", c, MacGWInfo(store), a, r, os);
        EXPECT_EQ(os.str(), "NOTE: cannot determine gateway for exclude IPv4 routes\n");
    }
    // A prefix length above 32, or one that wraps, is refused when the lists are built.
    for (int bad : {33, -1}) {
        TunBuilderCapture c;
        c.tun_builder_add_address("10.10.10.2", bad, "10.10.10.1", false, false);
        ActionList a, r;
        std::ostringstream os;
        EXPECT_EQ(err_of([&] { TunMac::Setup::build_actions("utun0", c, MacGWInfo(store), a, r, os); }),
                  "ipv4_exception: bad prefix len");
    }
    // The prefix check also holds when route_command is called on its own.
    EXPECT_EQ(err_of([] { TunMac::Setup::route_command("10.0.0.0", 33, "", "", 0); }),
              "ipv4_exception: bad prefix len");
}

TEST_F(SetupFixture, OpensFirstFreeUnitAndArmsTheRevert) {
    // Units 0 and 1 are busy, so the search must go on to utun2.
    device.taken = {0, 1};
    TunMac::Setup::Ptr setup(new TunMac::Setup());
    TunMac::Setup::Config conf;
    std::ostringstream os;
    // After success the descriptor is the caller's, and the test closes it itself after the
    // revert.
    const int fd = setup->open_free_utun(engine_capture(), &conf, nullptr, os);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(conf.iface_name, "utun2");
    EXPECT_FALSE(conf.tun_prefix);
    EXPECT_NE(os.str().find("open utun2 SUCCEEDED\n"), std::string::npos);
    // Interface down, address, interface up and two routes make five. The DNS step writes to the
    // store and does not pass through the runner.
    EXPECT_EQ(runner.calls().size(), 5u);
    auto dns = store.copy_value("Setup:/Network/Service/eth0/DNS");
    ASSERT_TRUE(dns);
    EXPECT_EQ(std::get<std::vector<std::string>>(dns->at("ServerAddresses")), Argv{"10.10.10.1"});
    // Forgets the set-up commands so that the count below covers the revert alone.
    runner.clear();
    std::ostringstream rs;
    setup->destroy(rs);
    setup->destroy(rs);
    EXPECT_EQ(runner.calls().size(), 3u);  // two deletions and the interface down, once
    dns = store.copy_value("Setup:/Network/Service/eth0/DNS");
    EXPECT_EQ(*dns, (DSDictionary{{"ServerAddresses", std::vector<std::string>{"192.168.1.1"}}}));
    EXPECT_FALSE(store.has("State:/Network/Service/proxyConnect/Info"));
    ::close(fd);
}

TEST_F(SetupFixture, NoFreeUnitOrBadConfig) {
    // Fills units 0 to 255, so the search has to end with an error after 256 attempts, one for
    // each unit.
    for (unsigned u = 0; u < 256; ++u)
        device.taken.insert(u);
    TunMac::Setup::Ptr setup(new TunMac::Setup());
    TunMac::Setup::Config conf;
    std::ostringstream os;
    try {
        setup->open_free_utun(engine_capture(), &conf, nullptr, os);
        FAIL();
    } catch (const ErrorCode& e) {
        EXPECT_EQ(e.code(), 18u);
        // The word is the code with the top bit set: 18 is 0x12, which gives 0x80000012.
        EXPECT_EQ(e.code_word(), 0x80000012u);
        EXPECT_STREQ(e.what(), "utun_error: cannot open available utun device");
    }
    EXPECT_EQ(device.attempts, 256u);
    EXPECT_TRUE(runner.calls().empty());
    // The base Config lacks the fields this set-up fills in, so it is refused at run time by its
    // type.
    TunBuilderSetup::Config other;
    EXPECT_EQ(err_of([&] { setup->open_free_utun(engine_capture(), &other, nullptr, os); }),
              "tun_mac_setup: missing config");
    device.taken.clear();
    device.fail_with_error = true;
    // An open error that does not mean "busy" is reported as itself, not as a lack of free units.
    // Only the start of the message is compared.
    EXPECT_EQ(err_of([&] {
                  setup->open_free_utun(engine_capture(), &conf, nullptr, os);
              }).rfind("utun_error: open(/dev/net/tun)", 0),
              0u);
}

TEST_F(SetupFixture, FailingStepRevertsOnceAndIsAnError) {
    runner.set_script([](const Argv& a, std::string& out) {
        // Fails the addition of one route and lets the rest succeed, its deletion included. The
        // size test comes first so that a[1] to a[3] exist.
        if (a.size() > 4 && a[1] == "route" && a[2] == "add" && a[3] == "6.6.6.6/32") {
            out = "RTNETLINK answers: File exists\n";
            return 2;
        }
        return 0;
    });
    TunMac::Setup::Ptr setup(new TunMac::Setup());
    TunMac::Setup::Config conf;
    std::ostringstream os;
    try {
        setup->open_free_utun(engine_capture(), &conf, nullptr, os);
        FAIL() << "a failed step must not count as success";
    } catch (const ErrorCode& e) {
        EXPECT_EQ(e.code(), 18u);
        // The number is the count of failed steps. Later steps still ran, so the revert has to
        // undo them too.
        EXPECT_STREQ(e.what(), "tun_mac_setup: 1 set-up step(s) of utun0 failed; every change was reverted");
    }
    EXPECT_EQ(os.str().find("SUCCEEDED"), std::string::npos);
    EXPECT_NE(os.str().find("action exception: command_error: ip route add 6.6.6.6/32"), std::string::npos);
    // DNS was applied by the later step and is back; the revert does not run again.
    EXPECT_EQ(*store.copy_value("Setup:/Network/Service/eth0/DNS"),
              (DSDictionary{{"ServerAddresses", std::vector<std::string>{"192.168.1.1"}}}));
    // The revert already ran inside open_free_utun, so destroy must add no further command.
    const size_t after = runner.calls().size();
    std::ostringstream rs;
    setup->destroy(rs);
    EXPECT_EQ(runner.calls().size(), after);
    // The descriptor went with the failure: the fake's peer sees its end closed.
    char c;
    // A result of 0 means the other end is closed. If it were still open, MSG_DONTWAIT would give
    // -1 instead of blocking the test.
    EXPECT_EQ(::recv(device.peer_fd, &c, 1, MSG_DONTWAIT), 0);
}

TEST_F(SetupFixture, DescriptorClosesWhenTheListsCannotBeBuilt) {
    TunBuilderCapture c = engine_capture();
    // The capture is changed directly, so the bad length shows up when the lists are built. By
    // then the device is open and must be closed again.
    c.tunnel_addresses[0].prefix_length = 40;
    TunMac::Setup::Ptr setup(new TunMac::Setup());
    TunMac::Setup::Config conf;
    std::ostringstream os;
    EXPECT_EQ(err_of([&] { setup->open_free_utun(c, &conf, nullptr, os); }),
              "ipv4_exception: bad prefix len");
    // The lists are built in full before the first step runs, so a bad capture changes nothing on
    // the system.
    EXPECT_TRUE(runner.calls().empty());
    char b;
    EXPECT_EQ(::recv(device.peer_fd, &b, 1, MSG_DONTWAIT), 0);  // our end is closed
}

TEST(MacVersion, ParsesReleaseText) {
    // The text is split at dots, and a part that is missing or not wholly a number gives -1: in
    // "21.0.0b" the part "0b" does. A lone minus sign reads as 0, so "-.x.3" gives 0, -1 and 3.
    struct Case {
        const char* text;
        int major, minor, build;
    } cases[] = {{"19.6.0", 19, 6, 0}, {"20.1", 20, 1, -1},          {"21.0.0b", 21, 0, -1},
                 {"", -1, -1, -1},     {"6.1.0-18-amd64", 6, 1, -1}, {"-.x.3", 0, -1, 3}};
    for (const auto& c : cases) {
        const MacVersion v{std::string(c.text)};
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.build, c.build) << c.text;
    }
    EXPECT_EQ(MacVersion(std::string("19.6.0")).to_string(), "19.6.0");
}
