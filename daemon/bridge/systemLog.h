#pragma once

#include <string>

namespace zvproxy {

// The daemon's system log (syslog, ident "wlm-helper"). Lines may also be
// mirrored to standard error for foreground runs and tests. Callers mask
// documents before they log them; every line is masked once more here.
class SystemLog {
  public:
    static void open(bool mirrorToStderr);
    static void write(const std::string& line);
    static void writef(const char* format, ...) __attribute__((format(printf, 1, 2)));
};

}  // namespace zvproxy
