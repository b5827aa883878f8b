#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "daemon/common/singleton.h"

namespace spdlog {
class logger;
}

namespace zvproxy {

using LogCallback = std::function<void(const std::string&)>;

// The engine's one log. Lines are formatted printf-style into at most 4095
// characters and handed, synchronously on the writing thread, to the callback
// given to init(). The file and line arguments are accepted for the callers'
// sake but never appear in the line.
class PlumoLog {
  public:
    PlumoLog() = default;

    void init(const LogCallback& callback);
    void setLevel(int level);
    void shutdown();

    void error(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void warn(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void info(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void debug(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
    void trace(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // "DEBUG"/"TRACE" 1, "INFO" 2, "WARN" 3, "ERROR"/"ERR"/"FATAL" 4, anything else 2.
    static int parseLevel(const std::string& name);

  private:
    void write(int level, const char* format, va_list args);

    std::shared_ptr<spdlog::logger> m_logger;
    std::atomic<uint32_t> m_initCount{0};
};

}  // namespace zvproxy

#define ZV_LOG_(lvl, ...) \
    ::zvproxy::Singleton<::zvproxy::PlumoLog>::instance()->lvl(__FILE__, __LINE__, __VA_ARGS__)
#define PLOG_ERROR(...) ZV_LOG_(error, __VA_ARGS__)
#define PLOG_WARN(...) ZV_LOG_(warn, __VA_ARGS__)
#define PLOG_INFO(...) ZV_LOG_(info, __VA_ARGS__)
#define PLOG_DEBUG(...) ZV_LOG_(debug, __VA_ARGS__)
#define PLOG_TRACE(...) ZV_LOG_(trace, __VA_ARGS__)
