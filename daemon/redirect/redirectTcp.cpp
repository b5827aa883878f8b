/*
 * Carries one accepted connection between its local socket and its session. Upward, startRead
 * feeds onRead, which passes each buffer to upload; what the output does not take waits in a queue
 * that a timer flushes. Downward, send writes a buffer out completely and then asks the session
 * for the next output read. Both directions are thus paced by the slower side. The session must be
 * set before reading starts, and socket errors end the whole session through closeSession.
 */
#include "daemon/redirect/redirectTcp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <stdexcept>

#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"

#ifndef SO_ORIGINAL_DST
// Supplied for builds where the included socket headers do not define it; the constructor reads
// the option at the SOL_IP level.
#define SO_ORIGINAL_DST 80
#endif

namespace zvproxy {

RedirectTcp::RedirectTcp(boost::asio::io_context& io, std::shared_ptr<Socket> socket)
    : m_socket(std::move(socket)) {
    boost::system::error_code error;
    m_socket->non_blocking(true, error);
    if (error) {
        throw std::runtime_error("non_blocking");
    }
    m_flushTimer = std::make_shared<AsioTimer>(io);
    m_peerEndpoint = m_socket->remote_endpoint();
    sockaddr_in original{};
    socklen_t length = sizeof(original);
    // The kernel fills in address and port in network byte order, so port bytes 01 BB become 443
    // after ntohs. If the call fails, m_destination stays null and getRemoteSockaddr reports that.
    if (getsockopt(m_socket->native_handle(), SOL_IP, SO_ORIGINAL_DST, &original, &length) == 0 &&
        original.sin_family == AF_INET) {
        boost::asio::ip::tcp::endpoint destination(
            boost::asio::ip::address_v4(ntohl(original.sin_addr.s_addr)), ntohs(original.sin_port));
        // A connection made straight to the listener names no destination.
        if (destination != m_socket->local_endpoint(error)) {
            m_destination = std::make_shared<boost::asio::ip::tcp::endpoint>(destination);
        }
    }
}

RedirectTcp::~RedirectTcp() {
    m_closed.store(true);
}

std::shared_ptr<boost::asio::ip::tcp::endpoint> RedirectTcp::getRemoteSockaddr() {
    if (!m_destination) {
        PLOG_ERROR("get remote sockaddr failed");
    }
    return m_destination;
}

void RedirectTcp::startRead(BufferPtr buffer) {
    // At most one read is outstanding. After a successful upload both afterFlush and onRead may
    // ask for the next one, and the second request stops here.
    if (m_reading || !m_socket || m_closed.load()) {
        return;
    }
    if (!buffer) {
        buffer = newFrameBuffer(BufferManager::getFrame());
    }
    m_reading = true;
    auto self = shared_from_this();
    m_socket->async_read_some(boost::asio::buffer(buffer->data(), buffer->max_size()),
                              [self, buffer](const boost::system::error_code& error, size_t bytes) {
                                  self->onRead(buffer, error, bytes);
                              });
}

void RedirectTcp::onRead(BufferPtr buffer, const boost::system::error_code& error, size_t bytes) {
    // Cleared first, since otherwise the startRead calls reached from here would return without
    // arming anything.
    m_reading = false;
    if (error) {
        PLOG_DEBUG("redirect tcp read message failed, error:%u message:%s",
                   static_cast<unsigned>(error.value()), error.message().c_str());
        closeSession();
        return;
    }
    if (m_closed.load()) {
        return;
    }
    buffer->set_size(bytes);
    upload(buffer, nullptr);
    // With 29 entries waiting reading goes on, with 30 it pauses, and TCP flow control then holds
    // the program back instead of the queue growing. afterFlush resumes reading once the output
    // takes data.
    if (m_pendingUploads.size() < kMaxPendingUploads) {
        startRead(nullptr);
    }
}

uint64_t RedirectTcp::upload(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    auto session = getSession();
    if (!session || m_closed.load()) {
        PLOG_ERROR("redirect up load tcp message failed, share session is released");
        return 0;
    }
    // Noted before offer changes the queue. If older data was waiting, this call also works as a
    // flush, so afterFlush decides about timer and reading from the last hand-over's count.
    const bool behind = !m_pendingUploads.empty();
    // The count of the last hand-over, whichever buffer it was.
    uint64_t last = 0;
    const ToSession toSession{*this, session.get()};
    const uint64_t n = m_pendingUploads.offer(
        [&](const BufferPtr& next, const std::shared_ptr<EndPointAdapter>& to) {
            return last = toSession(next, to);
        },
        std::move(buffer), nullptr);
    if (behind) {
        afterFlush(last);
        return 0;
    }
    if (!m_pendingUploads.empty()) {
        startFlushTimer();
    }
    return n;
}

void RedirectTcp::flush() {
    if (!getSession() || m_closed.load() || m_pendingUploads.empty()) {
        return;
    }
    afterFlush(m_pendingUploads.flush(ToSession{*this}).last);
}

void RedirectTcp::afterFlush(uint64_t last) {
    if (!m_pendingUploads.empty()) {
        m_flushPending = false;
        startFlushTimer();
    }
    // A count of 0 means the output is still stuck, so reading stays paused until a later flush
    // gets something through.
    if (!m_closed.load() && last != 0) {
        startRead(nullptr);
    }
}

void RedirectTcp::startFlushTimer() {
    if (m_flushPending) {
        return;
    }
    m_flushPending = true;
    if (!m_flushTimer || m_flushTimer->isHalted()) {
        return;
    }
    // The transport owns the timer, so a strong pointer in its callback would keep both alive
    // while the wait is pending.
    std::weak_ptr<RedirectTcp> weak = weak_from_this();
    m_flushTimer->async_wait_times(kFlushTicks, [weak] {
        if (auto self = weak.lock()) {
            self->flush();
            self->m_flushPending = false;
        }
    });
}

uint64_t RedirectTcp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (m_closed.load()) {
        PLOG_ERROR("send message(length:%u) redirect tcp failed, rpc tcp is close",
                   static_cast<unsigned>(buffer ? buffer->size() : 0));
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    try {
        asioSendMessageToRpc(buffer);
    } catch (const std::exception& e) {
        PLOG_INFO("send redirect tcp msg to rpc failed, message:%s", e.what());
        closeSession();
    }
    return 0;
}

void RedirectTcp::asioSendMessageToRpc(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_ERROR("redirect asio send message to rpc tcp message failed, share session is released");
        return;
    }
    auto self = shared_from_this();
    // One write may take only part of the buffer: if 1000 of 1400 bytes go out, advance leaves 400
    // and the function calls itself for the rest. The handler keeps transport and buffer alive
    // meanwhile.
    m_socket->async_write_some(
        boost::asio::buffer(buffer->c_data(), buffer->size()),
        [self, buffer](const boost::system::error_code& error, size_t bytes) {
            if (error) {
                PLOG_DEBUG("asio send message to rpc failed, error code:%d, message:%s, %p", error.value(),
                           error.message().c_str(), static_cast<const void*>(self.get()));
                self->closeSession();
                return;
            }
            if (bytes < buffer->size()) {
                PLOG_DEBUG("asio send message to rpc is not finish, send rest:%p.",
                           static_cast<const void*>(self.get()));
                buffer->advance(bytes);
                self->asioSendMessageToRpc(buffer);
                return;
            }
            // The next output read is requested only after the whole buffer has left, so a slow
            // program slows the output.
            if (auto session = self->getSession()) {
                session->startOutputRead(nullptr);
            }
        });
}

void RedirectTcp::close() {
    if (m_flushTimer) {
        m_flushTimer->setHalted(true);
        m_flushTimer->cancel();
        m_flushTimer.reset();
    }
    // Dropping the pointer makes a second close harmless and lets startRead, cancel and
    // asioSendMessageToRpc see that the socket is gone. Pending handlers still run, with an error,
    // and hold the transport until then.
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->cancel(ignored);
        m_socket->close(ignored);
        m_socket.reset();
    }
    m_pendingUploads.clear();
    m_closed.store(true);
}

// Leaves the socket open, but an aborted read or write reports an error to its handler, which then
// calls closeSession.
void RedirectTcp::cancel() {
    if (!m_socket) {
        return;
    }
    boost::system::error_code error;
    m_socket->cancel(error);
    if (error) {
        PLOG_ERROR("cancel redirect tcp socket failed:%s", error.message().c_str());
    }
}

void RedirectTcp::closeSession() {
    auto session = getSession();
    if (!session) {
        // Without a session nothing else would end the connection.
        close();
        return;
    }
    try {
        // Caught here because the callers are mostly asio handlers, and an escaping exception
        // would leave the io_context's run loop.
        session->close();
    } catch (const std::exception&) {
        PLOG_ERROR("udp session is not exist.");
    }
}

}  // namespace zvproxy
