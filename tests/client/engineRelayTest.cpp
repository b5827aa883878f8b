// The engine client with its default makers (the real data plane and the real
// TUN input) against the test relay node's control side, both inside a test
// network of the test's own. The resolver file that the engine changes is the
// client namespace's own, and its management socket lives in a directory of
// the test's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "daemon/client/engineDefaults.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/lwip/dataProcessDelegator.h"
#include "daemon/lwip/lwipManager.h"
#include "daemon/lwip/rateLimiter.h"
#include "daemon/netconf/macDns.h"
#include "platform/dynstore/dynamicStore.h"
#include "testbed/netns/testNet.h"
#include "testbed/relay-node/control/controlServer.h"
#include "tests/client/engineFakes.h"
#include "tests/client/startDocument.h"
#include "tests/control/controlFixture.h"

#ifndef ZV_CONSOLE_BIN
#error "ZV_CONSOLE_BIN must name the management console program"
#endif

namespace zvproxy {
namespace {

using namespace std::chrono_literals;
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

size_t countOf(const std::vector<std::string>& names, const std::string& name) {
    size_t n = 0;
    for (const auto& entry : names) {
        n += entry == name ? 1 : 0;
    }
    return n;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Snapshot {
    std::string addresses;
    std::string routes;
    std::string resolver;
};

// The real data plane, whose stop fails after it has done its work.
class FailingStopPlane : public LwipManager {
  public:
    using LwipManager::LwipManager;
    void stop() override {
        LwipManager::stop();
        throw std::runtime_error("data plane refuses to stop");
    }
};

// A test network with the relay node's control side in the client namespace,
// where the engine runs too; every system change is the namespace's own.
class EngineInNamespace : public ::testing::Test {
  protected:
    // tag: one letter per test, so that parallel tests never share names.
    void SetUpNet(const std::string& tag) {
        if (getuid() != 0) {
            GTEST_SKIP() << "needs root for a network namespace";
        }
        net = std::make_unique<zvtest::TestNet>("zvc" + tag + std::to_string(getpid() % 100000));
        ASSERT_TRUE(net->ok()) << net->error();
        // The saved state is a directory of ours, and no resolver cache of
        // the host is purged.
        char stateTemplate[] = "/tmp/zvc-state-XXXXXX";
        ASSERT_NE(mkdtemp(stateTemplate), nullptr);
        stateDir = stateTemplate;
        store = std::make_unique<LinuxDynamicStore>(DynamicStoreSettings{stateDir, net->resolver_file()});
        set_dynamic_store(store.get());
        purge = dns_purge_settings().command;
        dns_purge_settings().command.clear();
        before = snapshot();

        relayLoop = std::make_unique<ctltest::NsLoop>(net->client());
        ASSERT_TRUE(relayLoop->ok());
        relayLoop->call([&] {
            zvtest::ControlServerConfig config;
            config.users = {{"player01&60&1024&5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D", "Pw-5ecret!"}};
            relay = std::make_unique<zvtest::ControlServer>(*relayLoop->io, config);
            relay->start();
        });

        parts = defaultEngineParts();
        ASSERT_TRUE(parts.tunnelSession && parts.localSession && parts.delegator && parts.networkDetection);
        auto makePlane = parts.delegator;
        parts.delegator = [this, makePlane](uint32_t kind, const EngineParts::Io& io) {
            journal.add("make delegator kind " + std::to_string(kind));
            return makePlane(kind, io);
        };
        parts.managementDir = stateDir + "/run";
    }

    void TearDown() override {
        if (engine.joinable()) {
            client->stop();
            engine.join();
        }
        client.reset();
        if (relayLoop) {
            relayLoop->call([&] {
                if (relay) {
                    relay->stop();
                }
                relay.reset();
            });
            relayLoop.reset();
        }
        ClientConfigure::instance()->resetToDefaults();
        if (store) {
            set_dynamic_store(nullptr);
            dns_purge_settings().command = purge;
        }
        if (!stateDir.empty()) {
            std::filesystem::remove_all(stateDir);
        }
        net.reset();
    }

    Snapshot snapshot() const {
        Snapshot s;
        zvtest::TestNet::exec(net->client(), {"/sbin/ip", "-j", "addr"}, &s.addresses);
        zvtest::TestNet::exec(net->client(), {"/sbin/ip", "-j", "route"}, &s.routes);
        s.resolver = readAll(net->resolver_file());
        return s;
    }
    std::string inClient(const std::vector<std::string>& argv, int* status = nullptr) const {
        std::string out;
        const int result = zvtest::TestNet::exec(net->client(), argv, &out);
        if (status != nullptr) {
            *status = result;
        }
        return out;
    }

    // Starts the engine on a thread of the client namespace.
    void startEngine() {
        client = std::make_unique<socks5Client>(events.callback(), parts);
        client->initial(log.callback());
        const std::string document = testing::withValue(
            testing::without(testing::kStartDocument, "/multiLink"), "/server/address", "\"127.0.0.1\"");
        engine = std::thread([this, document] {
            if (!enterNamespace(net->client())) {
                result.set_value(false);
                return;
            }
            result.set_value(client->start(document, nullptr, nullptr));
        });
        finished = result.get_future();
    }
    // The device name once the data plane is up with its TUN device.
    std::string waitForDataPlane() {
        std::string device;
        eventually(
            [&] {
                device = client->getConnectInfo().tunName;
                return !device.empty() && client->dataPlaneStarted();
            },
            20s);
        return device;
    }
    // Starts the engine with its pseudo-acceleration check on a timer the test fires, and waits for the
    // data plane; `timer` is the check's timer, armed.
    void startWithQuietTimer(std::shared_ptr<testing::ManualQuietTimer>& timer) {
        parts.pseudoTimer = quietTimers.maker();
        startEngine();
        ASSERT_FALSE(waitForDataPlane().empty()) << log.all();
        timer = quietTimers.last();
        ASSERT_TRUE(timer) << "the data plane made no quiet timer\n" << log.all();
        ASSERT_TRUE(timer->armed()) << (timer->cancelled() ? "cancelled" : "never armed") << "\n"
                                    << log.all();
    }
    // Waits for the run to end; false when it did not within the time.
    bool waitForEnd() {
        const bool ended = finished.wait_for(20s) == std::future_status::ready;
        if (!ended) {
            client->stop();  // leave no engine thread behind a failed wait
        }
        engine.join();
        return ended;
    }
    // A UDP datagram from the game's side, into the TUN routes.
    void sendGameDatagram(const std::string& address, uint16_t port) const {
        inClient({"/bin/bash", "-c", "echo ping > /dev/udp/" + address + "/" + std::to_string(port)});
    }
    void expectSystemRestored() const {
        const Snapshot after = snapshot();
        EXPECT_EQ(after.addresses, before.addresses);
        EXPECT_EQ(after.routes, before.routes);
        EXPECT_EQ(after.resolver, before.resolver);
    }

    std::unique_ptr<zvtest::TestNet> net;
    std::string stateDir;
    std::unique_ptr<LinuxDynamicStore> store;
    std::vector<std::string> purge;
    Snapshot before;
    std::unique_ptr<ctltest::NsLoop> relayLoop;
    std::unique_ptr<zvtest::ControlServer> relay;

    testing::Journal journal;
    testing::EventLog events;
    testing::SharedLog log;
    EngineParts parts;
    testing::QuietTimers quietTimers;  // before the engine, which holds its timers
    std::unique_ptr<socks5Client> client;
    std::thread engine;
    std::promise<bool> result;
    std::future<bool> finished;
};

TEST_F(EngineInNamespace, ConnectsBringsTheDataPlaneUpListsItsSessionsAndStopsFromAnotherThread) {
    SetUpNet("r");
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    startEngine();
    const bool connected = eventually([&] { return events.has("CONNECTED"); }, 20s);
    const std::string device = waitForDataPlane();
    ASSERT_FALSE(device.empty()) << log.all();
    EXPECT_TRUE(connected) << log.all();
    const std::string link = inClient({"/sbin/ip", "-o", "addr", "show", "dev", device});
    const std::string routes = inClient({"/sbin/ip", "route"});
    const std::string resolver = readAll(net->resolver_file());

    // A game flow through the TUN device reaches the relay session, and the
    // management console beside the engine lists it.
    std::string listed;
    int status = -1;
    const bool listedFlow = eventually(
        [&] {
            sendGameDatagram("198.51.100.7", 27015);
            listed = inClient({ZV_CONSOLE_BIN, "--socket", client->managementSocketPath(), "list"}, &status);
            return listed.find("198.51.100.7:27015") != std::string::npos;
        },
        20s);

    std::thread stopper([&] { client->stop(); });
    stopper.join();
    const bool ended = waitForEnd();

    EXPECT_EQ(device.rfind("utun", 0), 0u) << device;
    EXPECT_NE(link.find("inet 10.10.10.2/24"), std::string::npos) << link;
    EXPECT_NE(routes.find("128.0.0.0/1 via 10.10.10.1 dev " + device), std::string::npos) << routes;
    EXPECT_NE(routes.find("1.0.0.0/8 via 10.10.10.1 dev " + device), std::string::npos) << routes;
    EXPECT_NE(resolver, before.resolver);
    EXPECT_NE(resolver.find("nameserver "), std::string::npos) << resolver;
    EXPECT_TRUE(listedFlow) << listed << log.all();
    EXPECT_EQ(status, 0) << listed;
    EXPECT_NE(listed.find("UDP "), std::string::npos) << listed;
    EXPECT_NE(listed.find("tunnel"), std::string::npos) << listed;
    EXPECT_NE(listed.find("read messgae end: 1"), std::string::npos) << listed;
    ASSERT_TRUE(ended);
    EXPECT_TRUE(finished.get());
    EXPECT_TRUE(journal.has("make delegator kind 0"));
    EXPECT_FALSE(log.contains("data process delegator initial failed")) << log.all();
    EXPECT_EQ(relay->logins.load(), 1u);
    EXPECT_EQ(ClientConfigure::instance()->connectedServerPort, 2080);
    // The management socket went with the run.
    EXPECT_FALSE(std::filesystem::exists(parts.managementDir + "/management.sock"));

    const auto names = events.names();
    const size_t connecting = indexOf(names, "CONNECTING");
    const size_t authenticated = indexOf(names, "CONNECTED");
    const size_t idle = indexOf(names, "IDLE");
    ASSERT_LT(idle, names.size());
    EXPECT_LT(connecting, authenticated);
    EXPECT_LT(authenticated, idle);
    EXPECT_EQ(idle, names.size() - 1);
    // Every address, route and resolver line is as it was.
    expectSystemRestored();
}

TEST_F(EngineInNamespace, StopStepsThatFailStillLeaveTheSystemAsItWas) {
    SetUpNet("f");
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    parts.delegator = [this](uint32_t kind,
                             const EngineParts::Io& io) -> std::shared_ptr<DataProcessDelegator> {
        journal.add("make delegator kind " + std::to_string(kind));
        return std::make_shared<FailingStopPlane>(
            Session::IoPtr(io.get(), [io](boost::asio::io_context*) {}));
    };
    parts.rateLimitersReset = [] {
        RateLimiterManager::instance()->reset();
        throw std::runtime_error("rate limiters refuse to reset");
    };
    startEngine();
    ASSERT_FALSE(waitForDataPlane().empty()) << log.all();
    EXPECT_NE(snapshot().routes, before.routes);
    client->stop();
    ASSERT_TRUE(waitForEnd());
    EXPECT_TRUE(finished.get());
    EXPECT_TRUE(log.contains("stop proxy failed, message:data plane refuses to stop")) << log.all();
    EXPECT_TRUE(log.contains("stop proxy failed, message:rate limiters refuse to reset")) << log.all();
    EXPECT_TRUE(client->ioContext()->stopped());
    EXPECT_EQ(events.names().back(), "IDLE");
    expectSystemRestored();
}

TEST_F(EngineInNamespace, ExceptionOutOfAHandlerStopsCleanlyAndRestoresTheSystem) {
    SetUpNet("x");
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    startEngine();
    ASSERT_FALSE(waitForDataPlane().empty()) << log.all();
    boost::asio::post(*client->ioContext(), [] { throw std::logic_error("handler broke"); });
    ASSERT_TRUE(waitForEnd());
    EXPECT_FALSE(finished.get());
    const auto all = events.events();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().eventName, "DISCONNECTED");
    EXPECT_EQ(all.back().code, 302005u);
    EXPECT_FALSE(events.has("IDLE"));
    EXPECT_TRUE(log.contains("main run failed, message:handler broke"));
    expectSystemRestored();
}

TEST_F(EngineInNamespace, QuietDataPlaneIsReportedAsPseudoAccelerationOnce) {
    SetUpNet("q");
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::shared_ptr<testing::ManualQuietTimer> timer;
    ASSERT_NO_FATAL_FAILURE(startWithQuietTimer(timer));
    EXPECT_EQ(timer->ticks(), PseudoAccelerationCheck::kDefaultQuietTicks);
    // The quiet time runs out with no flow, and would again.
    for (int round = 0; round < 2; ++round) {
        boost::asio::post(*client->ioContext(), [timer] { timer->fire(); });
    }
    ASSERT_TRUE(eventually([&] { return events.has("PSEUDO_ACCELERATION"); }));
    client->stop();
    ASSERT_TRUE(waitForEnd());
    EXPECT_EQ(countOf(events.names(), "PSEUDO_ACCELERATION"), 1u);
}

TEST_F(EngineInNamespace, GameFlowThroughTheDeviceEndsThePseudoAccelerationCheck) {
    SetUpNet("p");
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    std::shared_ptr<testing::ManualQuietTimer> timer;
    ASSERT_NO_FATAL_FAILURE(startWithQuietTimer(timer));
    // The first flow of the game ends the check for good, before its quiet
    // time has run out.
    EXPECT_TRUE(eventually(
        [&] {
            sendGameDatagram("198.51.100.9", 3478);
            return timer->cancelled();
        },
        20s))
        << log.all();
    boost::asio::post(*client->ioContext(), [timer] { timer->fire(); });
    client->stop();
    ASSERT_TRUE(waitForEnd());
    EXPECT_FALSE(events.has("PSEUDO_ACCELERATION"));
}

}  // namespace
}  // namespace zvproxy
