// The hop control session's handling of what the node sends, fed to its frame
// reader directly: ConnectAck ports and their replacement, the flow option,
// the tunnel-failure codes, the event text and the MTU result.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <memory>
#include <string>
#include <vector>

#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/multi_hop_session/hopControlSession.h"
#include "tests/session/logLines.h"

namespace zvproxy {
namespace {

// Protobuf messages are sealed into frames with the hop channel keys and handed straight to a
// session's read callback, so no node or socket takes part. The results are read back from the
// session's getters, the captured log lines and the last report kept by the delegator. The
// session's io_context is never run, so a check can directly follow the call it belongs to. The
// client settings are a process-wide singleton: they are set before the session is built and put
// back to defaults once it has stopped.
class NullDelegator : public clientSessionDelegator {
  public:
    void sessionConnected(uint32_t, uint32_t, uint16_t) override {}
    void sessionClosed() override {}
    // Leaves lastText alone, so a matching lastText shows that the report came through
    // uploadMessage.
    void uploadError(int32_t code, const std::string& name, int32_t, const std::string&) override {
        lastCode = code;
        lastName = name;
    }
    void uploadMessage(uint32_t code, const std::string& name, const std::string& text) override {
        // Cast to signed so that both callbacks can share one field.
        lastCode = static_cast<int32_t>(code);
        lastName = name;
        lastText = text;
    }
    int32_t lastCode = -1;
    std::string lastName;
    std::string lastText;
};

// The frame's payload argument points into plain, which is a named local so that the bytes outlive
// the sealing call.
std::vector<uint8_t> sealed(uint8_t type, const google::protobuf::MessageLite& message) {
    const std::string plain = message.SerializeAsString();
    return sealHopFrame(hopChannelKeys(), type,
                        {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()})
        ->encode();
}

// The DNS port and the token are set even when both port lists are empty, so ackWith({}, {}) still
// carries a config_info.
ControlChannelProtocol::ConnectAck ackWith(std::vector<uint32_t> tcp, std::vector<uint32_t> udp) {
    ControlChannelProtocol::ConnectAck ack;
    ack.set_status(ControlChannelProtocol::CONN_SUCCESS);
    ack.set_connect_id("cid");
    for (uint32_t p : tcp) {
        ack.mutable_config_info()->add_tcp_data_ports(p);
    }
    for (uint32_t p : udp) {
        ack.mutable_config_info()->add_udp_data_ports(p);
    }
    ack.mutable_config_info()->set_dns_masq_port(5353);
    ack.mutable_config_info()->set_tunnel_token("opaque");
    return ack;
}

class HopSessionUnitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ClientConfigure::instance()->resetToDefaults();
        // Set before the session is built; the flow option test relies on this zero when it
        // expects no scramble key.
        ClientConfigure::instance()->confuse = 0;
        m_session = std::make_shared<HopControlSession>(&m_delegator, m_io, 1, 0);
        HopPathEntry path;
        path.entry.set_ip("127.0.0.1");
        auto* node = path.hops.add_nodes();
        node->set_ip("127.0.0.1");
        node->set_node_id(1);
        // The path lists UDP ports but no TCP ports, which is what makes the two kinds of port
        // resolve differently once an ack arrives.
        node->add_udp_ports(7001);
        node->add_udp_ports(7002);
        m_session->setHopPaths({path});
        // The io_context never runs: the connect stays pending.
        m_session->start("127.0.0.1", std::vector<uint16_t>{1});
    }
    void TearDown() override {
        // Stopped while the delegator and the io_context it was given still exist.
        m_session->stop();
        m_session.reset();
        ClientConfigure::instance()->resetToDefaults();
    }
    void feed(const std::vector<uint8_t>& bytes) { m_session->onRead(bytes); }

    zvtest::LogLines m_log;
    boost::shared_ptr<boost::asio::io_context> m_io = boost::make_shared<boost::asio::io_context>();
    NullDelegator m_delegator;
    std::shared_ptr<HopControlSession> m_session;
};

TEST_F(HopSessionUnitTest, DataPortsFollowTheLatestGoodAck) {
    // No ack has come yet, so the port is 0 even though the path already lists 7001 and 7002.
    EXPECT_EQ(m_session->getUdpDataPort(), 0);
    feed(sealed(HopControlFrame::kConnectAck, ackWith({9000}, {7000, 7001})));
    // The path's own port that the node offers wins; TCP falls back to the offer.
    EXPECT_EQ(m_session->udpDataPorts(), std::vector<uint16_t>{7001});
    EXPECT_EQ(m_session->tcpDataPorts(), std::vector<uint16_t>{9000});
    EXPECT_TRUE(m_log.has("use default tcp data port:9000"));

    // A second ack replaces the lists.
    feed(sealed(HopControlFrame::kConnectAck, ackWith({9100, 9101}, {7001})));
    EXPECT_EQ(m_session->udpDataPorts(), std::vector<uint16_t>{7001});
    // Adding to the old list instead of replacing it would give 9000, 9100, 9101.
    EXPECT_EQ(m_session->tcpDataPorts(), (std::vector<uint16_t>{9100, 9101}));

    // One that does not parse leaves the good one in place.
    feed(sealHopFrame(hopChannelKeys(), HopControlFrame::kConnectAck, std::vector<uint8_t>{0x0A, 0x7F, 0x01})
             ->encode());
    // This message is about the ack inside the frame, so the frame itself was opened and only its
    // content was rejected.
    EXPECT_TRUE(m_log.has("parse connect ack message failed."));
    // An assertion that ends the test, because the next line dereferences the ack.
    ASSERT_TRUE(m_session->connectAck());
    EXPECT_EQ(m_session->connectAck()->config_info().tcp_data_ports_size(), 2);

    // An ack without ports leaves none: no UDP port to pick.
    feed(sealed(HopControlFrame::kConnectAck, ackWith({}, {})));
    EXPECT_TRUE(m_session->tcpDataPorts().empty());
    EXPECT_EQ(m_session->getUdpDataPort(), 0);
    // The login is not complete, so no tunnel is made.
    EXPECT_FALSE(m_session->createTcpSession(
        EndPointAdapter(boost::asio::ip::make_address_v4("1.2.3.4"), 80, 6, "tunnel", 0, 0),
        EndPointAdapter(boost::asio::ip::make_address_v4("10.10.10.2"), 5000, 6, "tunnel", 0, 0)));
}

TEST_F(HopSessionUnitTest, RefusedAckAndPushes) {
    // A refusal without error text is only logged and the session goes on, which lets the same
    // session take the push and the second refusal below.
    ControlChannelProtocol::ConnectAck refused;
    refused.set_status(ControlChannelProtocol::CONN_FAILED);
    feed(sealed(HopControlFrame::kConnectAck, refused));
    EXPECT_TRUE(m_log.has("connect ack message do not have error message."));
    EXPECT_NE(m_session->getState(), HopControlSession::kStopped);

    ControlChannelProtocol::Push odd;
    odd.set_type(static_cast<ControlChannelProtocol::PushType>(9));
    feed(sealed(HopControlFrame::kPush, odd));
    EXPECT_TRUE(m_log.has("unknow push type:9"));

    // The status is still CONN_FAILED from above; the added text alone turns the logged refusal
    // into a reported error and a stop.
    refused.mutable_error_message()->set_error_msg("bad user");
    feed(sealed(HopControlFrame::kConnectAck, refused));
    EXPECT_EQ(m_delegator.lastCode, 203007);
    EXPECT_EQ(m_delegator.lastName, "AUTH_FAILED");
    EXPECT_EQ(m_session->getState(), HopControlSession::kStopped);
}

TEST_F(HopSessionUnitTest, FlowOptionOfEachKindOfFlow) {
    // Supplies the connect id, the token and DNS port 5353 that the options below are expected to
    // carry.
    feed(sealed(HopControlFrame::kConnectAck, ackWith({9000}, {7001})));
    auto endPoint = [](const char* address, uint16_t port, uint8_t protocol, const char* type) {
        return EndPointAdapter(boost::asio::ip::make_address_v4(address), port, protocol, type, 0, 0);
    };
    const EndPointAdapter source = endPoint("10.10.10.2", 5000, 6, "tunnel");

    PbOptionInfo tcpDns;
    EndPointAdapter tcpDnsDestination = endPoint("8.8.8.8", 53, 6, "tunnel");
    m_session->fillFlowOption(tcpDns, tcpDnsDestination, source);
    EXPECT_EQ(tcpDnsDestination.toString(), "127.0.0.1:5353");
    EXPECT_EQ(tcpDns.option().dst_ip(), "127.0.0.1");
    EXPECT_EQ(tcpDns.option().dst_port(), 5353u);
    EXPECT_EQ(tcpDns.getDnsMasqPort(), 5353);
    EXPECT_EQ(tcpDns.option().connect_id(), "cid");
    EXPECT_EQ(tcpDns.option().tunnel_token(), "opaque");
    EXPECT_EQ(tcpDns.getMtu(), 1400);
    EXPECT_TRUE(tcpDns.option().area().empty());
    EXPECT_FALSE(tcpDns.hasScrambleKey());

    // Changed on the live session: the next option gets an 8-byte scramble key, yet this UDP flow
    // to port 53 is still not marked as KCP.
    ClientConfigure::instance()->enableKcp = true;
    ClientConfigure::instance()->confuse = 7;
    PbOptionInfo udpDns;
    EndPointAdapter udpDnsDestination = endPoint("8.8.8.8", 53, 17, "cn2");
    m_session->fillFlowOption(udpDns, udpDnsDestination, source);
    // Unlike the TCP case, no destination address is put in the option. The area comes from the
    // end point's type, and "tunnel" above left it empty.
    EXPECT_TRUE(udpDns.option().dst_ip().empty());
    EXPECT_FALSE(udpDns.isKcp());
    EXPECT_EQ(udpDns.option().area(), "cn2");
    EXPECT_EQ(udpDns.getScrambleKey().size(), 8u);

    PbOptionInfo icmp;
    EndPointAdapter gateway = endPoint("10.10.10.1", 0, 1, "tunnel");
    m_session->fillFlowOption(icmp, gateway, source);
    EXPECT_EQ(icmp.option().dst_ip(), "127.0.0.1");

    // The MTU goes from 1400 to 1300; the later 1400 does not raise it and 0 does not replace it.
    m_session->onMtuResult(1300);
    m_session->onMtuResult(1400);
    m_session->onMtuResult(0);
    EXPECT_EQ(m_session->getMtu(), 1300);
}

TEST_F(HopSessionUnitTest, TunnelFailureCodesAndEventText) {
    struct Case {
        const char* text;
        int32_t code;
    };
    // Errno 19 and 18 have codes of their own, while errno 5 and text that is not JSON share
    // 201009. The second text starts with a UTF-8 byte order mark, which must not hide its errno
    // and must still be in the reported text.
    for (const Case& c : {Case{"{\"errno\":19}", 201023}, Case{"\xEF\xBB\xBF{\"errno\":18}", 201004},
                          Case{"{\"errno\":5}", 201009}, Case{"not json", 201009}}) {
        const std::string text = c.text;
        BufferPtr buffer = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(text.size()));
        buffer->append(reinterpret_cast<const uint8_t*>(text.data()), text.size());
        m_session->tunError(buffer);
        EXPECT_EQ(m_delegator.lastCode, c.code) << c.text;
        EXPECT_EQ(m_delegator.lastName, "CONFIG_VPN_FAILED");
        EXPECT_EQ(m_delegator.lastText, text);
    }
    // A null buffer falls back to the same code as unreadable text.
    m_session->tunError(BufferPtr());
    EXPECT_EQ(m_delegator.lastCode, 201009);

    EXPECT_EQ(
        m_session->uploadEvent(5, "E", "area"),
        "{\"type\":\"area\",\"eventName\":\"E\",\"errorCode\":5,\"address\":\"127.0.0.1\",\"area\":\"\","
        "\"path\":[\"127.0.0.1\"]}");
    // Never started and given no paths, so the address is empty and the path key is left out. The
    // last constructor argument is 11 instead of the fixture's 0, and the type reads cn2Download
    // although "area" is passed.
    HopControlSession bare(&m_delegator, m_io, 1, 11);
    EXPECT_EQ(
        bare.uploadEvent(0, "E", "area"),
        "{\"type\":\"cn2Download\",\"eventName\":\"E\",\"errorCode\":0,\"address\":\"\",\"area\":\"\"}");
}

}  // namespace
}  // namespace zvproxy
