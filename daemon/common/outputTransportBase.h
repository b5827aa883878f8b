#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

class Session;

using AsyncIoHandler = std::function<void(const boost::system::error_code&, std::size_t)>;
using LocalPortRelease = std::function<void(uint16_t, bool, std::shared_ptr<boost::asio::ip::tcp::endpoint>)>;

// The far side of a flow: the socket or tunnel that carries it towards its
// destination. Every arrival goes to Session::sendToInput; socket-based
// outputs also call Session::flushInput when connected, after an asynchronous
// send completes and after a receive, and Session::close on a read error.
class OutputTransportBase {
  public:
    explicit OutputTransportBase(const EndPointAdapter& remote) : m_remote(remote) {}
    OutputTransportBase(const OutputTransportBase&) = delete;
    OutputTransportBase& operator=(const OutputTransportBase&) = delete;
    virtual ~OutputTransportBase();

    // 0 = not sent (no socket, not connected).
    virtual uint64_t send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) = 0;
    // Receives synchronously into the free space behind the buffer's data.
    virtual uint64_t recv(BufferPtr buffer) = 0;
    virtual void asyncSend(BufferPtr buffer, AsyncIoHandler handler) = 0;
    virtual void asyncRecv(BufferPtr buffer, AsyncIoHandler handler) = 0;
    // Starts or resumes the receive loop; an empty handle asks for a new buffer.
    virtual void startReceive(BufferPtr buffer) = 0;
    virtual void idle() = 0;
    virtual void switchBasicFlow(uint8_t flag) = 0;
    // cancel and close may be called more than once and act once.
    virtual void cancel() = 0;
    virtual void close() = 0;
    virtual int32_t socketHandle() = 0;
    virtual std::string describe() = 0;
    virtual EndPointAdapter getRemoteEndPoint() = 0;
    virtual bool isConnected();

    void setSession(const std::weak_ptr<Session>& session) { m_session = session; }
    std::shared_ptr<Session> getSession() const { return m_session.lock(); }
    std::span<const uint8_t> getOptions() const { return {m_options.get(), m_optionsSize}; }
    uint16_t getMtu() const { return m_mtu; }
    std::string getType() const { return m_type; }
    bool isScramble() const { return m_scramble; }
    uint32_t getTunnelId() const { return m_tunnelId; }
    void setLocalPortRelease(LocalPortRelease release) {
        m_localPortRelease = release ? std::make_unique<LocalPortRelease>(std::move(release)) : nullptr;
    }

  protected:
    // Holds the flow's option bytes. Most flows of a data plane have the same ones: a list equal to the
    // last one this thread held is shared with it instead of copied.
    void holdOptions(std::span<const uint8_t> options);

    std::shared_ptr<const uint8_t[]> m_options;
    uint32_t m_optionsSize = 0;
    std::atomic<bool> m_connected{false};
    uint32_t m_tunnelId = 0;
    BufferPtr m_token;
    std::weak_ptr<Session> m_session;
    uint16_t m_mtu = 1500;
    bool m_scramble = false;
    std::string m_type = "local";
    EndPointAdapter m_remote;
    // Only the outputs to the HTTP service have one: held apart, so that the
    // many that do not pay for it only with a pointer.
    std::unique_ptr<LocalPortRelease> m_localPortRelease;
};

}  // namespace zvproxy
