#pragma once

#include <atomic>
#include <mutex>

namespace zvproxy {

// One process-wide instance of T, created with T's default constructor on
// first use and never destroyed: engine services outlive every thread that
// may still log or read settings while the process ends.
template <typename T>
class Singleton {
  public:
    static T* instance() {
        T* value = value_.load(std::memory_order_acquire);
        if (value != nullptr) {
            return value;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        value = value_.load(std::memory_order_relaxed);
        if (value == nullptr) {
            value = new T();
            value_.store(value, std::memory_order_release);
        }
        return value;
    }

  protected:
    Singleton() = default;
    virtual ~Singleton() = default;

  private:
    static inline std::atomic<T*> value_{nullptr};
    static inline std::mutex mutex_;
};

}  // namespace zvproxy
