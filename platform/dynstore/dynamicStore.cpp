#include "platform/dynstore/dynamicStore.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace zvproxy {

// ---- files

bool read_file(const std::string& path, std::string& data) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    data = ss.str();
    return true;
}

namespace {

bool write_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

bool write_in_place(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool ok = write_all(fd, data) && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

void make_dirs(const std::string& dir) {
    std::string cur;
    for (size_t i = 0; i < dir.size(); ++i) {
        cur += dir[i];
        if ((dir[i] == '/' && i > 0) || i + 1 == dir.size())
            ::mkdir(cur.c_str(), 0700);
    }
}

}  // namespace

bool write_file_atomic(const std::string& path, const std::string& data, unsigned mode) {
    // A name of its own for every write: two writers of the same file (two
    // engines in two namespaces whose resolver files are bind-mounted from
    // one directory) must never share, truncate or unlink each other's copy.
    // The writer's pid is part of the name, so that the copy of a writer that
    // was killed before its rename can be told from one still being written
    // (remove_stale_temporaries).
    std::string tmp = path + kTemporaryInfix + std::to_string(::getpid()) + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        // A file that is writable in a folder that is not (the service's
        // ReadWritePaths= in a read-only /etc): rewrite it where it stands.
        if (errno == EROFS || errno == EACCES)
            return write_in_place(path, data);
        return false;
    }
    bool ok = write_all(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    ::close(fd);
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0)
        return true;
    const int saved = errno;
    ::unlink(tmp.c_str());
    // A bind-mounted file cannot be renamed over: rewrite it where it stands.
    if (ok && (saved == EBUSY || saved == EXDEV))
        return write_in_place(path, data);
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

void write_dict(rapidjson::Writer<rapidjson::StringBuffer>& w, const DSDictionary& d) {
    w.StartObject();
    for (const auto& [k, v] : d) {
        w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
        if (const auto* s = std::get_if<std::string>(&v)) {
            w.String(s->c_str(), static_cast<rapidjson::SizeType>(s->size()));
        } else if (const auto* i = std::get_if<int32_t>(&v)) {
            w.Int(*i);
        } else {
            w.StartArray();
            for (const auto& e : std::get<std::vector<std::string>>(v)) {
                w.String(e.c_str(), static_cast<rapidjson::SizeType>(e.size()));
            }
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

bool is_resolver_key(const std::string& key) {
    static const std::string prefix = "Setup:/Network/Service/";
    static const std::string suffix = "/DNS";
    return key.size() > prefix.size() + suffix.size() && key.compare(0, prefix.size(), prefix) == 0 &&
           key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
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

}  // namespace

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

void LinuxDynamicStore::remove_stale_temporaries() {
    zvproxy::remove_stale_temporaries(settings_.state_dir, "");
    const std::string resolver = resolver_file();
    const size_t slash = resolver.rfind('/');
    if (slash == std::string::npos)
        zvproxy::remove_stale_temporaries(".", resolver);
    else
        zvproxy::remove_stale_temporaries(resolver.substr(0, slash + 1), resolver.substr(slash + 1));
}

std::string LinuxDynamicStore::state_path(const std::string& name) const {
    return settings_.state_dir + name;
}

std::string LinuxDynamicStore::resolver_file() const {
    // A resolver file that is a link (to a resolver daemon's file, say) is
    // edited where it points, so that the link itself survives.
    char real[PATH_MAX];
    if (::realpath(settings_.resolver_path.c_str(), real))
        return real;
    return settings_.resolver_path;
}

std::map<std::string, DSDictionary> LinuxDynamicStore::load_generic() {
    std::map<std::string, DSDictionary> all;
    std::string text;
    if (!read_file(state_path("store.json"), text))
        return all;
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject())
        return all;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        all[std::string(it->name.GetString(), it->name.GetStringLength())] = read_dict(it->value);
    }
    return all;
}

bool LinuxDynamicStore::save_generic(const std::map<std::string, DSDictionary>& all) {
    if (all.empty()) {
        ::unlink(state_path("store.json").c_str());
        return true;
    }
    make_dirs(settings_.state_dir);
    rapidjson::StringBuffer sb;
    rapidjson::Writer<rapidjson::StringBuffer> w(sb);
    w.StartObject();
    for (const auto& [k, d] : all) {
        w.Key(k.c_str(), static_cast<rapidjson::SizeType>(k.size()));
        write_dict(w, d);
    }
    w.EndObject();
    return write_file_atomic(state_path("store.json"), sb.GetString(), 0600);
}

std::optional<DSDictionary> LinuxDynamicStore::copy_value(const std::string& key) {
    if (key == "State:/Network/Global/IPv4")
        return read_global_ipv4();
    if (key == "State:/Network/Global/IPv6")
        return read_global_ipv6();
    std::lock_guard<std::mutex> l(mutex_);
    if (is_resolver_key(key)) {
        std::string text;
        DSDictionary d;
        if (read_file(resolver_file(), text))
            d = parse_resolver(text);
        std::string extra;
        if (read_file(state_path("resolver.json"), extra)) {
            rapidjson::Document doc;
            doc.Parse(extra.c_str(), extra.size());
            if (!doc.HasParseError()) {
                for (auto& [k, v] : read_dict(doc))
                    d[k] = v;
            }
        }
        return d;
    }
    auto all = load_generic();
    auto it = all.find(key);
    if (it == all.end())
        return std::nullopt;
    return it->second;
}

bool LinuxDynamicStore::write_resolver(const DSDictionary& value) {
    const std::string path = resolver_file();
    std::string current;
    read_file(path, current);
    const auto servers = strings_of(value, "ServerAddresses");
    const auto search = strings_of(value, "SearchDomains");
    for (const auto& s : servers) {
        if (!resolver_word_ok(s))
            return false;
    }
    for (const auto& s : search) {
        if (!resolver_word_ok(s))
            return false;
    }

    make_dirs(settings_.state_dir);
    const std::string orig_path = state_path("resolver.orig");
    std::string orig;
    const bool have_orig = read_file(orig_path, orig);
    if (have_orig) {
        const DSDictionary o = parse_resolver(orig);
        if (strings_of(o, "ServerAddresses") == servers && strings_of(o, "SearchDomains") == search) {
            // Back to where we started: put the very bytes back.
            if (!write_file_atomic(path, orig))
                return false;
            ::unlink(orig_path.c_str());
            return true;
        }
    } else {
        const DSDictionary c = parse_resolver(current);
        if (strings_of(c, "ServerAddresses") == servers && strings_of(c, "SearchDomains") == search)
            return true;
        if (!write_file_atomic(orig_path, current, 0600))
            return false;
    }

    std::string out = "# written by com.vorel.Pondrake.helper; restored when it stops\n";
    if (!search.empty()) {
        out += "search";
        for (const auto& s : search)
            out += " " + s;
        out += "\n";
    }
    for (const auto& s : servers)
        out += "nameserver " + s + "\n";
    std::istringstream in(have_orig ? orig : current);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        ls >> word;
        if (word == "nameserver" || word == "search" ||
            line.rfind("# written by com.vorel.Pondrake.helper", 0) == 0) {
            continue;
        }
        out += line + "\n";
    }
    return write_file_atomic(path, out);
}

bool LinuxDynamicStore::set_value(const std::string& key, const DSDictionary& value) {
    if (key.rfind("State:/Network/Global/", 0) == 0)
        return false;
    std::lock_guard<std::mutex> l(mutex_);
    if (is_resolver_key(key)) {
        DSDictionary extra;
        for (const auto& [k, v] : value) {
            if (k != "ServerAddresses" && k != "SearchDomains")
                extra[k] = v;
        }
        // The saved values go first: after a crash between the two writes the
        // next start must still find what to restore.
        const std::string extra_path = state_path("resolver.json");
        if (extra.empty()) {
            if (!write_resolver(value))
                return false;
            ::unlink(extra_path.c_str());
            return true;
        }
        make_dirs(settings_.state_dir);
        rapidjson::StringBuffer sb;
        rapidjson::Writer<rapidjson::StringBuffer> w(sb);
        write_dict(w, extra);
        if (!write_file_atomic(extra_path, sb.GetString(), 0600))
            return false;
        return write_resolver(value);
    }
    auto all = load_generic();
    all[key] = value;
    return save_generic(all);
}

bool LinuxDynamicStore::remove_value(const std::string& key) {
    if (key.rfind("State:/Network/Global/", 0) == 0)
        return false;
    // The resolver file is never removed: the key's absence is a file without
    // servers and domains, which brings the original bytes back when they were
    // saved.
    if (is_resolver_key(key))
        return set_value(key, DSDictionary{});
    std::lock_guard<std::mutex> l(mutex_);
    auto all = load_generic();
    if (all.erase(key) == 0)
        return false;
    return save_generic(all);
}

// ---- process-wide store

namespace {
std::atomic<DynamicStore*> g_store{nullptr};
}

DynamicStore& dynamic_store() {
    static LinuxDynamicStore linux_store;
    DynamicStore* s = g_store.load();
    return s ? *s : linux_store;
}

void set_dynamic_store(DynamicStore* store) {
    g_store.store(store);
}

}  // namespace zvproxy
