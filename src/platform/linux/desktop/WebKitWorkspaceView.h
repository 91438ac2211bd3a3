#pragma once

#include "core/Logger.h"
#include "core/async/Executor.h"
#include "platform/linux/desktop/DesktopWindow.h"
#include "platform/web/WorkspaceWebView.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitNetworkSession WebKitNetworkSession;
typedef struct _WebKitCookieManager WebKitCookieManager;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _JSCValue JSCValue;
typedef struct _GError GError;

namespace korvu::platform {

// The web view's cookie store on WebKit's cookie manager of the view's network session.
class WebKitCookieStore final : public WebCookieStore {
public:
    explicit WebKitCookieStore(WebKitCookieManager* manager) : manager_(manager) {}
    Task<std::vector<http::Cookie>> allCookies() override;
    Task<void> setCookie(http::Cookie cookie) override;
    Task<void> deleteCookie(http::Cookie cookie) override;

private:
    WebKitCookieManager* manager_;
};

// The workspace web view on WebKitGTK: a real page engine (its web process sandboxed as WebKit
// ships it), an ephemeral network session (the session cookie is kept in the secret store,
// never in WebKit's files), navigation events under the port's ids, the navigation policy
// asked before every navigation and redirect, main frame and subframes alike, and failures
// with the port's (domain, code) pairs.
//
// Page messages: a named handler lives only in a script world of this view's own, with a name
// made afresh for each view, which page scripts cannot reach. A script of that world, injected
// into the top frame only, forwards the "message" events posted to the top window whose data
// is {korvuMessage: {name, body}}; it adds what the page cannot forge: the event's origin (set by
// the engine) and whether the top frame's own scripts posted it (the event's source). The page
// world of the top frame gets the usual `window.webkit.messageHandlers.NAME.postMessage(text)`
// as a shim that posts such an event to its own window. Iframes get no shim; whatever they
// post arrives marked as theirs, with their origin.
//
// Make it with make(); main thread only, callbacks on the main executor, never inside the
// call that caused them.
class WebKitWorkspaceView final : public WorkspaceWebView,
                                  public NativeView,
                                  public std::enable_shared_from_this<WebKitWorkspaceView> {
public:
    static constexpr std::chrono::seconds scriptTimeout{10};

    static std::shared_ptr<WebKitWorkspaceView> make(Executor& executor);
    ~WebKitWorkspaceView() override;

    WebCookieStore& cookieStore() override { return *cookies_; }
    void evaluateScript(std::string script, ScriptCompletion completion = {}) override;
    void evaluateScript(std::string script, ScriptResult result) override;

    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) override {
        delegate_ = std::move(delegate);
    }
    void addScriptMessageHandler(std::string name,
                                 std::weak_ptr<ScriptMessageHandler> handler) override;

    NavigationId load(std::string url, std::chrono::milliseconds timeout) override;
    NavigationId loadHTML(std::string html, std::optional<std::string> baseUrl) override;
    bool isLoading() const override;

    GtkWidget* nativeWidget() override;
    // The page's current address.
    std::string url() const;

    // How a WebKit failure reads in the port's terms.
    static NavigationError navigationErrorOf(const GError* error);
    // The message a forwarded event carries, none when it is not one.
    static std::optional<ScriptMessage> messageOf(const std::string& name, const std::string& json);

private:
    void endNavigationsUnderWay();
    explicit WebKitWorkspaceView(Executor& executor);
    void connect();

    struct Pending;
    static void scriptFinished(void* source, void* result, void* data);
    void finishScript(std::uint64_t id, std::optional<nlohmann::json> value,
                      std::optional<std::string> error);
    void failAllScripts(const std::string& error);

    static int onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, int type, void* self);
    static void onLoadChanged(WebKitWebView*, int event, void* self);
    static int onLoadFailed(WebKitWebView*, int event, const char* uri, GError* error, void* self);
    static void onProcessTerminated(WebKitWebView*, int reason, void* self);
    static void onScriptMessage(WebKitUserContentManager*, JSCValue* value, void* self);

    void started();
    void finished();
    void failed(const GError* error);
    // The navigation the next start belongs to: the one the application asked for, else a new
    // one of the page's own.
    NavigationId navigationForStart();
    void post(std::function<void(NavigationDelegate&)> call);

    Executor& executor_;
    WebKitNetworkSession* session_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::unique_ptr<WebKitCookieStore> cookies_;
    std::string world_;
    std::weak_ptr<NavigationDelegate> delegate_;
    std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers_;
    // The application's load not yet started, and the navigation under way.
    std::optional<NavigationId> requested_;
    std::string requestedUrl_;
    std::optional<NavigationId> active_;
    // A navigation ended by its time-out: its cancellation is reported as the time-out.
    std::optional<NavigationId> timedOut_;
    TimerHandle deadline_;
    NavigationId next_ = 1;
    std::map<std::uint64_t, Pending*> scripts_;
    std::uint64_t nextScript_ = 1;
    Logger log_{"web"};
};

} // namespace korvu::platform
