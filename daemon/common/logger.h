#pragma once

#include <boost/log/sinks/sink.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/utility/manipulators/add_value.hpp>
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <type_traits>

namespace zvproxy {

// Names of Logger::severity_level 0 to 5, narrow and wide; 8 characters a slot.
inline constexpr char severity_level_names[6][8] = {"trace", "debug", "info", "warning", "error", "fatal"};
inline constexpr wchar_t severity_level_wnames[6][8] = {L"trace",   L"debug", L"info",
                                                        L"warning", L"error", L"fatal"};

// The TUN code's log, on boost.log. Records carry a severity and the "File"
// and "Line" attributes (see ZV_TUN_LOG). By default no sink is added: records
// go only to boost.log's default output. enableFile() adds the rotating file.
class Logger {
  public:
    enum severity_level : int { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };
    using source_type = boost::log::sources::severity_logger_mt<severity_level>;

    // Where the daemon keeps its logs unless a setting says otherwise.
    static constexpr const char* kDefaultDirectory = "/var/log/com.vorel.Pondrake.helper/";
    static constexpr const char* kFilePattern = "HarnvikVpn%2N.log";
    static constexpr uintmax_t kRotationSize = 10 * 1024 * 1024;
    static constexpr unsigned kMaxFiles = 10;
    static constexpr unsigned kDirectoryMode = 0750;
    static constexpr unsigned kFileMode = 0640;

    static Logger& instance();
    source_type& source() { return m_source; }

    // The name of a severity, or null for a value outside 0 to 5.
    static const char* severityName(int level) noexcept;
    static const wchar_t* severityWideName(int level) noexcept;

    // Adds the rotating file sink "HarnvikVpn%2N.log" in directory, which must
    // be absolute (a path relative to the daemon's working directory is
    // refused); the directory is created when missing. Records below minimum
    // are not written to the file. Replaces an earlier file sink. On failure
    // returns false and, when error is given, says why.
    // The records name the account and the device: every log file is made
    // 0640, and the directory 0750 when it is made here or holds nothing but
    // these files (a shared directory keeps its mode), owned by root and
    // `group` when the process runs as root and the group exists (else the
    // group is left as it is), so that only root and that group read them.
    // In a directory of its own a new file is out of reach from the start.
    bool enableFile(const std::string& directory, severity_level minimum = trace,
                    std::string* error = nullptr, const std::string& group = {});
    // Flushes and removes the file sink, if any.
    void disableFile();
    // Writes what the file sink holds to disk.
    void flush();

    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

  private:
    Logger();
    ~Logger();

    boost::shared_ptr<boost::log::sinks::sink> m_consoleSink;  // never filled
    boost::shared_ptr<boost::log::sinks::sink> m_fileSink;
    source_type m_source;
    std::mutex m_sinkMutex;
};

template <typename CharT, typename Traits>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& out,
                                              Logger::severity_level level) {
    int value = static_cast<int>(level);
    if (value >= 0 && value <= 5) {
        if constexpr (std::is_same_v<CharT, wchar_t>) {
            out << severity_level_wnames[value];
        } else {
            out << severity_level_names[value];
        }
    } else {
        out << value;
    }
    return out;
}

}  // namespace zvproxy

// Opens a TUN log record at a severity (trace, debug, info, warning, error,
// fatal) with the caller's file and line; nothing is formatted when no sink
// takes the record:  ZV_TUN_LOG(error) << "TUN Read Error: " << text;
#define ZV_TUN_LOG(severity)                                                           \
    BOOST_LOG_SEV(::zvproxy::Logger::instance().source(), ::zvproxy::Logger::severity) \
        << ::boost::log::add_value("File", std::string(__FILE__))                      \
        << ::boost::log::add_value("Line", static_cast<int>(__LINE__))
#define ZV_TUN_TRACE ZV_TUN_LOG(trace)
#define ZV_TUN_DEBUG ZV_TUN_LOG(debug)
#define ZV_TUN_INFO ZV_TUN_LOG(info)
#define ZV_TUN_WARN ZV_TUN_LOG(warning)
#define ZV_TUN_ERROR ZV_TUN_LOG(error)
#define ZV_TUN_FATAL ZV_TUN_LOG(fatal)
