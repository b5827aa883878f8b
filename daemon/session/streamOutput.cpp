/*
 * Runs the TCP side of a flow: it connects, exchanges an optional opening, then moves bytes both
 * ways between the socket and the Session, scrambled when a key is set. Reading is a loop that
 * goes on only while the Session takes all it is given; writing allows one buffer at a time, and
 * its completion asks the Session for more. m_reading and m_sendIdle enforce this, and failures
 * end in closeSession. The output must be owned by a shared_ptr, since its pending operations hold
 * one.
 */
#include "daemon/session/streamOutput.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/session/transportSocket.h"
#include "daemon/session/tunnelWire.h"

namespace zvproxy {

namespace {
constexpr const char* kSessionGone = "tcp session is not exist.";
}

StreamOutput::StreamOutput(const EndPointAdapter& destination, const Names& names)
    : OutputTransportBase(destination), m_names(names) {}

StreamOutput::~StreamOutput() {
    if (m_scramble) {
        PLOG_DEBUG("m_scrambleSentPos: %ld, m_scrambleRecvPos: %ld", static_cast<long>(m_scrambleSentPos),
                   static_cast<long>(m_scrambleRecvPos));
    }
}

// Has to be called before payload flows, as both ends must apply the key from the same byte on.
// Sending and receiving share the key but keep separate positions.
void StreamOutput::setScrambleKey(std::span<const uint8_t, 8> key) {
    std::memcpy(m_scrambleKey.data(), key.data(), key.size());
    m_scramble = true;
}

// Opening, binding and setting options can throw to the caller; the outcome of the connect itself
// arrives later in onConnect.
void StreamOutput::connectTo(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& to, bool bind,
                             bool noDelay) {
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(io);
    socket->open(to.protocol());
    m_socket = socket;
    // A TCP connect sends its first packet at once, so the socket has to be protected before
    // async_connect.
    protectNewSocket(socket->native_handle(), m_remote.isBasicFlow() != 0);
    if (bind) {
        if (auto local = localBindAddress()) {
            socket->bind(boost::asio::ip::tcp::endpoint(*local, 0));
        }
    }
    // Turns off Nagle's algorithm, so small writes leave without waiting for earlier ones to be
    // acknowledged.
    if (noDelay) {
        socket->set_option(boost::asio::ip::tcp::no_delay(true));
    }
    socket->async_connect(
        to, [self = shared_from_this()](const boost::system::error_code& error) { self->onConnect(error); });
}

void StreamOutput::onConnect(const boost::system::error_code& error) {
    if (error) {
        PLOG_DEBUG(m_names.connectFailed, error.value(), error.message().c_str());
        closeSession();
        return;
    }
    if (!m_socket) {
        return;  // closed meanwhile
    }
    try {
        // The order matters: send refuses data until m_connected is set, and the opening has to
        // precede the flow's own bytes. Where the opening still awaits an answer, opened() keeps
        // send refusing, and handleRead flushes again once it is done.
        m_connected.store(true);
        sendOpening();
        if (auto session = m_session.lock()) {
            session->flushInput();
        }
        startReceive(BufferPtr());
    } catch (const std::exception& e) {
        PLOG_ERROR(m_names.openFailed, e.what());
        closeSession();
    }
}

void StreamOutput::startReceive(BufferPtr buffer) {
    // The exchange lets one caller through; further requests are dropped while a read is already
    // pending.
    if (!m_socket || !m_connected.load() || m_reading.exchange(true)) {
        return;
    }
    // Calling readLoop from here would nest one loop in another for each read and deepen the stack
    // on a busy stream. With m_reading now true, the running loop goes round again by itself.
    if (m_inReadLoop) {
        // Asked while a read is handled (the input took it and wants more): the loop reads on.
        m_nextReadBuffer = std::move(buffer);
        return;
    }
    readLoop(std::move(buffer));
}

void StreamOutput::readLoop(BufferPtr buffer) {
    // Handing a read on may end the flow and let go of this output.
    const auto self = shared_from_this();
    m_inReadLoop = true;
    for (size_t reads = 0;; ++reads) {
        // Tested on each pass because handling the previous read may have closed the flow.
        if (!m_socket || !m_connected.load()) {
            readFailed(boost::asio::error::operation_aborted);  // closed meanwhile
            break;
        }
        // After kReadsPerTurn reads in a row the loop continues from a posted task. m_reading
        // stays true in between, so a startReceive in that gap cannot begin a second loop.
        if (reads == kReadsPerTurn) {
            // The other flows and the device get their turn; the read stays armed.
            boost::asio::post(m_socket->get_executor(), [self, buffer = std::move(buffer)]() mutable {
                self->readLoop(std::move(buffer));
            });
            break;
        }
        ssize_t got = -1;
        try {
            buffer = buffer ? receiveBuffer(std::move(buffer)) : m_readSize.next();
            do {
                // Tries to read before waiting, which saves a trip through the event loop when
                // bytes are already there. MSG_DONTWAIT keeps an empty socket from blocking the
                // thread.
                got = ::recv(m_socket->native_handle(), buffer->data(), buffer->max_size(), MSG_DONTWAIT);
            } while (got < 0 && errno == EINTR);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Only readiness is awaited, and onReadable starts over with no buffer, so the
                // loop does not hold one for an idle stream.
                m_socket->async_wait(
                    boost::asio::ip::tcp::socket::wait_read,
                    [self](const boost::system::error_code& error) { self->onReadable(error); });
                break;
            }
        } catch (const std::exception& e) {
            m_reading.store(false);
            PLOG_ERROR("%s start receive failed:%s", m_names.kind, e.what());
            closeSession();
            break;
        }
        if (got <= 0) {
            // A count of 0 means that the peer has finished sending, and is reported as eof; a
            // negative one carries errno.
            readFailed(got == 0 ? boost::system::error_code(boost::asio::error::eof)
                                : boost::system::error_code(errno, boost::system::system_category()));
            break;
        }
        // Cleared before the bytes are handed on, so that startReceive can set it again from
        // within handleRead. If 1000 bytes were read and the Session takes 1000, the flag is true
        // again and the loop reads on; if it takes 600, the flag stays false and the loop ends.
        m_reading.store(false);
        try {
            handleRead(std::move(buffer), static_cast<size_t>(got));
        } catch (const std::exception& e) {
            PLOG_ERROR("%s read handling failed:%s", m_names.kind, e.what());
            closeSession();
        }
        if (!m_reading.load()) {
            break;  // the input holds bytes back: it asks again once it has taken them
        }
        buffer = std::move(m_nextReadBuffer);
    }
    m_nextReadBuffer.reset();
    m_inReadLoop = false;
}

void StreamOutput::onReadable(const boost::system::error_code& error) {
    if (error) {
        readFailed(error);
        return;
    }
    readLoop(BufferPtr());
}

// The one way out for a failed or ended read: the flag is cleared, the session closed, and then
// the onReadEnd hook runs.
void StreamOutput::readFailed(const boost::system::error_code& error) {
    m_reading.store(false);
    PLOG_DEBUG(m_names.readFailed, static_cast<unsigned>(error.value()), error.message().c_str(),
               static_cast<void*>(this));
    closeSession();
    onReadEnd();
}

void StreamOutput::handleRead(BufferPtr buffer, std::size_t bytes) {
    // Reports how much of the buffer was filled to m_readSize, which supplies the buffers for
    // later reads.
    m_readSize.update(buffer->max_size(), bytes);
    buffer->set_size(bytes);
    auto session = m_session.lock();
    if (!session) {
        PLOG_ERROR("%s shared session is nullptr", m_names.kind);
        return;
    }
    if (!opened()) {
        // Until the opening is complete, incoming bytes belong to it and are neither unscrambled
        // nor passed to the Session. kDone can leave payload behind in the same buffer: if 120
        // bytes arrive and the opening ends after 20, the other 100 go on below.
        switch (takeOpening(buffer)) {
            case Opening::kRefused:
                closeSession();
                return;
            case Opening::kMore:
                startReceive(BufferPtr());
                return;
            case Opening::kDone:
                break;
        }
        // send refused everything while the opening was incomplete, so whatever the Session holds
        // back is asked for now.
        session->flushInput();
        if (!buffer || buffer->empty()) {
            startReceive(BufferPtr());
            return;
        }
        if (session->isClosed()) {
            return;
        }
    }
    // Noted beforehand, since sendToInput gets the buffer itself and may change it.
    const size_t length = buffer->size();
    if (m_scramble) {
        tunnelwire::scramble(buffer->span(), m_scrambleKey, m_scrambleRecvPos);
    }
    const uint64_t taken = session->sendToInput(buffer, nullptr);
    // No new read is asked for after a partial take, so unread bytes stay in the kernel and TCP's
    // window slows the sender down.
    if (taken == length) {
        startReceive(BufferPtr());
    }
}

// Returns 0 when the buffer was not taken, for instance while an earlier write is running. These
// refusals come before the scrambling, which alters the buffer in place, so a refused buffer can
// be offered again unchanged. The end point is ignored, as a stream has one peer.
uint64_t StreamOutput::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (!m_socket || !m_connected.load() || !opened() || !m_sendIdle.load() || !buffer) {
        return 0;
    }
    try {
        if (m_scramble) {
            tunnelwire::scramble(buffer->span(), m_scrambleKey, m_scrambleSentPos);
        }
        return writeStep(std::move(buffer));
    } catch (const std::exception& e) {
        PLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), 0);
        closeSession();
        return 0;
    }
}

uint64_t StreamOutput::writeStep(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_ERROR("%s async send message failed, share session is released", m_names.writer);
        return 0;
    }
    m_sendIdle.store(false);
    const uint64_t length = buffer->size();
    m_socket->async_write_some(
        boost::asio::buffer(buffer->c_data(), buffer->size()),
        [self = shared_from_this(), buffer](const boost::system::error_code& error, std::size_t bytes) {
            self->onWrite(buffer, error, bytes);
        });
    // The whole length counts as taken though the socket may accept less; onWrite sends the
    // remainder.
    return length;
}

void StreamOutput::onWrite(BufferPtr buffer, const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        PLOG_DEBUG("%s async send message failed, error code:%d, message:%s, %p", m_names.writer,
                   error.value(), error.message().c_str(), static_cast<void*>(this));
        // No further write will complete, so a shutdown that was waiting for this one is carried
        // out now.
        transportsocket::finishShutdown(m_socket, m_shutdownWaits);
        closeSession();
        return;
    }
    try {
        if (bytes < buffer->size()) {
            // With 1000 of 1400 bytes written, the last 400 go out in another step. They were
            // scrambled in send already and must not be scrambled again. m_sendIdle stays false
            // throughout, so no other buffer can cut in.
            buffer->advance(bytes);
            if (writeStep(buffer) == 0) {
                closeSession();
            }
            return;
        }
        // Set before flushInput, whose sends would otherwise be refused. If a shutdown was
        // waiting, it takes place instead and nothing more is asked for.
        m_sendIdle.store(true);
        if (transportsocket::finishShutdown(m_socket, m_shutdownWaits)) {
            return;
        }
        if (auto session = m_session.lock()) {
            session->flushInput();
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("send tcp msg failed, message:%s, code:%d", e.what(), 0);
        closeSession();
    }
}

uint64_t StreamOutput::recv(BufferPtr buffer) {
    if (!m_socket) {
        PLOG_TRACE("recv%s message failed, tcp socket is null", m_names.socketWord);
        return 0;
    }
    try {
        const size_t n = m_socket->read_some(boost::asio::buffer(buffer->data(), buffer->max_size()));
        if (m_scramble) {
            // Only the n bytes received are processed. The position is the one handleRead uses, so
            // bytes must pass through in the order they arrived.
            tunnelwire::scramble(std::span<uint8_t>(buffer->data(), n), m_scrambleKey, m_scrambleRecvPos);
        }
        return n;
    } catch (const std::exception& e) {
        PLOG_ERROR("recv tcp msg failed, message:%s", e.what());
        closeSession();
        return 0;
    }
}

void StreamOutput::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket || !opened()) {
        PLOG_TRACE("async send%s message failed, tcp socket is null", m_names.socketWord);
        return;
    }
    transportsocket::asyncSend(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void StreamOutput::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    if (!m_socket || !m_connected.load()) {
        PLOG_TRACE("async recv%s message failed, tcp socket is null", m_names.socketWord);
        return;
    }
    transportsocket::asyncRecv(*m_socket, shared_from_this(), std::move(buffer), std::move(handler));
}

void StreamOutput::cancel() {
    // Does not cut off a running write: the shutdown is then noted in m_shutdownWaits and onWrite
    // completes it.
    if (const auto error =
            transportsocket::shutdownAfterWrite(m_socket, !m_sendIdle.load(), m_shutdownWaits)) {
        PLOG_DEBUG(m_names.cancelFailed, error.message().c_str());
    }
}

void StreamOutput::close() {
    transportsocket::closeAndRelease(m_socket);
    // With the flag down, send returns 0 and a read loop still on the stack ends at its next pass.
    m_connected.store(false);
}

int32_t StreamOutput::socketHandle() {
    return transportsocket::handleOf(m_socket, false);
}

std::string StreamOutput::describe() {
    return transportsocket::describe("tcp", m_socket);
}

void StreamOutput::closeSession() {
    closeFlowSession(m_session, kSessionGone);
}

// An established TCP connection is tied to its local address and cannot move to another path as a
// UDP flow can, so the flow is reset whatever the flag says.
void StreamOutput::switchBasicFlow(uint8_t) {
    resetFlowOnPathChange(m_session, m_names.pathChange);
}

}  // namespace zvproxy
