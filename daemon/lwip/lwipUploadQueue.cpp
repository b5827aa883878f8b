#include "daemon/lwip/lwipUploadQueue.h"

#include "daemon/common/inputTransportBase.h"
#include "daemon/common/session.h"

namespace zvproxy {

void LwipUploadQueue::flush(const InputTransportBase& owner) {
    if (!m_kept || m_kept->flushing || owner.isClosed()) {
        return;
    }
    std::shared_ptr<Session> session = owner.getSession();
    if (!session) {
        return;
    }
    drain(*session, owner);
}

void LwipUploadQueue::clear() {
    if (!m_kept) {
        return;
    }
    if (m_kept->flushing) {
        // Cleared from within a hand-over: the drain under way lets go of it.
        m_kept->messages.clear();
        return;
    }
    m_kept.reset();
}

uint64_t LwipUploadQueue::sendOrKeep(Session& session, BufferPtr buffer,
                                     std::shared_ptr<EndPointAdapter> endPoint) {
    const uint64_t taken = session.sendToOutput(buffer, endPoint);
    if (taken == 0) {
        if (!m_kept) {
            m_kept = std::make_unique<Kept>();
        }
        m_kept->messages.emplace_back(std::move(buffer), std::move(endPoint));
    }
    return taken;
}

uint64_t LwipUploadQueue::drain(Session& session, const InputTransportBase& owner) {
    Kept& kept = *m_kept;
    uint64_t last = 0;
    kept.flushing = true;
    while (!kept.messages.empty() && !owner.isClosed()) {
        last = session.sendToOutput(kept.messages.front().first, kept.messages.front().second);
        if (last == 0) {
            break;
        }
        // Taken means taken whole: a message is never resent in pieces. The
        // hand-over may have closed the flow and cleared what was kept.
        if (!kept.messages.empty()) {
            kept.messages.pop_front();
        }
    }
    kept.flushing = false;
    if (kept.messages.empty()) {
        m_kept.reset();
    }
    return last;
}

}  // namespace zvproxy
