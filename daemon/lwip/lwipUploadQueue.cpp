#include "daemon/lwip/lwipUploadQueue.h"

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/session.h"

namespace zvproxy {

void LwipUploadQueue::flush(const InputTransportBase& owner) {
    if (m_flushing || owner.isClosed()) {
        return;
    }
    std::shared_ptr<Session> session = owner.getSession();
    if (!session) {
        return;
    }
    drain(*session, owner);
}

uint64_t LwipUploadQueue::sendOrKeep(Session& session, BufferPtr buffer,
                                     std::shared_ptr<EndPointAdapter> endPoint) {
    const uint64_t taken = session.sendToOutput(buffer, endPoint);
    if (taken == 0) {
        m_queue.emplace_back(std::move(buffer), std::move(endPoint));
    }
    return taken;
}

uint64_t LwipUploadQueue::drain(Session& session, const InputTransportBase& owner) {
    uint64_t last = 0;
    m_flushing = true;
    while (!m_queue.empty() && !owner.isClosed()) {
        last = session.sendToOutput(m_queue.front().first, m_queue.front().second);
        if (last == 0) {
            break;
        }
        // Taken means taken whole: a message is never resent in pieces.
        m_queue.pop_front();
    }
    m_flushing = false;
    return last;
}

}  // namespace zvproxy
