/*
 * Carries datagrams between a UDP socket and the owner, one pending read at a time. init starts
 * the first read; onRead hands each non-empty datagram to the owner and starts the next with the
 * same buffer. write sends in the other direction, and stop ends the cycle by taking the socket
 * away.
 */
#include "daemon/client/splitFlowInput.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/client/inputManager.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/plumoLog.h"

namespace zvproxy {

// The owner must outlive pending reads: onRead calls it without a null check.
SplitFlowInput::SplitFlowInput(InputManager* owner,
                               const std::shared_ptr<boost::asio::ip::udp::socket>& socket)
    : m_owner(owner), m_socket(socket) {}

bool SplitFlowInput::init(bool /*wfp*/) {
    BufferPtr none;
    startRead(none);
    return true;
}

void SplitFlowInput::startRead(BufferPtr& buffer) {
    const BufferManager& frame = BufferManager::getFrame();
    // The first read gets a new buffer; later ones reset the buffer just used.
    if (!buffer) {
        buffer = newFrameBuffer(frame);
    } else {
        (*frame.frame)[kFrameReadContext].prepare(*buffer);
    }
    if (!m_socket) {
        return;
    }
    // The handler's copy keeps the receive memory alive until completion.
    BufferPtr held = buffer;
    // The handler keeps the input alive (it is held by a shared pointer) so a
    // late completion after stop finds a valid object.
    std::weak_ptr<SplitFlowInput> weak = weak_from_this();
    std::shared_ptr<SplitFlowInput> self = weak.lock();
    m_socket->async_receive(boost::asio::buffer(held->data(), held->max_size()), 0,
                            [self, held](const boost::system::error_code& error, size_t bytes) {
                                if (self) {
                                    self->onRead(held, error, bytes);
                                }
                            });
}

void SplitFlowInput::onRead(BufferPtr buffer, const boost::system::error_code& error, size_t bytes) {
    // An empty datagram also takes the error branch, logged with code 0, and reading continues.
    if (!error && bytes != 0) {
        buffer->set_size(bytes);
        m_owner->postPacket(buffer);
    } else {
        PLOG_ERROR("split flow server read message failed:%u", static_cast<unsigned>(error.value()));
    }
    if (m_socket) {
        buffer->set_size(0);
        startRead(buffer);
    }
}

void SplitFlowInput::write(BufferPtr packet) {
    if (!m_socket) {
        PLOG_ERROR("split flow udp socket is nullptr");
        return;
    }
    if (!packet) {
        return;
    }
    // A failed send loses only this packet; the exception stays here.
    try {
        size_t sent = m_socket->send(boost::asio::buffer(packet->c_data(), packet->size()));
        if (sent != packet->size()) {
            PLOG_ERROR("split flow send all msg failed, send size:%d, buffer size:%d", static_cast<int>(sent),
                       static_cast<int>(packet->size()));
        }
    } catch (const boost::system::system_error& e) {
        PLOG_ERROR("send split flow udp msg failed, message:%s", e.what());
    }
}

void SplitFlowInput::stop() {
    if (!m_socket) {
        return;
    }
    // m_socket is emptied before the cancel, so the aborted read's handler finds none and starts
    // no new read.
    auto socket = std::move(m_socket);
    m_socket.reset();
    boost::system::error_code ignored;
    socket->cancel(ignored);
    socket->close(ignored);
}

}  // namespace zvproxy
