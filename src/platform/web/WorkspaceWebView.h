#pragma once

#include "platform/web/WebView.h"
#include "platform/window/View.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::platform {

// One navigation of the web view, from its start to its finish or failure.
using NavigationId = std::uint64_t;

// Why a navigation failed: a domain and a code within it.
struct NavigationError {
    std::string domain;
    std::int64_t code = 0;
    std::string message;
};

// The failure domains and codes the web view reports.
namespace navigationError {
// Loading failures, with the URL-loading system's codes.
inline constexpr std::string_view loadingDomain = "URLLoading";
inline constexpr std::int64_t cancelled = -999;
inline constexpr std::int64_t unknown = -1;
inline constexpr std::int64_t badURL = -1000;
inline constexpr std::int64_t timedOut = -1001;
inline constexpr std::int64_t cannotConnectToHost = -1004;
inline constexpr std::int64_t networkConnectionLost = -1005;
inline constexpr std::int64_t httpTooManyRedirects = -1007;
inline constexpr std::int64_t dataLengthExceedsMaximum = -1103;
// The frame's load was interrupted because the navigation policy cancelled it.
inline constexpr std::string_view frameDomain = "WebFrameLoad";
inline constexpr std::int64_t frameLoadInterruptedByPolicyChange = 102;
// The web view's own failures.
inline constexpr std::string_view webViewDomain = "WebView";
inline constexpr std::int64_t webContentProcessTerminated = 2;

// What a code means, for log lines ("URLLoading -1004, cannot connect to the host"); empty for
// a code without a known meaning.
constexpr std::string_view meaning(std::string_view domain, std::int64_t code) {
    if (domain == loadingDomain) {
        switch (code) {
        case cancelled:
            return "the load was cancelled";
        case unknown:
            return "an unknown failure";
        case badURL:
            return "not a usable address";
        case timedOut:
            return "the request timed out";
        case cannotConnectToHost:
            return "cannot connect to the host";
        case networkConnectionLost:
            return "the network connection was lost";
        case httpTooManyRedirects:
            return "too many redirects";
        default:
            return {};
        }
    }
    if (domain == frameDomain && code == frameLoadInterruptedByPolicyChange)
        return "the load was interrupted by a policy change";
    if (domain == webViewDomain && code == webContentProcessTerminated)
        return "the page's process ended";
    return {};
}
} // namespace navigationError

enum class FrameKind { main, sub };

// A navigation the page or the application asks for.
struct NavigationAction {
    std::optional<std::string> url;       // absolute text; none when the request has no URL
    std::optional<FrameKind> targetFrame; // none: meant for a new window
};

enum class NavigationPolicy { allow, cancel };

// The web view's navigation events, on the main thread.
class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;
    virtual void didStartNavigation(NavigationId navigation) = 0;
    virtual void didFinishNavigation(NavigationId navigation) = 0;
    // Before or after the navigation committed; the error says why.
    virtual void didFailNavigation(NavigationId navigation, const NavigationError& error) = 0;
    // The process that runs the page ended; the page is gone.
    virtual void webContentProcessDidTerminate() = 0;
    // Asked before every navigation, including the application's own loads and redirects.
    virtual NavigationPolicy decidePolicy(const NavigationAction& action) = 0;
};

// A string message that the page posted to a named handler.
struct ScriptMessage {
    std::string name;
    std::string body;
    // Whether the top frame sent it; a port that cannot tell leaves it false and is not heard.
    bool mainFrame = false;
    // The sending frame's origin.
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<int> port;
};

class ScriptMessageHandler {
public:
    virtual ~ScriptMessageHandler() = default;
    virtual void didReceiveScriptMessage(const ScriptMessage& message) = 0;
};

// The main window's web view as the application shell drives it: loads, navigation events,
// scripts with results and the page's messages. Main thread only; callbacks never run inside
// the call that caused them.
class WorkspaceWebView : public WebView, public View {
public:
    // The script's value as JSON, or the script's error text.
    using ScriptResult =
        std::function<void(std::optional<nlohmann::json> value, std::optional<std::string> error)>;

    virtual void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) = 0;
    // Messages the page posts to `name` reach `handler`; one handler per name.
    virtual void addScriptMessageHandler(std::string name,
                                         std::weak_ptr<ScriptMessageHandler> handler) = 0;

    // Loads `url` with the default cache policy; the whole load may take `timeout`. A load
    // under way is cancelled first.
    virtual NavigationId load(std::string url, std::chrono::milliseconds timeout) = 0;
    // Shows `html`; with no base URL the page's address is "about:blank".
    virtual NavigationId loadHTML(std::string html, std::optional<std::string> baseUrl) = 0;
    virtual bool isLoading() const = 0;

    // Runs `script` in the page and hands its value back.
    virtual void evaluateScript(std::string script, ScriptResult result) = 0;
    using WebView::evaluateScript;
};

} // namespace korvu::platform
