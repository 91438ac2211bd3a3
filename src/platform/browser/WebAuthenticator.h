#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvu::platform {

// One authentication sheet: a page of the service shown to the user, which ends when the page
// sends the browser to an address of the sheet's callback scheme.
class WebAuthenticationSheet {
public:
    virtual ~WebAuthenticationSheet() = default;
    // Ends the sheet as cancelled; nothing once it has ended.
    virtual void cancel() = 0;
};

// Runs authentication sheets. The browser's own cookies are used (no private session).
class WebAuthenticator {
public:
    // Called once on the main thread when a sheet ends: the callback address, or none when the
    // sheet was cancelled or failed.
    using Completion = std::function<void(std::optional<std::string> callbackUrl)>;

    virtual ~WebAuthenticator() = default;

    // Starts a sheet on `url`; null when it could not start (the completion is then dropped).
    virtual std::shared_ptr<WebAuthenticationSheet>
    begin(std::string url, std::string callbackScheme, Completion completion) = 0;

    // An address of a callback scheme that the application received from the system. True
    // when an open sheet of that scheme took it and ended with it.
    virtual bool deliver(const std::string& url) = 0;
};

} // namespace korvu::platform
