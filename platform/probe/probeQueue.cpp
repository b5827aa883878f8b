/*
 * Lets asynchronous operations through in the order they were queued, at most m_width at once, and
 * holds a barrier back until those before it have finished. Adding an item puts it in m_pending
 * and calls pump, which moves an operation to m_running and starts it; the finish function handed
 * to the operation takes it out and pumps again. m_mutex guards both lists and is released before
 * a caller's function runs, since that function may come straight back into the queue.
 */
#include "platform/probe/probeQueue.h"

#include <vector>

std::shared_ptr<ProbeQueue> ProbeQueue::create(size_t width) {
    return std::shared_ptr<ProbeQueue>(new ProbeQueue(width));
}

void ProbeQueue::addOperation(Operation operation) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Item item;
        item.operation = std::move(operation);
        item.generation = m_generation;
        m_pending.push_back(std::move(item));
    }
    pump();
}

void ProbeQueue::addBarrier(std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Item item;
        item.barrier = true;
        item.block = std::move(block);
        item.generation = m_generation;
        m_pending.push_back(std::move(item));
    }
    pump();
}

void ProbeQueue::cancelAllOperations() {
    // The cancel functions are copied out and called after the lock is released: one that calls
    // finish at once would otherwise lock m_mutex a second time. Entries stay in m_running until
    // their finish arrives.
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_generation;
        m_pending.clear();
        for (const Running& running : m_running) {
            if (running.cancel) {
                cancels.push_back(running.cancel);
            }
        }
    }
    for (const auto& cancel : cancels) {
        cancel();
    }
}

size_t ProbeQueue::runningCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running.size();
}

size_t ProbeQueue::pendingCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void ProbeQueue::pump() {
    for (;;) {
        Item item;
        uint64_t id = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_pending.empty()) {
                return;
            }
            if (m_pending.front().barrier) {
                // A barrier waits for everything before it.
                if (!m_running.empty()) {
                    return;
                }
            } else if (m_running.size() >= m_width) {
                return;
            }
            item = std::move(m_pending.front());
            m_pending.pop_front();
            if (!item.barrier) {
                id = m_nextId++;
                // Listed before start is called, so an operation that finishes inside start finds
                // its entry to erase.
                m_running.push_back(Running{id, item.operation.cancel});
            }
        }
        if (item.barrier) {
            if (item.block) {
                item.block();
            }
            continue;
        }
        std::weak_ptr<ProbeQueue> weak = weak_from_this();
        auto finished = std::make_shared<bool>(false);
        // Holds the queue weakly, so work that outlives it finishes without effect; the shared
        // flag makes a second call return early.
        auto finish = [weak, id, finished]() {
            const std::shared_ptr<ProbeQueue> self = weak.lock();
            if (!self) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(self->m_mutex);
                if (*finished) {
                    return;
                }
                *finished = true;
                for (auto it = self->m_running.begin(); it != self->m_running.end(); ++it) {
                    if (it->id == id) {
                        self->m_running.erase(it);
                        break;
                    }
                }
            }
            self->pump();
        };
        if (item.operation.start) {
            item.operation.start(finish);
        } else {
            finish();
        }
    }
}
