#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/multi_hop_session/hopDataHeader.h"
#include "daemon/multi_hop_session/hopUdpHeader.h"
#include "daemon/session/streamOutput.h"

namespace zvproxy {

// Puts a flow's connect record (hop data header and option) in a packet
// buffer with head room.
BufferPtr hopConnectRecordBuffer(const PbOptionInfo& option);

// One TCP flow to a hop node over its own TCP connection: the connect record,
// the node's DataAck (which may arrive over several reads), then the flow's
// bytes both ways, XOR-scrambled when the option carries a key. Completions
// hold the tunnel.
class HopTunnelTcp : public StreamOutput {
  public:
    HopTunnelTcp(const PbOptionInfo& option, const EndPointAdapter& remote);

    // Opens (protects, binds) the socket and starts the connect; raises a
    // system error when the socket cannot be set up.
    void connect(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& node);

    bool isReady() const { return m_ready.load(); }

  private:
    bool opened() const override { return m_ready.load(); }
    // The node's DataAck, gathered until its header and message are whole.
    Opening takeOpening(BufferPtr& buffer) override;
    void sendOpening() override;

    PbOptionInfo m_option;
    std::atomic<bool> m_ready{false};
    std::vector<uint8_t> m_answer;  // the node's answer while it is incomplete
};

// One UDP or ICMP flow to a hop node over its own UDP socket: the connect
// record, then every datagram in the hop UDP framing; replies are
// reassembled and handed to the flow's Session. Receive completions hold the
// tunnel until they have run.
class HopDatagramTunnel : public OutputTransportBase, public std::enable_shared_from_this<HopDatagramTunnel> {
  public:
    HopDatagramTunnel(const PbOptionInfo& option, const EndPointAdapter& remote, bool icmp);
    ~HopDatagramTunnel() override;

    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    void switchBasicFlow(uint8_t flag) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

    const PbOptionInfo& option() const { return m_option; }
    // The completion of an asynchronous connect: the connect record and the
    // receive loop.
    void onAsyncConnect(const boost::system::error_code& error);

  protected:
    // Opens, protects and binds a socket for the node's family.
    void openSocket(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& node, bool bind);
    // Sends the connect record; false when the send took nothing.
    bool sendConnectData();
    // Frames payload for the destination and sends the datagrams; false when
    // a datagram could not be sent (or the payload cannot be framed).
    bool sendFramed(const BufferPtr& payload, uint16_t port, uint32_t ipv4);
    void onReceive(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);
    void closeSession();

    bool m_icmp;
    PbOptionInfo m_option;
    std::shared_ptr<boost::asio::ip::udp::socket> m_socket;
    boost::asio::io_context* m_io = nullptr;
    HopUdpReader m_reader;
    std::atomic<uint8_t> m_packetIds{0};
    bool m_receiving = false;
};

// A UDP flow: DNS datagrams go to the node's DNS masquerade port with the
// area prefix; a locked option (the path-MTU probe) never splits.
class HopTunnelUdp : public HopDatagramTunnel {
  public:
    HopTunnelUdp(const PbOptionInfo& option, const EndPointAdapter& remote);
    // Connects synchronously, starts receiving and sends the connect record.
    void connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& node);
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
};

// An ICMP flow (echo requests to one destination); the header's port is 0.
class HopTunnelICMP : public HopDatagramTunnel {
  public:
    HopTunnelICMP(const PbOptionInfo& option, const EndPointAdapter& remote);
    // Opens and connects the socket, sends the connect record and starts
    // receiving; raises a system error when the socket cannot be set up.
    void connect(boost::asio::io_context& io, const boost::asio::ip::udp::endpoint& node);
    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
};

}  // namespace zvproxy
