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

namespace zvproxy {

namespace logging = boost::log;
namespace expr = boost::log::expressions;

namespace {
using FileSink = logging::sinks::synchronous_sink<logging::sinks::text_file_backend>;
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

bool Logger::enableFile(const std::string& directory, severity_level minimum, std::string* error) {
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
        boost::filesystem::create_directories(dir, ec);
        if (ec || !boost::filesystem::is_directory(dir)) {
            return fail("cannot use log directory " + directory + ": " + ec.message());
        }
        auto backend = boost::make_shared<logging::sinks::text_file_backend>(
            logging::keywords::file_name = (dir / kFilePattern).string(),
            logging::keywords::rotation_size = kRotationSize, logging::keywords::open_mode = std::ios::app,
            logging::keywords::auto_flush = true);
        backend->set_file_collector(logging::sinks::file::make_collector(
            logging::keywords::target = dir.string(), logging::keywords::max_files = kMaxFiles));
        backend->scan_for_files();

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
