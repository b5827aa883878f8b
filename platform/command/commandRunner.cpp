/*
 * Starts a program with fork and execve, gathers its standard output and error from one pipe until
 * end of file or the deadline, then reaps it and turns the wait status into the return value. The
 * fake runner starts nothing: it logs the call and lets its script answer. Callers reach whichever
 * runner is installed through the process-wide accessor at the end.
 */
#include "platform/command/commandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/processWide.h"

namespace zvproxy {

const std::vector<std::string>& LinuxCommandRunner::environment() {
    static const std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    return env;
}

namespace {

// Runs in the forked child. Where close_range is not built in or the kernel refuses it,
// descriptors are closed one by one up to the process limit, or up to 1023 when sysconf reports
// none.
void close_from(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, ~0u, 0) == 0)
        return;
#endif
    const long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (max > 0 ? max : 1024); ++fd)
        ::close(static_cast<int>(fd));
}

}  // namespace

int LinuxCommandRunner::run(const std::vector<std::string>& argv, std::string& output) {
    output.clear();
    if (argv.empty())
        return -1;

    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls are made.
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the exec. execve does no PATH search, so
    // argv[0] has to be a path.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment())
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devnull < 0) {
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return -1;
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(devnull, 0);
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        close_from(3);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(devnull);
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        return -1;
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    bool timed_out = false;
    char buf[2048];
    for (;;) {
        // Recomputed on every pass, so neither signals nor steady output extend the run: with a 10
        // s limit, output arriving at 4 s leaves the next poll 6000 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            timed_out = r == 0;
            break;
        }
        const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buf, static_cast<size_t>(n));
    }
    ::close(pipefd[0]);
    // Sent before waitpid, while the unreaped child still holds its process id.
    if (timed_out)
        ::kill(pid, SIGKILL);

    int status = 0;
    pid_t w;
    do {
        w = ::waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    // Decided before the status is looked at, so a late exit still counts as failed; output read
    // so far is kept.
    if (timed_out) {
        output += "\n[killed after time-out]\n";
        return -1;
    }
    if (w != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int FakeCommandRunner::run(const std::vector<std::string>& argv, std::string& output) {
    Script s;
    {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.push_back(argv);
        // Copied so that the script runs without the mutex and may itself call calls() or
        // set_script().
        s = script_;
    }
    output.clear();
    return s ? s(argv, output) : 0;
}

using ProcessRunner = ProcessWide<CommandRunner, LinuxCommandRunner>;

CommandRunner& command_runner() {
    return ProcessRunner::get();
}

void set_command_runner(CommandRunner* runner) {
    ProcessRunner::replace(runner);
}

}  // namespace zvproxy
