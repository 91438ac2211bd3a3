/*
 * Reduces an opened URL to its scheme and host and passes the whole text on to one of the routes.
 * Parsing checks the characters of the entire text first, so the cutting that follows works on
 * plain ASCII. Calendar callbacks run within the call itself. Everything else becomes a task on
 * the executor, which asks for the session's completion only once it runs and logs a failure of
 * that completion.
 */
#include "app/UrlScheme.h"

#include "core/Error.h"
#include "core/Logger.h"
#include "core/async/TaskHandle.h"

#include <cctype>

namespace korvu {
namespace {

const Logger& log() {
    static const Logger logger("app");
    return logger;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which bytes above
// 127 can be as plain char.
bool isUrlCharacter(unsigned char c) {
    if (std::isalnum(c))
        return true;
    constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=%";
    return allowed.find(static_cast<char>(c)) != std::string_view::npos;
}

bool validCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!isUrlCharacter(c))
            return false;
        // Both digits must exist before they are read: in a text ending in "%4", i + 2 equals the
        // size and it is refused. Accepted digits are then visited as ordinary characters.
        if (c == '%' &&
            (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
             !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
            return false;
    }
    return true;
}

bool validScheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
        return false;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    return true;
}

// The completion never throws by contract; a failure that escapes anyway is logged, not lost.
Task<void> runSignIn(std::function<std::optional<Task<void>>(std::string)> completeSignIn,
                     std::string url) {
    // Calling an empty std::function would throw, so a missing route ends the task here.
    if (!completeSignIn)
        co_return;
    std::optional<Task<void>> completion = completeSignIn(std::move(url));
    if (!completion)
        co_return;
    try {
        co_await std::move(*completion);
    } catch (const Cancelled&) {
        // Cancellation is passed on and not logged as a failed sign-in.
        throw;
    } catch (const std::exception& error) {
        log().error(std::string("the sign-in callback failed: ") + error.what());
    }
}

} // namespace

UrlScheme::UrlScheme(Routes routes, Executor& executor)
    : routes_(std::move(routes)), executor_(executor) {}

std::optional<UrlScheme::Parsed> UrlScheme::parse(std::string_view text) {
    if (text.empty() || !validCharacters(text))
        return std::nullopt;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view schemeText = text.substr(0, colon);
    if (!validScheme(schemeText))
        return std::nullopt;
    Parsed parsed{std::string(schemeText), std::nullopt};

    std::string_view rest = text.substr(colon + 1);
    // Without "//" there is no authority, so "korvu:auth" has a scheme and no host.
    if (!rest.starts_with("//"))
        return parsed;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    // An address in brackets contains colons itself, so the port is looked for only after the "]":
    // "[::1]:80" gives "[::1]" and "80".
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else if (const std::size_t portColon = authority.find(':');
               portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        port = authority.substr(portColon + 1);
    }
    // Only digits are accepted, but an empty port passes, as in "h:".
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    if (host.find_first_of("[]") != std::string_view::npos && !host.starts_with('['))
        return std::nullopt;
    if (!host.empty())
        parsed.host = std::string(host);
    return parsed;
}

void UrlScheme::handle(std::string_view text) const {
    const std::optional<Parsed> parsed = parse(text);
    if (!parsed || parsed->scheme != scheme)
        return;
    std::string url(text);
    // An absent host compares unequal, so URLs without one go to the sign-in. The comparison is
    // case-sensitive, so "Connected" goes there too.
    if (parsed->host == "connected") {
        if (routes_.sheetCallback && routes_.sheetCallback(url))
            return;
        if (routes_.calendarConnected)
            routes_.calendarConnected(url);
        return;
    }
    // The task gets its own copies of the route and the URL, because `text` is only a view and may
    // be gone when the task runs.
    spawn(executor_, runSignIn(routes_.completeSignIn, std::move(url)));
}

} // namespace korvu
