#include "core/Logger.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvu {
namespace {

std::atomic<Logger::Sink> testSink{nullptr};
std::atomic<Logger::Now> testClock{nullptr};
std::mutex stderrMutex;

constexpr const char* systemLogSocket = "/dev/log";
constexpr std::size_t heldRepeats = 256;

// Whether syslog's socket takes datagrams (journald's or a syslog daemon's).
bool logServiceReachable() {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, systemLogSocket, sizeof address.sun_path - 1);
    const bool reachable =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return reachable;
}

const LogDestinations& destinations() {
    static const LogDestinations chosen = [] {
        const char* setting = std::getenv("KORVU_LOG_STDERR");
        return chooseLogDestinations(logServiceReachable(), ::isatty(STDERR_FILENO) == 1,
                                     setting ? setting : "");
    }();
    return chosen;
}

void openSyslogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog("korvu", LOG_PID | LOG_NDELAY, LOG_USER); });
}

int syslogPriority(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return LOG_DEBUG;
    case LogLevel::info:
        return LOG_INFO;
    case LogLevel::notice:
        return LOG_NOTICE;
    case LogLevel::error:
        return LOG_ERR;
    case LogLevel::fault:
        return LOG_CRIT;
    }
    return LOG_INFO;
}

const char* levelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "debug";
    case LogLevel::info:
        return "info";
    case LogLevel::notice:
        return "notice";
    case LogLevel::error:
        return "error";
    case LogLevel::fault:
        return "fault";
    }
    return "info";
}

std::chrono::steady_clock::time_point now() {
    if (Logger::Now clock = testClock.load())
        return clock();
    return std::chrono::steady_clock::now();
}

// "2026-12-19T06:40:01.123Z", UTC.
std::string timeStamp() {
    const auto wall = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count() %
        1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

// One written line: the prefix of the logger ("[subsystem:category]"), or none for plain lines.
struct Line {
    LogLevel level;
    const std::string* subsystem; // null: a plain line
    const std::string* category;
    std::string text;
};

void write(const Line& line, bool alwaysToStandardError) {
    // Callers log between a system call and reading its errno: writing a line leaves it as it was.
    struct KeepErrno {
        int saved = errno;
        ~KeepErrno() { errno = saved; }
    } keepErrno;
    const LogDestinations& to = destinations();
    if (to.systemLog) {
        openSyslogOnce();
        if (line.subsystem)
            syslog(syslogPriority(line.level), "[%s:%s] %s", line.subsystem->c_str(),
                   line.category->c_str(), line.text.c_str());
        else
            syslog(syslogPriority(line.level), "%s", line.text.c_str());
    }
    if (to.standardError || alwaysToStandardError) {
        const std::string stamp = timeStamp();
        std::lock_guard lock(stderrMutex);
        if (line.subsystem)
            std::fprintf(stderr, "%s %s [%s:%s] %s\n", stamp.c_str(), levelName(line.level),
                         line.subsystem->c_str(), line.category->c_str(), line.text.c_str());
        else
            std::fprintf(stderr, "%s %s\n", stamp.c_str(), line.text.c_str());
    }
    if (auto sink = testSink.load(); sink && line.subsystem)
        sink(line.level, *line.subsystem, *line.category, line.text);
}

// Repeated lines, by logger, level and fold key.
struct Repeat {
    std::chrono::steady_clock::time_point written;
    std::size_t leftOut = 0;
    LogLevel level = LogLevel::info;
    std::string subsystem;
    std::string category;
    std::string text; // the last line of the key
    bool plain = false;
};

struct Repeats {
    std::mutex mutex;
    std::map<std::string, Repeat> byKey;
};

Repeats& repeats() {
    static auto* all = new Repeats(); // lines may be logged during the process's exit
    return *all;
}

// Subsystem, category, then the fold key and the level, so that cleared() finds every line
// whose fold key begins with its own.
std::string keyPrefix(const std::string& subsystem, const std::string& category,
                      std::string_view foldKey) {
    std::string key = subsystem;
    key += '\x1f';
    key += category;
    key += '\x1f';
    key += foldKey;
    return key;
}

std::string repeatKey(const std::string& subsystem, const std::string& category, LogLevel level,
                      std::string_view foldKey) {
    return keyPrefix(subsystem, category, foldKey) + '\x1f' + levelName(level);
}

std::string withCount(const std::string& text, std::size_t leftOut) {
    if (leftOut == 0)
        return text;
    return text + " (" + std::to_string(leftOut) + (leftOut == 1 ? " more time" : " more times") +
           " since the last line)";
}

// The text to write for this occurrence, or none when it is left out.
std::optional<std::string> fold(const std::string& key, const Repeat& occurrence) {
    Repeats& r = repeats();
    std::lock_guard lock(r.mutex);
    const auto at = occurrence.written;
    auto found = r.byKey.find(key);
    if (found == r.byKey.end()) {
        if (r.byKey.size() >= heldRepeats) {
            auto oldest = r.byKey.begin();
            for (auto it = r.byKey.begin(); it != r.byKey.end(); ++it)
                if (it->second.written < oldest->second.written)
                    oldest = it;
            r.byKey.erase(oldest);
        }
        r.byKey.emplace(key, occurrence);
        return occurrence.text;
    }
    Repeat& seen = found->second;
    if (at - seen.written < Logger::repeatWindow) {
        ++seen.leftOut;
        seen.text = occurrence.text;
        return std::nullopt;
    }
    std::string text = withCount(occurrence.text, seen.leftOut);
    seen.written = at;
    seen.leftOut = 0;
    seen.text = occurrence.text;
    return text;
}

bool needsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// The code point of the UTF-8 sequence at text[at] and its length; none for a byte that
// begins no valid sequence.
std::optional<std::pair<char32_t, std::size_t>> utf8At(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size())
        return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return std::pair{value, length};
}

// Characters a terminal or a reader of the journal takes for more than text: C1 controls
// (U+009B opens an escape sequence), the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates that reorder what follows them.
bool needsEscape(char32_t c) {
    return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            const auto decoded = utf8At(text, at);
            if (decoded && !needsEscape(decoded->first)) {
                out.append(text.substr(at, decoded->second));
                at += decoded->second - 1;
                continue;
            }
            if (decoded) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    out += hex[(decoded->first >> shift) & 0xF];
                at += decoded->second - 1;
                continue;
            }
            // A byte of no valid sequence: a lone 0x9B is an escape to an 8-bit terminal.
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
            continue;
        }
        if (!needsEscape(c) && c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
}

} // namespace

LogDestinations chooseLogDestinations(bool logServiceReachable, bool standardErrorIsTerminal,
                                      std::string_view mirrorSetting) {
    LogDestinations to;
    to.systemLog = logServiceReachable;
    if (mirrorSetting == "1")
        to.standardError = true;
    else if (mirrorSetting == "0")
        to.standardError = !logServiceReachable; // never nowhere at all
    else
        to.standardError = standardErrorIsTerminal || !logServiceReachable;
    return to;
}

std::string Logger::safeText(std::string_view message) {
    std::string out;
    out.reserve(message.size());
    std::size_t at = 0;
    while (at < message.size()) {
        const std::size_t scheme = message.find("://", at);
        if (scheme == std::string_view::npos) {
            appendEscaped(out, message.substr(at));
            break;
        }
        // The authority runs to the first "/", "?", "#", space or control character.
        const std::size_t start = scheme + 3;
        std::size_t end = start;
        while (end < message.size()) {
            const unsigned char c = static_cast<unsigned char>(message[end]);
            if (c == '/' || c == '?' || c == '#' || c == ' ' || c == '"' || c == '\'' ||
                needsEscape(c))
                break;
            ++end;
        }
        appendEscaped(out, message.substr(at, start - at));
        const std::string_view authority = message.substr(start, end - start);
        const std::size_t userInfo = authority.rfind('@');
        if (userInfo != std::string_view::npos) {
            out += "<private>@";
            appendEscaped(out, authority.substr(userInfo + 1));
        } else {
            appendEscaped(out, authority);
        }
        at = end;
    }
    return out;
}

Logger::Logger(std::string category, std::string subsystem)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string_view message) const {
    std::string text = safeText(message);
    if (level < LogLevel::error) {
        write(Line{level, &subsystem_, &category_, std::move(text)}, false);
        return;
    }
    log(level, text, text);
}

void Logger::log(LogLevel level, std::string_view message, std::string_view foldKey) const {
    Repeat occurrence{now(), 0, level, subsystem_, category_, safeText(message), false};
    std::optional<std::string> text =
        fold(repeatKey(subsystem_, category_, level, foldKey), occurrence);
    if (!text)
        return;
    write(Line{level, &subsystem_, &category_, std::move(*text)}, false);
}

void Logger::cleared(std::string_view foldKey, std::string_view message) const {
    bool held = false;
    {
        Repeats& r = repeats();
        std::lock_guard lock(r.mutex);
        const std::string prefix = keyPrefix(subsystem_, category_, foldKey);
        for (auto it = r.byKey.lower_bound(prefix);
             it != r.byKey.end() && it->first.starts_with(prefix);) {
            it = r.byKey.erase(it);
            held = true;
        }
    }
    if (held)
        write(Line{LogLevel::notice, &subsystem_, &category_, safeText(message)}, false);
}

void Logger::flushRepeats() {
    std::vector<Repeat> pending;
    {
        Repeats& r = repeats();
        std::lock_guard lock(r.mutex);
        for (auto& [key, repeat] : r.byKey) {
            if (repeat.leftOut == 0)
                continue;
            pending.push_back(repeat);
            repeat.leftOut = 0;
        }
    }
    for (const Repeat& repeat : pending) {
        const std::string text = withCount(repeat.text, repeat.leftOut);
        if (repeat.plain)
            write(Line{repeat.level, nullptr, nullptr, text}, true);
        else
            write(Line{repeat.level, &repeat.subsystem, &repeat.category, text}, false);
    }
}

void Logger::setTestSink(Sink sink) {
    testSink.store(sink);
}

void Logger::setTestClock(Now clock) {
    testClock.store(clock);
}

void plainLog(std::string_view text) {
    static const std::string plain = "\x1fplain";
    Repeat occurrence{now(), 0, LogLevel::notice, {}, {}, Logger::safeText(text), true};
    std::optional<std::string> line =
        fold(repeatKey(plain, plain, LogLevel::notice, occurrence.text), occurrence);
    if (!line)
        return;
    write(Line{LogLevel::notice, nullptr, nullptr, std::move(*line)}, true);
}

} // namespace korvu
