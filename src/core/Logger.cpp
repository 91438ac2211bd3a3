#include "core/Logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <syslog.h>

namespace korvu {
namespace {

std::atomic<Logger::Sink> testSink{nullptr};
std::mutex stderrMutex;

bool mirrorToStderr() {
    static const bool mirror = [] {
        const char* v = std::getenv("KORVU_LOG_STDERR");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return mirror;
}

void openSyslogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog("korvu", LOG_PID | LOG_NDELAY, LOG_USER); });
}

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::notice: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    case LogLevel::fault: return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
    }
    return "info";
}

} // namespace

Logger::Logger(std::string category, std::string subsystem)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    openSyslogOnce();
    syslog(syslogPriority(level), "[%s:%s] %.*s", subsystem_.c_str(), category_.c_str(),
           static_cast<int>(message.size()), message.data());
    if (mirrorToStderr()) {
        std::lock_guard lock(stderrMutex);
        std::fprintf(stderr, "%s [%s:%s] %.*s\n", levelName(level), subsystem_.c_str(),
                     category_.c_str(), static_cast<int>(message.size()), message.data());
    }
    if (auto sink = testSink.load()) sink(level, subsystem_, category_, message);
}

void Logger::setTestSink(Sink sink) { testSink.store(sink); }

void plainLog(std::string_view text) {
    openSyslogOnce();
    syslog(LOG_NOTICE, "%.*s", static_cast<int>(text.size()), text.data());
    std::lock_guard lock(stderrMutex);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

} // namespace korvu
