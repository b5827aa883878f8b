/*
 * Puts each line through maskSecretsInLine first, then sends the result to syslog and, when
 * mirroring is on, to standard error.
 */
#include "daemon/bridge/systemLog.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "daemon/bridge/secretMask.h"

namespace zvproxy {

namespace {
std::atomic<bool> g_mirror{false};
std::mutex g_mutex;
}  // namespace

void SystemLog::open(bool mirrorToStderr) {
    g_mirror = mirrorToStderr;
    openlog("wlm-helper", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void SystemLog::write(const std::string& line) {
    std::string safe = maskSecretsInLine(line);
    // Passed as an argument, since a percent sign in the line would otherwise be read as a format.
    syslog(LOG_NOTICE, "%s", safe.c_str());
    if (g_mirror) {
        std::lock_guard<std::mutex> lock(g_mutex);
        fprintf(stderr, "%s\n", safe.c_str());
        fflush(stderr);
    }
}

void SystemLog::writef(const char* format, ...) {
    // Longer text is cut to 4095 bytes plus the terminator.
    char buffer[4096];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    write(buffer);
}

}  // namespace zvproxy
