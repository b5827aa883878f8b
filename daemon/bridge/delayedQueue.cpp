/*
 * Runs posted work on a single worker thread in order of due time, equal times in posting order.
 * One mutex and one condition variable serve the worker, the posters and waitIdle alike. Stopping
 * clears the map and then joins, so an item already running finishes first.
 */
#include "daemon/bridge/delayedQueue.h"

namespace zvproxy {

// m_thread is declared last, so the mutex, map and flags exist before run() touches them.
DelayedQueue::DelayedQueue() : m_thread([this] { run(); }) {}

DelayedQueue::~DelayedQueue() {
    stop();
}

void DelayedQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> work) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping) {
        return;
    }
    m_items.emplace(std::chrono::steady_clock::now() + delay, std::move(work));
    // The new item may fall due before the one the worker sleeps on, so it must look at the front
    // again.
    m_cv.notify_all();
}

bool DelayedQueue::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, timeout, [this] { return m_items.empty() && !m_busy; });
}

void DelayedQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_items.clear();
        m_cv.notify_all();
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void DelayedQueue::run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (m_items.empty()) {
            m_cv.wait(lock);
            continue;
        }
        auto first = m_items.begin();
        // A copy: the item may be dropped by stop() while this thread waits.
        const auto due = first->first;
        if (due > std::chrono::steady_clock::now()) {
            m_cv.wait_until(lock, due);
            continue;
        }
        std::function<void()> work = std::move(first->second);
        m_items.erase(first);
        m_busy = true;
        // Released so that the work can itself call postAfter, which takes this mutex.
        lock.unlock();
        work();
        lock.lock();
        m_busy = false;
        m_cv.notify_all();
    }
}

}  // namespace zvproxy
