/*
 * Moves ICMP messages between a raw control block of the stack and the Session. Received pbufs are
 * copied into engine buffers and offered to a bounded queue, which flush works through later; send
 * copies a buffer into a pbuf for the block's remote address. Once m_closed is set, both
 * directions return 0.
 */
#include "daemon/lwip/lwipIcmp.h"

#include "daemon/common/plumoLog.h"
#include "daemon/common/session.h"
#include "daemon/lwip/lwipAdapter.h"

namespace zvproxy {

LwipIcmp::LwipIcmp(raw_pcb* pcb, const std::string& type) : m_pcb(pcb) {
    setType(type);
    m_closed.store(false);
    if (m_pcb != nullptr) {
        raw_recv(m_pcb, &LwipIcmp::onRecv, this);
    }
}

LwipIcmp::~LwipIcmp() {
    close();
}

uint8_t LwipIcmp::onRecv(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t*) {
    auto* self = static_cast<LwipIcmp*>(arg);
    if (self == nullptr) {
        PLOG_ERROR("udp receive callback client is null");
        pbuf_free(p);
        return 2;
    }
    if (pcb != self->m_pcb) {
        PLOG_ERROR("udp receive message but pcb block not equal");
        pbuf_free(p);
        return 2;
    }
    // Holds a reference so the object outlives upload even if the Session drops it; lock gives
    // null, not an exception, when no shared_ptr owns it.
    std::shared_ptr<LwipIcmp> keep = self->weak_from_this().lock();
    BufferPtr buffer = pbufToBuffer(p);
    if (buffer) {
        self->upload(buffer);
    } else {
        PLOG_ERROR("lwip udp receive message failed contruct buffer failed");
    }
    pbuf_free(p);
    // Nonzero tells the stack the packet was consumed, so every path frees p before returning.
    return 1;
}

uint64_t LwipIcmp::upload(BufferPtr buffer) {
    if (m_closed.load()) {
        PLOG_ERROR("ignore lwip receive udp message,udp client is closed");
        return 0;
    }
    std::shared_ptr<Session> session = getSession();
    if (!session) {
        PLOG_ERROR("lwip up load udp message failed, share binder is released");
        return 0;
    }
    if (!buffer) {
        return 0;
    }
    // Past the bound the newest echo is dropped, unlogged.
    return m_uploadQueue.offer(ToSession{*this, session.get()}, buffer, nullptr, kUploadQueueLimit,
                               [](size_t) {});
}

void LwipIcmp::flush() {
    m_uploadQueue.flush(ToSession{*this});
}

uint64_t LwipIcmp::send(BufferPtr buffer, std::shared_ptr<EndPointAdapter>) {
    if (m_closed.load() || m_pcb == nullptr) {
        PLOG_ERROR("send message lwip udp failed, lwip udp is close");
        return 0;
    }
    pbuf* p = bufferToPbuf(buffer);
    if (p == nullptr) {
        PLOG_ERROR("lwip udp contruct buffer failed");
        return 0;
    }
    // Back to the game: the block's remote end is the game's address.
    const ip_addr_t to = m_pcb->remote_ip;
    const err_t result = raw_sendto(m_pcb, p, &to);
    // raw_sendto leaves ownership here, so p is freed whether or not the send succeeded.
    pbuf_free(p);
    return result == ERR_OK ? buffer->size() : 0;
}

void LwipIcmp::close() {
    // The exchange lets only the first call tear down; the destructor's later call returns here
    // and never removes the block twice.
    if (m_closed.exchange(true)) {
        return;
    }
    if (m_pcb != nullptr) {
        raw_recv(m_pcb, nullptr, nullptr);
        raw_remove(m_pcb);
        m_pcb = nullptr;
    }
    m_uploadQueue.clear();
}

}  // namespace zvproxy
