/*
 * Sets up and removes a test network by running a bash script, runs commands and opens sockets
 * inside its namespaces, and drives a child process over pipes. Script and ip calls both end in
 * one helper that holds the time limit. A child's output goes through read_some into two strings:
 * buffer_, from which wait_line takes whole lines, and transcript_, which keeps everything.
 * reaped_ records that the exit status was collected, after which the pid must not be waited for
 * or signalled again.
 */
#include "testbed/netns/testNet.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <thread>

#include "platform/command/commandRunner.h"

#ifndef ZV_NETNS_SCRIPT
#error "ZV_NETNS_SCRIPT must name testbed/netns/netns.sh"
#endif

namespace zvtest {

namespace {
int run(const std::vector<std::string>& argv, std::string* output) {
    zvproxy::LinuxCommandRunner runner(std::chrono::seconds(30));
    std::string out;
    const int st = runner.run(argv, out);
    if (output)
        *output = out;
    return st;
}
}  // namespace

int runNetScript(const char* script, const char* verb, const std::string& prefix, std::string* output) {
    return run({"/bin/bash", script, verb, prefix}, output);
}

TestNet::TestNet(const std::string& prefix) : prefix_(prefix) {
    std::string out;
    // A failed "up" doesn't throw: callers have to look at ok(), and error() then holds the
    // script's output.
    ok_ = runNetScript(ZV_NETNS_SCRIPT, "up", prefix_, &out) == 0;
    if (!ok_)
        error_ = out;
}

TestNet::~TestNet() {
    // Runs whether or not "up" succeeded, so that the script can also clear a half-built network.
    runNetScript(ZV_NETNS_SCRIPT, "down", prefix_);
}

int TestNet::exec(const std::string& ns, const std::vector<std::string>& argv, std::string* output) {
    std::vector<std::string> full = {"/sbin/ip", "netns", "exec", ns};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full, output);
}

// setns moves only the calling thread, so a short-lived thread enters the namespace and the caller
// stays where it was. A socket keeps the namespace it was made in, even after that thread ends.
// The caller owns the descriptor; -1 means a step failed.
int TestNet::socket_in(const std::string& ns, int domain, int type, int protocol) {
    int result = -1;
    std::thread t([&] {
        const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        if (::setns(nsfd, CLONE_NEWNET) == 0)
            result = ::socket(domain, type | SOCK_CLOEXEC, protocol);
        ::close(nsfd);
    });
    t.join();
    return result;
}

Child::Child(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0)
        return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    // Built before the fork, since allocating in the child of a threaded process can deadlock. The
    // pointers borrow argv's strings.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // dup2 leaves close-on-exec off on 0, 1 and 2, so only those pipe ends survive execv. execv
    // doesn't search PATH, so argv[0] must be a path; a failed exec shows as status 127.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::dup2(from_child[1], 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
}

Child::~Child() {
    // End of input comes first, as a child reading its input may then leave by itself within the 5
    // seconds. out_ stays open because wait_exit still reads from it.
    if (in_ >= 0)
        ::close(in_);
    if (pid_ > 0 && !reaped_) {
        if (wait_exit(std::chrono::seconds(5)) < 0)
            kill9();
    }
    if (out_ >= 0)
        ::close(out_);
}

bool Child::send_line(const std::string& line) {
    const std::string l = line + "\n";
    return in_ >= 0 && ::write(in_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

bool Child::read_some(std::chrono::milliseconds timeout) {
    pollfd p{out_, POLLIN, 0};
    // A closed pipe also wakes poll; read then gives 0, so false means time-out, end or error
    // alike.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0)
        return false;
    buffer_.append(buf, static_cast<size_t>(n));
    transcript_.append(buf, static_cast<size_t>(n));
    return true;
}

std::string Child::wait_line(const std::string& prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl;
        // Lines that don't match are dropped from buffer_, so a later call can't find them; a
        // partial line stays for the next read.
        while ((nl = buffer_.find('\n')) != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0)
                return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !read_some(left))
            return {};
    }
}

int Child::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0 || reaped_)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // At the pipe's end read_some fails at once, and the short sleep keeps this loop from
    // spinning.
    for (;;) {
        int st = 0;
        const pid_t w = ::waitpid(pid_, &st, WNOHANG);
        if (w == pid_) {
            reaped_ = true;
            // What it wrote before it ended is part of its transcript: read
            // up to the pipe's end (or, where a grandchild holds it open,
            // until it has been silent a moment).
            while (std::chrono::steady_clock::now() < deadline && read_some(std::chrono::milliseconds(100))) {
            }
            // A child ended by a signal answers as in a shell: signal 9 gives 128 + 9 = 137.
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        // Drain output so that the child never blocks on a full pipe.
        if (!read_some(std::chrono::milliseconds(20)))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void Child::kill9() {
    if (pid_ <= 0 || reaped_)
        return;
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    reaped_ = true;
}

}  // namespace zvtest
