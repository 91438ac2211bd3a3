/*
 * Implements an error made of a domain, a code, a message and extra values, and turns it or
 * another exception into text. The description is composed once, on construction; codeWithMeaning
 * builds a bracketed form on request.
 */
#include "core/Error.h"

#include <cstring>

namespace korvu {

// The body reads the members because the parameters have been moved from. Domain "X", code 7 and
// message "late" give "X 7: late"; an empty message gives "X 7".
Error::Error(std::string domain, std::int64_t code, std::string message,
             std::map<std::string, ErrorValue> userInfo)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)),
      userInfo_(std::move(userInfo)) {
    description_ = domain_ + " " + std::to_string(code_);
    if (!message_.empty())
        description_ += ": " + message_;
}

// Null both for a missing key and for a value of another type. The pointer leads into this error's
// own map.
const std::string* Error::stringInfo(const std::string& key) const {
    auto it = userInfo_.find(key);
    if (it == userInfo_.end())
        return nullptr;
    return std::get_if<std::string>(&it->second);
}

const std::int64_t* Error::intInfo(const std::string& key) const {
    auto it = userInfo_.find(key);
    if (it == userInfo_.end())
        return nullptr;
    return std::get_if<std::int64_t>(&it->second);
}

std::string Error::codeWithMeaning() const {
    // For POSIX the system's text for the code replaces the message.
    if (domain_ == "POSIX")
        return codeWithMeaning(static_cast<int>(code_));
    std::string text = domain_ + " " + std::to_string(code_);
    if (!message_.empty())
        text += " (" + message_ + ")";
    return text;
}

std::string Error::codeWithMeaning(int errnoValue) {
    return "POSIX " + std::to_string(errnoValue) + " (" + std::strerror(errnoValue) + ")";
}

std::string Error::codeWithMeaning(const std::exception& error) {
    if (const auto* e = dynamic_cast<const Error*>(&error))
        return e->codeWithMeaning();
    return std::string("error (") + error.what() + ")";
}

// The caller's words come first: "open" with ENOENT gives the message "open: No such file or
// directory".
Error Error::posix(int errnoValue, const std::string& what) {
    return Error("POSIX", errnoValue, what + ": " + std::strerror(errnoValue));
}

// Rethrowing is how the stored exception's type is reached, so the pointer must not be null.
std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace korvu
