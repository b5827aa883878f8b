// The helper installer. Run as root (through pkexec with the polkit action
// com.vorel.Pondrake.helper.install, or directly by root):
//
//   pondrake-helper-installer install    installs the daemon the app carries, or
//                                        replaces an older copy in place
//   pondrake-helper-installer replace    stops and disables the older copy's
//                                        units first, then installs
//   pondrake-helper-installer remove     stops, disables and removes the daemon
//
// The daemon file is the one next to this program; its SHA-256 must be the one
// recorded when the app was built, or nothing is installed. The new copy is
// written beside the installed one and renamed over it, so that a failed step
// leaves the older copy in place, never no daemon at all. No script is
// written and every command runs with an argument vector.
//
// Only a root caller may point the installer elsewhere (tests):
//   --root DIR     every installed path below DIR, no systemd and no group
//   --source FILE  another daemon file (still checked against the digest)
// A caller that came through pkexec (PKEXEC_UID other than 0) may not.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "installerData.h"
#include "platform/blessing/installerExit.h"

namespace {

using namespace zvproxy::blessing;

constexpr const char* kLabel = "com.vorel.Pondrake.helper";
constexpr const char* kSocketUnit = "com.vorel.Pondrake.helper.socket";
constexpr const char* kServiceUnit = "com.vorel.Pondrake.helper.service";
constexpr const char* kRestoreUnit = "com.vorel.Pondrake.helper-restore.service";
constexpr off_t kMaxDaemonSize = off_t{512} << 20;

const char* kDefaultSettings = R"({
  "socket_path": "/run/com.vorel.Pondrake.helper/helper.sock",
  "container_dir": "/run/group.com.vorel.Pondrake",
  "message_dir": "/run/group.com.vorel.Pondrake/kProxyConfigHelperMessage",
  "state_dir": "/var/lib/com.vorel.Pondrake.helper/state",
  "divert_dir": "/var/lib/com.vorel.Pondrake.helper/divert",
  "log_dir": "/var/log/com.vorel.Pondrake.helper",
  "management_dir": "/run/com.vorel.Pondrake.helper/management",
  "resolver_path": "/etc/resolv.conf",
  "authorised_client": "/usr/local/bin/Trimbly",
  "group": "pondrake"
}
)";

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    syslog(LOG_NOTICE, "%s", line);
    fprintf(stderr, "%s: %s\n", kInstallerName, line);
}

struct Options {
    std::string command;
    std::string root;
    std::string source;
};

// Runs a program with an argument vector, its output to ours; the exit status,
// or -1 when it could not run. out: its standard output, when asked for.
int runProgram(const std::vector<std::string>& argv, std::string* out = nullptr) {
    int pipefd[2] = {-1, -1};
    if (out != nullptr && pipe2(pipefd, O_CLOEXEC) != 0) {
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (out != nullptr) {
            dup2(pipefd[1], 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        char* const env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
        execve(args[0], args.data(), env);
        _exit(127);
    }
    if (out != nullptr) {
        close(pipefd[1]);
        char buffer[512];
        ssize_t n;
        out->clear();
        while ((n = read(pipefd[0], buffer, sizeof(buffer))) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) {
                out->append(buffer, static_cast<size_t>(n));
            }
        }
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool makeDirectories(const std::string& path) {
    std::string partial;
    size_t at = 0;
    while (at != std::string::npos) {
        at = path.find('/', at + 1);
        partial = path.substr(0, at);
        if (partial.empty()) {
            continue;
        }
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
            trace("cannot make %s: %s", partial.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

void syncDirectory(const std::string& dir) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// A temporary file beside `path`, filled by `fill`, then given its mode and
// root's ownership and renamed over `path`. The old file stays until the
// rename; on any failure the temporary file is removed.
// Whether files are synced before they are renamed into place (not below a
// test root, where nothing has to outlast a power loss).
bool g_sync = true;

template <typename Fill>
int replaceFile(const std::string& path, mode_t mode, Fill fill) {
    const std::string dir = directoryOf(path);
    if (!makeDirectories(dir)) {
        return kFailed;
    }
    std::string temp = dir + "/." + path.substr(dir.size() + 1) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        trace("cannot write in %s: %s", dir.c_str(), strerror(errno));
        return kFailed;
    }
    int result = fill(fd);
    if (result == kInstalled &&
        (fchown(fd, 0, 0) != 0 || fchmod(fd, mode) != 0 || (g_sync && fsync(fd) != 0))) {
        trace("cannot finish %s: %s", temp.c_str(), strerror(errno));
        result = kFailed;
    }
    if (close(fd) != 0 && result == kInstalled) {
        result = kFailed;
    }
    if (result == kInstalled && rename(temp.c_str(), path.c_str()) != 0) {
        trace("cannot rename %s to %s: %s", temp.c_str(), path.c_str(), strerror(errno));
        result = kFailed;
    }
    if (result != kInstalled) {
        unlink(temp.c_str());
        return result;
    }
    if (g_sync) {
        syncDirectory(dir);
    }
    return kInstalled;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string hex(const unsigned char* bytes, unsigned int size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Copies the daemon file into `fd` and hashes exactly the bytes copied, so that
// what is checked is what is installed.
int copyChecked(const std::string& source, int fd) {
    int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        trace("cannot open the daemon file %s: %s", source.c_str(), strerror(errno));
        return kBadFile;
    }
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaxDaemonSize) {
        trace("the daemon file %s is not a regular file of a sensible size", source.c_str());
        close(in);
        return kBadFile;
    }
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(md);
        close(in);
        return kFailed;
    }
    int result = kInstalled;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            trace("cannot read %s: %s", source.c_str(), strerror(errno));
            result = kBadFile;
            break;
        }
        if (n == 0) {
            break;
        }
        if (EVP_DigestUpdate(md, buffer, static_cast<size_t>(n)) != 1 ||
            !writeAll(fd, buffer, static_cast<size_t>(n))) {
            result = kFailed;
            break;
        }
    }
    close(in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (result == kInstalled && EVP_DigestFinal_ex(md, digest, &size) != 1) {
        result = kFailed;
    }
    EVP_MD_CTX_free(md);
    if (result == kInstalled && hex(digest, size) != kDaemonDigest) {
        trace("refused %s: its SHA-256 %s is not the one recorded with the app", source.c_str(),
              hex(digest, size).c_str());
        result = kBadFile;
    }
    return result;
}

int writeText(const std::string& path, const char* text) {
    return replaceFile(path, 0644,
                       [&](int fd) { return writeAll(fd, text, strlen(text)) ? kInstalled : kFailed; });
}

bool isMasked(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof(target) - 1);
    if (n < 0) {
        return false;
    }
    target[n] = '\0';
    return strcmp(target, "/dev/null") == 0;
}

class Installer {
  public:
    explicit Installer(Options options) : m_options(std::move(options)) {
        m_daemon = m_options.root + "/usr/local/libexec/" + kLabel;
        m_units = m_options.root + "/etc/systemd/system";
        m_settings = m_options.root + "/etc/com.vorel.Pondrake.helper/helper.json";
        m_system = m_options.root.empty() && access("/run/systemd/system", F_OK) == 0;
    }

    int run() {
        if (m_options.command == "remove") {
            return remove();
        }
        const bool replace = m_options.command == "replace";
        for (const char* unit : {kSocketUnit, kServiceUnit, kRestoreUnit}) {
            if (isMasked(m_units + "/" + unit) ||
                (m_system && isMasked(std::string("/run/systemd/system/") + unit))) {
                trace("the unit %s is masked; nothing installed", unit);
                return kUnitsDisabled;
            }
        }
        if (replace && m_system) {
            trace("stopping the older copy");
            systemctl({"disable", "--now", kSocketUnit});
            systemctl({"stop", kServiceUnit});
        }
        int result = replaceFile(m_daemon, 0755, [&](int fd) { return copyChecked(source(), fd); });
        if (result != kInstalled) {
            return result;
        }
        trace("installed %s", m_daemon.c_str());
        const std::pair<const char*, const char*> units[] = {
            {kSocketUnit, k_com_vorel_Pondrake_helper_socket},
            {kServiceUnit, k_com_vorel_Pondrake_helper_service},
            {kRestoreUnit, k_com_vorel_Pondrake_helper_restore_service}};
        for (const auto& [name, text] : units) {
            if ((result = writeText(m_units + "/" + name, text)) != kInstalled) {
                return result;
            }
        }
        if (access(m_settings.c_str(), F_OK) != 0 &&
            (result = writeText(m_settings, kDefaultSettings)) != kInstalled) {
            return result;
        }
        if (m_options.root.empty() && getgrnam("pondrake") == nullptr &&
            runProgram({"/usr/sbin/groupadd", "--system", "pondrake"}) != 0) {
            trace("cannot create the group pondrake");
            return kFailed;
        }
        if (!m_system) {
            trace("systemd is not running here; units installed, not enabled");
            return kInstalled;
        }
        if (systemctl({"daemon-reload"}) != 0) {
            return kFailed;
        }
        if (systemctl({"enable", "--now", kSocketUnit}) != 0 || systemctl({"enable", kRestoreUnit}) != 0) {
            std::string state;
            runProgram({"/usr/bin/systemctl", "is-enabled", kSocketUnit}, &state);
            trace("cannot enable the units (%s)", state.c_str());
            return kUnitsDisabled;
        }
        // An older copy still running answers with its own version: let it
        // go (it reverts what it changed); the socket starts the new one.
        systemctl({"try-restart", kServiceUnit});
        trace("units enabled");
        return kInstalled;
    }

  private:
    std::string source() const {
        if (!m_options.source.empty()) {
            return m_options.source;
        }
        char self[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            return std::string();
        }
        self[n] = '\0';
        return directoryOf(self) + "/" + kLabel;
    }

    int systemctl(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/systemctl");
        const int status = runProgram(args);
        if (status != 0) {
            trace("systemctl %s: exit %d", args[1].c_str(), status);
        }
        return status;
    }

    int remove() {
        if (m_system) {
            systemctl({"disable", "--now", kSocketUnit});
            systemctl({"stop", kServiceUnit});
            systemctl({"disable", kRestoreUnit});
        }
        int result = kInstalled;
        for (const std::string& path : {m_units + "/" + kSocketUnit, m_units + "/" + kServiceUnit,
                                        m_units + "/" + kRestoreUnit, m_daemon}) {
            if (!isMasked(path) && unlink(path.c_str()) != 0 && errno != ENOENT) {
                trace("cannot remove %s: %s", path.c_str(), strerror(errno));
                result = kFailed;
            }
        }
        if (m_system) {
            systemctl({"daemon-reload"});
        }
        trace("removed");
        return result;
    }

    Options m_options;
    std::string m_daemon;
    std::string m_units;
    std::string m_settings;
    bool m_system = false;
};

}  // namespace

int main(int argc, char** argv) {
    openlog(kInstallerName, LOG_PID, LOG_AUTH);
    umask(022);
    if (geteuid() != 0) {
        trace("must run as root");
        return kNotAuthorised;
    }
    // pkexec names the user it ran us for; that user may choose nothing but
    // the command.
    const char* pkexecUid = getenv("PKEXEC_UID");
    const bool rootCaller = getuid() == 0 && (pkexecUid == nullptr || strcmp(pkexecUid, "0") == 0);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--root" || arg == "--source") && i + 1 < argc) {
            if (!rootCaller) {
                trace("refused %s from a caller that is not root", arg.c_str());
                return kNotAuthorised;
            }
            (arg == "--root" ? options.root : options.source) = argv[++i];
            if (arg == "--root" && (options.root.empty() || options.root[0] != '/')) {
                trace("--root needs an absolute path");
                return kUsage;
            }
        } else if (options.command.empty() && (arg == "install" || arg == "replace" || arg == "remove")) {
            options.command = arg;
        } else {
            trace("usage: %s install|replace|remove", kInstallerName);
            return kUsage;
        }
    }
    if (options.command.empty()) {
        trace("usage: %s install|replace|remove", kInstallerName);
        return kUsage;
    }
    g_sync = options.root.empty();
    // Nothing of the caller's environment reaches the programs it runs.
    clearenv();
    return Installer(options).run();
}
