#pragma once

// Collects the engine log lines written while a test runs, as (level, text).

#include <ostream>
#include <string>
#include <vector>

#include "daemon/common/plumoLog.h"

namespace zvproxy::testing {

struct LogLine {
    std::string level;  // "error", "info", "debug", ...
    std::string text;   // the message without time stamp, logger name or line feed

    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) {
    *os << l.level << ": " << l.text;
}

class LogCapture {
  public:
    LogCapture() {
        log()->shutdown();
        log()->init([this](const std::string& line) { m_lines.push_back(split(line)); });
        log()->setLevel(1);  // debug lines are part of what the checks and readers promise
    }
    ~LogCapture() {
        log()->setLevel(2);
        log()->shutdown();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& lines() const { return m_lines; }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : m_lines) {
            out.push_back(l.text);
        }
        return out;
    }
    std::vector<std::string> texts(const std::string& level) const {
        std::vector<std::string> out;
        for (const auto& l : m_lines) {
            if (l.level == level) {
                out.push_back(l.text);
            }
        }
        return out;
    }
    void clear() { m_lines.clear(); }

  private:
    static PlumoLog* log() { return Singleton<PlumoLog>::instance(); }

    // "[2026-01-01 00:00:00.000] [proxy] [error] text\n"
    static LogLine split(std::string line) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        LogLine out;
        auto a = line.find("] [");
        auto b = a == std::string::npos ? a : line.find("] [", a + 3);
        auto c = b == std::string::npos ? b : line.find("] ", b + 3);
        if (c == std::string::npos) {
            out.text = line;
            return out;
        }
        out.level = line.substr(b + 3, c - b - 3);
        out.text = line.substr(c + 2);
        return out;
    }

    std::vector<LogLine> m_lines;
};

}  // namespace zvproxy::testing
