/*
 * Gives divert tests scoped control of process-wide state. One object redirects the staging
 * directory to a fresh temporary one, another snapshots client settings, and both put the old
 * values back when destroyed. Since the settings are shared, overlapping objects must be destroyed
 * in reverse order of construction, as plain locals are.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/common/clientConfigure.h"
#include "daemon/divert/divertFiles.h"

namespace divertTest {

// A staging directory of its own for one test; the divert settings point
// at it while the object lives.
class StagingDir {
  public:
    StagingDir() {
        char name[] = "/tmp/divert-stage-XXXXXX";
        // mkdtemp overwrites the X's in place, so the template must be a writable array, not a
        // string literal.
        char* made = ::mkdtemp(name);
        m_path = made != nullptr ? made : "/tmp/divert-stage-failed";
        m_previous = zvproxy::divertSettings().stagingDirectory;
        // The setting ends in a slash while path() does not; callers of path() add their own.
        zvproxy::divertSettings().stagingDirectory = m_path + "/";
    }
    ~StagingDir() {
        zvproxy::divertSettings().stagingDirectory = m_previous;
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::ofstream out(file(name), std::ios::binary);
        out << bytes;
        // The stream closes as the function returns, so the bytes are flushed before the caller
        // uses the path.
        return file(name);
    }

  private:
    std::string m_path;
    std::string m_previous;
};

// Settings the filter reads, put back after each test.
class SettingsGuard {
  public:
    // Only copies; the test changes settings afterwards. A field not saved here keeps the test's
    // value.
    SettingsGuard() {
        auto* c = zvproxy::Singleton<zvproxy::ClientConfigure>::instance();
        m_mode = c->mode;
        m_exclusive = c->isExclusiveNode;
        m_cn2 = c->cn2DownloadActive;
        m_mmdb = c->mmdbPath;
        m_rpcAddress = c->divertRpcAddress;
        m_rpcPort = c->divertRpcPort;
        m_hostMonitor = c->enableHostMonitor;
    }
    ~SettingsGuard() {
        auto* c = zvproxy::Singleton<zvproxy::ClientConfigure>::instance();
        c->mode = m_mode;
        c->isExclusiveNode = m_exclusive;
        c->cn2DownloadActive = m_cn2;
        c->mmdbPath = m_mmdb;
        c->divertRpcAddress = m_rpcAddress;
        c->divertRpcPort = m_rpcPort;
        c->enableHostMonitor = m_hostMonitor;
    }

  private:
    uint32_t m_mode;
    bool m_exclusive;
    bool m_cn2;
    std::string m_mmdb;
    std::string m_rpcAddress;
    uint32_t m_rpcPort;
    bool m_hostMonitor;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Unformatted iterators keep whitespace and line endings; a file that cannot be opened gives
    // an empty string.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace divertTest
