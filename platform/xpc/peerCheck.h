#pragma once

#include <sys/types.h>

#include <string>

namespace zvproxy::xpc {

struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
};

// Who may talk to the helper: root, or the authorised client executable run
// by a member of the group.
struct PeerPolicy {
    std::string authorisedExecutable;
    std::string group = "pondrake";
};

struct PeerDecision {
    bool admitted = false;
    std::string reason;  // why, for the log
};

// SO_PEERCRED of a connected Unix socket; false when unavailable.
bool peerCredentials(int fd, PeerCredentials* out);

// The decision for a peer. Group membership is read from /proc/<pid>/status
// (primary and supplementary groups) and the executable from /proc/<pid>/exe,
// both of the peer process as it is now.
PeerDecision checkPeer(const PeerCredentials& peer, const PeerPolicy& policy);

}  // namespace zvproxy::xpc
