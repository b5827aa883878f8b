/*
 * Carries one TCP flow between a peer's connection and a Session. The connection either comes
 * first and names its destination in a bind request at the head of its stream, or is attached
 * later to a destination already known; both ways the bind callback decides whether the flow
 * starts. From then on bytes read from the peer go through upload to the Session, and reading
 * pauses while any wait in m_pendingUploads. In the other direction send passes the rate limiter,
 * and only a fully written buffer asks the Session for the next output read.
 */
#include "daemon/rpc/rpcTcp.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/lwip/rateLimiter.h"

namespace zvproxy {

namespace {

// The port fills the upper half and the lower half is fixed, so port 5000 gives 5000 * 65536 + 6 =
// 327680006. The cast comes before the shift because a uint16_t promotes to int, which ports from
// 32768 up would overflow.
uint32_t tcpKey(uint16_t port) {
    return static_cast<uint32_t>(port) << 16 | 6u;
}

}  // namespace

// Throws if the peer has already disconnected, since remote_endpoint() is called without an error
// code. Reading waits for start(), because startRead needs shared_from_this, which does not work
// inside a constructor.
RpcTcp::RpcTcp(boost::asio::io_context& io, std::shared_ptr<Socket> socket, BindCallback bind)
    : m_io(io), m_socket(std::move(socket)), m_bind(std::move(bind)) {
    m_socket->non_blocking(true);
    startTimers();
    m_peer = std::make_shared<boost::asio::ip::tcp::endpoint>(m_socket->remote_endpoint());
    m_key = tcpKey(m_peer->port());
}

// Has no socket, peer or timers until attachSocket supplies them; startRead does nothing before
// that.
RpcTcp::RpcTcp(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& destination,
               BindCallback bind, uint32_t gameId, uint8_t socketType)
    : m_io(io),
      m_destination(
          std::make_shared<boost::asio::ip::tcp::endpoint>(destination.address(), destination.port())),
      m_bind(std::move(bind)),
      m_gameId(gameId),
      m_socketType(socketType) {}

// Outstanding reads and writes hold a shared_ptr to the object, so none is pending here. The error
// code overload keeps close from throwing out of the destructor.
RpcTcp::~RpcTcp() {
    m_closed.store(true);
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
}

void RpcTcp::startTimers() {
    m_limitTimer = std::make_shared<AsioTimer>(m_io);
    m_flushTimer = std::make_shared<AsioTimer>(m_io);
}

void RpcTcp::start() {
    startRead(nullptr);
}

// An accepted connection answers from the endpoint saved at construction, even after close(). An
// attached one asks the live socket, and gives 0 once that is closed or disconnected.
uint16_t RpcTcp::peerPort() const {
    if (m_peer) {
        return m_peer->port();
    }
    boost::system::error_code error;
    if (m_socket) {
        auto remote = m_socket->remote_endpoint(error);
        if (!error) {
            return remote.port();
        }
    }
    return 0;
}

// True means the socket was taken, not that the flow was accepted: a refused bind also returns
// true, with the transport closed. An object built around a connection has m_peer set and takes no
// second one.
bool RpcTcp::attachSocket(std::shared_ptr<Socket> socket) {
    if (m_peer) {
        PLOG_ERROR("out put remote is null, wrong session");
        return false;
    }
    m_socket = std::move(socket);
    m_socket->non_blocking(true);
    startTimers();
    const uint16_t port = peerPort();
    m_key = tcpKey(port);
    // Keeps the object alive through the callback and a following close(), whatever references the
    // callback drops.
    auto self = shared_from_this();
    if (m_bind && m_bind(m_destination, port, m_gameId, m_socketType)) {
        m_state = kAttached;
        startRead(nullptr);
    } else {
        m_state = kRefused;
        close();
    }
    return true;
}

// ---- from the peer

void RpcTcp::startRead(BufferPtr buffer) {
    // At most one read is outstanding. Several paths resume reading without knowing of each other,
    // and this test makes the extra calls harmless.
    if (m_reading || !m_socket || m_closed.load()) {
        return;
    }
    if (!buffer) {
        buffer = newFrameBuffer(BufferManager::getFrame());
    }
    const size_t room = buffer->max_size();
    m_reading = true;
    auto self = shared_from_this();
    m_socket->async_read_some(boost::asio::buffer(buffer->data(), room),
                              [self, buffer](const boost::system::error_code& error, size_t bytes) {
                                  self->onRead(buffer, error, bytes);
                              });
}

void RpcTcp::onRead(BufferPtr buffer, const boost::system::error_code& error, size_t bytes) {
    // Cleared first, so that any path below can start the next read.
    m_reading = false;
    // The end of the stream arrives as an error too, and so does a read aborted by cancel() or
    // close().
    if (error) {
        PLOG_DEBUG("rpc tcp read message failed, error:%u message:%s", static_cast<unsigned>(error.value()),
                   error.message().c_str());
        // The peer is gone (or its socket failed): the flow ends with it.
        if (getSession()) {
            closeSession();
        } else {
            close();
        }
        connectionGone();
        return;
    }
    // A read can finish successfully before close() and have its handler run only afterwards.
    if (m_closed.load()) {
        return;
    }
    buffer->set_size(bytes);
    switch (m_state) {
        case kWaiting:
            onBindRequest(buffer);
            // Still waiting means the header was incomplete or its action was not a bind. After a
            // successful bind onBindRequest has resumed reading itself.
            if (m_state == kWaiting) {
                startRead(nullptr);
            }
            return;
        case kBound:
        case kAttached:
            // A short count starts no read, which holds the peer back through TCP until the queue
            // has drained.
            if (upload(buffer) == bytes) {
                startRead(nullptr);
            }
            return;
        default:
            close();
            return;
    }
}

void RpcTcp::onBindRequest(BufferPtr buffer) {
    // A header may arrive split over several reads, so m_request collects it. Only the bytes it
    // took are skipped; what follows them in the buffer is the flow's first payload.
    buffer->advance(m_request.feed(buffer->cspan()));
    if (!m_request.complete()) {
        PLOG_DEBUG("rpc tcp bind request incomplete, have:%u of %u, key:%u",
                   static_cast<unsigned>(m_request.size()), static_cast<unsigned>(rpcwire::kHeaderSize),
                   m_key);
        return;
    }
    const auto request = m_request.take();
    if (request->action != rpcwire::kBind) {
        PLOG_ERROR("recv unrecognise rpc action:%u key:%u", request->action, m_key);
        // Whatever came with the bad request belongs to no flow.
        buffer->clear();
        return;
    }
    m_gameId = request->gameId;
    m_socketType = request->socketType;
    m_destination = std::make_shared<boost::asio::ip::tcp::endpoint>(
        boost::asio::ip::address_v4(request->address), request->port);
    auto self = shared_from_this();
    // The callback must have set the Session by the time it returns true: payload that came with
    // the header is uploaded at once, and without a Session upload returns 0 and reading does not
    // resume.
    const bool bound = m_bind && m_bind(m_destination, peerPort(), m_gameId, m_socketType);
    if (!bound) {
        m_state = kRefused;
        close();
        return;
    }
    m_state = kBound;
    if (!buffer->empty()) {
        PLOG_DEBUG("tcp delay, gameid:%d, remote:%s:%d", static_cast<int>(m_gameId),
                   request->addressText().c_str(), static_cast<int>(request->port));
        const size_t size = buffer->size();
        if (upload(buffer) < size) {
            // The rest waits in the queue; reading resumes once it has gone.
            return;
        }
    }
    startRead(nullptr);
}

uint64_t RpcTcp::upload(BufferPtr buffer) {
    auto session = getSession();
    if (m_closed.load() || !session) {
        PLOG_ERROR("rpc up load tcp message failed, share session is released");
        return 0;
    }
    // Noted before the offer, which may itself empty the queue.
    const bool behind = !m_pendingUploads.empty();
    const uint64_t n = m_pendingUploads.offer(ToSession{*this, session.get()}, std::move(buffer), nullptr);
    if (!m_pendingUploads.empty()) {
        startFlushTimer();
    } else if (behind) {
        // What waited is gone: reading, paused for it, goes on.
        startRead(nullptr);
    }
    return n;
}

void RpcTcp::flush() {
    if (m_pendingUploads.empty() || m_closed.load() || !getSession()) {
        return;
    }
    // What remains is retried after another kRetryTicks, with reading still paused.
    if (!m_pendingUploads.flush(ToSession{*this}).empty) {
        startFlushTimer();
        return;
    }
    startRead(nullptr);
}

void RpcTcp::startFlushTimer() {
    if (!m_flushTimer || m_flushArmed || m_flushTimer->isHalted()) {
        return;
    }
    m_flushArmed = true;
    // A weak reference, so a pending wait does not keep a finished flow alive.
    std::weak_ptr<RpcTcp> weak = weak_from_this();
    m_flushTimer->async_wait_times(kRetryTicks, [weak] {
        if (auto self = weak.lock()) {
            // Cleared before flush(), which may need to arm the timer again.
            self->m_flushArmed = false;
            self->flush();
        }
    });
}

// ---- towards the peer

uint64_t RpcTcp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    // Every path returns 0, so the result tells nothing of success; completion is handled in
    // onRpcSent.
    const size_t length = buffer ? buffer->size() : 0;
    if (m_closed.load()) {
        PLOG_DEBUG("send message(length:%u) rpc tcp failed, rpc tcp is close", static_cast<unsigned>(length));
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    try {
        const std::string type = getType();
        // The listed types are tested first, so their bytes are never charged to the limiter.
        if (type == "cn2" || type == "local" || type == "cn2_download" ||
            RateLimiterManager::instance()->consumeTcpDownload(static_cast<uint32_t>(length))) {
            asioSendMessageToRpc(buffer);
            return 0;
        }
        PLOG_DEBUG("rpc limit:%d %p, remote:%s:%d", static_cast<int>(length), static_cast<const void*>(this),
                   m_destination ? m_destination->address().to_string().c_str() : "",
                   m_destination ? static_cast<int>(m_destination->port()) : 0);
        if (m_limitTimer && !m_limitTimer->isHalted()) {
            std::weak_ptr<RpcTcp> weak = weak_from_this();
            m_limitTimer->async_wait_times(kRetryTicks, [weak, buffer] {
                if (auto self = weak.lock()) {
                    self->limitSend(buffer);
                }
            });
        }
    } catch (const std::exception& e) {
        PLOG_INFO("send rpc tcp msg to rpc remote failed, message:%s", e.what());
        closeSession();
    }
    return 0;
}

void RpcTcp::limitSend(BufferPtr buffer) {
    // Asks with 0 because send already passed the length to the limiter; repeating it would count
    // the same bytes at each retry.
    if (RateLimiterManager::instance()->consumeTcpDownload(0)) {
        PLOG_DEBUG("rpc limit send:%d %p, remote:%s:%d,type:%s", static_cast<int>(buffer->size()),
                   static_cast<const void*>(this),
                   m_destination ? m_destination->address().to_string().c_str() : "",
                   m_destination ? static_cast<int>(m_destination->port()) : 0, getType().c_str());
        asioSendMessageToRpc(buffer);
        return;
    }
    if (m_limitTimer && !m_limitTimer->isHalted()) {
        std::weak_ptr<RpcTcp> weak = weak_from_this();
        m_limitTimer->async_wait_times(kRetryTicks, [weak, buffer] {
            if (auto self = weak.lock()) {
                self->limitSend(buffer);
            }
        });
    }
}

void RpcTcp::asioSendMessageToRpc(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_ERROR("rpc asio send message to rpc tcp message failed, share session is released");
        return;
    }
    // The handler holds both the object and the buffer, whose memory must stay valid until the
    // write completes.
    auto self = shared_from_this();
    m_socket->async_write_some(boost::asio::buffer(buffer->c_data(), buffer->size()),
                               [self, buffer](const boost::system::error_code& error, size_t bytes) {
                                   self->onRpcSent(buffer, error, bytes);
                               });
}

void RpcTcp::onRpcSent(BufferPtr buffer, const boost::system::error_code& error, size_t bytes) {
    if (error) {
        PLOG_DEBUG("asio send message to rpc failed, error code:%d, message:%s, %p", error.value(),
                   error.message().c_str(), static_cast<const void*>(this));
        closeSession();
        return;
    }
    // async_write_some may write only part. If 1000 of 1400 bytes went out, the buffer advances by
    // 1000 and the last 400 are sent before new output is read, which keeps the stream in order.
    if (bytes < buffer->size()) {
        PLOG_DEBUG("asio send message to rpc is not finish, send rest:%p.", static_cast<const void*>(this));
        buffer->advance(bytes);
        asioSendMessageToRpc(buffer);
        return;
    }
    if (auto session = getSession()) {
        session->startOutputRead(nullptr);
    }
}

// ---- ending

void RpcTcp::close() {
    // Can be called repeatedly, as the socket and timers are reset once closed. m_state is left
    // alone, because connectionGone still tests it afterwards.
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->cancel(ignored);
        m_socket->close(ignored);
        m_socket.reset();
    }
    for (auto* timer : {&m_limitTimer, &m_flushTimer}) {
        if (*timer) {
            (*timer)->setHalted(true);
            (*timer)->cancel();
            timer->reset();
        }
    }
    // Uploads the Session has not taken yet are dropped.
    m_pendingUploads.clear();
    m_closed.store(true);
}

void RpcTcp::cancel() {
    // The socket stays open, but an aborted read reaches onRead as an error and ends the flow
    // there.
    if (!m_socket) {
        return;
    }
    boost::system::error_code error;
    m_socket->cancel(error);
    if (error) {
        PLOG_ERROR("cancel rpc tcp socket failed:%s", error.message().c_str());
    }
}

void RpcTcp::closeSession() {
    if (auto session = getSession()) {
        session->close();
    }
}

void RpcTcp::connectionGone() {
    // Only a connection that never got as far as a bind decision is reported. The callback is
    // moved out first so that it runs at most once; it may drop its own reference to this object,
    // since the read handler still holds one.
    if (m_state == kWaiting && m_gone) {
        auto gone = std::move(m_gone);
        gone(this);
    }
}

}  // namespace zvproxy
