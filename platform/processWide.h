#pragma once

#include <atomic>

namespace zvproxy {

// One service of the system for the whole process: the platform's own
// instance, made on first use, or the one a test put in its place. The caller
// of replace keeps ownership; nullptr brings the platform's instance back.
template <class Interface, class Platform>
class ProcessWide {
  public:
    static Interface& get() {
        Platform& own = platform();
        Interface* replaced = s_replaced.load();
        return replaced ? *replaced : own;
    }
    static Platform& platform() {
        static Platform instance;
        return instance;
    }
    static void replace(Interface* instance) { s_replaced.store(instance); }

  private:
    static inline std::atomic<Interface*> s_replaced{nullptr};
};

}  // namespace zvproxy
