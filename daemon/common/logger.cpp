#include "daemon/common/logger.h"

#include <boost/filesystem.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/expressions/predicates/has_attr.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/exception_handler.hpp>
#include <boost/make_shared.hpp>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace zvproxy {

namespace logging = boost::log;
namespace expr = boost::log::expressions;

namespace {
using FileSink = logging::sinks::synchronous_sink<logging::sinks::text_file_backend>;

// The group's id, or -1 when there is no such group (or no name).
gid_t groupId(const std::string& name) {
    if (name.empty()) {
        return static_cast<gid_t>(-1);
    }
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return static_cast<gid_t>(-1);
    }
    return found->gr_gid;
}

// Gives a path the mode and, as root with a known group, root:group. The
// path is not followed when it is a link.
void restrict(const std::string& path, mode_t mode, gid_t gid) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return;
    }
    if (::geteuid() == 0 && gid != static_cast<gid_t>(-1)) {
        [[maybe_unused]] int ignored = ::fchown(fd, 0, gid);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// Whether the directory holds nothing but our log files (it is ours, and an
// earlier version may have left it readable by everyone); a shared directory
// that the settings name keeps its own mode.
bool onlyLogFiles(const boost::filesystem::path& dir) {
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().rfind("HarnvikVpn", 0) != 0) {
            return false;
        }
    }
    return !ec;
}

// Every log file of ours in the directory: the one just opened, the rotated
// ones and those an earlier version left readable by everyone.
void restrictLogFiles(const boost::filesystem::path& dir, gid_t gid) {
    boost::system::error_code ec;
    for (boost::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("HarnvikVpn", 0) == 0 && boost::filesystem::is_regular_file(it->symlink_status())) {
            restrict(it->path().string(), Logger::kFileMode, gid);
        }
    }
}
}  // namespace

Logger::Logger() : m_source(logging::keywords::severity = info) {
    m_source.add_attribute("TimeStamp", logging::attributes::local_clock());
}

Logger::~Logger() {
    disableFile();
}

Logger& Logger::instance() {
    static Logger logger;
    return logger;
}

const char* Logger::severityName(int level) noexcept {
    return level >= 0 && level <= 5 ? severity_level_names[level] : nullptr;
}

const wchar_t* Logger::severityWideName(int level) noexcept {
    return level >= 0 && level <= 5 ? severity_level_wnames[level] : nullptr;
}

bool Logger::enableFile(const std::string& directory, severity_level minimum, std::string* error,
                        const std::string& group) {
    auto fail = [error](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    boost::filesystem::path dir(directory);
    if (directory.empty() || !dir.is_absolute()) {
        return fail("log directory must be an absolute path: \"" + directory + "\"");
    }
    // The file name is a pattern in which '%' starts a placeholder.
    if (directory.find('%') != std::string::npos) {
        return fail("log directory must not contain '%': \"" + directory + "\"");
    }
    try {
        boost::system::error_code ec;
        const bool existed = boost::filesystem::exists(dir, ec);
        boost::filesystem::create_directories(dir, ec);
        if (ec || !boost::filesystem::is_directory(dir)) {
            return fail("cannot use log directory " + directory + ": " + ec.message());
        }
        const gid_t gid = groupId(group);
        if (!existed || onlyLogFiles(dir)) {
            restrict(dir.string(), kDirectoryMode, gid);
        }
        restrictLogFiles(dir, gid);
        auto backend = boost::make_shared<logging::sinks::text_file_backend>(
            logging::keywords::file_name = (dir / kFilePattern).string(),
            logging::keywords::rotation_size = kRotationSize, logging::keywords::open_mode = std::ios::app,
            logging::keywords::auto_flush = true);
        backend->set_file_collector(logging::sinks::file::make_collector(
            logging::keywords::target = dir.string(), logging::keywords::max_files = kMaxFiles));
        backend->scan_for_files();
        // Called once the next file is open, before its first record.
        backend->set_open_handler([dir, gid](std::ostream&) { restrictLogFiles(dir, gid); });

        auto sink = boost::make_shared<FileSink>(backend);
        sink->set_filter(expr::attr<severity_level>("Severity") >= minimum);
        sink->set_formatter(expr::stream
                            << "["
                            << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                                "%Y-%m-%d %H:%M:%S.%f")
                            << "] [" << expr::attr<severity_level>("Severity") << "] "
                            << expr::if_(expr::has_attr<std::string>(
                                   "File"))[expr::stream << "[" << expr::attr<std::string>("File") << ":"
                                                         << expr::attr<int>("Line") << "] "]
                            << expr::smessage);
        // A log write must never fail the TUN code that made it.
        sink->set_exception_handler(logging::make_exception_suppressor());

        std::lock_guard<std::mutex> lock(m_sinkMutex);
        if (m_fileSink) {
            logging::core::get()->remove_sink(m_fileSink);
            m_fileSink->flush();
        }
        logging::core::get()->add_sink(sink);
        m_fileSink = sink;
        return true;
    } catch (const std::exception& e) {
        return fail(std::string("cannot open log file: ") + e.what());
    }
}

void Logger::disableFile() {
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_fileSink) {
        logging::core::get()->remove_sink(m_fileSink);
        m_fileSink->flush();
        m_fileSink.reset();
    }
}

void Logger::flush() {
    std::lock_guard<std::mutex> lock(m_sinkMutex);
    if (m_fileSink) {
        m_fileSink->flush();
    }
}

}  // namespace zvproxy
