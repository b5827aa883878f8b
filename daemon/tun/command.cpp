/*
 * Runs a system program through command_runner() and writes the command line, its output and any
 * failure to the caller's stream, and also turns errno values into text.
 */
#include "daemon/tun/command.h"

#include <cstring>

#include "platform/command/commandRunner.h"

namespace zvproxy {

std::string strerror_str(int errnum) {
    char buf[128];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    // The GNU strerror_r returns the address of the text, which may lie outside buf, so the
    // pointer is what counts here. The other variant fills buf and returns a status, where
    // non-zero means failure.
    const char* s = ::strerror_r(errnum, buf, sizeof buf);
    return s ? s : "UNKNOWN_SYSTEM_ERROR";
#else
    if (::strerror_r(errnum, buf, sizeof buf) != 0)
        return "UNKNOWN_SYSTEM_ERROR";
    return buf;
#endif
}

int Command::run_and_wait(const std::vector<std::string>& a, std::string& output) {
    return command_runner().run(a, output);
}

std::string Command::to_string() const {
    std::string s;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i)
            s += ' ';
        s += argv[i];
    }
    return s;
}

void Command::execute(std::ostream& os) {
    if (argv.empty()) {
        os << "Error: command called with empty argv" << std::endl;
        return;
    }
    os << to_string() << std::endl;
    std::string out;
    const int status = run_and_wait(argv, out);
    if (status < 0)
        os << "Error: command failed to execute" << std::endl;
    os << out << std::flush;
    if (status != 0) {
        throw command_error(to_string() + " : " +
                            (status < 0 ? std::string("did not run to completion")
                                        : "exit status " + std::to_string(status)));
    }
}

}  // namespace zvproxy
