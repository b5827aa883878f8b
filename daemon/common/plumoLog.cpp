#include "daemon/common/plumoLog.h"

#include <spdlog/sinks/base_sink-inl.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>

namespace spdlog::sinks {

// Hands every formatted line to the engine's log callback. The mutex is
// recursive so that a callback which itself logs gets its line delivered on
// the same thread instead of deadlocking on the sink.
class callback_sink : public base_sink<std::recursive_mutex> {
  public:
    explicit callback_sink(zvproxy::LogCallback callback) : m_callback(std::move(callback)) {}

  protected:
    void sink_it_(const details::log_msg& msg) override {
        if (!m_callback) {
            return;
        }
        memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        // The line ends at the first NUL, as a C text would.
        line.resize(std::char_traits<char>::length(line.c_str()));
        m_callback(line);
        if (m_forceFlush) {
            flush_();
        }
    }
    void flush_() override {}

  private:
    zvproxy::LogCallback m_callback;
    bool m_forceFlush = false;
};

}  // namespace spdlog::sinks

namespace zvproxy {

namespace {
constexpr const char* kLoggerName = "proxy";
constexpr size_t kLineBytes = 4096;
}  // namespace

void PlumoLog::init(const LogCallback& callback) {
    if (m_initCount.load() != 0) {
        ++m_initCount;
        return;
    }
    try {
        auto sink = std::make_shared<spdlog::sinks::callback_sink>(callback);
        auto logger = std::make_shared<spdlog::logger>(kLoggerName, sink);
        spdlog::register_logger(logger);
        spdlog::set_level(spdlog::level::info);
        std::atomic_store(&m_logger, logger);
    } catch (const spdlog::spdlog_ex& e) {
        std::cout << "Log init failed: " << e.what() << std::endl;
    }
    ++m_initCount;
}

void PlumoLog::setLevel(int level) {
    if (level < spdlog::level::trace || level > spdlog::level::off) {
        level = spdlog::level::info;
    }
    spdlog::set_level(static_cast<spdlog::level::level_enum>(level));
}

void PlumoLog::shutdown() {
    m_initCount = 0;
    std::atomic_store(&m_logger, std::shared_ptr<spdlog::logger>());
    spdlog::drop_all();
}

int PlumoLog::parseLevel(const std::string& name) {
    if (name == "DEBUG" || name == "TRACE") {
        return spdlog::level::debug;
    }
    if (name == "WARN") {
        return spdlog::level::warn;
    }
    if (name == "ERROR" || name == "ERR" || name == "FATAL") {
        return spdlog::level::err;
    }
    return spdlog::level::info;
}

void PlumoLog::write(int level, const char* format, va_list args) {
    auto logger = std::atomic_load(&m_logger);
    // A line below the level is neither formatted nor handed on: debug and trace lines sit on the
    // data path and would otherwise cost a formatting each.
    if (!logger || !logger->should_log(static_cast<spdlog::level::level_enum>(level))) {
        return;
    }
    char text[kLineBytes];
    text[0] = '\0';
    vsnprintf(text, sizeof(text), format, args);
    logger->log(static_cast<spdlog::level::level_enum>(level), "{}", static_cast<const char*>(text));
    logger->flush();
}

#define ZV_PLUMO_LEVEL(name, level)                                  \
    void PlumoLog::name(const char*, int, const char* format, ...) { \
        va_list args;                                                \
        va_start(args, format);                                      \
        write(level, format, args);                                  \
        va_end(args);                                                \
    }

ZV_PLUMO_LEVEL(error, spdlog::level::err)
ZV_PLUMO_LEVEL(warn, spdlog::level::warn)
ZV_PLUMO_LEVEL(info, spdlog::level::info)
ZV_PLUMO_LEVEL(debug, spdlog::level::debug)
ZV_PLUMO_LEVEL(trace, spdlog::level::trace)

#undef ZV_PLUMO_LEVEL

}  // namespace zvproxy
