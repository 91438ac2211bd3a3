#pragma once

#include <string>
#include <string_view>

namespace korvu {

enum class LogLevel { debug, info, notice, error, fault };

// A logger of one subsystem and category. Lines go to the system log (syslog, which journald
// collects) and, when KORVU_LOG_STDERR=1, to standard error as well. Thread-safe.
//
// Personal data is passed through `Logger::privateValue`, which never writes the value itself:
// log lines must not hold names, titles, cookies, tokens, dictated text or request bodies.
class Logger {
public:
    static constexpr std::string_view defaultSubsystem = "example.korvu.local";

    explicit Logger(std::string category, std::string subsystem = std::string(defaultSubsystem));

    void log(LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void fault(std::string_view message) const { log(LogLevel::fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // What a private field becomes in a line.
    template <typename T> static std::string privateValue(const T&) { return "<private>"; }

    // A sink that receives every line after the system log; tests use it to check what is
    // (and what is not) logged. Pass nullptr to remove it.
    using Sink = void (*)(LogLevel, const std::string& subsystem, const std::string& category,
                          std::string_view message);
    static void setTestSink(Sink sink);

private:
    std::string subsystem_;
    std::string category_;
};

// The platform's plain log call: the text as given (callers begin it with "Korvu: "), to the
// system log and to standard error.
void plainLog(std::string_view text);

} // namespace korvu
