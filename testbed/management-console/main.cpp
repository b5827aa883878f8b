// Console of the engine's local management command: lists the sessions of a
// running engine, or sets its log level.
//
//   pondrake-console [--socket PATH | --port N] [list | loglevel NAME | text TEXT]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/management/clientManagement.h"
#include "daemon/management/managementConsole.h"

namespace {

// Sends one command to a running engine, with list as the default. main() reads the options first,
// takes the first other argument as the command and hands it to a zvproxy::console function with
// the chosen target. The exit code is 0 on success, 1 when the command fails and 2 from here for
// wrong usage.
int usage() {
    std::fprintf(stderr,
                 "usage: pondrake-console [--socket PATH | --port N] [list | loglevel NAME | text TEXT]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zvproxy::console::Target target;
    target.socketPath =
        zvproxy::ManagementServer::defaultRuntimeDir() + "/" + zvproxy::ManagementServer::kSocketName;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option without its value matches neither branch, becomes the command and ends in
        // usage().
        if (arg == "--socket" && i + 1 < argc) {
            target.socketPath = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            const long port = std::strtol(argv[++i], nullptr, 10);
            // strtol gives 0 for text without a number, so this rejects that too.
            if (port <= 0 || port > 65535) {
                return usage();
            }
            target.port = static_cast<uint16_t>(port);
        } else {
            break;
        }
    }
    const std::string command = i < argc ? argv[i] : "list";
    if (command == "list" && i + 1 >= argc) {
        return zvproxy::console::showSessionList(target) < 0 ? 1 : 0;
    }
    if (command == "loglevel" && i + 2 == argc) {
        return zvproxy::console::setLogLevel(target, argv[i + 1]) ? 0 : 1;
    }
    if (command == "text" && i + 2 == argc) {
        return zvproxy::console::sendTextCommand(target, argv[i + 1]) ? 0 : 1;
    }
    return usage();
}
