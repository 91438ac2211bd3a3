#pragma once

#include "core/NotificationCenter.h"
#include "core/async/Clock.h"
#include "core/async/Task.h"
#include "core/http/CookieJar.h"
#include "platform/browser/BrowserOpener.h"
#include "platform/browser/WebAuthenticator.h"
#include "platform/secrets/SecretStore.h"
#include "platform/web/WebView.h"
#include "service/ApiTransport.h"
#include "service/LocalAPI.h"
#include "service/Origins.h"
#include "service/SessionCookies.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::service {

// The user's session with the service. The service may require sign-in; then the session is a
// cookie it sets, kept in the shared cookie jar (so every service request carries it), in the
// workspace web view and in the secret store. Created once at launch and restored into the web
// view before the workspace page loads. Lives on the main executor: every operation runs and
// resumes there. No operation throws; failures end in the outcomes described below.
//
// The session's own requests carry no client header and announce nothing on 401.
class SessionController : public std::enable_shared_from_this<SessionController> {
public:
    using Stored = SessionCookies::Stored;

    // Posted by any requester that got a 401; observed here.
    static constexpr std::string_view rejected = LocalAPI::sessionRejectedNotification;

    static const std::string sessionChangedScript;
    static const std::string signInFailedScript;

    // How long a browser sign-in started by signIn() waits for its "korvu://auth" callback.
    static constexpr std::chrono::minutes signInWindow{10};

    struct Dependencies {
        std::shared_ptr<platform::SecretStore> secrets;            // required
        std::shared_ptr<platform::BrowserOpener> browser;          // required
        std::shared_ptr<platform::WebAuthenticator> authenticator; // required
        std::shared_ptr<http::CookieJar> cookies;                  // null: LocalAPI::cookies()
        ApiTransport* transport = nullptr;  // must send with `cookies`; null: shared session
        std::optional<OriginURL> apiOrigin; // none: Origins::api()
        std::optional<OriginURL> webOrigin; // none: Origins::web()
        NotificationCenter* notifications = nullptr; // null: NotificationCenter::defaultCenter()
        const Clock* clock = nullptr;                // null: the system clocks
        // Activates the application and makes the main window key (after a browser sign-in).
        std::function<void()> bringToFront;
    };

    // Registers the rejected-session observer and the observer of the cookie jar's changes
    // (syncFromCookieJar on the main executor). Call on the main executor.
    static std::shared_ptr<SessionController> make(Dependencies dependencies);
    ~SessionController();

    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // True when the service does not require sign-in (or has not said yet) or a cookie is held.
    bool signedIn() const { return !required_ || cookie_.has_value(); }
    bool required() const { return required_; }
    bool restored() const { return restored_; }
    // The confirmed account id, cached by confirmAccount().
    const std::optional<std::string>& account() const { return account_; }
    // Called after every change of the session.
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    // At launch: installs the kept cookie, learns whether sign-in is required, and drops a kept
    // session that the service no longer knows. Ends with restored() true and onChange.
    Task<void> restore(std::shared_ptr<platform::WebView> webView);

    // The signed-in user's id, "local" when sign-in is not required, none on any failure (not
    // cached). An answer overtaken by a change of session is none.
    Task<std::optional<std::string>> confirmAccount();

    // Opens the browser sign-in page; "korvu:sign-in-failed" when the browser cannot be opened.
    // Only a sign-in started here lets complete() accept one "auth" callback, for signInWindow.
    void signIn(std::shared_ptr<platform::WebView> webView);

    // The "korvu://auth?token=…" callback of a browser sign-in: verifies the token, keeps the
    // cookie the service set and tells the page "korvu:session-changed". Refused, without any
    // request, unless a sign-in started by signIn() is pending. Only a verified callback ends
    // the pending sign-in: one whose token fails leaves it for the real one. Every failure
    // tells the page "korvu:sign-in-failed".
    Task<void> complete(std::string url, std::shared_ptr<platform::WebView> webView);

    // The page signed in by itself: takes the session cookie from the web view's store.
    Task<void> adopt(std::shared_ptr<platform::WebView> webView);

    // Tells the service (outcome ignored), then drops the session everywhere.
    Task<void> signOut(std::shared_ptr<platform::WebView> webView);

    // Opens the calendar-connect page of `provider` in an authentication sheet. False when no
    // token could be had or the sheet did not start; true at once while a sheet is open.
    // `onConnected` gets the sheet's callback URL on the main executor (not on cancel).
    Task<bool> connectCalendar(std::string provider, std::string language,
                               std::function<void(std::string callbackUrl)> onConnected);

    // A "korvu" URL that the system handed the application: true when the open calendar sheet
    // took it (its callback), false when no sheet waits for it.
    bool deliverSheetCallback(const std::string& url);

    // Follows a renewal of the held cookie in the shared jar into the secret store. Runs after
    // every change of the jar.
    void syncFromCookieJar();

    const SessionCookies& cookies() const { return cookies_; }

private:
    explicit SessionController(Dependencies dependencies);

    using Weak = std::weak_ptr<SessionController>;
    using WebViewPtr = std::shared_ptr<platform::WebView>;

    static Task<void> restoreTask(Weak weak, WebViewPtr webView);
    static Task<std::optional<std::string>> confirmAccountTask(Weak weak);
    static Task<void> completeTask(Weak weak, std::string url, WebViewPtr webView);
    static Task<void> adoptTask(Weak weak, WebViewPtr webView);
    static Task<void> signOutTask(Weak weak, WebViewPtr webView);
    static Task<void> forgetTask(Weak weak, WebViewPtr webView);
    static Task<void> rejectedTask(Weak weak);
    static Task<bool> connectCalendarTask(Weak weak, std::string provider, std::string language,
                                          std::function<void(std::string)> onConnected);
    static Task<void> refreshRequirement(Weak weak);
    static Task<std::optional<bool>> currentSessionExists(Weak weak);
    static Task<std::optional<std::string>> oneTimeToken(Weak weak);

    // Sends one of the session's requests; none when no reply came.
    struct Reply {
        int status = 0;
        std::string body;
    };
    Task<std::optional<Reply>> send(std::string method, std::string path,
                                    std::chrono::milliseconds timeout,
                                    std::optional<std::string> jsonBody);
    static Task<std::optional<Reply>> sendTask(ApiTransport* transport, http::Request request,
                                               std::string label);

    // Takes a new session cookie: holds it, marks sign-in required, drops the cached account.
    void hold(http::Cookie cookie);
    void keep(const http::Cookie& cookie) const; // store, a failure logged and ignored
    void changed() const;
    static void sendEvent(const WebViewPtr& webView, std::string_view script);
    // Whether a sign-in started by signIn() waits for its callback, within signInWindow.
    bool signInPending();

    Dependencies deps_;
    SessionCookies cookies_;
    ApiTransport* transport_;
    NotificationCenter::Token rejectionObserver_;
    std::uint64_t jarObserver_ = 0;

    std::weak_ptr<platform::WebView> webView_;
    std::shared_ptr<platform::WebAuthenticationSheet> connectSheet_;
    std::uint64_t connectGeneration_ = 0;
    bool required_ = false;
    std::optional<http::Cookie> cookie_;
    bool restored_ = false;
    std::function<void()> onChange_;
    std::optional<std::string> account_;
    std::int64_t accountEpoch_ = 0;
    std::optional<std::chrono::steady_clock::time_point> pendingSignInUntil_;
    std::uint64_t signInAttempt_ = 0; // which signIn the pending window belongs to
};

} // namespace korvu::service
