#pragma once

#include "core/async/Executor.h"
#include "core/async/Task.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace korvu {

// The handler of the application's own URL scheme "korvu": every URL the system opens with the
// application (on Linux, the command line of a second `korvu <url>`, forwarded to the running
// instance) arrives here as a text on the main executor and is routed by its host.
//
//   host "connected"        the calendar connection, at once
//   any other host, or none the session's sign-in completion, in a main-thread task
//
// Anything that is not a URL, or not of the scheme "korvu" exactly (case-sensitive), is
// dropped silently; the receivers check the rest (host "auth", token, provider) themselves.
class UrlScheme {
public:
    static constexpr std::string_view scheme = "korvu";

    struct Routes {
        // Offered a "connected" URL first: a calendar sheet waiting for its callback takes it
        // (true) and completes through its own path. May be empty.
        std::function<bool(const std::string& url)> sheetCallback;
        // A "connected" URL that no sheet took.
        std::function<void(const std::string& url)> calendarConnected;
        // Called inside the main-thread task: the session's sign-in completion with the URL
        // (and the workspace web view), none when no session object exists (the URL is then
        // dropped).
        std::function<std::optional<Task<void>>(std::string url)> completeSignIn;
    };

    // The parts of a URL the routing reads.
    struct Parsed {
        std::string scheme;
        std::optional<std::string> host; // none without an authority ("korvu:x")
        bool operator==(const Parsed&) const = default;
    };

    // Tasks are started on `executor` (the main one).
    UrlScheme(Routes routes, Executor& executor);

    // One opened URL, on the main executor.
    void handle(std::string_view text) const;

    // A URL by the generic syntax: a scheme, then an optional "//" authority whose host is
    // what follows any user info and precedes any port. None for text that is not a URL
    // (characters outside the URL set, a bad percent escape, no valid scheme, a bad port).
    static std::optional<Parsed> parse(std::string_view text);

private:
    Routes routes_;
    Executor& executor_;
};

} // namespace korvu
