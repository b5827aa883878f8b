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
#include <string_view>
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
    std::span<const uint8_t> getOptions() const {
        return {sharesOptions() ? m_sharedOptions.get() : m_inlineOptions, m_optionsSize};
    }
    uint16_t getMtu() const { return m_mtu; }
    std::string getType() const { return std::string(typeName()); }
    std::string_view typeName() const;
    bool isScramble() const { return m_scramble; }
    uint32_t getTunnelId() const { return m_tunnelId; }
    void setLocalPortRelease(LocalPortRelease release) {
        m_localPortRelease = release ? std::make_unique<LocalPortRelease>(std::move(release)) : nullptr;
    }

  protected:
    // Holds the flow's option bytes, and names the output after their outTag record if they have one. A
    // flow's list is short and mostly its own (it names the game's address and may carry a random key): it
    // is kept inside the output. A longer list equal to the last long one this thread held is shared with
    // it instead of copied.
    void holdOptions(std::span<const uint8_t> options);
    // Outputs are named "local" until this or an outTag record names them otherwise.
    void setTunnelType() { m_typeSource = TypeSource::Tunnel; }

    std::weak_ptr<Session> m_session;
    BufferPtr m_token;
    // Only the outputs to the HTTP service have one: held apart, so that the
    // many that do not pay for it only with a pointer.
    std::unique_ptr<LocalPortRelease> m_localPortRelease;
    EndPointAdapter m_remote;
    uint32_t m_tunnelId = 0;
    uint16_t m_mtu = 1500;
    bool m_scramble = false;
    std::atomic<bool> m_connected{false};

  private:
    // Room for the options of a flow with an address, a key, a flag and a short tag.
    static constexpr size_t kInlineOptions = 40;
    enum class TypeSource : uint8_t { Local, Tunnel, Options };
    bool sharesOptions() const { return m_optionsSize > kInlineOptions; }
    void copyOptions(std::span<const uint8_t> options);
    // Named after the value of a record of the options held.
    void setTypeFromOptions(std::span<const uint8_t> value);

    uint16_t m_optionsSize = 0;
    TypeSource m_typeSource = TypeSource::Local;
    uint8_t m_typeOffset = 0;
    uint8_t m_typeSize = 0;
    // The list is inside while it fits, else shared: which one is told by its size.
    union {
        uint8_t m_inlineOptions[kInlineOptions] = {};
        std::shared_ptr<const uint8_t[]> m_sharedOptions;
    };
};

}  // namespace zvproxy
