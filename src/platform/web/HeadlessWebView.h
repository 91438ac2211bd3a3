#pragma once

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "core/http/CookieJar.h"
#include "core/http/HttpClient.h"
#include "platform/web/WorkspaceWebView.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace korvu::platform {

// The web view's cookie store over a cookie jar of its own, apart from the process's.
class JarCookieStore final : public WebCookieStore {
public:
    explicit JarCookieStore(std::shared_ptr<http::CookieJar> jar) : jar_(std::move(jar)) {}
    Task<std::vector<http::Cookie>> allCookies() override;
    Task<void> setCookie(http::Cookie cookie) override;
    Task<void> deleteCookie(http::Cookie cookie) override;

private:
    std::shared_ptr<http::CookieJar> jar_;
};

// The web view of a machine without a display. It has no page engine, so it runs no script
// and its pages post no messages, but it navigates for real: a load asks the navigation
// policy, fetches the address over HTTP with the web view's cookies (following redirects,
// each asked again) and reports the navigation's finish, or its failure with the loading
// system's domain and code, as a real web view does. A reply of any status is a page that
// loaded. Scripts are logged at debug level and answered with an error. Make it with
// std::make_shared; all calls and callbacks on the main executor.
class HeadlessWebView final : public WorkspaceWebView,
                              public std::enable_shared_from_this<HeadlessWebView> {
public:
    static constexpr int maximumRedirects = 16;
    static constexpr std::string_view scriptError = "this web view runs no page scripts";

    explicit HeadlessWebView(Executor& executor);
    ~HeadlessWebView() override;

    WebCookieStore& cookieStore() override { return store_; }
    void evaluateScript(std::string script, ScriptCompletion completion = {}) override;
    void evaluateScript(std::string script, ScriptResult result) override;

    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void addScriptMessageHandler(std::string name,
                                 std::weak_ptr<ScriptMessageHandler> handler) override;

    NavigationId load(std::string url, std::chrono::milliseconds timeout) override;
    NavigationId loadHTML(std::string html, std::optional<std::string> baseUrl) override;
    bool isLoading() const override { return current_.has_value(); }

    // The address and the text of the page shown last (the reply's body or the HTML).
    const std::string& url() const { return url_; }
    const std::string& document() const { return document_; }

private:
    struct Current {
        NavigationId id = 0;
        http::RequestHandle request;
        int redirects = 0;
        std::chrono::steady_clock::time_point deadline;
        std::string url;
    };

    NavigationId begin();
    void cancelCurrent();
    // Asks the policy and starts the request of the current navigation `id` to `url`.
    void navigate(NavigationId id, std::string url, bool first);
    void replied(NavigationId id, http::Outcome outcome);
    void finish(NavigationId id, std::string url, std::string document);
    void fail(NavigationId id, NavigationError error);
    NavigationPolicy askPolicy(const std::string& url);

    Executor& executor_;
    std::shared_ptr<http::CookieJar> jar_;
    JarCookieStore store_;
    std::unique_ptr<http::HttpClient> client_;
    std::weak_ptr<NavigationDelegate> delegate_;
    std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers_;
    std::optional<Current> current_;
    NavigationId next_ = 1;
    std::string url_;
    std::string document_;
    Logger log_{"web"};
};

// The loading system's code for a failed HTTP request.
std::int64_t loadingErrorCode(const Error& error);
// `location` (a redirect's Location) resolved against the absolute `base`; none when neither
// makes an http or https URL.
std::optional<std::string> resolveLocation(const std::string& base, const std::string& location);

} // namespace korvu::platform
