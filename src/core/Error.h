#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <variant>

namespace korvu {

// A user-info value: text or an integer (service status, platform codes).
using ErrorValue = std::variant<std::string, std::int64_t>;

// The one error type of the system: a domain, a code within it, a message and a small map of
// user-info values (for example "KorvuAPIStatus" and "KorvuAPICode" of service errors).
class Error : public std::exception {
public:
    Error(std::string domain, std::int64_t code, std::string message,
          std::map<std::string, ErrorValue> userInfo = {});

    const std::string& domain() const noexcept { return domain_; }
    std::int64_t code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::map<std::string, ErrorValue>& userInfo() const noexcept { return userInfo_; }

    // The value under `key` when present and of that type.
    const std::string* stringInfo(const std::string& key) const;
    const std::int64_t* intInfo(const std::string& key) const;

    // "<domain> <code>: <message>", the text logs and self-tests print.
    const char* what() const noexcept override { return description_.c_str(); }
    const std::string& description() const noexcept { return description_; }

    // An error from errno of a failed system call, domain "POSIX".
    static Error posix(int errnoValue, const std::string& what);

    // The domain and code with what the code means, for log lines: "POSIX 27 (File too large)";
    // the system's text for POSIX codes (never the message, which may hold a path), the
    // message for the system's own domains.
    std::string codeWithMeaning() const;
    // The same of an errno value, and of any exception ("error" with its text when it is no
    // Error).
    static std::string codeWithMeaning(int errnoValue);
    static std::string codeWithMeaning(const std::exception& error);

private:
    std::string domain_;
    std::int64_t code_;
    std::string message_;
    std::map<std::string, ErrorValue> userInfo_;
    std::string description_;
};

// The text of a caught failure for a log line: its what(), "unknown error" for what is not an
// exception.
std::string describe(const std::exception_ptr& failure);

// Thrown into a task that was cancelled; not an Error, so that generic handlers of failures do
// not mistake a cancellation for one.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "cancelled"; }
};

} // namespace korvu
