// Path-MTU detection of a real control session: the session logs in to the
// test relay node in a network namespace, and its MTU probes travel through a
// UDP relay tunnel to the node's MTU echo, while the impairment relay in the
// router drops every packet above a set size. The found MTUs are those of
// the worked sequences, and later flows carry the result.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/network/mtuDetection.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/tunnelWire.h"
#include "testbed/impair/impairedNodeRig.h"
#include "tests/network/rigControl.h"

namespace zvproxy {
namespace {

using namespace std::chrono_literals;

class QuietDelegate : public clientSessionDelegator {
  public:
    void sessionConnected(uint32_t, uint32_t, uint16_t) override { connected.store(true); }
    void sessionClosed() override {}
    void uploadError(int32_t, const std::string&, int32_t, const std::string&) override {}
    void uploadMessage(uint32_t, const std::string&, const std::string&) override {}
    std::atomic<bool> connected{false};
};

TEST(MtuPathNs, ControlSessionFindsThePathMtuThroughTheRelayNode) {
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root for network namespaces";
    }
    installMtuDetection();
    ClientConfigure* settings = ClientConfigure::instance();
    zvtest::useTestAccount(*settings);
    settings->mode = 8;
    settings->enableKcp = false;
    settings->protectSocket = nullptr;

    zvtest::ImpairedNodeRig rig("zvpmt" + std::to_string(::getpid() % 100000), zvtest::RelayConfig{});
    ASSERT_TRUE(rig.ok()) << rig.error;
    auto control = zvtest::startRigControl(rig);

    // The probe's payload travels behind an IPv4 header, a UDP header and
    // the tunnel's own header to 127.0.0.1 port 0.
    const size_t overhead = 20 + 8 + tunnelwire::UdpHeader{}.size();
    struct Case {
        const char* name;
        uint32_t payloadLimit;  // 0: the path carries every probe
        uint16_t mtu;           // the last result the session keeps
    };
    const std::vector<Case> cases = {
        {"path carries 1400 bytes", 0, 1400},
        // 1400, 1400 lost; 950 back, 1175 lost; retries 1062, 1006 lost; 978 back.
        {"path carries up to 1000 bytes", 1000, 978},
        // The eighth probe reports 1175; the echo of 1189 brings a second result.
        {"path carries up to 1200 bytes", 1200, 1189},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        zvtest::Impairment path;
        path.maxSize = c.payloadLimit == 0 ? 0 : static_cast<uint32_t>(c.payloadLimit + overhead);
        rig.impairment(path, path);
        const uint64_t echoesBefore = rig.relay->mtuEchoes.load();
        QuietDelegate delegate;
        auto session = rig.client.run([&] {
            auto s = std::make_shared<ControlSession>(&delegate, rig.client.ioPtr(), 1001, 0);
            s->start(zvtest::TestNet::host_ip(), std::vector<uint16_t>{2080});
            return s;
        });
        ASSERT_TRUE(zvtest::waitUntil([&] { return delegate.connected.load(); }, 20s)) << "no login";
        EXPECT_TRUE(zvtest::waitUntil(
            [&] { return rig.client.run([&] { return session->getMtu(); }) == c.mtu; }, 20s))
            << "mtu " << rig.client.run([&] { return session->getMtu(); });
        // Nothing moves it any more: every probe is spent.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(rig.client.run([&] { return session->getMtu(); }), c.mtu);
        EXPECT_GE(rig.relay->mtuEchoes.load() - echoesBefore, 1u);

        // A flow made afterwards announces the MTU to the node.
        const size_t headersBefore = rig.relay->connectHeaders().size();
        auto flow = rig.client.run([&] {
            EndPointAdapter to(boost::asio::ip::make_address_v4("127.0.0.1"), 7, 17, "tunnel", 0, 0);
            EndPointAdapter from(boost::asio::ip::make_address_v4("10.10.10.2"), 5000, 17, "tunnel", 0, 0);
            return session->createUdpSession(to, from);
        });
        ASSERT_TRUE(flow);
        ASSERT_TRUE(
            zvtest::waitUntil([&] { return rig.relay->connectHeaders().size() > headersBefore; }, 10s));
        zvtest::ConnectRecords records;
        ASSERT_TRUE(zvtest::parseConnectHeader(rig.relay->connectHeaders().back(), records));
        EXPECT_EQ(records.mtu, c.mtu);

        rig.client.run([&] {
            flow->cancel();
            flow.reset();
            session->stop();
            session.reset();
            return 0;
        });
        // Let the completions that the stop aborted run while the thread does.
        rig.client.run([] { return 0; });
        rig.client.run([] { return 0; });
    }
    zvtest::stopRigControl(rig, control);
}

}  // namespace
}  // namespace zvproxy
