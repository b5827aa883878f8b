/*
 * Opens and deletes files strictly below the configured staging directory. Both public operations
 * first call openStagedParent, which checks the path text and walks it one directory at a time,
 * then act on the last component relative to the returned descriptor. Renaming a parent directory
 * in between therefore cannot redirect them.
 */
#include "daemon/divert/divertFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "daemon/common/plumoLog.h"

namespace zvproxy {

// The one shared instance, built with its defaults on first use. Access to its fields is not
// locked.
DivertSettings& divertSettings() {
    static DivertSettings settings;
    return settings;
}

// A negative descriptor means there is nothing to close, so a failed open can be wrapped as is.
ScopedFd::~ScopedFd() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

std::string ScopedFd::procPath() const {
    return "/proc/self/fd/" + std::to_string(m_fd);
}

namespace {

// Opens the directory that holds the last component of path and returns it
// with that component; -1 when the path is not inside the staging directory.
int openStagedParent(const std::string& path, std::string& leaf, std::string& why) {
    std::string base = divertSettings().stagingDirectory;
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    // The character after the base must be a slash, or a mere name prefix would pass: with base
    // "/data", "/database/x" is refused.
    if (base.empty() || base[0] != '/' || path.size() <= base.size() + 1 ||
        path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') {
        why = "outside the staging directory";
        return -1;
    }
    std::vector<std::string> parts;
    size_t start = base.size() + 1;
    // With <= a trailing slash yields an empty last part, so "/data/a/" is refused. It also means
    // parts is never empty when back() is called.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") {
            why = "not a plain path below the staging directory";
            return -1;
        }
        parts.push_back(std::move(part));
        start = slash + 1;
    }
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        why = std::string("staging directory: ") + std::strerror(errno);
        return -1;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may change errno, so the result of openat is saved before the parent is released.
        int saved = errno;
        ::close(dir);
        if (next < 0) {
            why = std::string("directory ") + parts[i] + ": " + std::strerror(saved);
            return -1;
        }
        dir = next;
    }
    // The caller now owns dir and must close it.
    leaf = parts.back();
    return dir;
}

}  // namespace

int openStagedFile(const std::string& path, std::string* why) {
    std::string leaf;
    std::string reason;
    int dir = openStagedParent(path, leaf, reason);
    if (dir < 0) {
        PLOG_ERROR("refused to open divert file %s: %s", path.c_str(), reason.c_str());
        if (why != nullptr) {
            *why = reason;
        }
        return -1;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can reject it.
    int fd = ::openat(dir, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    int saved = errno;
    ::close(dir);
    if (fd < 0) {
        reason = saved == ELOOP ? "is a symbolic link" : std::strerror(saved);
        PLOG_ERROR("refused to open divert file %s: %s", path.c_str(), reason.c_str());
        if (why != nullptr) {
            *why = reason;
        }
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        PLOG_ERROR("refused to open divert file %s: not a regular file", path.c_str());
        if (why != nullptr) {
            *why = "not a regular file";
        }
        return -1;
    }
    // Reads block normally from here on.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return fd;
}

bool removeStagedFile(const std::string& path) {
    std::string leaf;
    std::string reason;
    int dir = openStagedParent(path, leaf, reason);
    if (dir < 0) {
        PLOG_ERROR("refused to delete divert file %s: %s", path.c_str(), reason.c_str());
        return false;
    }
    // unlinkat removes a link itself, never what it points to.
    bool ok = ::unlinkat(dir, leaf.c_str(), 0) == 0;
    ::close(dir);
    return ok;
}

}  // namespace zvproxy
