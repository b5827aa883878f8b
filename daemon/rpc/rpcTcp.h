#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/uploadQueue.h"
#include "daemon/rpc/rpcWire.h"

namespace zvproxy {

class AsioTimer;

// The local side of one TCP flow that a diverting peer hands over on its own
// loopback connection to the rpc listener. The connection opens with a
// 16-byte bind request, unless the flow was announced over the rpc UDP socket
// beforehand; then the accepted socket is attached to the prepared transport.
// Engine thread only; pending completions hold the transport alive.
class RpcTcp : public InputTransportBase, public std::enable_shared_from_this<RpcTcp> {
  public:
    using Socket = boost::asio::ip::tcp::socket;
    using BindCallback = std::function<bool(std::shared_ptr<boost::asio::ip::tcp::endpoint> destination,
                                            uint16_t peerPort, uint32_t gameId, uint8_t socketType)>;
    // The connection ended before it was bound; the owner forgets the
    // transport (the argument tells which one).
    using GoneCallback = std::function<void(const RpcTcp*)>;

    enum State : uint32_t { kWaiting = 0, kBound = 4, kAttached = 12, kRefused = 13 };

    static constexpr uint64_t kRetryTicks = 10;

    // An accepted connection; reading starts with start().
    RpcTcp(boost::asio::io_context& io, std::shared_ptr<Socket> socket, BindCallback bind);
    // A transport prepared by a bind-connect announcement; no socket yet.
    RpcTcp(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& destination, BindCallback bind,
           uint32_t gameId, uint8_t socketType);
    ~RpcTcp() override;

    void start();
    // Gives a prepared transport its connection and binds it. False (and
    // nothing changes) for a transport made for an accepted connection.
    bool attachSocket(std::shared_ptr<Socket> socket);

    uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) override;
    uint64_t upload(BufferPtr buffer) override;
    using InputTransportBase::upload;
    void close() override;
    void cancel() override;
    std::string describe() override { return std::string(); }
    void flush() override;

    // Takes the next bytes of a connection that has not bound yet. A request
    // split over several reads is collected until its 16 bytes are whole.
    void onBindRequest(BufferPtr buffer);

    void setGoneCallback(GoneCallback gone) { m_gone = std::move(gone); }
    // The uid of the program that announced the connection (prepared transports).
    void setAnnouncer(uint32_t uid) { m_announcer = uid; }
    std::optional<uint32_t> announcer() const { return m_announcer; }
    uint32_t key() const { return m_key; }
    uint32_t state() const { return m_state; }
    bool isPrepared() const { return !m_peer; }
    std::shared_ptr<boost::asio::ip::tcp::endpoint> destination() const { return m_destination; }

  private:
    void startTimers();
    void startRead(BufferPtr buffer);
    void onRead(BufferPtr buffer, const boost::system::error_code& error, size_t bytes);
    void startFlushTimer();
    void limitSend(BufferPtr buffer);
    void asioSendMessageToRpc(BufferPtr buffer);
    void onRpcSent(BufferPtr buffer, const boost::system::error_code& error, size_t bytes);
    void closeSession();
    void connectionGone();
    uint16_t peerPort() const;

    boost::asio::io_context& m_io;
    uint32_t m_state = kWaiting;
    bool m_reading = false;
    UploadQueue<UploadUnit::kStream> m_pendingUploads;
    std::shared_ptr<Socket> m_socket;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> m_peer;
    std::shared_ptr<boost::asio::ip::tcp::endpoint> m_destination;
    uint32_t m_key = 0;
    BindCallback m_bind;
    GoneCallback m_gone;
    uint32_t m_gameId = 0;
    uint8_t m_socketType = 0;
    std::optional<uint32_t> m_announcer;
    std::shared_ptr<AsioTimer> m_limitTimer;
    std::shared_ptr<AsioTimer> m_flushTimer;
    bool m_flushArmed = false;
    RpcBindRequestReader m_request;
};

}  // namespace zvproxy
