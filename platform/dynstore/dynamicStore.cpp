#include "platform/dynstore/dynamicStore.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/processWide.h"
#include "platform/resolved/resolvedClient.h"

namespace zvproxy {

namespace {

// Why the calling thread's last change failed.
thread_local std::string t_error;

bool fail(std::string why) {
    t_error = std::move(why);
    return false;
}

std::string with_errno(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

std::mutex g_log_mutex;
DynamicStoreLog g_log;

void note(const std::string& line) {
    std::lock_guard<std::mutex> l(g_log_mutex);
    if (g_log)
        g_log(line);
}

}  // namespace

void set_dynamic_store_log(DynamicStoreLog log) {
    std::lock_guard<std::mutex> l(g_log_mutex);
    g_log = std::move(log);
}

// ---- files

bool read_file(const std::string& path, std::string& data) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return false;
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    data = std::move(out);
    return true;
}

namespace {

bool write_all(int fd, const char* data, size_t size, off_t at) {
    size_t off = 0;
    while (off < size) {
        const ssize_t n = ::pwrite(fd, data + off, size - off, at + static_cast<off_t>(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string directory_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or an unlink is on disk once its directory is synced; a file
// system that cannot sync directories has nothing more to do.
bool sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const int r = ::fsync(fd);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return r == 0 || saved == EINVAL;
}

size_t page_size() {
    static const size_t page = [] {
        const long p = ::sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<size_t>(p) : size_t{4096};
    }();
    return page;
}

// Whether something is mounted on the path (a bind-mounted file, as `ip netns
// exec` binds /etc/netns/<ns>/resolv.conf over /etc/resolv.conf): nothing can be
// renamed over it, and a copy renamed over its source would not be what the
// mount shows.
bool is_mount_point(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
        (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    // Kernels before 5.8: a file mounted from elsewhere is on another device
    // than its directory (a bind from the same file system goes unseen, and the
    // rename then fails with EBUSY, which is handled too).
    struct stat file {
    }, dir{};
    return ::lstat(path.c_str(), &file) == 0 && ::stat(directory_of(path).c_str(), &dir) == 0 &&
           file.st_dev != dir.st_dev;
}

// The text `to` as an in-place write lays it over a file of `from_size` bytes:
// padded with line feeds (blank lines, which resolvers skip) to the old length.
std::string padded(const std::string& to, size_t from_size) {
    std::string out = to;
    if (from_size > out.size())
        out.append(from_size - out.size(), '\n');
    return out;
}

// Rewrites a file that cannot be renamed over where it stands. Each page is
// written by one write at its own offset, from the first page on, and a kill
// never cuts a write of one page; the file is cut to its new length only once
// every page is there. So a reader, or the restore after a kill, finds the old
// text, the new one (perhaps with blank lines after it), or the new text's
// first pages over the rest of the old: in_place_leftover() knows them all.
bool write_in_place(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    const std::string laid = padded(data, ok ? static_cast<size_t>(st.st_size) : 0);
    const size_t page = page_size();
    for (size_t at = 0; ok && at < laid.size(); at += page)
        ok = write_all(fd, laid.data() + at, std::min(page, laid.size() - at), static_cast<off_t>(at));
    if (ok && laid.size() != data.size())
        ok = ::fsync(fd) == 0 && ::ftruncate(fd, static_cast<off_t>(data.size())) == 0;
    ok = ok && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

// Whether `now` is what a write of `to` over `from` can leave after a kill at
// any moment: either text, or, for an in-place write, the states between.
bool in_place_leftover(const std::string& now, const std::string& from, const std::string& to) {
    if (now == from || now == to)
        return true;
    const std::string laid = padded(to, from.size());
    if (now == laid)
        return true;
    const size_t page = page_size();
    for (size_t k = page; k < laid.size(); k += page) {
        if (now.size() == std::max(k, from.size()) && now.compare(0, k, laid, 0, k) == 0 &&
            (from.size() <= k || now.compare(k, std::string::npos, from, k) == 0)) {
            return true;
        }
    }
    return false;
}

std::string temporary_name(const std::string& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = path + kTemporaryInfix + std::to_string(::getpid()) + ".";
    for (int i = 0; i < 6; ++i)
        name += letters[random() % (sizeof letters - 1)];
    return name;
}

}  // namespace

bool write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
    if (is_mount_point(path))
        return write_in_place(path, data);
    // A name of its own for every write: two writers of the same file (two
    // engines in two namespaces whose resolver files are side by side in one
    // directory) must never share, truncate or unlink each other's copy.
    // The writer's pid is part of the name, so that the copy of a writer that
    // was killed before its rename can be told from one still being written
    // (remove_stale_temporaries).
    std::string tmp = path + kTemporaryInfix + std::to_string(::getpid()) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        // A file that is writable in a folder that is not (the service's
        // ReadWritePaths= in a read-only /etc): rewrite it where it stands.
        // A file that is not there yet has no place to go: the folder's
        // refusal is the reason.
        if (errno == EROFS || errno == EACCES) {
            const int refused = errno;
            if (write_in_place(path, data))
                return true;
            if (errno == ENOENT)
                errno = refused;
        }
        return false;
    }
    bool ok = write_all(fd, data.data(), data.size(), 0) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int saved = errno;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) {
        // The new name is on disk only with its directory.
        if (sync_directory(directory_of(path)))
            return true;
        saved = errno;
        ok = false;
    } else {
        if (ok)
            saved = errno;
        ::unlink(tmp.c_str());
        // Mounted where we could not tell: rewrite it where it stands.
        if (ok && (saved == EBUSY || saved == EXDEV))
            return write_in_place(path, data);
    }
    errno = saved;
    return false;
}

namespace {

// A process that has ended but is not reaped yet (a zombie) writes no more.
bool process_runs(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat))
        return true;
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

}  // namespace

void remove_stale_temporaries(const std::string& directory, const std::string& prefix) {
    DIR* dir = ::opendir(directory.empty() ? "." : directory.c_str());
    if (dir == nullptr)
        return;
    const std::string infix = kTemporaryInfix;
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const size_t at = name.find(infix, prefix.size());
        if (at == std::string::npos)
            continue;
        const size_t pid_at = at + infix.size();
        const size_t dot = name.find('.', pid_at);
        if (dot == std::string::npos || dot == pid_at ||
            name.find_first_not_of("0123456789", pid_at) != dot || dot - pid_at > 9)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name.substr(pid_at, dot - pid_at)));
        if (pid != ::getpid() && !process_runs(pid))
            stale.push_back(name);
    }
    const int fd = ::dirfd(dir);
    for (const auto& name : stale)
        ::unlinkat(fd, name.c_str(), 0);
    ::closedir(dir);
}

// ---- memory store

std::optional<DSDictionary> MemoryDynamicStore::copy_value(const std::string& key) {
    std::lock_guard<std::mutex> l(mutex_);
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

bool MemoryDynamicStore::set_value(const std::string& key, const DSDictionary& value) {
    std::lock_guard<std::mutex> l(mutex_);
    if (fail_writes)
        return false;
    values_[key] = value;
    return true;
}

bool MemoryDynamicStore::remove_value(const std::string& key) {
    std::lock_guard<std::mutex> l(mutex_);
    if (fail_writes)
        return false;
    return values_.erase(key) > 0;
}

std::string MemoryDynamicStore::last_error() const {
    std::lock_guard<std::mutex> l(mutex_);
    return fail_writes ? "writes are refused" : "";
}

bool MemoryDynamicStore::has(const std::string& key) const {
    std::lock_guard<std::mutex> l(mutex_);
    return values_.count(key) > 0;
}

// ---- routing table views

namespace {

// /proc/thread-self/net is the calling thread's network namespace; /proc/net
// would be the process's.
const char* proc_net(const char* name) {
    static thread_local std::string path;
    path = std::string("/proc/thread-self/net/") + name;
    if (::access(path.c_str(), R_OK) != 0)
        path = std::string("/proc/net/") + name;
    return path.c_str();
}

DSDictionary primary(const std::string& iface, const std::string& router) {
    DSDictionary d;
    d["PrimaryInterface"] = iface;
    d["PrimaryService"] = iface;
    if (!router.empty())
        d["Router"] = router;
    return d;
}

}  // namespace

std::optional<DSDictionary> read_global_ipv4() {
    std::ifstream in(proc_net("route"));
    std::string line;
    std::getline(in, line);  // header
    std::optional<DSDictionary> best;
    unsigned long best_metric = ~0ul;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(ls >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest != "00000000" || mask != "00000000" || !(f & 0x1))
            continue;
        const unsigned long m = std::strtoul(metric.c_str(), nullptr, 10);
        if (best && m >= best_metric)
            continue;
        std::string router;
        const uint32_t g = static_cast<uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
        if (g != 0) {
            in_addr a{};
            a.s_addr = g;  // the kernel prints the raw network-order word
            char buf[INET_ADDRSTRLEN];
            router = ::inet_ntop(AF_INET, &a, buf, sizeof buf);
        }
        best = primary(iface, router);
        best_metric = m;
    }
    return best;
}

std::optional<DSDictionary> read_global_ipv6() {
    std::ifstream in(proc_net("ipv6_route"));
    std::string line;
    std::optional<DSDictionary> best;
    unsigned long best_metric = ~0ul;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string dest, plen, src, splen, hop, metric, refcnt, use, flags, iface;
        if (!(ls >> dest >> plen >> src >> splen >> hop >> metric >> refcnt >> use >> flags >> iface))
            continue;
        const unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest != std::string(32, '0') || plen != "00" || !(f & 0x1) || (f & 0x200))
            continue;
        const unsigned long m = std::strtoul(metric.c_str(), nullptr, 16);
        if (best && m >= best_metric)
            continue;
        std::string router;
        if (hop != std::string(32, '0') && hop.size() == 32) {
            in6_addr a{};
            for (int i = 0; i < 16; ++i)
                a.s6_addr[i] = static_cast<uint8_t>(std::stoul(hop.substr(2 * i, 2), nullptr, 16));
            char buf[INET6_ADDRSTRLEN];
            router = ::inet_ntop(AF_INET6, &a, buf, sizeof buf);
        }
        best = primary(iface, router);
        best_metric = m;
    }
    return best;
}

// ---- JSON form of dictionaries (state directory)

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void write_text(JsonWriter& w, const std::string& s) {
    w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
}

void write_dict(JsonWriter& w, const DSDictionary& d) {
    w.StartObject();
    for (const auto& [k, v] : d) {
        w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
        if (const auto* s = std::get_if<std::string>(&v)) {
            write_text(w, *s);
        } else if (const auto* i = std::get_if<int32_t>(&v)) {
            w.Int(*i);
        } else {
            w.StartArray();
            for (const auto& e : std::get<std::vector<std::string>>(v))
                write_text(w, e);
            w.EndArray();
        }
    }
    w.EndObject();
}

DSDictionary read_dict(const rapidjson::Value& o) {
    DSDictionary d;
    if (!o.IsObject())
        return d;
    for (auto it = o.MemberBegin(); it != o.MemberEnd(); ++it) {
        const std::string k(it->name.GetString(), it->name.GetStringLength());
        const auto& v = it->value;
        if (v.IsString()) {
            d[k] = std::string(v.GetString(), v.GetStringLength());
        } else if (v.IsInt()) {
            d[k] = static_cast<int32_t>(v.GetInt());
        } else if (v.IsArray()) {
            std::vector<std::string> a;
            for (const auto& e : v.GetArray()) {
                if (e.IsString())
                    a.emplace_back(e.GetString(), e.GetStringLength());
            }
            d[k] = a;
        }
    }
    return d;
}

std::string dict_json(const DSDictionary& d) {
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    write_dict(w, d);
    return std::string(sb.GetString(), sb.GetSize());
}

bool parse_json(const std::string& text, rapidjson::Document& doc) {
    doc.Parse(text.c_str(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

// A state file that holds a JSON object; false when it is absent or holds
// anything else.
bool read_json_file(const std::string& path, rapidjson::Document& doc) {
    std::string text;
    return read_file(path, text) && parse_json(text, doc);
}

std::string member_text(const rapidjson::Value& o, const char* name) {
    auto it = o.FindMember(name);
    if (it == o.MemberEnd() || !it->value.IsString())
        return {};
    return std::string(it->value.GetString(), it->value.GetStringLength());
}

bool has_prefix_suffix(const std::string& key, const std::string& prefix, const std::string& suffix) {
    return key.size() > prefix.size() + suffix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool is_resolver_key(const std::string& key) {
    return has_prefix_suffix(key, "Setup:/Network/Service/", "/DNS");
}

bool is_service_dns_key(const std::string& key) {
    return has_prefix_suffix(key, "State:/Network/Service/", "/DNS");
}

std::string service_of(const std::string& key) {
    const size_t begin = key.find("/Service/") + 9;
    return key.substr(begin, key.size() - 4 - begin);
}

std::vector<std::string> strings_of(const DSDictionary& d, const char* name) {
    auto it = d.find(name);
    if (it == d.end())
        return {};
    if (const auto* a = std::get_if<std::vector<std::string>>(&it->second))
        return *a;
    if (const auto* s = std::get_if<std::string>(&it->second))
        return {*s};
    return {};
}

std::string text_of(const DSDictionary& d, const char* name) {
    auto it = d.find(name);
    if (it == d.end())
        return {};
    const auto* s = std::get_if<std::string>(&it->second);
    return s ? *s : std::string();
}

// Only text that cannot change the meaning of a resolver line is written.
bool resolver_word_ok(const std::string& s) {
    if (s.empty() || s.size() > 253)
        return false;
    for (char c : s) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '#' || c == ';' ||
            static_cast<unsigned char>(c) == 127) {
            return false;
        }
    }
    return true;
}

// A word as a log line may show it: printable, and not too long.
std::string shown(const std::string& s) {
    std::string out;
    for (char c : s.substr(0, 64))
        out += (static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) == 127) ? '?' : c;
    return out;
}

constexpr const char* kHeader = "# written by com.vorel.Pondrake.helper; restored when it stops";

// The resolver file as it stands.
struct ResolverNow {
    bool exists = false;
    bool link = false;
    bool mounted = false;
    std::string link_text;
    std::string text;
    unsigned mode = 0644;
    // Why it could not be looked at (not its absence): nothing can be told of it.
    int error = 0;
};

ResolverNow inspect(const std::string& path) {
    ResolverNow now;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        now.error = errno == ENOENT ? 0 : errno;
        return now;
    }
    now.exists = true;
    if (S_ISLNK(st.st_mode)) {
        now.link = true;
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n > 0)
            now.link_text.assign(target, static_cast<size_t>(n));
        struct stat to {};
        if (::stat(path.c_str(), &to) == 0)
            now.mode = to.st_mode & 07777;
    } else {
        now.mode = st.st_mode & 07777;
        now.mounted = is_mount_point(path);
    }
    // Through a link; a link to nothing reads as empty.
    if (!read_file(path, now.text) && !(now.link && errno == ENOENT))
        now.error = errno;
    return now;
}

// Where a symbolic link leads, or empty when it leads nowhere.
std::string link_target(const std::string& path) {
    char real[PATH_MAX];
    return ::realpath(path.c_str(), real) ? std::string(real) : std::string();
}

std::string describe(const std::string& path, const ResolverNow& now) {
    if (!now.exists)
        return path + " (missing)";
    if (now.link)
        return path + " (a symbolic link to " + now.link_text + ")";
    return path + (now.mounted ? " (bind-mounted)" : " (a plain file)");
}

}  // namespace

// The restore record of the resolver file: what it held before the daemon's
// first change (its text and mode, or the symbolic link it was), what it held
// when the last change began, what that change wrote, and the key's other
// entries. One file, replaced whole.
struct LinuxDynamicStore::ResolverRecord {
    std::string path;
    // A symbolic link, which is replaced by the daemon's own file and put back
    // as it was; or, where its folder cannot be written (the service's
    // read-only /etc), written through to its target, which is put back.
    bool link = false;
    bool through = false;
    std::string link_text;
    unsigned mode = 0644;
    std::string original;
    std::string replaced;
    std::string written;
    DSDictionary entries;
};

DSDictionary LinuxDynamicStore::parse_resolver(const std::string& text) {
    DSDictionary d;
    std::vector<std::string> servers, search;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        if (!(ls >> word))
            continue;
        if (word == "nameserver") {
            std::string a;
            if (ls >> a)
                servers.push_back(a);
        } else if (word == "search") {
            search.clear();
            std::string s;
            while (ls >> s)
                search.push_back(s);
        }
    }
    if (!servers.empty())
        d["ServerAddresses"] = servers;
    if (!search.empty())
        d["SearchDomains"] = search;
    return d;
}

LinuxDynamicStore::LinuxDynamicStore(DynamicStoreSettings settings) : settings_(std::move(settings)) {
    if (!settings_.state_dir.empty() && settings_.state_dir.back() != '/')
        settings_.state_dir += '/';
}

ResolvedClient& LinuxDynamicStore::resolved() const {
    return settings_.resolved ? *settings_.resolved : resolved_client();
}

std::string LinuxDynamicStore::last_error() const {
    return t_error;
}

void LinuxDynamicStore::remove_stale_temporaries() {
    zvproxy::remove_stale_temporaries(settings_.state_dir, "");
    auto beside = [](const std::string& file) {
        const size_t slash = file.rfind('/');
        if (slash == std::string::npos)
            zvproxy::remove_stale_temporaries(".", file);
        else
            zvproxy::remove_stale_temporaries(file.substr(0, slash + 1), file.substr(slash + 1));
    };
    beside(settings_.resolver_path);
    // Copies that an earlier version made beside the file a link points to.
    char real[PATH_MAX];
    if (::realpath(settings_.resolver_path.c_str(), real) && settings_.resolver_path != real)
        beside(real);
}

std::string LinuxDynamicStore::state_path(const std::string& name) const {
    return settings_.state_dir + name;
}

std::string LinuxDynamicStore::key_path(const std::string& key) const {
    static const char hex[] = "0123456789ABCDEF";
    std::string name = "key.";
    for (unsigned char c : key) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            name += static_cast<char>(c);
        } else {
            name += '%';
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    return state_path(name + ".json");
}

namespace {
constexpr const char* kRecordName = "resolver-restore.json";
// What an earlier version kept: every key in one file, and the resolver
// file's other entries and first bytes apart.
constexpr const char* kLegacyStore = "store.json";
constexpr const char* kLegacyEntries = "resolver.json";
constexpr const char* kLegacyOriginal = "resolver.orig";
}  // namespace

bool LinuxDynamicStore::write_state(const std::string& path, const std::string& data) {
    if (::mkdir(settings_.state_dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(with_errno("cannot make the state directory " + settings_.state_dir, errno));
    if (!write_file_atomic(path, data, 0600))
        return fail(with_errno("cannot save in " + settings_.state_dir, errno));
    return true;
}

bool LinuxDynamicStore::remove_state(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT)
            return true;
        return fail(with_errno("cannot remove " + path, errno));
    }
    sync_directory(directory_of(path));
    return true;
}

std::optional<DSDictionary> LinuxDynamicStore::load_key(const std::string& key) {
    rapidjson::Document doc;
    if (!read_json_file(key_path(key), doc))
        return std::nullopt;
    return read_dict(doc);
}

std::optional<LinuxDynamicStore::ResolverRecord> LinuxDynamicStore::load_record() {
    rapidjson::Document doc;
    if (!read_json_file(state_path(kRecordName), doc))
        return std::nullopt;
    ResolverRecord r;
    r.path = member_text(doc, "path");
    r.link = doc.HasMember("link") && doc["link"].IsString();
    r.link_text = member_text(doc, "link");
    r.through = r.link && doc.HasMember("through") && doc["through"].IsTrue();
    if (doc.HasMember("mode") && doc["mode"].IsUint())
        r.mode = doc["mode"].GetUint() & 07777;
    r.original = member_text(doc, "original");
    r.replaced = member_text(doc, "replaced");
    r.written = member_text(doc, "written");
    if (doc.HasMember("entries"))
        r.entries = read_dict(doc["entries"]);
    if (r.path.empty())
        return std::nullopt;
    return r;
}

bool LinuxDynamicStore::save_record(const ResolverRecord& r) {
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    w.StartObject();
    w.Key("path");
    write_text(w, r.path);
    if (r.link) {
        w.Key("link");
        write_text(w, r.link_text);
        w.Key("through");
        w.Bool(r.through);
    }
    w.Key("mode");
    w.Uint(r.mode);
    w.Key("original");
    write_text(w, r.original);
    w.Key("replaced");
    write_text(w, r.replaced);
    w.Key("written");
    write_text(w, r.written);
    w.Key("entries");
    write_dict(w, r.entries);
    w.EndObject();
    return write_state(state_path(kRecordName), std::string(sb.GetString(), sb.GetSize()));
}

bool LinuxDynamicStore::migrate_legacy() {
    std::string text;
    if (read_file(state_path(kLegacyStore), text)) {
        rapidjson::Document doc;
        if (parse_json(text, doc)) {
            for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
                const std::string key(it->name.GetString(), it->name.GetStringLength());
                if (!write_state(key_path(key), dict_json(read_dict(it->value))))
                    return false;
            }
        }
        if (!remove_state(state_path(kLegacyStore)))
            return false;
    }
    std::string original;
    if (read_file(state_path(kLegacyOriginal), original)) {
        ResolverRecord r;
        r.path = settings_.resolver_path;
        r.original = r.replaced = r.written = original;
        // That version wrote its own header first.
        const ResolverNow now = inspect(r.path);
        if (!now.link && now.text.rfind(kHeader, 0) == 0)
            r.written = now.text;
        rapidjson::Document doc;
        if (read_json_file(state_path(kLegacyEntries), doc))
            r.entries = read_dict(doc);
        if (!save_record(r) || !remove_state(state_path(kLegacyOriginal)))
            return false;
    }
    // Entries without the first bytes beside them never covered a change.
    if (::access(state_path(kLegacyEntries).c_str(), F_OK) == 0)
        return remove_state(state_path(kLegacyEntries));
    return true;
}

bool LinuxDynamicStore::record_still_ours(const ResolverRecord& r) {
    const ResolverNow now = inspect(r.path);
    if (!now.exists)
        return false;
    if (now.link) {
        if (!r.link || now.link_text != r.link_text)
            return false;
        // The link as it was: not replaced yet, or put back already.
        if (!r.through)
            return true;
    } else if (r.link && r.through) {
        return false;  // another program replaced the link written through
    }
    return in_place_leftover(now.text, r.replaced, r.written) ||
           in_place_leftover(now.text, r.written, r.original);
}

LinuxDynamicStore::ResolverManager LinuxDynamicStore::resolver_manager() {
    ResolverManager m;
    const ResolvedClient::Presence p = resolved().presence();
    const ResolverNow now = inspect(settings_.resolver_path);
    std::string mode = p.resolv_conf_mode;
    if (p.running && mode.empty()) {
        // A version that does not say: its stub address in the file tells.
        const auto servers = strings_of(parse_resolver(now.text), "ServerAddresses");
        const bool stub =
            !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const std::string& s) {
                return s == "127.0.0.53" || s == "127.0.0.54";
            });
        mode = stub ? "stub" : "foreign";
    }
    if (p.running && (mode == "stub" || mode == "uplink" || mode == "static")) {
        m.resolved = true;
        m.description = "systemd-resolved (" + std::string(ResolvedClient::kBusName) +
                        " on the system bus; /etc/resolv.conf is its " + mode +
                        " file): the tunnel's DNS is given to it for the tunnel device, and the resolver "
                        "file is left alone";
    } else if (p.running) {
        m.description = "the resolver file " + describe(settings_.resolver_path, now) +
                        ": systemd-resolved runs but only reads it (" + mode +
                        "), so the daemon rewrites it and puts it back";
    } else {
        m.description = "the resolver file " + describe(settings_.resolver_path, now) +
                        ": no resolver manager on the system bus (" + p.detail +
                        "), so the daemon rewrites it and puts it back";
    }
    return m;
}

bool LinuxDynamicStore::dns_per_interface() {
    return resolver_manager().resolved;
}

std::optional<DSDictionary> LinuxDynamicStore::copy_resolver(const std::string& service) {
    DSDictionary d;
    bool from_resolved = false;
    if (dns_per_interface()) {
        std::map<int, LinkDns> links;
        if (!resolved().links(links)) {
            const int index = static_cast<int>(::if_nametoindex(service.c_str()));
            LinkDns mine = index > 0 ? links[index] : LinkDns{};
            std::vector<std::string> search;
            for (const auto& [name, routing] : mine.domains) {
                if (!routing)
                    search.push_back(name);
            }
            if (mine.servers.empty())
                mine.servers = links[0].servers;
            if (!mine.servers.empty())
                d["ServerAddresses"] = mine.servers;
            if (!search.empty())
                d["SearchDomains"] = search;
            from_resolved = true;
        }
    }
    if (!from_resolved) {
        std::string text;
        if (read_file(settings_.resolver_path, text))
            d = parse_resolver(text);
    }
    if (auto r = load_record()) {
        // A file that cannot be looked at keeps what restores it.
        if (inspect(r->path).error || record_still_ours(*r)) {
            for (const auto& [k, v] : r->entries)
                d[k] = v;
        } else {
            // Another program rewrote the file since: what was saved of it no
            // longer describes it, and must not be written back over it.
            note("the resolver file " + r->path +
                 " was changed by another program since the daemon wrote it; its saved values are dropped");
            remove_state(state_path(kRecordName));
        }
    }
    return d;
}

bool LinuxDynamicStore::put_resolver_back(const ResolverRecord& r) {
    if (const int error = inspect(r.path).error)
        return fail(with_errno("cannot read " + r.path + " to put it back", error));
    if (!record_still_ours(r)) {
        note("the resolver file " + r.path +
             " was changed by another program since the daemon wrote it; it is left as it is");
        return true;
    }
    const ResolverNow now = inspect(r.path);
    if (r.link && !r.through) {
        if (now.link)
            return true;
        // The same link again, put in place by one rename.
        for (int attempt = 0;; ++attempt) {
            const std::string tmp = temporary_name(r.path);
            if (::symlink(r.link_text.c_str(), tmp.c_str()) == 0) {
                if (::rename(tmp.c_str(), r.path.c_str()) != 0) {
                    const int saved = errno;
                    ::unlink(tmp.c_str());
                    return fail(with_errno("cannot put the symbolic link " + r.path + " back", saved));
                }
                break;
            }
            if (errno != EEXIST || attempt > 8)
                return fail(with_errno("cannot put the symbolic link " + r.path + " back", errno));
        }
        if (!sync_directory(directory_of(r.path)))
            return fail(with_errno("cannot sync " + directory_of(r.path), errno));
        return true;
    }
    if (now.text == r.original && now.mode == r.mode)
        return true;
    const std::string target = r.through ? link_target(r.path) : r.path;
    if (target.empty() || !write_file_atomic(target, r.original, r.mode))
        return fail(with_errno("cannot write " + r.path + " back", target.empty() ? ENOENT : errno));
    return true;
}

bool LinuxDynamicStore::set_resolver(const DSDictionary& value) {
    const auto servers = strings_of(value, "ServerAddresses");
    const auto search = strings_of(value, "SearchDomains");
    for (const auto* list : {&servers, &search}) {
        for (const auto& s : *list) {
            if (!resolver_word_ok(s))
                return fail("not a word a resolver file can hold: \"" + shown(s) + "\"");
        }
    }
    DSDictionary entries;
    for (const auto& [k, v] : value) {
        if (k != "ServerAddresses" && k != "SearchDomains")
            entries[k] = v;
    }
    const std::string record_path = state_path(kRecordName);
    std::optional<ResolverRecord> previous = load_record();
    if (previous && inspect(previous->path).error)
        return fail(with_errno("cannot read " + previous->path, inspect(previous->path).error));
    if (previous && !record_still_ours(*previous)) {
        note("the resolver file " + previous->path +
             " was changed by another program since the daemon wrote it; its saved values are dropped");
        if (!remove_state(record_path))
            return false;
        previous.reset();
    }
    if (!previous) {
        const ResolverManager m = resolver_manager();
        if (m.resolved)
            return fail("the resolver file belongs to " + m.description);
    }
    const std::string path = previous ? previous->path : settings_.resolver_path;
    const ResolverNow now = inspect(path);
    if (now.error)
        return fail(with_errno("cannot read " + path, now.error));
    if (!now.exists)
        return fail("there is no resolver file at " + path + " to change and put back");
    const std::string base = previous ? previous->original : now.text;
    const DSDictionary b = parse_resolver(base);
    const bool back = strings_of(b, "ServerAddresses") == servers && strings_of(b, "SearchDomains") == search;

    ResolverRecord r;
    if (previous) {
        r = *previous;
    } else {
        r.path = path;
        r.link = now.link;
        r.link_text = now.link_text;
        // A link is replaced only where its folder can be written.
        r.through = now.link && ::access(directory_of(path).c_str(), W_OK) != 0;
        r.mode = now.link && !r.through ? 0644 : now.mode;
        r.original = now.text;
    }
    if (back) {
        // Back to where it started: the very bytes, or the same link.
        if (previous && !put_resolver_back(*previous))
            return false;
        if (entries.empty())
            return remove_state(record_path);
        const ResolverNow restored = inspect(path);
        r.replaced = r.written = restored.text;
        r.entries = entries;
        return save_record(r);
    }

    std::string out = std::string(kHeader) + "\n";
    if (!search.empty()) {
        out += "search";
        for (const auto& s : search)
            out += " " + s;
        out += "\n";
    }
    for (const auto& s : servers)
        out += "nameserver " + s + "\n";
    std::istringstream in(base);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        ls >> word;
        if (word == "nameserver" || word == "search" || line.rfind(kHeader, 0) == 0)
            continue;
        out += line + "\n";
    }
    r.replaced = now.text;
    r.written = out;
    r.entries = entries;
    // What puts it back is on disk before the file changes.
    if (!save_record(r))
        return false;
    if (now.text == out && !(now.link && !r.through))
        return true;
    const std::string target = r.through ? link_target(path) : path;
    if (target.empty() || !write_file_atomic(target, out, r.mode)) {
        const std::string why = with_errno(
            target.empty()
                ? "the symbolic link " + path + " points at nothing and its folder cannot be written"
                : "cannot write " + target,
            target.empty() ? ENOENT : errno);
        if (previous)
            save_record(*previous);
        else
            remove_state(record_path);
        return fail(why);
    }
    return true;
}

// ---- systemd-resolved devices

std::optional<DSDictionary> LinuxDynamicStore::copy_link(const std::string& key, const DSDictionary& saved) {
    const std::string name = text_of(saved, "InterfaceName");
    const auto index = saved.find("InterfaceIndex");
    DSDictionary d{{"InterfaceName", name}};
    char now[IF_NAMESIZE] = {};
    if (index == saved.end() || !std::holds_alternative<int32_t>(index->second))
        return d;
    const int ifindex = std::get<int32_t>(index->second);
    if (::if_indextoname(static_cast<unsigned>(ifindex), now) == nullptr || name != now)
        return d;
    std::map<int, LinkDns> links;
    if (resolved().links(links))
        return d;
    const LinkDns& mine = links[ifindex];
    std::vector<std::string> match, search;
    for (const auto& [domain, routing] : mine.domains)
        (routing ? match : search).push_back(routing && domain == "." ? std::string() : domain);
    if (!mine.servers.empty())
        d["ServerAddresses"] = mine.servers;
    if (!match.empty())
        d["SupplementalMatchDomains"] = match;
    if (!search.empty())
        d["SearchDomains"] = search;
    return d;
}

bool LinuxDynamicStore::set_link(const std::string& key, const DSDictionary& value) {
    const std::string name = text_of(value, "InterfaceName");
    const int ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
    if (ifindex <= 0)
        return fail("there is no network device \"" + shown(name) + "\" to give DNS servers to");
    LinkDns dns;
    for (const auto& s : strings_of(value, "ServerAddresses")) {
        unsigned char bytes[16];
        if (inet_pton(AF_INET, s.c_str(), bytes) != 1 && inet_pton(AF_INET6, s.c_str(), bytes) != 1)
            return fail("not a DNS server address: \"" + shown(s) + "\"");
        dns.servers.push_back(s);
    }
    const auto match = strings_of(value, "SupplementalMatchDomains");
    for (const auto& m : match)
        dns.domains.emplace_back(m.empty() ? "." : m, true);
    for (const auto& s : strings_of(value, "SearchDomains"))
        dns.domains.emplace_back(s, false);
    dns.default_route = match.empty() || std::find(match.begin(), match.end(), "") != match.end();
    DSDictionary saved = value;
    saved["InterfaceIndex"] = int32_t{ifindex};
    // Which device to revert is on disk before the device has anything.
    if (!write_state(key_path(key), dict_json(saved)))
        return false;
    // A device that has just appeared may not be known to the service yet:
    // it learns of devices from the kernel's own messages, a moment later.
    std::optional<BusError> error;
    for (int attempt = 0; attempt < 40; ++attempt) {
        error = resolved().set_link(ifindex, dns);
        if (!error || !error->is(ResolvedClient::kNoSuchLink))
            break;
        ::usleep(50 * 1000);
    }
    if (error) {
        resolved().revert_link(ifindex);
        remove_state(key_path(key));
        return fail("systemd-resolved did not take the DNS servers of " + name + ": " + error->text());
    }
    return true;
}

bool LinuxDynamicStore::remove_link(const std::string& key, const DSDictionary& saved) {
    const std::string name = text_of(saved, "InterfaceName");
    const auto index = saved.find("InterfaceIndex");
    char now[IF_NAMESIZE] = {};
    // A device that is gone took its settings with it; an index now used by
    // another device is not ours to revert.
    if (index != saved.end() && std::holds_alternative<int32_t>(index->second) &&
        ::if_indextoname(static_cast<unsigned>(std::get<int32_t>(index->second)), now) != nullptr &&
        name == now) {
        if (auto error = resolved().revert_link(std::get<int32_t>(index->second))) {
            if (!ResolvedClient::gone(*error))
                return fail("systemd-resolved did not revert " + name + ": " + error->text());
        }
    }
    return remove_state(key_path(key));
}

namespace {
bool names_link(const std::optional<DSDictionary>& d) {
    return d && d->count("InterfaceName") && d->count("InterfaceIndex");
}
}  // namespace

std::optional<DSDictionary> LinuxDynamicStore::copy_value(const std::string& key) {
    if (key == "State:/Network/Global/IPv4")
        return read_global_ipv4();
    if (key == "State:/Network/Global/IPv6")
        return read_global_ipv6();
    std::lock_guard<std::mutex> l(mutex_);
    migrate_legacy();
    if (is_resolver_key(key))
        return copy_resolver(service_of(key));
    auto saved = load_key(key);
    if (is_service_dns_key(key) && names_link(saved))
        return copy_link(key, *saved);
    return saved;
}

bool LinuxDynamicStore::set_value(const std::string& key, const DSDictionary& value) {
    t_error.clear();
    if (key.rfind("State:/Network/Global/", 0) == 0)
        return fail(key + " follows the routing table and cannot be written");
    std::lock_guard<std::mutex> l(mutex_);
    if (!migrate_legacy())
        return false;
    if (is_resolver_key(key))
        return set_resolver(value);
    if (is_service_dns_key(key)) {
        const auto saved = load_key(key);
        const bool to_device = value.count("InterfaceName") > 0 && dns_per_interface();
        if (names_link(saved) &&
            !(to_device && text_of(*saved, "InterfaceName") == text_of(value, "InterfaceName")) &&
            !remove_link(key, *saved)) {
            return false;
        }
        if (to_device)
            return set_link(key, value);
    }
    return write_state(key_path(key), dict_json(value));
}

bool LinuxDynamicStore::remove_value(const std::string& key) {
    t_error.clear();
    if (key.rfind("State:/Network/Global/", 0) == 0)
        return fail(key + " follows the routing table and cannot be removed");
    // The resolver file is never removed: the key's absence is a file without
    // servers and domains, which brings the original bytes back when they were
    // saved.
    if (is_resolver_key(key))
        return set_value(key, DSDictionary{});
    std::lock_guard<std::mutex> l(mutex_);
    if (!migrate_legacy())
        return false;
    const auto saved = load_key(key);
    if (!saved)
        return fail("nothing is stored under " + key);
    if (is_service_dns_key(key) && names_link(saved))
        return remove_link(key, *saved);
    return remove_state(key_path(key));
}

// ---- process-wide store

using ProcessStore = ProcessWide<DynamicStore, LinuxDynamicStore>;

DynamicStore& dynamic_store() {
    return ProcessStore::get();
}

void set_dynamic_store(DynamicStore* store) {
    ProcessStore::replace(store);
}

}  // namespace zvproxy
