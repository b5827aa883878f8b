// The relay node program with its control side, run inside the test's own
// namespace and scripted through its standard input.

#include <gtest/gtest.h>

#include "daemon/common/clientConfigure.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/controlSettings.h"
#include "testbed/netns/testNet.h"
#include "tests/control/controlFixture.h"
#include "tests/control/testAccount.h"

namespace {

using namespace ctltest;
using zvproxy::ClientConfigure;
using zvproxy::ControlSession;

TEST(RelayNodeProgram, ServesLoginHeartbeatsAndATerminateFromItsScript) {
    if (getuid() != 0) {
        GTEST_SKIP() << "needs root for a network namespace";
    }
    Netns ns;
    ASSERT_TRUE(ns.ok());
    // The node listens on two ports but refuses 2080, the port the session is told to use, so a
    // login can succeed only by moving on to 9999. The duration ends the node by itself if the
    // test never gets to "quit".
    zvtest::Child relay({"/sbin/ip", "netns", "exec", ns.name(), ZV_RELAY_CONTROL_BIN, "--bind", "127.0.0.1",
                         "--ports", "2080,9999", "--refuse", "2080", "--user",
                         std::string(zvtest::kTestAccount) + ":" + zvtest::kTestSecret, "--heartbeat", "5:1",
                         "--duration", "60"});
    const std::string ready = relay.wait_line("ready", 10s);
    ASSERT_FALSE(ready.empty()) << relay.transcript();
    EXPECT_NE(ready.find("control=2080,9999"), std::string::npos) << ready;

    zvproxy::ControlSettings::instance()->secondTicks = 64;  // 125 ms ticks
    ClientConfigure* c = ClientConfigure::instance();
    zvtest::useTestAccount(*c);
    c->localAddress.clear();
    RecordingDelegate delegate;
    {
        NsLoop engine(ns.name());
        ASSERT_TRUE(engine.ok());
        std::shared_ptr<ControlSession> session;
        // The session is created, started, stopped and released inside engine.call, so the test
        // body doesn't touch it while the engine is working on it.
        engine.call([&] {
            session = std::make_shared<ControlSession>(&delegate, engine.io, 1001, 0);
            session->start("127.0.0.1", 2080);
        });
        Event connected;
        EXPECT_TRUE(delegate.waitFor("sessionConnected", &connected, 8s)) << relay.transcript();
        // The message names the port that accepted the login, which proves the step from the
        // refused 2080 to 9999.
        EXPECT_EQ(connected.message, "9999");
        EXPECT_FALSE(relay.wait_line("heartbeat", 5s).empty()) << relay.transcript();
        // Bad commands are answered with their fault and change nothing: the node keeps serving.
        for (const char* bad : {"terminate soon", "delay -5", "refuse 70000", "warp on"}) {
            EXPECT_TRUE(relay.send_line(bad));
        }
        // The faults are awaited in the order the commands were sent. The terminate below then
        // shows that the link survived them.
        EXPECT_FALSE(relay.wait_line("terminate: bad value 'soon'", 5s).empty()) << relay.transcript();
        EXPECT_FALSE(relay.wait_line("delay: bad value '-5'", 5s).empty()) << relay.transcript();
        EXPECT_FALSE(relay.wait_line("refuse: bad port 70000", 5s).empty()) << relay.transcript();
        EXPECT_FALSE(relay.wait_line("unknown command warp", 5s).empty()) << relay.transcript();
        EXPECT_TRUE(relay.send_line("terminate 1 maintenance"));
        Event offline;
        EXPECT_TRUE(delegate.waitFor("FORCE_OFFLINE", &offline, 5s)) << relay.transcript();
        // The event carries the client's own code, not the 1 sent with the command.
        EXPECT_EQ(offline.code, 303010);
        engine.call([&] {
            // Stop comes before the release, and both come before the engine leaves its scope,
            // because the session uses the engine's loop.
            session->stop();
            session.reset();
        });
    }
    EXPECT_TRUE(relay.send_line("quit"));
    EXPECT_EQ(relay.wait_exit(10s), 0) << relay.transcript();
    // The settings object is shared by the process, so later tests need the tick value put back.
    zvproxy::ControlSettings::instance()->secondTicks = 1024;
}

}  // namespace
