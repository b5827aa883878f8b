#pragma once

// The engine's log lines of one test, collected from the start of the test
// with every level on, for checks on what the engine said.

#include <mutex>
#include <string>
#include <vector>

#include "daemon/common/plumoLog.h"

namespace zvtest {

class LogLines {
  public:
    LogLines() {
        log()->shutdown();
        log()->init([this](const std::string& line) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_lines.push_back(line);
        });
        log()->setLevel(0);
    }
    ~LogLines() {
        log()->setLevel(2);
        log()->shutdown();
    }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    bool has(const std::string& text) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& line : m_lines) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

  private:
    static zvproxy::PlumoLog* log() { return zvproxy::Singleton<zvproxy::PlumoLog>::instance(); }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace zvtest
