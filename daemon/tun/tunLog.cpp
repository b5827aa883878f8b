/*
 * Passes each TUN record to the observer, if one is set, and then to the shared logger with its
 * file and line.
 */
#include "daemon/tun/tunLog.h"

#include <atomic>
#include <mutex>

#include "daemon/common/logger.h"

namespace zvproxy {

namespace {
std::mutex g_observer_mutex;
TunLogObserver g_observer;
std::atomic<bool> g_has_observer{false};
}  // namespace

void tun_log_set_observer(TunLogObserver observer) {
    std::lock_guard<std::mutex> lock(g_observer_mutex);
    g_observer = std::move(observer);
    g_has_observer = static_cast<bool>(g_observer);
}

void tun_log_write(int severity, const char* file, int line, const std::string& text) {
    if (g_has_observer) {
        std::lock_guard<std::mutex> lock(g_observer_mutex);
        // Looked at again under the lock, as the observer may have gone since the flag was read.
        // It runs with the mutex held, so it must not write records itself.
        if (g_observer)
            g_observer(severity, text);
    }
    BOOST_LOG_SEV(Logger::instance().source(), static_cast<Logger::severity_level>(severity))
        << ::boost::log::add_value("File", std::string(file)) << ::boost::log::add_value("Line", line)
        << text;
}

}  // namespace zvproxy
