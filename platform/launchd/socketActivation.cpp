/*
 * Yields the one listening stream socket the helper serves on, either by adopting the descriptor a
 * service manager passed or by binding a Unix socket at a path. The environment decides: when it
 * names this process, path, group and mode go unused. Otherwise the steps run in a fixed order
 * (directory, stale socket, bind, owner, mode), and the first failure ends the call with the
 * reason in error and fd still -1. On success the open descriptor is left to the caller.
 */
#include "platform/launchd/socketActivation.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zvproxy {

namespace {

constexpr int kListenFdsStart = 3;

// Calls mkdir for every prefix that ends before a slash or at the end: "/run/a/b" gives "/run",
// "/run/a", "/run/a/b". Starting at 1 keeps the leading slash from giving an empty prefix.
bool makeDirectories(const std::string& dir) {
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') {
            continue;
        }
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

}  // namespace

HelperListener takeHelperListener(const std::string& socketPath, const std::string& group, mode_t mode) {
    HelperListener result;
    const char* pid = getenv("LISTEN_PID");
    const char* fds = getenv("LISTEN_FDS");
    if (pid != nullptr && fds != nullptr && atol(pid) == static_cast<long>(getpid()) && atoi(fds) >= 1) {
        unsetenv("LISTEN_PID");
        unsetenv("LISTEN_FDS");
        unsetenv("LISTEN_FDNAMES");
        int fd = kListenFdsStart;
        int type = 0;
        socklen_t len = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
            result.error = "the activated descriptor is not a stream socket";
            return result;
        }
        // A descriptor that came through exec cannot have had this flag, so it is set here to keep
        // later child programs from inheriting the listener.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        result.fd = fd;
        result.activated = true;
        return result;
    }

    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // The comparison is >= because the terminating zero is copied too.
    if (socketPath.empty() || socketPath.size() >= sizeof(addr.sun_path)) {
        result.error = "socket path empty or too long";
        return result;
    }
    size_t slash = socketPath.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeDirectories(socketPath.substr(0, slash))) {
        result.error = "cannot make the socket directory: " + std::string(strerror(errno));
        return result;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link at the path counts as a non-socket and is
    // refused.
    if (lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            result.error = socketPath + " exists and is not a socket";
            return result;
        }
        unlink(socketPath.c_str());
    }
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        result.error = std::string("socket: ") + strerror(errno);
        return result;
    }
    // Bind with no rights for others, then open it up to the group.
    mode_t old = umask(0177);
    int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    umask(old);
    if (bound != 0 || listen(fd, 64) != 0) {
        result.error = "bind " + socketPath + ": " + strerror(errno);
        close(fd);
        return result;
    }
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (geteuid() == 0 && !group.empty() &&
        getgrnam_r(group.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        if (chown(socketPath.c_str(), 0, found->gr_gid) != 0) {
            result.error = "chown " + socketPath + ": " + strerror(errno);
            close(fd);
            return result;
        }
    }
    if (chmod(socketPath.c_str(), mode) != 0) {
        result.error = "chmod " + socketPath + ": " + strerror(errno);
        close(fd);
        return result;
    }
    result.fd = fd;
    return result;
}

}  // namespace zvproxy
