#pragma once

// A queue of asynchronous operations that runs at most `width` at a time,
// with barriers that run once every operation queued before them has
// finished. Operations do not hold a thread: each is started with a finish
// function that it calls (once) when its work has ended. Thread-safe.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class ProbeQueue : public std::enable_shared_from_this<ProbeQueue> {
  public:
    struct Operation {
        // Starts the work; calls finish once it has ended.
        std::function<void(std::function<void()> finish)> start;
        // Ends running work at once (it must still call finish).
        std::function<void()> cancel;
    };

    static std::shared_ptr<ProbeQueue> create(size_t width);

    void addOperation(Operation operation);
    void addBarrier(std::function<void()> block);
    // Drops every operation and barrier not yet started and cancels the
    // running ones; barriers already queued never run.
    void cancelAllOperations();

    size_t runningCount() const;
    size_t pendingCount() const;

  private:
    explicit ProbeQueue(size_t width) : m_width(width == 0 ? 1 : width) {}
    struct Item {
        bool barrier = false;
        uint64_t generation = 0;
        Operation operation;
        std::function<void()> block;
    };
    struct Running {
        uint64_t id = 0;
        std::function<void()> cancel;
    };
    void pump();

    const size_t m_width;
    mutable std::mutex m_mutex;
    std::deque<Item> m_pending;
    std::deque<Running> m_running;
    uint64_t m_nextId = 1;
    uint64_t m_generation = 0;
};
