// The engine client with its default makers against the test relay node's
// control side, both inside a network namespace of the test's own. Only the
// data plane and the packet input are stand-ins.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <thread>

#include "daemon/client/engineDefaults.h"
#include "daemon/client/socks5Client.h"
#include "daemon/common/clientConfigure.h"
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

TEST(EngineRelay, ConnectsThroughTheRelayAndStopsFromAnotherThread) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    ctltest::Netns ns;
    ASSERT_TRUE(ns.ok());
    auto relayLoop = std::make_unique<ctltest::NsLoop>(ns.name());
    ASSERT_TRUE(relayLoop->ok());
    std::unique_ptr<zvtest::ControlServer> relay;
    relayLoop->call([&] {
        zvtest::ControlServerConfig config;
        config.users = {{"player01&60&1024&5A1C9E62-0B4D-4C3E-9F21-7D6E8A0B1C2D", "Pw-5ecret!"}};
        relay = std::make_unique<zvtest::ControlServer>(*relayLoop->io, config);
        relay->start();
    });

    testing::Journal journal;
    testing::EventLog events;
    testing::SharedLog log;
    EngineParts parts = defaultEngineParts();
    ASSERT_TRUE(parts.tunnelSession && parts.localSession);
    ASSERT_FALSE(parts.delegator);
    std::shared_ptr<testing::FakeDelegator> delegator;
    parts.delegator = [&](uint32_t kind, const EngineParts::Io&) {
        journal.add("make delegator kind " + std::to_string(kind));
        delegator = std::make_shared<testing::FakeDelegator>(journal);
        return delegator;
    };
    parts.inputFactory = [&](InputManager& owner, uint32_t, const EngineParts::Io&) {
        return std::make_shared<testing::FakeInput>(owner, journal);
    };
    auto client = std::make_unique<socks5Client>(events.callback(), parts);
    client->initial(log.callback());

    const std::string document = testing::withValue(testing::without(testing::kStartDocument, "/multiLink"),
                                                    "/server/address", "\"127.0.0.1\"");
    std::promise<bool> result;
    std::thread engine([&] {
        if (!enterNamespace(ns.name())) {
            result.set_value(false);
            return;
        }
        result.set_value(client->start(document, nullptr, nullptr));
    });
    auto finished = result.get_future();

    const bool connected = eventually([&] { return events.has("CONNECTED"); });
    const bool madePlane = eventually([&] { return journal.has("delegator init"); });
    std::thread stopper([&] { client->stop(); });
    stopper.join();
    const bool ended = finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) {
        // Leave no engine thread behind a failed wait.
        client->stop();
    }
    engine.join();

    EXPECT_TRUE(connected) << log.all();
    EXPECT_TRUE(madePlane) << log.all();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(finished.get());
    EXPECT_TRUE(journal.has("make delegator kind 0"));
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

    client.reset();
    relayLoop->call([&] {
        relay->stop();
        relay.reset();
    });
    relayLoop.reset();
    ClientConfigure::instance()->resetToDefaults();
}

}  // namespace
}  // namespace zvproxy
