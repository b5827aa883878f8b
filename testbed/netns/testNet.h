#pragma once

#include <sys/types.h>
#include <chrono>
#include <string>
#include <vector>

namespace zvtest {

// Runs `bash script verb prefix`, the way a test network script is brought up or down (30 s at the
// most); answers its exit status, with what it wrote in *output when given.
int runNetScript(const char* script, const char* verb, const std::string& prefix,
                 std::string* output = nullptr);

// The namespace test network of netns.sh, made by the constructor and removed
// by the destructor (also when the test fails).
class TestNet {
  public:
    explicit TestNet(const std::string& prefix);
    ~TestNet();
    TestNet(const TestNet&) = delete;
    TestNet& operator=(const TestNet&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    std::string client() const { return prefix_ + "-c"; }
    std::string router() const { return prefix_ + "-r"; }
    std::string host() const { return prefix_ + "-h"; }
    std::string client_uplink() const { return prefix_ + "-cu"; }
    std::string resolver_file() const { return "/etc/netns/" + client() + "/resolv.conf"; }

    static const char* client_ip() { return "10.200.1.2"; }
    static const char* host_ip() { return "10.200.2.2"; }

    // Runs argv in the namespace (ip netns exec); answers the exit status.
    static int exec(const std::string& ns, const std::vector<std::string>& argv,
                    std::string* output = nullptr);
    // A socket that belongs to the namespace (made on a thread that entered it).
    static int socket_in(const std::string& ns, int domain, int type, int protocol = 0);

  private:
    std::string prefix_;
    bool ok_ = false;
    std::string error_;
};

// A child process with its standard input and output on pipes.
class Child {
  public:
    Child(const std::vector<std::string>& argv);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool send_line(const std::string& line);
    // Reads lines until one starts with prefix; answers it (empty on time-out or end).
    std::string wait_line(const std::string& prefix, std::chrono::milliseconds timeout);
    // Everything read so far.
    const std::string& transcript() const { return transcript_; }
    // Waits for the exit; answers the status (-1 on time-out, then killed).
    int wait_exit(std::chrono::milliseconds timeout);
    void kill9();

  private:
    bool read_some(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffer_, transcript_;
    bool reaped_ = false;
};

}  // namespace zvtest
