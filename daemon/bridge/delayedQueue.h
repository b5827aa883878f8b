#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace zvproxy {

// Work run later, one item at a time, on one thread of its own: the daemon's
// stand-in for the main queue's delayed blocks. Items still waiting when the
// queue stops are dropped.
class DelayedQueue {
  public:
    DelayedQueue();
    ~DelayedQueue();
    DelayedQueue(const DelayedQueue&) = delete;
    DelayedQueue& operator=(const DelayedQueue&) = delete;

    void postAfter(std::chrono::milliseconds delay, std::function<void()> work);
    // Waits until nothing is queued or running (bounded); for tests.
    bool waitIdle(std::chrono::milliseconds timeout);
    void stop();

  private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_items;
    bool m_stopping = false;
    bool m_busy = false;
    std::thread m_thread;
};

}  // namespace zvproxy
