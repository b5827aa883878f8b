#pragma once

#include <functional>
#include <sstream>
#include <string>

namespace zvproxy {

// Severities of the TUN code's records (as zvproxy::Logger numbers them).
enum TunLogSeverity {
    TUN_TRACE = 0,
    TUN_DEBUG = 1,
    TUN_INFO = 2,
    TUN_WARNING = 3,
    TUN_ERROR = 4,
    TUN_FATAL = 5
};

// Writes one record carrying its source file and line. Every record is
// formatted and handed to the logger, whose sinks pick by severity.
void tun_log_write(int severity, const char* file, int line, const std::string& text);

// Tests observe the records through this hook; it sees every record, whatever
// the logger's own level. Pass an empty function to remove it.
using TunLogObserver = std::function<void(int severity, const std::string& text)>;
void tun_log_set_observer(TunLogObserver observer);

}  // namespace zvproxy

#define ZV_TUNLOG_(sev, expr)                                                    \
    do {                                                                         \
        std::ostringstream zv_tun_log_os_;                                       \
        zv_tun_log_os_ << expr;                                                  \
        ::zvproxy::tun_log_write(sev, __FILE__, __LINE__, zv_tun_log_os_.str()); \
    } while (0)

#define TUN_LOG_ERROR(expr) ZV_TUNLOG_(::zvproxy::TUN_ERROR, expr)
#define TUN_LOG_INFO(expr) ZV_TUNLOG_(::zvproxy::TUN_INFO, expr)
#define TUN_LOG_DEBUG(expr) ZV_TUNLOG_(::zvproxy::TUN_DEBUG, expr)
