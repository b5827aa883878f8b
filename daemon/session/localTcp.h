#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"
#include "daemon/common/outputTransportBase.h"
#include "daemon/session/tunnelSupport.h"

namespace zvproxy {

// The output of a TCP flow that goes straight to its destination: one TCP
// socket, bound to `localaddress` (unless the flow goes to the HTTP service)
// and handed to the socket-protect hook, so it leaves by the physical
// interface. One write and one read at a time; reads pause after each
// delivery until the input asks for more (Session::startOutputRead).
//
//   auto out = std::make_shared<LocalTcp>(destination);
//   out->connect(io, destination);   // may throw system_error
class LocalTcp : public OutputTransportBase, public std::enable_shared_from_this<LocalTcp> {
  public:
    explicit LocalTcp(const EndPointAdapter& destination) : OutputTransportBase(destination) {}
    ~LocalTcp() override = default;

    void connect(boost::asio::io_context& io, const EndPointAdapter& destination);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t recv(BufferPtr buffer) override;
    void asyncSend(BufferPtr buffer, AsyncIoHandler handler) override;
    void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) override;
    void startReceive(BufferPtr buffer) override;
    void idle() override {}
    // A TCP connection cannot follow a new uplink: the flow is reset.
    void switchBasicFlow(uint8_t) override;
    void cancel() override;
    void close() override;
    int32_t socketHandle() override;
    std::string describe() override;
    EndPointAdapter getRemoteEndPoint() override { return m_remote; }

  private:
    void onConnect(const boost::system::error_code& error);
    uint64_t writeStep(BufferPtr buffer);
    void onWrite(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);
    void onRead(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes);
    void closeSession();

    std::atomic<bool> m_receiving{false};
    std::atomic<bool> m_writable{true};
    // A shutdown asked for while a write was in flight, made once it is done.
    bool m_shutdownWaits = false;
    StreamReadSize m_readSize;
    std::shared_ptr<boost::asio::ip::tcp::socket> m_socket;
};

}  // namespace zvproxy
