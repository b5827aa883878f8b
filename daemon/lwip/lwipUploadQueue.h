#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

class InputTransportBase;
class Session;

// What a message flow of the game (UDP, ICMP) keeps while its Session's output
// cannot take it: whole messages with their end points, handed over in arrival
// order once the output can. A message is taken whole or kept whole, never
// resent in pieces. Only a flow whose output is not ready yet keeps anything:
// what it keeps is made with the first message kept and let go once all are
// handed over, so that an empty queue costs one pointer; the bound is the
// flow's own constant, not stored per flow. Engine thread only.
class LwipUploadQueue {
  public:
    // Hands one message of `owner`'s flow to `session`, or keeps it behind
    // those kept before it and offers them again. The bytes the session took;
    // 0 when the message was kept, dropped or still waits behind others.
    // Past `limit` kept messages the newest is dropped: then `onDrop(queued)`
    // runs.
    template <typename OnDrop>
    uint64_t offer(size_t limit, Session& session, const InputTransportBase& owner, BufferPtr buffer,
                   std::shared_ptr<EndPointAdapter> endPoint, OnDrop&& onDrop) {
        if (size() == 0) {
            return sendOrKeep(session, std::move(buffer), std::move(endPoint));
        }
        Kept& kept = *m_kept;
        if (kept.messages.size() >= limit) {
            onDrop(kept.messages.size());
        } else {
            kept.messages.emplace_back(std::move(buffer), std::move(endPoint));
        }
        const uint64_t last = kept.flushing ? 0 : drain(session, owner);
        return size() == 0 ? last : 0;
    }

    // Offers the kept messages again, in order, up to the first the session
    // does not take; nothing while `owner` is closed or has no session.
    void flush(const InputTransportBase& owner);

    size_t size() const { return m_kept ? m_kept->messages.size() : 0; }
    void clear();

  private:
    struct Kept {
        std::list<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> messages;
        bool flushing = false;
    };

    uint64_t sendOrKeep(Session& session, BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint);
    // The result of the last hand-over tried.
    uint64_t drain(Session& session, const InputTransportBase& owner);

    std::unique_ptr<Kept> m_kept;
};

}  // namespace zvproxy
