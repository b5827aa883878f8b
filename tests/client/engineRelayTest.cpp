// The engine client with its default makers (the real data plane and the real
// TUN input) against the test relay node's control side, both inside a test
// network of the test's own. The resolver file that the engine changes is the
// client namespace's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "daemon/client/dataProcessDelegator.h"
#include "daemon/client/engineDefaults.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/netconf/macDns.h"
#include "platform/dynstore/dynamicStore.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/control/controlServer.h"
#include "tests/client/engineFakes.h"
#include "tests/client/startDocument.h"
#include "tests/control/controlFixture.h"

namespace zvproxy {
namespace {

using testing::eventually;

bool enterNamespace(const std::string& ns) {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return i;
        }
    }
    return names.size();
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Runs its action when the test leaves, also on a failed assertion.
struct AtExit {
    std::function<void()> action;
    ~AtExit() { action(); }
};

struct Snapshot {
    std::string addresses;
    std::string routes;
    std::string resolver;
};

Snapshot snapshot(const zvtest::TestNet& net) {
    Snapshot s;
    zvtest::TestNet::exec(net.client(), {"/sbin/ip", "-j", "addr"}, &s.addresses);
    zvtest::TestNet::exec(net.client(), {"/sbin/ip", "-j", "route"}, &s.routes);
    s.resolver = readAll(net.resolver_file());
    return s;
}

std::string inClient(const zvtest::TestNet& net, const std::vector<std::string>& argv) {
    std::string out;
    zvtest::TestNet::exec(net.client(), argv, &out);
    return out;
}

TEST(EngineRelay, ConnectsBringsTheDataPlaneUpAndStopsFromAnotherThread) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    zvtest::TestNet net("zvle" + std::to_string(getpid() % 100000));
    ASSERT_TRUE(net.ok()) << net.error();
    // The engine's system changes stay inside the test network: its resolver
    // file is the client namespace's, its saved state a directory of ours, and
    // no resolver cache of the host is purged.
    char stateTemplate[] = "/tmp/zvle-state-XXXXXX";
    ASSERT_NE(mkdtemp(stateTemplate), nullptr);
    const std::string stateDir = stateTemplate;
    LinuxDynamicStore store(DynamicStoreSettings{stateDir, net.resolver_file()});
    set_dynamic_store(&store);
    const std::vector<std::string> purge = dns_purge_settings().command;
    dns_purge_settings().command.clear();
    AtExit restoreSystem{[&] {
        ClientConfigure::instance()->resetToDefaults();
        set_dynamic_store(nullptr);
        dns_purge_settings().command = purge;
        std::filesystem::remove_all(stateDir);
    }};
    const Snapshot before = snapshot(net);

    auto relayLoop = std::make_unique<ctltest::NsLoop>(net.client());
    ASSERT_TRUE(relayLoop->ok());
    std::unique_ptr<zvtest::ControlServer> relay;
    relayLoop->call([&] {
        zvtest::ControlServerConfig config;
        config.users = {{"player01&60&1024&5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D", "Pw-5ecret!"}};
        relay = std::make_unique<zvtest::ControlServer>(*relayLoop->io, config);
        relay->start();
    });
    AtExit stopRelay{[&] {
        relayLoop->call([&] {
            relay->stop();
            relay.reset();
        });
        relayLoop.reset();
    }};

    testing::Journal journal;
    testing::EventLog events;
    testing::SharedLog log;
    EngineParts parts = defaultEngineParts();
    ASSERT_TRUE(parts.tunnelSession && parts.localSession);
    ASSERT_TRUE(parts.delegator);
    auto makePlane = parts.delegator;
    parts.delegator = [&journal, makePlane](uint32_t kind, const EngineParts::Io& io) {
        journal.add("make delegator kind " + std::to_string(kind));
        return makePlane(kind, io);
    };
    auto client = std::make_unique<socks5Client>(events.callback(), parts);
    client->initial(log.callback());
    AtExit dropClient{[&] { client.reset(); }};

    const std::string document = testing::withValue(testing::without(testing::kStartDocument, "/multiLink"),
                                                    "/server/address", "\"127.0.0.1\"");
    std::promise<bool> result;
    std::thread engine([&] {
        if (!enterNamespace(net.client())) {
            result.set_value(false);
            return;
        }
        result.set_value(client->start(document, nullptr, nullptr));
    });
    auto finished = result.get_future();

    const bool connected = eventually([&] { return events.has("CONNECTED"); }, std::chrono::seconds(20));
    std::string device;
    const bool planeUp = eventually(
        [&] {
            device = client->getConnectInfo().tunName;
            return !device.empty();
        },
        std::chrono::seconds(20));
    std::string link, routes;
    std::string resolver;
    if (planeUp) {
        link = inClient(net, {"/sbin/ip", "-o", "addr", "show", "dev", device});
        routes = inClient(net, {"/sbin/ip", "route"});
        resolver = readAll(net.resolver_file());
    }
    std::thread stopper([&] { client->stop(); });
    stopper.join();
    const bool ended = finished.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!ended) {
        // Leave no engine thread behind a failed wait.
        client->stop();
    }
    engine.join();

    EXPECT_TRUE(connected) << log.all();
    ASSERT_TRUE(planeUp) << log.all();
    EXPECT_EQ(device.rfind("utun", 0), 0u) << device;
    EXPECT_NE(link.find("inet 10.10.10.2/24"), std::string::npos) << link;
    EXPECT_NE(routes.find("128.0.0.0/1 via 10.10.10.1 dev " + device), std::string::npos) << routes;
    EXPECT_NE(routes.find("1.0.0.0/8 via 10.10.10.1 dev " + device), std::string::npos) << routes;
    EXPECT_NE(resolver, before.resolver);
    EXPECT_NE(resolver.find("nameserver "), std::string::npos) << resolver;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(finished.get());
    EXPECT_TRUE(journal.has("make delegator kind 0"));
    EXPECT_FALSE(log.contains("data process delegator initial failed")) << log.all();
    EXPECT_EQ(relay->logins.load(), 1u);
    EXPECT_EQ(ClientConfigure::instance()->connectedServerPort, 2080);

    const auto names = events.names();
    const size_t connecting = indexOf(names, "CONNECTING");
    const size_t authenticated = indexOf(names, "CONNECTED");
    const size_t idle = indexOf(names, "IDLE");
    ASSERT_LT(idle, names.size());
    EXPECT_LT(connecting, authenticated);
    EXPECT_LT(authenticated, idle);
    EXPECT_EQ(idle, names.size() - 1);

    // Every address, route and resolver line is as it was.
    const Snapshot after = snapshot(net);
    EXPECT_EQ(after.addresses, before.addresses);
    EXPECT_EQ(after.routes, before.routes);
    EXPECT_EQ(after.resolver, before.resolver);
}

}  // namespace
}  // namespace zvproxy
