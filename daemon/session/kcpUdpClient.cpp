/*
 * Runs the KCP reliable protocol over a UDP socket. send and input feed the control block, KCP
 * hands finished packets to output, and complete messages go to m_onMessage. A timer steps the
 * protocol while it has work and rests when idle; send, input and setDup wake it again by calling
 * wakeClock before and armIfBusy after their change. No lock guards the control block, so these
 * calls, the timer step and release must not overlap. The client must be owned by a shared_ptr
 * before init, as the timer callbacks hold one.
 */
#include "daemon/session/kcpUdpClient.h"

#include <sys/socket.h>

#include <exception>

#include "daemon/common/asioClock.h"
#include "daemon/common/asioTimer.h"
#include "daemon/common/bufferManager.h"
#include "daemon/common/clientConfigure.h"
#include "daemon/common/plumoLog.h"
#include "daemon/kcp/kcpClock.h"

namespace zvproxy {

KcpUdpClient::~KcpUdpClient() {
    // release() frees the control block; a client dropped without it (a
    // tunnel that failed half-way) must not leak it either.
    if (m_kcp != nullptr) {
        ikcp_release(m_kcp);
        m_kcp = nullptr;
    }
}

// May be called again: the old control block is freed first. If creation fails, m_kcp stays null
// and send and input do nothing.
bool KcpUdpClient::init(uint32_t conv, UdpSocketPtr socket, uint16_t mtu, MessageHandler onMessage) {
    if (m_kcp != nullptr) {
        ikcp_release(m_kcp);
        m_kcp = nullptr;
    }
    m_socket = std::move(socket);
    m_onMessage = std::move(onMessage);
    m_kcp = ikcp_create(conv, this);
    if (m_kcp == nullptr) {
        PLOG_ERROR("create kvp v1 failed");
        return false;
    }
    ikcp_setoutput(m_kcp, &KcpUdpClient::output);
    ikcp_setmtu(m_kcp, mtu);
    // Turns on no-delay mode with a requested interval of 2 ms, resends a segment after one later
    // acknowledgement skips it, and switches the congestion window off.
    ikcp_nodelay(m_kcp, 1, 2, 1, 1);
    m_resting = false;
    startTimer();
    m_released.store(false);
    const ClientConfigure& settings = *ClientConfigure::instance();
    // A non-zero fixedDup wins over kcpDup. A kcpDup of 0 or 1 asks for no duplicates and leaves
    // the control block's default.
    if (settings.fixedDup != 0) {
        setDup(settings.fixedDup);
    } else if (settings.kcpDup >= 2) {
        setDup(settings.kcpDup);
    }
    return true;
}

void KcpUdpClient::startTimer() {
    if (!m_socket) {
        PLOG_ERROR("udp socket is nullptr, start kcp timer failed.");
        return;
    }
    if (m_timer) {
        m_timer->cancel();
    }
    boost::asio::io_context& io = m_socket->get_executor().context();
    m_timer = std::make_shared<AsioTimer>(io);
    m_timer->async_wait_times(uint64_t{2}, [self = shared_from_this()] { self->onTimer(); });
}

uint64_t KcpUdpClient::rearmTicks(uint32_t current, uint32_t next) {
    // Unsigned subtraction stays right when the clock wraps. From 100 to 107 gives 7; a due time
    // of 100 gives 0, and one of 90 wraps to a huge number, and both become 3, as does a wait of
    // 50. The result is thus 1 to 10 ms.
    uint32_t delay = next - current;
    if (delay == 0 || delay > 10) {
        delay = 3;
    }
    return Time::Duration::milliseconds(delay).raw();
}

void KcpUdpClient::onTimer() {
    if (m_kcp == nullptr || m_released.load()) {
        return;
    }
    try {
        // A monotonic count: a stepped wall clock would stall or flood KCP.
        const uint32_t current = kcpClockMs();
        ikcp_update(m_kcp, current);
        if (!m_timer) {
            return;
        }
        if (ikcp_busy(m_kcp) == 0) {
            m_resting = true;  // the next send or input wakes it
            return;
        }
        const uint32_t next = ikcp_check(m_kcp, current);
        m_timer->async_wait_times(rearmTicks(current, next),
                                  [self = shared_from_this()] { self->onTimer(); });
    } catch (const std::exception& e) {
        PLOG_ERROR("kcp timer step failed:%s", e.what());
    }
}

void KcpUdpClient::wakeClock() {
    if (m_resting) {
        // Segments sent and round trips measured against a stale clock would
        // look overdue at the next step and be sent again.
        ikcp_update(m_kcp, kcpClockMs());
    }
}

void KcpUdpClient::armIfBusy() {
    // Only a resting client arms the timer. While it is running, onTimer rearms itself, and a
    // second wait would start a second chain of steps.
    if (!m_resting || !m_timer || m_kcp == nullptr || ikcp_busy(m_kcp) == 0) {
        return;
    }
    m_resting = false;
    const uint32_t current = kcpClockMs();
    m_timer->async_wait_times(rearmTicks(current, ikcp_check(m_kcp, current)),
                              [self = shared_from_this()] { self->onTimer(); });
}

// KCP's output callback, with the client as user pointer. It sends without an address, so the
// socket must be connected. Failures still return 0: a lost packet is resent by KCP, and no
// exception may pass through the C code.
int KcpUdpClient::output(const char* buf, int len, ikcpcb*, void* user) {
    auto* client = static_cast<KcpUdpClient*>(user);
    try {
        if (!client->m_socket || !client->m_socket->is_open()) {
            return 0;
        }
        if (::send(client->m_socket->native_handle(), buf, static_cast<size_t>(len), 0) < 0) {
            PLOG_ERROR("send udp udp socket failed.");
        }
    } catch (const std::exception& e) {
        PLOG_ERROR("kcp send udp msg failed, message:%s", e.what());
    }
    return 0;
}

int KcpUdpClient::send(BufferPtr buffer) {
    if (m_kcp == nullptr || m_released.load() || !buffer) {
        return 0;
    }
    wakeClock();
    const int queued =
        ikcp_send(m_kcp, reinterpret_cast<const char*>(buffer->c_data()), static_cast<int>(buffer->size()));
    // Flushing here sends the data now instead of at the next timer step. The returned size means
    // queued, not received by the peer.
    ikcp_flush(m_kcp);
    armIfBusy();
    return queued < 0 ? 0 : static_cast<int>(buffer->size());
}

void KcpUdpClient::input(BufferPtr buffer) {
    if (m_kcp == nullptr || m_released.load() || !buffer) {
        return;
    }
    wakeClock();
    ikcp_input(m_kcp, reinterpret_cast<const char*>(buffer->c_data()), static_cast<long>(buffer->size()));
    armIfBusy();
    // One datagram can complete several messages, for instance when it fills a gap, so the loop
    // runs until none is waiting.
    for (;;) {
        if (m_kcp == nullptr || m_released.load()) {
            return;  // the delivery callback may have ended the flow
        }
        // Sized to the message: most datagrams carry acknowledgements only,
        // and a frame buffer per call would be made for nothing.
        const int waiting = ikcp_peeksize(m_kcp);
        if (waiting <= 0) {
            return;
        }
        BufferPtr message = newSizedBuffer(BufferManager::getFrame(), static_cast<uint32_t>(waiting));
        const int n =
            ikcp_recv(m_kcp, reinterpret_cast<char*>(message->data()), static_cast<int>(message->max_size()));
        if (n <= 0) {
            return;
        }
        message->set_size(static_cast<size_t>(n));
        if (m_onMessage) {
            m_onMessage(message);
        }
    }
}

void KcpUdpClient::setDup(int count) {
    // Only the low 8 bits count: 256 becomes 0 and then 1, and 258 becomes 2.
    int v = count & 0xFF;
    if (v == 0) {
        v = 1;
    } else if (v > IKCP_DUP_MAX) {
        v = IKCP_DUP_MAX;
    }
    if (m_kcp != nullptr) {
        wakeClock();
        ikcp_set_dup(m_kcp, v);
        armIfBusy();  // a changed count is pushed to the peer by the flushes
    }
}

uint8_t KcpUdpClient::getDup() {
    return m_kcp != nullptr ? m_kcp->dup : 1;
}

void KcpUdpClient::release() {
    // The flag goes first so that a callback already on its way returns early. A second call finds
    // nothing left to free.
    m_released.store(true);
    if (m_timer) {
        m_timer->setHalted(true);
        m_timer->cancel();
        m_timer.reset();
    }
    if (m_kcp != nullptr) {
        ikcp_release(m_kcp);
        m_kcp = nullptr;
    }
    m_socket.reset();
}

}  // namespace zvproxy
