#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/messagePost.h"
#include "daemon/common/session.h"
#include "daemon/multi_hop_session/hopControlFrame.h"
#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/proto/controlChannel.pb.h"
#include "daemon/proto/pushChannel.pb.h"
#include "daemon/session/control/controlBase.h"
#include "daemon/session/control/controlLink.h"

namespace zvproxy {

class AsioTimer;
class MultiLinkControlSession;

// The control session of multi-hop acceleration: one TCP connection to the
// entry node of a chain of relay nodes, framed and encrypted. Its link (port
// rotation, heartbeat timer, reconnects) is the ControlLink's; this class
// speaks the hop channel on it: logs in with a Connect, learns from the
// ConnectAck the data ports and heartbeat settings, counts the login complete
// when the last hop of the path pushes its success, heartbeats with its own
// frame and reconnects with the kept login. Always held by a shared pointer;
// engine thread only; every timer and completion checks that the session is
// still there.
//
// States: 0 stopped/refused/offline, 1 connecting, 2 Connect sent, waiting for
// the path, 3 authenticated, 5 reconnecting with the kept login, 6 paused,
// 8 fresh login pending, 9 fresh login sent.
class HopControlSession : public ControlLink {
  public:
    static constexpr uint32_t kAuthRefusedCode = 203007;

    HopControlSession(clientSessionDelegator* delegator, IoPtr io, uint32_t gameId, uint32_t mode);
    ~HopControlSession() override;
    HopControlSession(const HopControlSession&) = delete;
    HopControlSession& operator=(const HopControlSession&) = delete;

    // ControlBase
    void start(const std::string& host, uint16_t port) override;
    void start(const std::string& host, const std::vector<uint16_t>& ports) override;
    void stop() override;
    void tunError(BufferPtr buffer) override;
    std::shared_ptr<OutputTransportBase> createTcpSession(EndPointAdapter destination,
                                                          EndPointAdapter source) override {
        return createTcpTunnel(std::move(destination), std::move(source));
    }
    std::shared_ptr<OutputTransportBase> createUdpSession(EndPointAdapter destination,
                                                          EndPointAdapter source) override {
        return createUdpTunnel(std::move(destination), std::move(source));
    }
    std::shared_ptr<OutputTransportBase> createIcmpSession(EndPointAdapter destination,
                                                           EndPointAdapter source) override {
        return createIcmpTunnel(std::move(destination), std::move(source));
    }

    virtual void onAuthSuccess();
    virtual void onForceOffline();
    virtual void onReconnectFailed();
    virtual void onReconnectSuccess();
    virtual void onAuthFailed(uint32_t code, const std::string& message);
    virtual void stopChannel();
    virtual void scheduleRelogin();
    virtual void fillFlowOption(PbOptionInfo& option, EndPointAdapter& destination,
                                const EndPointAdapter& source);
    virtual std::string uploadEvent(uint32_t code, const std::string& eventName, std::string type);
    virtual uint16_t getUdpDataPort();
    virtual void onMtuResult(uint16_t mtu);
    virtual std::shared_ptr<OutputTransportBase> createTcpTunnel(EndPointAdapter destination,
                                                                 EndPointAdapter source);
    virtual std::shared_ptr<OutputTransportBase> createUdpTunnel(EndPointAdapter destination,
                                                                 EndPointAdapter source);
    virtual std::shared_ptr<OutputTransportBase> createIcmpTunnel(EndPointAdapter destination,
                                                                  EndPointAdapter source);

    void setHopPaths(const std::vector<HopPathEntry>& paths) { m_hopPaths = paths; }

    // The frame reader: one completed socket read.
    void onRead(std::span<const uint8_t> chunk);

    bool isConnected() const { return m_state.load() == kAuthenticated; }
    uint32_t outIndex() const { return m_outIndex; }
    const std::vector<uint16_t>& tcpDataPorts() const { return m_tcpDataPorts; }
    const std::vector<uint16_t>& udpDataPorts() const { return m_udpDataPorts; }
    std::shared_ptr<const ControlChannelProtocol::ConnectAck> connectAck() const { return m_connectAck; }
    std::shared_ptr<boost::asio::ip::tcp::endpoint> getServerEndpoint() const { return m_endpoint; }
    const std::set<std::shared_ptr<MultiLinkControlSession>>& children() const { return m_children; }
    uint32_t multiLinkFlowCounter() const { return m_flowSeq; }
    // The Connect message kept for the next connection (never logged: it
    // carries the member's password).
    std::shared_ptr<const ControlChannelProtocol::Connect> connectMessage() const { return m_connect; }

  protected:
    // ControlLink: the hop channel's part of the link.
    void onLinkUp() override;
    void onLinkBytes(const SocketPtr& socket, const BufferPtr& buffer) override;
    void sendHeartbeat() override;
    bool loginGivenUp() override;
    bool awaitsReconnectAnswer() override;
    // Only a login the whole path has confirmed is resumed; one cut short
    // starts over, so that it is still announced when it completes.
    bool canResume() const override { return m_loggedIn; }
    void onNewConnection() override;
    void onLinkLost() override { m_reconnectSent = false; }
    void onNetworkMoved(uint8_t networkType) override;
    void logNote(Note note, const std::string& detail) override;

    virtual void startMtuDetection();
    // Makes one multi-link child per other entry node of the main path
    // table, at the first login.
    virtual void startMultiLink();
    // The children of table: every entry but the session's own node, each
    // logging its entry with startLine and its path's nodes with hopLine.
    void startLinkChildren(const std::vector<HopPathEntry>& table, const char* startLine,
                           const char* hopLine);
    // The links of a multi-link flow: this session's own node and every
    // connected child's, each with the option its own session fills from
    // a copy of the destination.
    std::vector<std::pair<boost::asio::ip::udp::endpoint, PbOptionInfo>> multiLinkLinks(
        const EndPointAdapter& destination, const EndPointAdapter& source, bool icmp);
    virtual void composeUserInfo();
    virtual void composeConnectInfo();
    virtual void composeNodeList();
    virtual void composeShuntIdentifier() {}
    virtual void composeAuthToken() {}
    void composeClientInfo();

    size_t sendControlMessage(const std::vector<uint8_t>& frame);
    std::vector<uint8_t> buildConnectMessage();
    void onConnectAck(std::span<const uint8_t> payload);
    void onPush(std::span<const uint8_t> payload);
    void onPushAck(std::span<const uint8_t> payload);
    void applyHeartbeatConfig();
    void loadDataPorts();
    void releaseMembers(bool shutdownSocket);
    const HopPathEntry* pathOfEntry() const;

    std::string m_area;
    uint32_t m_loginTicks = 0;
    // A reconnect's Connect was sent on the current socket and its answer
    // may still come.
    bool m_reconnectSent = false;
    // The path confirmed a login of this session (its first, or a later one).
    bool m_loggedIn = false;
    std::shared_ptr<ControlChannelProtocol::Connect> m_connect;
    std::shared_ptr<const ControlChannelProtocol::ConnectAck> m_connectAck;
    uint32_t m_outIndex = 0;
    std::set<std::shared_ptr<MultiLinkControlSession>> m_children;
    std::vector<HopPathEntry> m_hopPaths;
    uint32_t m_flowSeq;
    std::vector<uint16_t> m_tcpDataPorts;
    std::vector<uint16_t> m_udpDataPorts;
    HopFrameReader m_reader;
};

}  // namespace zvproxy
