#pragma once

// Local peers that are not who they claim: a network namespace of the test's
// own (its loopback only) and another local user's program in it, a forked
// child that dropped to nobody and runs a step at a time on the parent's word.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>

#include "testbed/netns/freshNetns.h"

namespace rpctest {

constexpr uint32_t kNobody = 65534;

using FreshNetns = zvtest::FreshNetns;

// A child process of user and group nobody (no other groups) in the
// parent's network namespace. Its body gets the child's end of a line to the
// parent: `say` a byte, `await` one. The body's return value is the child's
// exit status; 90 and up mean the child could not be made what it should be.
class NobodyChild {
  public:
    using Body = std::function<int(NobodyChild&)>;

    explicit NobodyChild(const Body& body) {
        int toChild[2], toParent[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(toParent, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid < 0) {
            throw std::runtime_error("fork");
        }
        if (m_pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            m_in = toChild[0];
            m_out = toParent[1];
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                ::setresuid(kNobody, kNobody, kNobody) != 0) {
                ::_exit(90);
            }
            int status = 91;
            try {
                status = body(*this);
            } catch (...) {
                status = 92;
            }
            ::_exit(status);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        m_out = toChild[1];
        m_in = toParent[0];
    }
    ~NobodyChild() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_in);
        ::close(m_out);
    }
    NobodyChild(const NobodyChild&) = delete;
    NobodyChild& operator=(const NobodyChild&) = delete;

    void say(char what = '.') { (void)!::write(m_out, &what, 1); }
    // The other side's next byte, 0 when it went or the time passed; `step`
    // runs between looks (the parent drives its event loop there).
    char await(std::chrono::milliseconds timeout = std::chrono::seconds(20),
               const std::function<void()>& step = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            pollfd in{m_in, POLLIN, 0};
            if (::poll(&in, 1, step ? 0 : 50) > 0) {
                char what = 0;
                return ::read(m_in, &what, 1) == 1 ? what : 0;
            }
            if (step) {
                step();
            }
        }
        return 0;
    }
    // The exit status (-1 when it did not end in time, then killed).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30),
             const std::function<void()>& step = nullptr) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_reaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            if (step) {
                step();
            } else {
                ::usleep(10000);
            }
        }
        return -1;
    }

  private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    bool m_reaped = false;
};

}  // namespace rpctest
