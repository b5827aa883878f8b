/*
 * Keeps messages as files in one directory and tells a watching thread when a new one arrives. A
 * write fills a temporary file beside the target, sets its owner and mode, and renames it over the
 * stored message, so the rename both commits the message and raises the inotify event that the
 * watcher waits for. Each channel call opens the directory afresh and works relative to that
 * descriptor, and nothing stays open between calls. The watcher's thread sleeps on an inotify
 * descriptor and an eventfd; stop() uses the eventfd to end the thread before it closes either.
 */
#include "platform/notify/messageChannel.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace zvproxy {

namespace {

// Bounds both directions: write() refuses a larger archive and read() refuses a larger file.
constexpr size_t kMaxArchive = 16u << 20;
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;

// For a non-empty name *gid is set even when the group was not found, and is then 0, which is
// root's group: use it only when the result is true.
bool groupId(const std::string& name, gid_t* gid) {
    if (name.empty()) {
        return false;
    }
    // Messages are written from the engine's thread, and a lookup through the
    // name service costs it hundreds of system calls: one lookup per name (a
    // group not found is looked for again after a minute).
    static std::mutex cacheMutex;
    // A single entry shared by all channels of the process. Two channels with different groups
    // would replace each other's entry and look up again at every change.
    static std::string cachedName;
    static bool cachedFound = false;
    static gid_t cachedGid = 0;
    static std::chrono::steady_clock::time_point cachedAt;
    std::lock_guard<std::mutex> lock(cacheMutex);
    const auto now = std::chrono::steady_clock::now();
    if (cachedName != name || (!cachedFound && now - cachedAt > std::chrono::minutes(1))) {
        std::vector<char> buffer(16384);
        struct group entry {};
        struct group* found = nullptr;
        // getgrnam_r also returns 0 when there is no such group and shows that by a null result,
        // so both are tested. An entry too large for the buffer counts as not found.
        cachedFound =
            getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
        cachedGid = cachedFound ? found->gr_gid : 0;
        cachedName = name;
        cachedAt = now;
    }
    *gid = cachedGid;
    return cachedFound;
}

// mkdir -p for the parents: they are system directories (/run/...) that
// everyone may traverse.
bool makeParents(const std::string& path) {
    // Starts behind the leading slash and makes each prefix that ends at a later one: "/run/a/b"
    // makes "/run" and "/run/a". The last part is left to openDirectory(), which gives it the
    // narrower mode.
    for (size_t pos = 1; pos < path.size(); ++pos) {
        if (path[pos] != '/') {
            continue;
        }
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// The leading dot keeps the name apart from stored messages, since validIdentifier() refuses such
// identifiers. The generator is per thread, so concurrent writers need no lock here.
std::string temporaryName(const std::string& identifier) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[32];
    snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(random()));
    return "." + identifier + "." + suffix + ".tmp";
}

}  // namespace

MessageChannel::MessageChannel(std::string directory, std::string group)
    : m_directory(std::move(directory)), m_group(std::move(group)) {
    // With a trailing slash left on, makeParents() would take the channel directory itself for a
    // parent and create it 0755. A path of "/" alone is kept.
    while (m_directory.size() > 1 && m_directory.back() == '/') {
        m_directory.pop_back();
    }
}

bool MessageChannel::validIdentifier(const std::string& identifier) {
    // 200 characters leave room for the temporary name: 1 + 200 + 1 + 16 + 4 = 222 bytes, below
    // the usual limit of 255 for a file name. Since '/' is refused below, an identifier cannot
    // reach outside the directory.
    if (identifier.empty() || identifier.size() > 200 || identifier[0] == '.') {
        return false;
    }
    for (char c : identifier) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) {
            return false;
        }
    }
    return true;
}

int MessageChannel::openDirectory() const {
    if (mkdir(m_directory.c_str(), kDirMode) != 0) {
        if (errno == ENOENT) {
            // EEXIST is accepted on the second try because another process may have made the
            // directory in the meantime.
            if (!makeParents(m_directory) || (mkdir(m_directory.c_str(), kDirMode) != 0 && errno != EEXIST)) {
                return -1;
            }
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    // From here on the checks and changes go through the descriptor, so they concern the directory
    // that was opened even if the path is replaced meanwhile.
    int fd = open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    gid_t gid = 0;
    // Only root can give the directory away; under another user, or without the group, the owner
    // stays as it is.
    if (geteuid() == 0 && groupId(m_group, &gid) && (st.st_uid != 0 || st.st_gid != gid)) {
        if (fchown(fd, 0, gid) != 0) {
            close(fd);
            return -1;
        }
    }
    // Nobody else may add, replace or remove messages.
    if ((st.st_mode & 07777) != kDirMode && fchmod(fd, kDirMode) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool MessageChannel::write(const std::string& identifier, const std::string& archive) const {
    if (!validIdentifier(identifier) || archive.size() > kMaxArchive) {
        return false;
    }
    int dir = openDirectory();
    if (dir < 0) {
        return false;
    }
    std::string temp = temporaryName(identifier);
    // O_EXCL makes a name that already exists an error, so the write never goes into a file that
    // something else created.
    int fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        close(dir);
        return false;
    }
    bool ok = true;
    size_t done = 0;
    // write() may take only part of the data, so the loop goes on from what was accepted. An empty
    // archive skips it and stores an empty file.
    while (ok && done < archive.size()) {
        ssize_t n = ::write(fd, archive.data() + done, archive.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        if (ok) {
            done += static_cast<size_t>(n);
        }
    }
    gid_t gid = 0;
    if (ok && geteuid() == 0 && groupId(m_group, &gid)) {
        ok = fchown(fd, 0, gid) == 0;
    }
    // The mode given to openat() is cut down by the umask, so it is set again here. Owner and mode
    // must be right before the rename, because readers may open the file at once.
    ok = ok && fchmod(fd, kFileMode) == 0;
    // No fsync: the rename alone keeps readers from ever seeing a partial
    // file, and a message lost in a crash is stale anyway. Flushing to disk
    // held the engine's thread (which writes every event) for tens of
    // milliseconds per message, long enough for the device queue to overflow.
    ok = (close(fd) == 0) && ok;
    // rename replaces a link at the target itself; it never writes through it.
    ok = ok && renameat(dir, temp.c_str(), dir, fileName(identifier).c_str()) == 0;
    if (!ok) {
        unlinkat(dir, temp.c_str(), 0);
    }
    close(dir);
    return ok;
}

std::optional<std::string> MessageChannel::read(const std::string& identifier) const {
    if (!validIdentifier(identifier)) {
        return std::nullopt;
    }
    int dir = open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return std::nullopt;
    }
    // O_NONBLOCK keeps the open from hanging if a FIFO has this name; the S_ISREG test below then
    // refuses it. The directory can be closed as soon as the file is open.
    int fd = openat(dir, fileName(identifier).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    close(dir);
    if (fd < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxArchive) {
        close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The size is checked again while reading, as the file may have grown since fstat(). Only
        // n == 0, the end of the file, leaves the loop with a result.
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kMaxArchive) {
            if (n < 0 || n > 0) {
                close(fd);
                return std::nullopt;
            }
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

void MessageChannel::clear() const {
    int dir = open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return;
    }
    // fdopendir() takes over the descriptor and closedir() closes it, so it gets a duplicate and
    // `dir` stays usable for the removals.
    int listing = dup(dir);
    DIR* d = listing >= 0 ? fdopendir(listing) : nullptr;
    if (d == nullptr) {
        if (listing >= 0) {
            close(listing);
        }
        close(dir);
        return;
    }
    // Names are gathered first so that nothing is removed while readdir() is still walking the
    // directory. Temporary files left by an interrupted write are among them.
    std::vector<std::string> names;
    while (struct dirent* entry = readdir(d)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    for (const std::string& name : names) {
        // Linux answers EISDIR for a directory, which needs AT_REMOVEDIR; one that is not empty
        // stays.
        if (unlinkat(dir, name.c_str(), 0) != 0 && errno == EISDIR) {
            unlinkat(dir, name.c_str(), AT_REMOVEDIR);
        }
    }
    close(dir);
}

MessageWatcher::MessageWatcher(std::string directory, Callback callback)
    : m_directory(std::move(directory)), m_callback(std::move(callback)) {}

MessageWatcher::~MessageWatcher() {
    stop();
}

bool MessageWatcher::start(std::string* error) {
    m_inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // IN_MOVED_TO reports renames into the directory, so creating and filling a temporary file
    // raises no event. The directory must exist already, as nothing here creates it.
    if (m_inotify < 0 || m_wake < 0 ||
        inotify_add_watch(m_inotify, m_directory.c_str(), IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
        if (error != nullptr) {
            *error = std::string("cannot watch ") + m_directory + ": " + strerror(errno);
        }
        // Closes whichever of the two descriptors was opened; no thread is running yet.
        stop();
        return false;
    }
    m_thread = std::thread([this] { run(); });
    return true;
}

// May be called again, as it leaves both descriptors at -1. It joins the watcher's thread, so the
// callback must not call it.
void MessageWatcher::stop() {
    if (m_wake >= 0) {
        uint64_t one = 1;
        // Must come before the join, because the thread's poll() has no time-out. The descriptors
        // are closed after the join, so the thread never polls a closed one.
        [[maybe_unused]] ssize_t n = ::write(m_wake, &one, sizeof(one));
    }
    if (m_thread.joinable()) {
        m_thread.join();
    }
    if (m_inotify >= 0) {
        close(m_inotify);
        m_inotify = -1;
    }
    if (m_wake >= 0) {
        close(m_wake);
        m_wake = -1;
    }
}

void MessageWatcher::run() {
    const std::string suffix = ".archive";
    alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        struct pollfd fds[2] = {{m_inotify, POLLIN, 0}, {m_wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        // Looked at before the inotify events, so a stop drops the notices that are still waiting.
        if (fds[1].revents != 0) {
            return;
        }
        ssize_t n = ::read(m_inotify, buffer, sizeof(buffer));
        if (n <= 0) {
            continue;
        }
        for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
            auto* event = reinterpret_cast<struct inotify_event*>(buffer + pos);
            // Moves on before any test, so that `continue` below cannot meet the same event again.
            pos += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            if (event->len == 0 || pos > n) {
                continue;
            }
            // The kernel pads the name with zero bytes up to event->len, so the real length is
            // measured.
            std::string name(event->name, strnlen(event->name, event->len));
            // "news.archive" gives the identifier "news"; a bare ".archive" is too short to pass,
            // and hidden names are skipped.
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && name[0] != '.') {
                m_callback(name.substr(0, name.size() - suffix.size()));
            }
        }
    }
}

}  // namespace zvproxy
