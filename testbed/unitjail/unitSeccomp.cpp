// The system-call half of a systemd service's sandbox, applied by hand where
// systemd is not the service manager: reads the seccomp-backed directives of a
// unit's [Service] section as the unit writes them, installs the filters that
// systemd would install for them, and runs the program.
//   zv-unit-seccomp DIRECTIVE=VALUE... -- PROGRAM ARGS...
// Directives: SystemCallFilter= (allow list, or deny list after "~"; groups
// "@name" as `systemd-analyze syscall-filter` lists them), SystemCallErrorNumber=,
// SystemCallArchitectures=native, RestrictAddressFamilies=, MemoryDenyWriteExecute=,
// RestrictNamespaces=, RestrictRealtime=, RestrictSUIDSGID=, LockPersonality=, and
// the system-call part of ProtectClock=, ProtectHostname=, ProtectKernelModules=,
// ProtectKernelLogs= and PrivateDevices=. Any other directive is an error, so a
// unit never holds a right here that it does not hold under systemd.
// Needs no new privileges set (or CAP_SYS_ADMIN) to install the filters.
// Exit status 2 for a directive it does not know or cannot read, 1 when a
// filter cannot be installed or the program cannot be run.

#include <fcntl.h>
#include <linux/sched.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Unreadable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    std::string word;
    while (in >> word) {
        out.push_back(word);
    }
    return out;
}

bool yes(const std::string& value) {
    if (value == "yes" || value == "true" || value == "on" || value == "1") {
        return true;
    }
    if (value == "no" || value == "false" || value == "off" || value == "0" || value.empty()) {
        return false;
    }
    throw Unreadable("not a boolean: " + value);
}

// The groups as this machine's systemd defines them: "@group" then its
// members, one a line, indented; nested groups by name.
class SyscallGroups {
  public:
    SyscallGroups() {
        std::unique_ptr<FILE, int (*)(FILE*)> in(
            ::popen("/usr/bin/systemd-analyze syscall-filter --no-pager 2>/dev/null", "r"), ::pclose);
        if (!in) {
            throw Unreadable("cannot run systemd-analyze syscall-filter");
        }
        char line[512];
        std::string group;
        while (std::fgets(line, sizeof line, in.get()) != nullptr) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
                text.pop_back();
            }
            if (text.rfind("@", 0) == 0) {
                group = text;
                m_groups[group];
                continue;
            }
            const size_t start = text.find_first_not_of(' ');
            if (group.empty() || start == std::string::npos || start == 0 || text[start] == '#') {
                continue;
            }
            m_groups[group].push_back(text.substr(start));
        }
        if (m_groups.count("@system-service") == 0) {
            throw Unreadable("systemd-analyze syscall-filter lists no @system-service");
        }
    }

    // A name, or every system call of a group and the groups it names.
    void expand(const std::string& entry, std::set<std::string>* out, int depth = 0) const {
        if (entry.rfind("@", 0) != 0) {
            out->insert(entry);
            return;
        }
        const auto found = m_groups.find(entry);
        if (found == m_groups.end() || depth > 16) {
            throw Unreadable("unknown system call group " + entry);
        }
        for (const std::string& member : found->second) {
            expand(member, out, depth + 1);
        }
    }

  private:
    std::map<std::string, std::vector<std::string>> m_groups;
};

int errnoNumber(const std::string& name) {
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
        return std::stoi(name);
    }
    for (int number = 1; number < 4096; ++number) {
        const char* known = ::strerrorname_np(number);
        if (known != nullptr && name == known) {
            return number;
        }
    }
    throw Unreadable("unknown errno name " + name);
}

int familyNumber(const std::string& name) {
    static const std::map<std::string, int> kFamilies = {{"AF_UNIX", AF_UNIX},
                                                         {"AF_LOCAL", AF_LOCAL},
                                                         {"AF_INET", AF_INET},
                                                         {"AF_INET6", AF_INET6},
                                                         {"AF_NETLINK", AF_NETLINK},
                                                         {"AF_PACKET", AF_PACKET},
                                                         {"AF_BLUETOOTH", AF_BLUETOOTH},
                                                         {"AF_ALG", AF_ALG},
                                                         {"AF_VSOCK", AF_VSOCK},
                                                         {"AF_KEY", AF_KEY},
                                                         {"AF_CAN", AF_CAN},
                                                         {"AF_TIPC", AF_TIPC},
                                                         {"AF_XDP", AF_XDP},
                                                         {"AF_QIPCRTR", AF_QIPCRTR}};
    const auto found = kFamilies.find(name);
    if (found == kFamilies.end()) {
        throw Unreadable("unknown address family " + name);
    }
    return found->second;
}

// One filter; the kernel runs every installed filter and takes the strictest
// answer, as systemd's separate filters are.
class Filter {
  public:
    Filter(uint32_t defaultAction, bool nativeOnly) : m_ctx(seccomp_init(defaultAction)) {
        if (m_ctx == nullptr) {
            throw std::runtime_error("seccomp_init failed");
        }
        seccomp_attr_set(m_ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
        if (!nativeOnly) {
            // Without SystemCallArchitectures= the other ABIs of the machine
            // stay usable, and the same rules hold for them.
            for (const uint32_t arch : {SCMP_ARCH_X86, SCMP_ARCH_X32}) {
                if (seccomp_arch_native() == SCMP_ARCH_X86_64) {
                    seccomp_arch_add(m_ctx, arch);
                }
            }
        }
    }
    ~Filter() { seccomp_release(m_ctx); }
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // A rule for a call by name; a call this machine's ABIs lack is skipped,
    // as systemd skips it.
    void rule(uint32_t action, const std::string& name, std::vector<scmp_arg_cmp> args = {}) {
        const int number = seccomp_syscall_resolve_name(name.c_str());
        if (number == __NR_SCMP_ERROR) {
            return;
        }
        const int rc = seccomp_rule_add_array(m_ctx, action, number, static_cast<unsigned>(args.size()),
                                              args.empty() ? nullptr : args.data());
        if (rc != 0 && rc != -EEXIST && rc != -EDOM) {
            throw std::runtime_error("seccomp rule for " + name + ": " + std::strerror(-rc));
        }
    }
    void load() {
        const int rc = seccomp_load(m_ctx);
        if (rc != 0) {
            throw std::runtime_error(std::string("seccomp_load: ") + std::strerror(-rc));
        }
    }

  private:
    scmp_filter_ctx m_ctx;
};

struct Directives {
    std::vector<std::string> syscallFilter;  // every assignment, in order
    std::string errorNumber;
    bool nativeOnly = false;
    std::vector<std::string> families;
    bool familiesSet = false;
    bool memoryDenyWriteExecute = false;
    bool restrictNamespaces = false;
    bool restrictRealtime = false;
    bool restrictSuidSgid = false;
    bool lockPersonality = false;
    std::set<std::string> impliedDenied;  // groups and calls the Protect* settings take away
};

Directives readDirectives(const std::vector<std::string>& assignments) {
    Directives d;
    for (const std::string& assignment : assignments) {
        const size_t eq = assignment.find('=');
        if (eq == std::string::npos) {
            throw Unreadable("not a directive: " + assignment);
        }
        const std::string key = assignment.substr(0, eq);
        const std::string value = assignment.substr(eq + 1);
        if (key == "SystemCallFilter") {
            if (value.empty()) {
                d.syscallFilter.clear();
            } else {
                d.syscallFilter.push_back(value);
            }
        } else if (key == "SystemCallErrorNumber") {
            d.errorNumber = value;
        } else if (key == "SystemCallArchitectures") {
            if (value != "native" && !value.empty()) {
                throw Unreadable("SystemCallArchitectures=" + value + ": only native is held here");
            }
            d.nativeOnly = value == "native";
        } else if (key == "RestrictAddressFamilies") {
            if (value.empty()) {
                d.families.clear();
                d.familiesSet = false;
            } else {
                for (const std::string& w : words(value)) {
                    d.families.push_back(w);
                }
                d.familiesSet = true;
            }
        } else if (key == "MemoryDenyWriteExecute") {
            d.memoryDenyWriteExecute = yes(value);
        } else if (key == "RestrictNamespaces") {
            if (value != "yes" && value != "no" && value != "true" && value != "false") {
                throw Unreadable("RestrictNamespaces=" + value + ": only yes or no is held here");
            }
            d.restrictNamespaces = yes(value);
        } else if (key == "RestrictRealtime") {
            d.restrictRealtime = yes(value);
        } else if (key == "RestrictSUIDSGID") {
            d.restrictSuidSgid = yes(value);
        } else if (key == "LockPersonality") {
            d.lockPersonality = yes(value);
        } else if (key == "ProtectClock") {
            if (yes(value)) {
                d.impliedDenied.insert("@clock");
            }
        } else if (key == "ProtectHostname") {
            if (yes(value)) {
                d.impliedDenied.insert({"sethostname", "setdomainname"});
            }
        } else if (key == "ProtectKernelModules") {
            if (yes(value)) {
                d.impliedDenied.insert("@module");
            }
        } else if (key == "ProtectKernelLogs") {
            if (yes(value)) {
                d.impliedDenied.insert("syslog");
            }
        } else if (key == "PrivateDevices") {
            if (yes(value)) {
                d.impliedDenied.insert("@raw-io");
            }
        } else {
            throw Unreadable("not a system-call directive: " + key);
        }
    }
    return d;
}

// SystemCallFilter=: the first assignment sets the kind (allow list unless it
// starts with "~") and what is not listed; each later one adds to the set
// (allow) or takes from it ("~").
void installCallFilter(const Directives& d, const SyscallGroups& groups) {
    const uint32_t refused = d.errorNumber.empty() || d.errorNumber == "kill"
                                 ? SCMP_ACT_KILL_PROCESS
                                 : SCMP_ACT_ERRNO(static_cast<uint32_t>(errnoNumber(d.errorNumber)));
    std::set<std::string> denied;
    for (const std::string& entry : d.impliedDenied) {
        groups.expand(entry, &denied);
    }
    if (d.syscallFilter.empty()) {
        if (!denied.empty()) {
            Filter filter(SCMP_ACT_ALLOW, d.nativeOnly);
            for (const std::string& name : denied) {
                filter.rule(SCMP_ACT_ERRNO(EPERM), name);
            }
            filter.load();
        }
        return;
    }
    const bool allowList = d.syscallFilter.front().rfind("~", 0) != 0;
    std::set<std::string> allowed;
    std::map<std::string, uint32_t> denyActions;
    for (const std::string& assignment : d.syscallFilter) {
        const bool inverted = assignment.rfind("~", 0) == 0;
        for (const std::string& raw : words(inverted ? assignment.substr(1) : assignment)) {
            std::string entry = raw;
            uint32_t action = refused;
            if (const size_t colon = raw.find(':'); colon != std::string::npos) {
                entry = raw.substr(0, colon);
                const std::string how = raw.substr(colon + 1);
                action = how == "kill" ? SCMP_ACT_KILL_PROCESS
                                       : SCMP_ACT_ERRNO(static_cast<uint32_t>(errnoNumber(how)));
            }
            std::set<std::string> names;
            groups.expand(entry, &names);
            for (const std::string& name : names) {
                if (allowList && !inverted) {
                    allowed.insert(name);
                } else if (allowList) {
                    allowed.erase(name);
                } else if (inverted) {
                    denyActions[name] = action;
                } else {
                    denyActions.erase(name);
                }
            }
        }
    }
    if (allowList) {
        // What systemd always lets through: starting the program, ending,
        // returning from signals, and the clock and sleeping.
        for (const char* name :
             {"execve", "exit", "exit_group", "getrlimit", "rt_sigreturn", "sigreturn", "clock_getres",
              "clock_gettime", "clock_nanosleep", "gettimeofday", "nanosleep", "time"}) {
            allowed.insert(name);
        }
        for (const std::string& name : denied) {
            allowed.erase(name);
        }
        Filter filter(refused, d.nativeOnly);
        for (const std::string& name : allowed) {
            filter.rule(SCMP_ACT_ALLOW, name);
        }
        filter.load();
        return;
    }
    for (const std::string& name : denied) {
        denyActions.emplace(name, SCMP_ACT_ERRNO(EPERM));
    }
    Filter filter(SCMP_ACT_ALLOW, d.nativeOnly);
    for (const auto& [name, action] : denyActions) {
        filter.rule(action, name);
    }
    filter.load();
}

// RestrictAddressFamilies=: socket() of any other family fails with
// EAFNOSUPPORT ("~": of the listed ones). socketpair() is not filtered.
void installFamilyFilter(const Directives& d) {
    if (!d.familiesSet) {
        return;
    }
    bool inverted = false;
    std::set<int> listed;
    for (std::string name : d.families) {
        if (name.rfind("~", 0) == 0) {
            inverted = true;
            name = name.substr(1);
        }
        if (name == "none") {
            continue;
        }
        listed.insert(familyNumber(name));
    }
    Filter filter(SCMP_ACT_ALLOW, d.nativeOnly);
    const uint32_t refuse = SCMP_ACT_ERRNO(EAFNOSUPPORT);
    for (int family = 0; family < AF_MAX; ++family) {
        if ((listed.count(family) != 0) == inverted) {
            filter.rule(refuse, "socket", {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(family))});
        }
    }
    if (!inverted) {
        filter.rule(refuse, "socket", {SCMP_A0(SCMP_CMP_GE, AF_MAX)});
    }
    filter.load();
}

// MemoryDenyWriteExecute=, RestrictNamespaces=, RestrictRealtime=,
// RestrictSUIDSGID=, LockPersonality=: calls refused by their arguments.
void installArgumentFilter(const Directives& d) {
    if (!d.memoryDenyWriteExecute && !d.restrictNamespaces && !d.restrictRealtime && !d.restrictSuidSgid &&
        !d.lockPersonality) {
        return;
    }
    Filter filter(SCMP_ACT_ALLOW, d.nativeOnly);
    const uint32_t eperm = SCMP_ACT_ERRNO(EPERM);
    auto masked = [](unsigned arg, scmp_datum_t bits) {
        return scmp_arg_cmp{arg, SCMP_CMP_MASKED_EQ, bits, bits};
    };
    if (d.memoryDenyWriteExecute) {
        filter.rule(eperm, "mmap", {masked(2, PROT_WRITE | PROT_EXEC)});
        filter.rule(eperm, "mprotect", {masked(2, PROT_EXEC)});
        filter.rule(eperm, "pkey_mprotect", {masked(2, PROT_EXEC)});
        filter.rule(eperm, "shmat", {masked(2, SHM_EXEC)});
    }
    if (d.restrictNamespaces) {
        for (const scmp_datum_t flag :
             {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER, CLONE_NEWPID,
              CLONE_NEWNET, static_cast<int>(CLONE_NEWTIME)}) {
            filter.rule(eperm, "unshare", {masked(0, flag)});
            filter.rule(eperm, "clone", {masked(0, flag)});
            filter.rule(eperm, "setns", {masked(1, flag)});
        }
        filter.rule(eperm, "setns", {SCMP_A1(SCMP_CMP_EQ, 0)});
        // Its flags are behind a pointer: the C library falls back to clone().
        filter.rule(SCMP_ACT_ERRNO(ENOSYS), "clone3");
    }
    if (d.restrictRealtime) {
        const scmp_datum_t policy = ~static_cast<scmp_datum_t>(SCHED_RESET_ON_FORK) & 0xffffffffu;
        for (const scmp_datum_t realtime : {SCHED_FIFO, SCHED_RR, SCHED_DEADLINE}) {
            filter.rule(eperm, "sched_setscheduler", {scmp_arg_cmp{1, SCMP_CMP_MASKED_EQ, policy, realtime}});
        }
    }
    if (d.restrictSuidSgid) {
        for (const scmp_datum_t bit : {S_ISUID, S_ISGID}) {
            filter.rule(eperm, "chmod", {masked(1, bit)});
            filter.rule(eperm, "fchmod", {masked(1, bit)});
            filter.rule(eperm, "fchmodat", {masked(2, bit)});
            filter.rule(eperm, "creat", {masked(1, bit)});
            filter.rule(eperm, "mknod", {masked(1, bit)});
            filter.rule(eperm, "mknodat", {masked(2, bit)});
            filter.rule(eperm, "open", {masked(1, O_CREAT), masked(2, bit)});
            filter.rule(eperm, "openat", {masked(2, O_CREAT), masked(3, bit)});
        }
    }
    if (d.lockPersonality) {
        // Only the persona in force.
        const int current = ::personality(0xffffffff);
        filter.rule(eperm, "personality", {SCMP_A0(SCMP_CMP_NE, static_cast<scmp_datum_t>(current))});
    }
    filter.load();
}

int usage() {
    std::fprintf(stderr, "usage: zv-unit-seccomp DIRECTIVE=VALUE... -- PROGRAM ARGS...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> assignments;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        assignments.emplace_back(argv[i]);
    }
    if (i + 1 >= argc) {
        return usage();
    }
    char** program = argv + i + 1;
    try {
        const Directives directives = readDirectives(assignments);
        const SyscallGroups groups;
        // The filter on system calls last: the ones before it are installed
        // with seccomp(), which it may refuse.
        installFamilyFilter(directives);
        installArgumentFilter(directives);
        installCallFilter(directives, groups);
    } catch (const Unreadable& e) {
        std::fprintf(stderr, "zv-unit-seccomp: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zv-unit-seccomp: %s\n", e.what());
        return 1;
    }
    ::execv(program[0], program);
    std::fprintf(stderr, "zv-unit-seccomp: cannot run %s: %s\n", program[0], std::strerror(errno));
    return 1;
}
