#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvu {

enum class LogLevel { debug, info, notice, error, fault };

// Where lines go: the system log (syslog, which the journal collects) when its socket is
// reachable, and standard error when that is a terminal, when no log service is reachable, or
// when KORVU_LOG_STDERR=1 (KORVU_LOG_STDERR=0 keeps standard error quiet). Lines on standard
// error carry a time stamp.
struct LogDestinations {
    bool systemLog = false;
    bool standardError = false;
    bool operator==(const LogDestinations&) const = default;
};
LogDestinations chooseLogDestinations(bool logServiceReachable, bool standardErrorIsTerminal,
                                      std::string_view mirrorSetting);

// A logger of one subsystem and category. Thread-safe.
//
// Every message is made safe before it is written: control characters are escaped (a line feed
// in outside text cannot make a line of its own) and a URL's user name and password are
// replaced. An identical failure (same logger, level and text at error level and above, or the
// same fold key at any level) repeated within a minute is written the first time only; lines
// below error are events, whose texts may repeat (private fields hide what differs), and are
// never folded by their text alone; the next one after the minute is written with
// the count of those left out, and cleared() says once that the failure is over.
//
// Personal data is passed through `Logger::privateValue`, which never writes the value itself:
// log lines must not hold names, titles, cookies, tokens, dictated text or request bodies.
class Logger {
public:
    static constexpr std::string_view defaultSubsystem = "example.korvu.local";
    static constexpr std::chrono::seconds repeatWindow{60};

    explicit Logger(std::string category, std::string subsystem = std::string(defaultSubsystem));

    void log(LogLevel level, std::string_view message) const;
    // A line folded by `foldKey` rather than by its text: lines of one key are one failure
    // whatever their text says (a failure whose text varies a little, a time in it).
    void log(LogLevel level, std::string_view message, std::string_view foldKey) const;
    void debug(std::string_view message) const { log(LogLevel::debug, message); }
    void info(std::string_view message) const { log(LogLevel::info, message); }
    void notice(std::string_view message) const { log(LogLevel::notice, message); }
    void error(std::string_view message) const { log(LogLevel::error, message); }
    void fault(std::string_view message) const { log(LogLevel::fault, message); }
    // Writes `message` (at notice level) when a line whose fold key begins with `foldKey` was
    // logged since the last clear, and forgets those lines: a repeated failure is over.
    void cleared(std::string_view foldKey, std::string_view message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // What a private field becomes in a line.
    template <typename T> static std::string privateValue(const T&) { return "<private>"; }

    // The message as it is written: control characters escaped ("\n", "\t", "\x1b"), the user
    // name and password of URLs replaced by "<private>".
    static std::string safeText(std::string_view message);

    // Writes the counts of lines left out since they were last written (the orderly end).
    static void flushRepeats();

    // A sink that receives every line written, after the other destinations; tests use it to
    // check what is (and what is not) logged. Pass nullptr to remove it.
    using Sink = void (*)(LogLevel, const std::string& subsystem, const std::string& category,
                          std::string_view message);
    static void setTestSink(Sink sink);
    // The clock of the repeat folding (tests); nullptr: the steady clock.
    using Now = std::chrono::steady_clock::time_point (*)();
    static void setTestClock(Now now);

private:
    std::string subsystem_;
    std::string category_;
};

// The platform's plain log call: the text as given (callers begin it with "Korvu: "), to the
// system log and to standard error, made safe and folded as Logger's lines are.
void plainLog(std::string_view text);

} // namespace korvu
