#pragma once

#include <string>
#include <vector>

#include "daemon/tun/action.h"

namespace zvproxy {

// One run of a system program as a step. A program that cannot run, or that
// exits with a non-zero status, fails the step (it throws command_error after
// its output was written), so that a set-up never calls a failed change done.
class Command : public Action {
  public:
    using Ptr = RCPtr<Command>;
    ZV_EXCEPTION_TYPE(command_error, Exception);

    Command() = default;
    explicit Command(std::vector<std::string> a) : argv(std::move(a)) {}

    void execute(std::ostream& os) override;
    std::string to_string() const override;
    Ptr copy() const { return Ptr(new Command(argv)); }

    // Exit status 0..255, or -1 when the program did not run to a normal exit.
    static int run_and_wait(const std::vector<std::string>& argv, std::string& output);

    std::vector<std::string> argv;
};

std::string strerror_str(int errnum);

}  // namespace zvproxy
