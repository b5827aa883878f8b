#pragma once

#include <sys/resource.h>

namespace zvproxy {

// Raises the soft limit of open descriptors to the hard limit: every flow
// holds a socket, and the default soft limit of 1024 runs out under a busy
// game. Returns the soft limit in force afterwards.
rlim_t raiseDescriptorLimit();

}  // namespace zvproxy
