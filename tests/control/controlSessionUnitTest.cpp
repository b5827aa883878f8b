// Control session pieces that need no peer: result-code mapping, the
// authentication name, flow options, event texts and reports, and the
// variants' own rules.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/session/control/authDelegator.h"
#include "daemon/session/control/cn2ControlSession.h"
#include "daemon/session/control/controlSession.h"
#include "daemon/session/control/multiAreaControlSession.h"
#include "tests/control/controlFixture.h"

namespace {

using namespace zvproxy;
using ctltest::RecordingDelegate;

// Re-exports the base's constructors and its setServerEndpoint as public, so a test can give a
// session a server address without calling start and opening a connection.
template <typename Base>
struct Open : Base {
    using Base::Base;
    using Base::setServerEndpoint;
};

// Builds an endpoint with zeros for the last two arguments. make_address_v4 throws on text that
// isn't a dotted quad, so pass valid literals here and give malformed hosts to the session as
// strings.
EndPointAdapter endPoint(const char* address, uint16_t port, uint8_t protocol, const char* type) {
    return EndPointAdapter(boost::asio::ip::make_address_v4(address), port, protocol, type, 0, 0);
}

// Lists the record types in encoded order with repeats kept, so comparing against a whole vector
// also catches an extra, missing or moved record.
std::vector<uint8_t> recordTypes(const OptionInfo& options) {
    std::vector<uint8_t> types;
    OptionInfo::forEachRecord(std::span<const uint8_t>(options.data(), options.size()),
                              [&](uint8_t type, std::span<const uint8_t>) { types.push_back(type); });
    return types;
}

// Returns the bytes of the wanted record. If the type occurs twice the later value wins, and an
// absent record gives the same empty vector as a record without bytes.
std::vector<uint8_t> recordValue(const OptionInfo& options, uint8_t wanted) {
    std::vector<uint8_t> value;
    OptionInfo::forEachRecord(std::span<const uint8_t>(options.data(), options.size()),
                              [&](uint8_t type, std::span<const uint8_t> v) {
                                  if (type == wanted) {
                                      value.assign(v.begin(), v.end());
                                  }
                              });
    return value;
}

class ControlUnit : public ::testing::Test {
  protected:
    // ClientConfigure is one instance shared by the whole process and there is no TearDown, so a
    // field that a test in this fixture changes must be set again here, or its value leaks into
    // the next test.
    void SetUp() override {
        ClientConfigure* c = ClientConfigure::instance();
        c->username = "u";
        c->sn = "s";
        c->clientType = 3;
        c->gameId = 1001;
        c->enableKcp = false;
        c->confuse = 0;
        c->mode = 8;
        c->cn2Addrs.clear();
        c->bgpAddrs.clear();
        c->cn2DownloadAddrs.clear();
    }
    // Nothing in these tests runs this loop, so whatever a session posts to it stays queued and
    // the checks see just the synchronous effects.
    boost::shared_ptr<boost::asio::io_context> io = boost::make_shared<boost::asio::io_context>();
    RecordingDelegate delegate;
};

TEST(AuthDelegatorMapping, ResultCodesBecomeEventCodes) {
    // Several results share one event code, and a result without its own row, such as 1, 5 or
    // 0xEA06, falls back to 999.
    const std::pair<uint16_t, int32_t> table[] = {
        {0, 0},           {2, 203005},      {3, 203006},      {4, 203002},      {0xEA00, 203007},
        {0xEA02, 203007}, {0xEA03, 203007}, {0xEA01, 203009}, {0xEA05, 203009}, {0xEA04, 203008},
        {1, 999},         {0xEA06, 999},    {5, 999},
    };
    for (const auto& [result, code] : table) {
        EXPECT_EQ(AuthDelegator::mapAuthError(result), code) << result;
    }
}

TEST(AuthDelegatorMapping, EngineLogLevelsBecomeHandshakeLevels) {
    // Trace (0) and unknown levels keep the handshake at WARN.
    const std::pair<uint32_t, uint32_t> table[] = {{0, 8}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {7, 8}};
    for (const auto& [engine, handshakeLevel] : table) {
        EXPECT_EQ(AuthDelegator::handshakeLogLevel(engine), handshakeLevel) << engine;
    }
}

TEST_F(ControlUnit, UnparsableServerAddressIsRefusedNotTurnedIntoBroadcast) {
    struct Row {
        const char* host;
        const char* address;
        uint16_t port;
    };
    // A host counts only as a complete dotted quad: three parts, a trailing letter or an octet
    // above 255 leave the address empty, and the port passed in, 2080, reads back as 0.
    const Row rows[] = {
        {"192.0.2.1", "192.0.2.1", 2080},
        {"999.1.1.1", "", 0},
        {"relay.example", "", 0},
        {"", "", 0},
        {"10.0.0", "", 0},
        {"255.255.255.255x", "", 0},
    };
    for (const Row& row : rows) {
        // A new session for each row keeps an address accepted for one host from showing up as the
        // result of the next.
        auto session = std::make_shared<Open<ControlSession>>(&delegate, io, 1001, 0);
        session->setServerEndpoint(row.host, 2080);
        EXPECT_EQ(session->serverAddress(), row.address) << row.host;
        EXPECT_EQ(session->serverPort(), row.port) << row.host;
    }
}

TEST_F(ControlUnit, PendingConnectKeepsNeitherTheSessionNorItsLoopAlive) {
    // The loop never runs, so the connect's completion stays queued in it, as
    // it does when the engine stops with a connection attempt under way.
    boost::weak_ptr<boost::asio::io_context> loop = io;
    auto session = std::make_shared<ControlSession>(&delegate, io, 1001, 0);
    std::weak_ptr<ControlSession> watched = session;
    session->start("127.0.0.1", 2080);
    session->stop();
    // This drops the test's own reference. The session can expire here only if the queued connect
    // completion holds no owning pointer to it, because the loop will never run that handler and
    // release it.
    session.reset();
    EXPECT_TRUE(watched.expired());
    // The session is already gone, so the fixture's pointer should be the last owner. A queued
    // handler that owned the loop would form a cycle and keep it alive.
    io.reset();
    EXPECT_TRUE(loop.expired());
}

TEST_F(ControlUnit, AuthenticationNameJoinsTheIdentity) {
    auto session = std::make_shared<ControlSession>(&delegate, io, 1001, 0);
    EXPECT_EQ(session->buildAuthName(), "u&3&1001&s");
    ClientConfigure* c = ClientConfigure::instance();
    c->username.clear();
    c->sn.clear();
    c->clientType = 0;
    c->gameId = 0;
    // Empty strings leave their place empty and zeros are printed as digits, so the three
    // separators stay and each part keeps its position.
    EXPECT_EQ(session->buildAuthName(), "&0&0&");
    // The per-game divert session names its own game.
    c->username = "u";
    c->sn = "s";
    c->clientType = 3;
    // The setting now differs from the 1001 given to the constructor below, which shows which of
    // the two ends up in the name. That session also has a null delegate, so building the name and
    // releasing the session must both work without one.
    c->gameId = 2002;
    auto divert = std::make_shared<MultiProcessControlSession>(nullptr, io, 1001);
    EXPECT_EQ(divert->buildAuthName(), "u&3&1001&s");
}

TEST_F(ControlUnit, FlowOptionsFollowTheFlow) {
    auto session = std::make_shared<ControlSession>(&delegate, io, 1001, 0);
    const EndPointAdapter source = endPoint("10.0.0.2", 5555, 17, "tunnel");
    {
        SCOPED_TRACE("DNS through the masquerade port");
        session->setDnsMasqPort(5353);
        OptionInfo options;
        EndPointAdapter dns = endPoint("8.8.8.8", 53, 17, "tunnel");
        session->fillFlowOption(options, dns, source);
        EXPECT_EQ(dns.getAddressString(), "127.0.0.1");
        EXPECT_EQ(dns.getPort(), 5353);
        EXPECT_EQ(recordTypes(options), (std::vector<uint8_t>{7, 3}));
        // The blocks share one session, so the port goes back to 0 before the next flow is tried.
        session->setDnsMasqPort(0);
    }
    {
        SCOPED_TRACE("TCP with KCP");
        ClientConfigure::instance()->enableKcp = true;
        OptionInfo options;
        EndPointAdapter tcp = endPoint("1.2.3.4", 443, 6, "tunnel");
        session->fillFlowOption(options, tcp, source);
        EXPECT_EQ(recordTypes(options), (std::vector<uint8_t>{7, 11, 2, 3}));
        // The value is stored high byte first: 5 * 256 + 120 = 1400.
        EXPECT_EQ(recordValue(options, 7), (std::vector<uint8_t>{0x05, 0x78}));  // 1400
        // SetUp doesn't run between blocks, so the shared flag has to be cleared by hand.
        ClientConfigure::instance()->enableKcp = false;
    }
    {
        SCOPED_TRACE("ICMP to the gateway");
        OptionInfo options;
        EndPointAdapter icmp = endPoint("10.10.10.1", 0, 1, "tunnel");
        // The endpoint is redirected to the local host, while record 2 must still carry the
        // address the flow was meant for, in network order at bytes 4 to 7.
        session->fillFlowOption(options, icmp, endPoint("0.0.0.0", 0, 1, "tunnel"));
        EXPECT_EQ(icmp.getAddressString(), "127.0.0.1");
        const std::vector<uint8_t> dst = recordValue(options, 2);
        // A fatal check, because the iterators below would run past the end of a shorter value.
        ASSERT_EQ(dst.size(), 16u);
        EXPECT_EQ(std::vector<uint8_t>(dst.begin() + 4, dst.begin() + 8),
                  (std::vector<uint8_t>{10, 10, 10, 1}));
    }
    {
        SCOPED_TRACE("another outTag, scrambled");
        ClientConfigure::instance()->confuse = 1;
        OptionInfo first, second;
        // Two equal destinations are built because fillFlowOption may rewrite the one it gets.
        // With all inputs the same, a difference in record 8 can come only from the key.
        EndPointAdapter a = endPoint("1.2.3.4", 80, 6, "hap");
        EndPointAdapter b = endPoint("1.2.3.4", 80, 6, "hap");
        session->fillFlowOption(first, a, source);
        session->fillFlowOption(second, b, source);
        EXPECT_EQ(recordTypes(first), (std::vector<uint8_t>{7, 10, 2, 8, 3}));
        EXPECT_NE(recordValue(first, 8), recordValue(second, 8));  // a fresh key per flow
    }
    {
        SCOPED_TRACE("dedicated line: no KCP, always scrambled");
        // Both settings are the opposite of what this session should do: KCP is on, yet record 11
        // is absent, and confuse is 0, yet record 8 is present.
        ClientConfigure::instance()->enableKcp = true;
        ClientConfigure::instance()->confuse = 0;
        auto cn2 = std::make_shared<Cn2ControlSession>(&delegate, io, 1001, 13);
        OptionInfo options;
        EndPointAdapter tcp = endPoint("1.2.3.4", 443, 6, "cn2");
        cn2->fillFlowOption(options, tcp, source);
        EXPECT_EQ(recordTypes(options), (std::vector<uint8_t>{7, 10, 2, 8, 3}));
        // The session must ignore the flag, not clear it, since other sessions read the same
        // settings object.
        EXPECT_TRUE(ClientConfigure::instance()->enableKcp);
    }
}

TEST_F(ControlUnit, NoTunnelOutsideTheAuthenticatedState) {
    // The session is never started, so it can't have authenticated, and each create call answers
    // with a null pointer that its caller has to check for.
    auto session = std::make_shared<ControlSession>(&delegate, io, 1001, 0);
    const EndPointAdapter flow = endPoint("1.2.3.4", 443, 17, "tunnel");
    EXPECT_EQ(session->createUdpSession(flow, flow), nullptr);
    EXPECT_EQ(session->createTcpSession(flow, flow), nullptr);
    EXPECT_EQ(session->createIcmpSession(flow, flow), nullptr);
}

TEST_F(ControlUnit, EventTextIsCompactJsonInOrder) {
    // With 11 the type comes out as "cn2Download" and the passed "t" is dropped, whereas with 13
    // below the type equals the text passed in. The whole string is compared, so key order and the
    // lack of spaces are fixed too.
    auto session = std::make_shared<Open<ControlSession>>(&delegate, io, 1001, 11);
    session->setServerEndpoint("10.1.2.3", 2080);
    EXPECT_EQ(session->uploadEvent(0, "X", "t"),
              R"({"type":"cn2Download","eventName":"X","errorCode":0,"address":"10.1.2.3"})");
    auto plain = std::make_shared<Open<ControlSession>>(&delegate, io, 1001, 13);
    plain->setServerEndpoint("10.1.2.3", 2080);
    EXPECT_EQ(plain->uploadEvent(303010, "FORCE_OFFLINE", "cn2"),
              R"({"type":"cn2","eventName":"FORCE_OFFLINE","errorCode":303010,"address":"10.1.2.3"})");
}

TEST_F(ControlUnit, TunnelErrorTextsChooseTheCode) {
    auto session = std::make_shared<ControlSession>(&delegate, io, 1001, 0);
    // Four errno values have their own code. Another number, a missing key, a document that isn't
    // an object and text that isn't JSON all give 201009. A leading UTF-8 byte order mark is
    // skipped, so the last row still reads 18.
    const std::pair<std::string, int64_t> table[] = {
        {R"({"errno":19})", 201023},
        {R"({"errno":18})", 201004},
        {R"({"errno":-62})", 201027},
        {R"({"errno":-10})", 201028},
        {R"({"errno":7})", 201009},
        {R"({"other":19})", 201009},
        {"[19]", 201009},
        {"not json", 201009},
        {"\xEF\xBB\xBF{\"errno\":18}", 201004},
    };
    for (const auto& [text, code] : table) {
        // The buffer gets exactly the bytes of the text and no terminator, so the message compared
        // below depends on the buffer's length.
        BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(text.size()));
        buffer->append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        // Counting before the call shows that each text produces exactly one event, and that
        // back() below is this row's event and not an older one.
        const size_t before = delegate.size();
        session->tunError(buffer);
        ASSERT_EQ(delegate.size(), before + 1);
        const ctltest::Event e = delegate.events().back();
        EXPECT_EQ(e.kind, "message");
        EXPECT_EQ(e.name, "CONFIG_VPN_FAILED");
        EXPECT_EQ(e.code, code) << text;
        EXPECT_EQ(e.message, text);
    }
    // A null buffer is still reported, with the fallback code.
    session->tunError(BufferPtr());
    EXPECT_EQ(delegate.events().back().code, 201009);
}

TEST_F(ControlUnit, ReportsOfTheMainSession) {
    auto session = std::make_shared<ControlSession>(&delegate, io, 1001, 0);
    // The null buffer is accepted, and this call and the resumed link each add one "CONNECTED",
    // which makes the two counted below.
    session->tunConnected(BufferPtr());
    session->onReconnectSuccess();
    EXPECT_EQ(delegate.count("CONNECTED"), 2u);
    // No login has taken place, so these are the values a session starts with.
    EXPECT_EQ(session->heartBeatInterval(), 15u);
    EXPECT_EQ(session->heartBeatMaxTimes(), 4u);
    session->onAuthFailed(203008, "Authentication failed - Engaged");
    ctltest::Event e = delegate.events().back();
    EXPECT_EQ(e.name, "AUTH_FAILED");
    EXPECT_EQ(e.code, 203008);
    EXPECT_EQ(session->getState(), ControlSession::kStopped);

    // Dedicated-line modes above 9 report no "CONNECTED" for a resumed link.
    RecordingDelegate quiet;
    // It has its own delegate, so the two "CONNECTED" events already recorded above can't disturb
    // the zero count.
    auto line = std::make_shared<ControlSession>(&quiet, io, 1001, 10);
    line->onReconnectSuccess();
    EXPECT_EQ(quiet.count("CONNECTED"), 0u);
}

TEST_F(ControlUnit, DedicatedLineServerListsComeFromTheSettingsInOrder) {
    ClientConfigure* c = ClientConfigure::instance();
    c->cn2Addrs = {"10.0.0.2", "10.0.0.1", ""};
    c->bgpAddrs = {"10.0.0.3"};
    auto line = std::make_shared<Cn2ControlSession>(&delegate, io, 1001, 13);
    EXPECT_EQ(line->serverList(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    c->cn2DownloadAddrs = {"10.0.1.1"};
    // The other two lists are still filled, so this shows that 14 takes its servers from the
    // download list alone. The 3 below gets none of the three.
    auto download = std::make_shared<Cn2ControlSession>(&delegate, io, 1001, 14);
    EXPECT_EQ(download->serverList(), (std::vector<std::string>{"10.0.1.1"}));
    auto other = std::make_shared<Cn2ControlSession>(&delegate, io, 1001, 3);
    EXPECT_TRUE(other->serverList().empty());
}

TEST_F(ControlUnit, AreaSessionReportsTryAndQuality) {
    auto area = std::make_shared<Open<MultiAreaControlSession>>(&delegate, io, 77, "hk");
    area->setServerEndpoint("1.2.3.4", 2080);
    // Code 0 is reported as a quality event carrying the area's 77 and the server address. The
    // nonzero code further down becomes a TRYACC event instead, and the session is then found
    // stopped.
    area->reportEvent(0, "AUTH_SUCCESS");
    ctltest::Event e = delegate.events().back();
    EXPECT_EQ(e.name, "MULTI_AREA_QUALITY_EVENT");
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.second, 77);
    EXPECT_EQ(e.message, "1.2.3.4");
    area->reportEvent(202010, "CONNECTING_TIMEOUT");
    e = delegate.events().back();
    EXPECT_EQ(e.name, "MULTI_AREA_TRYACC_EVENT");
    EXPECT_EQ(e.code, 202010);
    EXPECT_EQ(area->getState(), ControlSession::kStopped);
}

TEST_F(ControlUnit, DivertSessionReportsDisconnectedOnStopAndRelease) {
    {
        auto divert = std::make_shared<MultiProcessControlSession>(&delegate, io, 1001);
        // One call gives two events in a fixed order: the reason with code 303010 and the game id,
        // then "DISCONNECTED" with code 0.
        divert->onForceOffline();
        const auto events = delegate.events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name, "FORCE_OFFLINE");
        EXPECT_EQ(events[0].code, 303010);
        EXPECT_EQ(events[0].second, 1001);
        EXPECT_EQ(events[1].name, "DISCONNECTED");
        EXPECT_EQ(events[1].code, 0);
        // Stopping after the forced offline reports "DISCONNECTED" again. Leaving the block
        // releases the session and adds the third, so the delegate has to outlive the session, as
        // this fixture member does.
        divert->stop();
        EXPECT_EQ(delegate.count("DISCONNECTED"), 2u);
    }
    EXPECT_EQ(delegate.count("DISCONNECTED"), 3u);
}

}  // namespace
