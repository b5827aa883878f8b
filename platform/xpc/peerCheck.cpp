/*
 * Identifies the process at the other end of a Unix socket and decides whether it is admitted.
 * peerCredentials fills the record that checkPeer then weighs against the policy, from the
 * cheapest test to those that read the group database and /proc. The first test that settles the
 * matter supplies the reason.
 */
#include "platform/xpc/peerCheck.h"

#include <grp.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace zvproxy::xpc {

bool peerCredentials(int fd, PeerCredentials* out) {
    struct ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
        return false;
    }
    out->pid = cred.pid;
    out->uid = cred.uid;
    out->gid = cred.gid;
    return true;
}

namespace {

// An unknown name makes getgrnam_r return 0 with a null result, so both are tested.
bool lookupGroup(const std::string& name, gid_t* gid) {
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (name.empty() || getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return false;
    }
    *gid = found->gr_gid;
    return true;
}

bool processInGroup(pid_t pid, gid_t gid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        bool groups = line.rfind("Groups:", 0) == 0;
        bool primary = line.rfind("Gid:", 0) == 0;
        if (!groups && !primary) {
            continue;
        }
        std::istringstream fields(line.substr(line.find(':') + 1));
        long value = 0;
        // Gid: real, effective, saved, fs; the effective one counts.
        int index = 0;
        while (fields >> value) {
            // With "Gid: 1000 985 985 985" group 985 matches at index 1, while 1000, the real one,
            // does not. On the Groups line any position counts.
            if (static_cast<gid_t>(value) == gid && (groups || index == 1)) {
                return true;
            }
            ++index;
        }
    }
    return false;
}

}  // namespace

// Root is admitted before the group lookup, so it gets in even where the group does not exist.
PeerDecision checkPeer(const PeerCredentials& peer, const PeerPolicy& policy) {
    if (peer.pid <= 0) {
        return {false, "no peer credentials"};
    }
    if (peer.uid == 0) {
        return {true, "root"};
    }
    gid_t gid = 0;
    if (!lookupGroup(policy.group, &gid)) {
        return {false, "group " + policy.group + " does not exist"};
    }
    if (peer.gid != gid && !processInGroup(peer.pid, gid)) {
        return {false, "uid " + std::to_string(peer.uid) + " is not in group " + policy.group};
    }
    char exe[PATH_MAX];
    // readlink adds no terminating zero, so the path is built from the returned length.
    ssize_t n = readlink(("/proc/" + std::to_string(peer.pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
    if (n <= 0) {
        return {false, "executable of pid " + std::to_string(peer.pid) + " unknown"};
    }
    std::string path(exe, static_cast<size_t>(n));
    // With no authorised executable configured, only root is admitted.
    if (policy.authorisedExecutable.empty() || path != policy.authorisedExecutable) {
        return {false, "executable " + path + " is not the authorised client"};
    }
    return {true, "authorised client"};
}

}  // namespace zvproxy::xpc
