#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"

namespace zvproxy {

class AsioTimer;

// The local side of one TCP connection accepted by the redirect listener.
// Engine thread only; pending completions hold the transport alive.
class RedirectTcp : public InputTransportBase, public std::enable_shared_from_this<RedirectTcp> {
  public:
    using Socket = boost::asio::ip::tcp::socket;

    static constexpr size_t kMaxPendingUploads = 30;
    static constexpr uint64_t kFlushTicks = 10;

    // Throws when the socket cannot be made non-blocking ("non_blocking") or
    // the peer is already gone (the socket error).
    RedirectTcp(boost::asio::io_context& io, std::shared_ptr<Socket> socket);
    ~RedirectTcp() override;

    // The address and port the local program was connecting to before the
    // packet filter redirected the connection here (SO_ORIGINAL_DST); none,
    // with a log line, when the connection was not redirected.
    std::shared_ptr<boost::asio::ip::tcp::endpoint> getRemoteSockaddr();
    const boost::asio::ip::tcp::endpoint& peer() const { return m_peerEndpoint; }

    void startRead(BufferPtr buffer);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr) override { return 0; }
    uint64_t upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    void close() override;
    void cancel() override;
    std::string describe() override { return std::string(); }
    void flush() override;

  private:
    void onRead(BufferPtr buffer, const boost::system::error_code& error, size_t bytes);
    void startFlushTimer();
    // After the queue was offered again (`last`: the count of the last
    // hand-over): the timer again while anything is kept, and reading again
    // once the output took something.
    void afterFlush(uint64_t last);
    void asioSendMessageToRpc(BufferPtr buffer);
    void closeSession();

    bool m_reading = false;
    UploadQueue<UploadUnit::kStream> m_pendingUploads;
    std::shared_ptr<Socket> m_socket;
    boost::asio::ip::tcp::endpoint m_peerEndpoint;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> m_destination;
    std::shared_ptr<AsioTimer> m_flushTimer;
    bool m_flushPending = false;
};

}  // namespace zvproxy
