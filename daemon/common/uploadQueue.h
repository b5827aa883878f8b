#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <list>
#include <memory>
#include <utility>

#include "daemon/common/bufferAllocatedType.h"
#include "daemon/common/endPointAdapter.h"

namespace zvproxy {

class InputTransportBase;
class Session;

// How an input's data is handed over: a message (a datagram, an echo) goes
// whole or stays whole; a stream may be taken in part, and the rest waits.
enum class UploadUnit { kMessage, kStream };

// What an input keeps while its flow's output cannot take it: the data with
// its end point, handed over in arrival order once the output can, so that
// nothing overtakes what came before it. A message counts as taken when the
// output took any of it: an output sends a datagram whole or not at all, and
// the count it answers may be larger than the message (its own header) or
// smaller (a count of payload bytes); a message is never cut and its tail
// sent as a message of its own. A stream's buffer is taken up to the count
// answered and the rest kept at the front. Only an input whose output is
// behind keeps anything: what it keeps is made with the first buffer kept and
// let go once all are handed over, so that an empty queue costs one pointer.
// Engine thread only.
//
// `pass(buffer, endPoint)` hands one buffer over and answers the bytes taken.
template <UploadUnit Unit>
class UploadQueue {
  public:
    static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

    // Hands `buffer` over, or keeps it behind what is kept already and offers
    // that again. Past `limit` kept buffers the newest is dropped: then
    // `onDrop(kept)` runs. The bytes taken of `buffer`; 0 when it was kept,
    // dropped or still waits behind others.
    template <typename Pass, typename OnDrop>
    uint64_t offer(Pass&& pass, BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint, size_t limit,
                   OnDrop&& onDrop) {
        if (size() == 0) {
            const size_t size = buffer ? buffer->size() : 0;
            const uint64_t taken = pass(buffer, endPoint);
            if (!takenWhole(taken, size)) {
                keep(std::move(buffer), std::move(endPoint), taken);
            }
            return taken;
        }
        Kept& kept = *m_kept;
        if (kept.entries.size() >= limit) {
            onDrop(kept.entries.size());
        } else {
            kept.entries.emplace_back(std::move(buffer), std::move(endPoint));
        }
        const uint64_t last = kept.flushing ? 0 : drain(pass).last;
        return size() == 0 ? last : 0;
    }
    template <typename Pass>
    uint64_t offer(Pass&& pass, BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint) {
        return offer(pass, std::move(buffer), std::move(endPoint), kUnbounded, [](size_t) {});
    }

    struct Drained {
        // The count of the last hand-over tried (0 when none was).
        uint64_t last = 0;
        // Nothing is kept any more.
        bool empty = true;
    };
    // Offers what is kept, in order, up to the first buffer not taken whole.
    // Nothing happens while a hand-over of this queue is under way (a flush
    // asked for from within it).
    template <typename Pass>
    Drained flush(Pass&& pass) {
        if (!m_kept) {
            return {};
        }
        if (m_kept->flushing) {
            return {0, false};
        }
        return drain(pass);
    }

    size_t size() const { return m_kept ? m_kept->entries.size() : 0; }
    bool empty() const { return size() == 0; }
    // Lets go of what is kept; from within a hand-over, the drain under way
    // stops after it.
    void clear() {
        if (!m_kept) {
            return;
        }
        if (m_kept->flushing) {
            m_kept->entries.clear();
            return;
        }
        m_kept.reset();
    }
    // Each kept buffer, oldest first.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        if (m_kept) {
            for (const auto& entry : m_kept->entries) {
                visit(entry.first);
            }
        }
    }

  private:
    struct Kept {
        std::list<std::pair<BufferPtr, std::shared_ptr<EndPointAdapter>>> entries;
        bool flushing = false;
    };

    static bool takenWhole(uint64_t taken, size_t size) {
        if constexpr (Unit == UploadUnit::kMessage) {
            return taken != 0;
        } else {
            return taken >= size;
        }
    }

    void keep(BufferPtr buffer, std::shared_ptr<EndPointAdapter> endPoint, uint64_t taken) {
        if constexpr (Unit == UploadUnit::kStream) {
            if (buffer && taken != 0) {
                buffer->advance(static_cast<size_t>(taken));
            }
        }
        if (!m_kept) {
            m_kept = std::make_unique<Kept>();
        }
        m_kept->entries.emplace_back(std::move(buffer), std::move(endPoint));
    }

    template <typename Pass>
    Drained drain(Pass& pass) {
        Kept& kept = *m_kept;
        Drained result;
        kept.flushing = true;
        while (!kept.entries.empty()) {
            // Held here: the hand-over may clear the queue under it.
            const BufferPtr buffer = kept.entries.front().first;
            const std::shared_ptr<EndPointAdapter> endPoint = kept.entries.front().second;
            const size_t size = buffer ? buffer->size() : 0;
            result.last = pass(buffer, endPoint);
            if (!takenWhole(result.last, size)) {
                if constexpr (Unit == UploadUnit::kStream) {
                    if (buffer && result.last != 0) {
                        buffer->advance(static_cast<size_t>(result.last));
                    }
                }
                break;
            }
            // The hand-over may have closed the flow and cleared what was kept.
            if (!kept.entries.empty()) {
                kept.entries.pop_front();
            }
        }
        kept.flushing = false;
        result.empty = kept.entries.empty();
        if (result.empty) {
            m_kept.reset();
        }
        return result;
    }

    std::unique_ptr<Kept> m_kept;
};

// The hand-over of an input to its Session (`Session::sendToOutput`): nothing
// once the input is closed or its Session gone. `session`, when given, is the
// input's Session, already held by the caller.
struct ToSession {
    const InputTransportBase& owner;
    Session* session = nullptr;
    uint64_t operator()(const BufferPtr& buffer, const std::shared_ptr<EndPointAdapter>& endPoint) const;
};

}  // namespace zvproxy
