/*
 * Answers ICMP echo requests itself instead of forwarding them. send() takes the delay for the
 * fixed destination from the ruler, rewrites the request into a reply inside the caller's buffer
 * and arms a timer that hands this buffer back to the session's input. Replies come only from that
 * timer, so the receiving half of the transport interface is empty. Once cancel() has halted the
 * timer or close() has dropped it, later requests are still consumed but get no reply.
 */
#include "daemon/icmp/icmpDelay.h"

#include "daemon/common/asioTimer.h"
#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/common/stringHelpers.h"
#include "daemon/icmp/delayCamouflageRuler.h"

namespace zvproxy {

IcmpDelay::IcmpDelay(boost::shared_ptr<boost::asio::io_context> io, std::optional<IcmpFlowAddresses> flow,
                     std::shared_ptr<DelayCamouflageRuler> ruler, uint32_t destination)
    : OutputTransportBase(EndPointAdapter(boost::asio::ip::address_v4(), 0, 0, "", 0, 0)),
      m_io(std::move(io)),
      m_ruler(std::move(ruler)),
      m_destination(destination),
      m_flow(flow) {
    m_mtu = 1500;
    m_connected = false;
    // Without an io_context there is no timer, and send() then rewrites requests without
    // scheduling a reply.
    if (m_io) {
        m_replyTimer = std::make_shared<AsioTimer>(*m_io);
    }
}

IcmpDelay::~IcmpDelay() {
    if (m_replyTimer) {
        m_replyTimer->setHalted(true);
        m_replyTimer->cancel();
        m_replyTimer.reset();
    }
    // The timer was built on a reference to *m_io, so it is released above before the context is
    // let go.
    m_connected = false;
    m_ruler.reset();
    m_io.reset();
}

// The type is not checked: the caller must pass an echo request, because the checksum step holds
// only for a type of 8.
bool IcmpDelay::makeEchoReply(uint8_t* message, size_t length) {
    if (message == nullptr || length < kIcmpHeaderLength) {
        return false;
    }
    PLOG_DEBUG("icmp header, type:%d, code:%d, id:%d, seqno:%d, checksum:%d", message[0], message[1],
               (message[4] << 8) | message[5], (message[6] << 8) | message[7],
               (message[2] << 8) | message[3]);
    message[0] = 0;
    // One's-complement update for the type going from 8 to 0.
    uint32_t sum = ((static_cast<uint32_t>(message[2]) << 8) | message[3]) + 0x0800;
    // One fold is enough: 0xF800 + 0x0800 = 0x10000 becomes 0x0001, and the largest sum, 0x107FF,
    // becomes 0x0800.
    sum = (sum & 0xFFFF) + (sum >> 16);
    message[2] = static_cast<uint8_t>(sum >> 8);
    message[3] = static_cast<uint8_t>(sum & 0xFF);
    return true;
}

uint64_t IcmpDelay::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
    (void)endPoint;
    int delay = 0;
    if (m_ruler) {
        (void)m_ruler->getDelay(m_destination, delay);
    }
    size_t length = buffer ? buffer->size() : 0;
    PLOG_DEBUG("icmp delay receive a icmp package, delay:%d, buffer size:%d", delay,
               static_cast<int>(length));
    if (length < kIcmpHeaderLength) {
        PLOG_DEBUG("icmp message of %d bytes is shorter than its header, dropped", static_cast<int>(length));
        return 0;
    }
    // The delay stays 0 without a ruler, and the buffer is then left unmodified.
    if (delay < 1) {
        return 0;
    }
    makeEchoReply(buffer->data(), length);
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        PLOG_ERROR("delay icmp shared session is nullptr!");
        return length;
    }
    if (!m_replyTimer || m_replyTimer->isHalted()) {
        return length;
    }
    // The callback holds the session and the buffer until it runs, so the caller must not reuse
    // the buffer after send().
    m_replyTimer->async_wait_times(AsioTimer::Duration::milliseconds(static_cast<unsigned long>(delay)),
                                   [session, buffer]() { session->sendToInput(buffer, nullptr); });
    return length;
}

uint64_t IcmpDelay::recv(BufferPtr buffer) {
    (void)buffer;
    return 0;
}

void IcmpDelay::asyncSend(BufferPtr buffer, AsyncIoHandler handler) {
    (void)buffer;
    (void)handler;
}

void IcmpDelay::asyncRecv(BufferPtr buffer, AsyncIoHandler handler) {
    (void)buffer;
    (void)handler;
}

void IcmpDelay::startReceive(BufferPtr buffer) {
    (void)buffer;
}

void IcmpDelay::idle() {}

void IcmpDelay::switchBasicFlow(uint8_t flag) {
    (void)flag;
}

void IcmpDelay::cancel() {
    if (!m_replyTimer) {
        return;
    }
    try {
        m_replyTimer->setHalted(true);
        m_replyTimer->cancel();
    } catch (const std::exception& e) {
        PLOG_ERROR("cancel icmp socket failed:%s", e.what());
    }
}

// Unlike cancel(), this gives up the timer for good.
void IcmpDelay::close() {
    if (m_replyTimer) {
        m_replyTimer->cancel();
        m_replyTimer.reset();
    }
    m_connected = false;
}

int32_t IcmpDelay::socketHandle() {
    return -1;
}

std::string IcmpDelay::describe() {
    std::string text = "icmp:";
    if (m_flow) {
        text += ipToDottedString(m_flow->remote) + "|" + ipToDottedString(m_flow->local);
    }
    return text;
}

EndPointAdapter IcmpDelay::getRemoteEndPoint() {
    return m_remote;
}

bool IcmpDelay::isConnected() {
    return m_connected.load();
}

}  // namespace zvproxy
