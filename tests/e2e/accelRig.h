#pragma once

// The acceleration test network (testbed/accel/accelnet.sh) with the helper
// daemon in its client namespace (testbed/accel/helperd.sh), driven from a
// test through the same scripts the demo and the benchmark use. Every script
// and tool runs with a time-out, so no case can hang.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/command/commandRunner.h"

#ifndef ZV_ACCEL_DIR
#error "ZV_ACCEL_DIR must name testbed/accel"
#endif
#ifndef ZV_BUILD_DIR
#error "ZV_BUILD_DIR must name the build directory"
#endif

namespace zvtest {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string lastLines(const std::string& text, size_t count) {
    size_t at = text.size();
    for (size_t n = 0; n <= count && at != std::string::npos && at > 0; ++n) {
        at = text.rfind('\n', at - 1);
    }
    // (An empty text has no line to cut.)
    return at == std::string::npos || at == text.size() ? text : text.substr(at + 1);
}

// "key=value" (a whole number, maybe negative) out of a probe's result line;
// -1 when missing.
inline long fieldOf(const std::string& line, const std::string& key) {
    std::smatch match;
    const std::regex pattern("(^| )" + key + "=(-?[0-9]+)");
    return std::regex_search(line, match, pattern) ? std::stol(match[2].str()) : -1;
}

struct Result {
    int status = -1;
    std::string output;
    bool ok() const { return status == 0; }
};

// Runs argv (no shell) and answers its status and output; killed after timeout.
inline Result runFor(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    zvproxy::LinuxCommandRunner runner(timeout);
    Result r;
    r.status = runner.run(argv, r.output);
    return r;
}

// The state of the client namespace that an acceleration changes.
struct SystemSnapshot {
    std::string addresses, routes, resolver;
    bool operator==(const SystemSnapshot&) const = default;
};

class AccelRig {
  public:
    static constexpr const char* kRelayIp = "10.201.4.2";
    static constexpr const char* kClientIp = "10.201.1.2";
    static constexpr const char* kGameIp = "10.201.2.2";
    static constexpr const char* kLanIp = "10.201.2.3";
    static constexpr const char* kNearIp = "10.201.2.4";

    // prefix: unique per test case (namespaces and the run directory carry it).
    explicit AccelRig(std::string prefix) : m_prefix(std::move(prefix)) {}
    ~AccelRig() { down(); }
    AccelRig(const AccelRig&) = delete;
    AccelRig& operator=(const AccelRig&) = delete;

    static std::string accelDir() { return ZV_ACCEL_DIR; }
    static std::string buildDir() { return ZV_BUILD_DIR; }
    static std::string tool(const std::string& relative) { return buildDir() + "/" + relative; }

    const std::string& prefix() const { return m_prefix; }
    std::string client() const { return m_prefix + "-c"; }
    std::string stateDir() const { return "/tmp/zvaccel-" + m_prefix; }
    std::string daemonDir() const { return stateDir() + "/daemon"; }
    // The daemon's own directories in the run directory (helperd.sh's
    // settings). The daemon, held to its unit, sees that run directory in the
    // unit's state folder: its staging directory is named there.
    std::string stagingDir() const { return "/var/lib/com.vorel.Pondrake.helper/divert"; }
    std::string savedStateDir() const { return daemonDir() + "/state"; }
    std::string managementSocket() const { return daemonDir() + "/run/management/management.sock"; }
    std::string logOf(const std::string& service) const { return stateDir() + "/logs/" + service + ".log"; }
    std::string daemonLog() const { return daemonDir() + "/daemon.log"; }
    std::string watchLog() const { return daemonDir() + "/watch.log"; }
    std::string resolverFile() const { return "/etc/netns/" + client() + "/resolv.conf"; }

    Result up(const std::vector<std::string>& options = {}) {
        std::vector<std::string> argv = {"/bin/bash", accelDir() + "/accelnet.sh", "up", m_prefix,
                                         buildDir()};
        argv.insert(argv.end(), options.begin(), options.end());
        Result r = runFor(argv, std::chrono::seconds(90));
        m_up = true;
        return r;
    }
    void down() {
        if (!m_up) {
            return;
        }
        stopDaemon();
        runFor({"/bin/bash", accelDir() + "/accelnet.sh", "down", m_prefix}, std::chrono::seconds(60));
        m_up = false;
    }
    Result net(const std::vector<std::string>& args,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::string> argv = {"/bin/bash", accelDir() + "/accelnet.sh"};
        argv.push_back(args.at(0));
        argv.push_back(m_prefix);
        argv.insert(argv.end(), args.begin() + 1, args.end());
        return runFor(argv, timeout);
    }
    Result impair(const std::string& command) {
        std::vector<std::string> args = {"impair"};
        std::istringstream words(command);
        for (std::string w; words >> w;) {
            args.push_back(w);
        }
        return net(args);
    }

    Result startDaemon() { return helperd({"start", m_prefix, buildDir()}, std::chrono::seconds(40)); }
    Result stopDaemon() { return helperd({"stop", m_prefix}, std::chrono::seconds(90)); }
    Result killDaemon() { return helperd({"kill", m_prefix}, std::chrono::seconds(20)); }
    bool daemonAlive() { return helperd({"alive", m_prefix}, std::chrono::seconds(10)).ok(); }
    // Whether the running daemon is held to its systemd unit (what is wrong when not).
    Result daemonHeld() { return helperd({"held", m_prefix}, std::chrono::seconds(10)); }
    Result ctl(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ctl", m_prefix};
        argv.insert(argv.end(), args.begin(), args.end());
        return helperd(argv, std::chrono::seconds(40));
    }
    std::string status() { return trimmed(helperd({"status", m_prefix}, std::chrono::seconds(30)).output); }
    bool waitStatus(int status, std::chrono::seconds timeout) {
        return helperd({"wait-status", m_prefix, std::to_string(status), std::to_string(timeout.count())},
                       timeout + std::chrono::seconds(30))
            .ok();
    }

    // A program inside the client namespace.
    Result inClient(const std::vector<std::string>& argv,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::vector<std::string> full = {"/sbin/ip", "netns", "exec", client()};
        full.insert(full.end(), argv.begin(), argv.end());
        return runFor(full, timeout);
    }

    SystemSnapshot snapshot() {
        SystemSnapshot s;
        s.addresses = inClient({"/sbin/ip", "-o", "addr"}).output;
        s.routes = inClient({"/sbin/ip", "route"}).output;
        s.resolver = readText(resolverFile());
        return s;
    }
    bool utunUp() {
        const Result r = inClient({"/sbin/ip", "-o", "link", "show", "dev", "utun0"});
        return r.ok() && r.output.find(",UP") != std::string::npos;
    }

    // Writes a document into the run directory; answers its path.
    std::string writeDocument(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(stateDir() + "/docs");
        const std::string path = stateDir() + "/docs/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // What the reader of a failure needs: the tail of every log.
    std::string logs() {
        std::string out;
        for (const char* service : {"relay", "hop", "game", "dns-home", "dns-relay"}) {
            out += "--- " + std::string(service) + "\n" + lastLines(readText(logOf(service)), 15);
        }
        out += "--- daemon\n" + lastLines(readText(daemonLog()), 40);
        out += "--- watch\n" + lastLines(readText(watchLog()), 25);
        return out;
    }

    // Waits until a file's text holds `needle` (bounded).
    static bool waitForText(const std::string& path, const std::string& needle,
                            std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            if (readText(path).find(needle) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }

    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
            text.pop_back();
        }
        return text;
    }

  private:
    Result helperd(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
        std::vector<std::string> argv = {"/bin/bash", accelDir() + "/helperd.sh"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runFor(argv, timeout);
    }

    std::string m_prefix;
    bool m_up = false;
};

}  // namespace zvtest
