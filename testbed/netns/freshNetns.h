#pragma once

// A network namespace of a test's own, for tests that need nothing but a
// loopback of their own (or add their own devices).

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zvtest {

// Moves the calling thread into a fresh network namespace with its loopback
// up, and back on destruction; the namespace goes with its last socket.
class FreshNetns {
  public:
    FreshNetns() {
        m_original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_original < 0 || ::unshare(CLONE_NEWNET) != 0) {
            if (m_original >= 0) {
                ::close(m_original);
            }
            throw std::runtime_error("cannot make a network namespace (needs root)");
        }
        if (std::system("ip link set lo up >/dev/null 2>&1") != 0) {
            // No destructor runs for a constructor that throws.
            ::setns(m_original, CLONE_NEWNET);
            ::close(m_original);
            throw std::runtime_error("cannot bring the namespace's loopback up");
        }
    }
    ~FreshNetns() {
        if (m_original >= 0) {
            ::setns(m_original, CLONE_NEWNET);
            ::close(m_original);
        }
    }
    FreshNetns(const FreshNetns&) = delete;
    FreshNetns& operator=(const FreshNetns&) = delete;

  private:
    int m_original = -1;
};

}  // namespace zvtest
