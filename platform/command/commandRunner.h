#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zvproxy {

// Runs a system program with an argument vector, never through a shell.
class CommandRunner {
  public:
    virtual ~CommandRunner() = default;
    // The program's exit status 0..255, or -1 when it could not be started,
    // was killed by a signal, or ran past the time-out. `output` receives what
    // it wrote to standard output and standard error, in one stream.
    virtual int run(const std::vector<std::string>& argv, std::string& output) = 0;
};

// The Linux runner: the child gets /dev/null as input, a fixed environment
// (PATH and LC_ALL only), every inherited descriptor above 2 closed and the
// default signal mask; a run that outlives the time-out is killed (by its
// process id, never by name) and counts as failed.
class LinuxCommandRunner : public CommandRunner {
  public:
    explicit LinuxCommandRunner(std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : timeout_(timeout) {}
    int run(const std::vector<std::string>& argv, std::string& output) override;

    static const std::vector<std::string>& environment();

  private:
    std::chrono::milliseconds timeout_;
};

// Records every argument vector; answers from a script for tests.
class FakeCommandRunner : public CommandRunner {
  public:
    using Script = std::function<int(const std::vector<std::string>& argv, std::string& output)>;
    int run(const std::vector<std::string>& argv, std::string& output) override;
    void set_script(Script s) {
        std::lock_guard<std::mutex> l(mutex_);
        script_ = std::move(s);
    }
    std::vector<std::vector<std::string>> calls() const {
        std::lock_guard<std::mutex> l(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    Script script_;
};

// The process-wide runner (a LinuxCommandRunner unless a test replaced it).
CommandRunner& command_runner();
// Replaces it; nullptr puts the Linux runner back. The caller keeps ownership.
void set_command_runner(CommandRunner* runner);

}  // namespace zvproxy
