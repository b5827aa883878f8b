#pragma once

// A network of the test's own: the calling thread (and every thread and
// process it starts afterwards) moves into a new network namespace with only
// its loopback, up, and unprivileged ICMP sockets allowed there. The
// namespace goes away with the process. Relay nodes' echo ports are the
// testbed's probe responder, started inside it.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace probeTest {

// Empty on success, else why it could not be made.
inline std::string enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0) {
        return "unshare(CLONE_NEWNET) failed (not root?)";
    }
    if (std::system("ip link set lo up") != 0) {
        return "ip link set lo up failed";
    }
    std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
    range << "0 2147483647\n";
    range.close();
    if (!range) {
        return "could not allow ICMP datagram sockets";
    }
    return {};
}

// A running probe responder; stopped and reaped by its destructor.
class Responder {
  public:
    Responder(const std::string& binary, const std::string& address, const std::vector<int>& ports) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            std::vector<std::string> args{binary, address};
            for (int p : ports) {
                args.push_back(std::to_string(p));
            }
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(binary.c_str(), argv.data());
            _exit(127);
        }
        close(out[1]);
        // It prints "ready" once every port is bound.
        char buffer[16] = {};
        const ssize_t n = read(out[0], buffer, sizeof(buffer) - 1);
        m_ready = n > 0 && std::string(buffer).rfind("ready", 0) == 0;
        close(out[0]);
    }
    ~Responder() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
        }
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    bool ready() const { return m_ready; }

  private:
    pid_t m_pid = -1;
    bool m_ready = false;
};

}  // namespace probeTest
