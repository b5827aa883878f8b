#pragma once

#include <sys/types.h>

#include <string>

namespace zvproxy {

struct HelperListener {
    int fd = -1;
    bool activated = false;  // handed over by the service manager
    std::string error;
};

// The helper's listening socket: the one passed by socket activation
// (LISTEN_PID is this process and LISTEN_FDS >= 1; the variables are removed
// so children do not take it), or else the socket path bound here, with its
// directory made 0755, the socket root:<group> with the given mode. A stale
// socket at the path is replaced; any other kind of file there is an error.
HelperListener takeHelperListener(const std::string& socketPath, const std::string& group,
                                  mode_t mode = 0660);

}  // namespace zvproxy
