/*
 * Keeps one signed-in session in step between the service, the transport's cookies, the page's
 * cookie store and a stored copy that outlives the process. Most public methods pass a weak
 * reference to a coroutine, which locks it for a stretch of work, lets go before waiting, and
 * locks again afterwards, so that a slow request does not keep the controller alive. Browser
 * sign-in and adoption both hold, keep and install a cookie, while sign-out and rejection end in
 * forgetTask. An epoch counter, raised whenever the session is replaced or dropped, marks account
 * answers that arrive too late.
 */
#include "service/SessionController.h"

#include "core/Logger.h"
#include "core/PageEvent.h"
#include "core/async/Executor.h"
#include "core/async/TaskHandle.h"
#include "core/http/Url.h"
#include "core/json/JsonEncoder.h"
#include "core/json/JsonReader.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace korvu::service {

const std::string SessionController::sessionChangedScript = PageEvent::script("session-changed");
const std::string SessionController::signInFailedScript = PageEvent::script("sign-in-failed");

namespace {

const Logger& logger() {
    static const Logger log("session");
    return log;
}

// A restore asks for health and then possibly for the session, one after the other, so with an
// unresponsive service these limits add up to about 5 + 8 = 13 seconds.
constexpr std::chrono::milliseconds healthTimeout{5000};
constexpr std::chrono::milliseconds shortTimeout{8000};
constexpr std::chrono::milliseconds verifyTimeout{15000};

// The body as a JSON object; none for anything else.
std::optional<nlohmann::json> jsonObject(const std::string& body) {
    // A body of "null" is valid JSON but no object, so it gives none too. currentSessionExists
    // relies on this to read such a reply as "no session".
    nlohmann::json value = json::parseOrDiscarded(body);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

// The text under `key` of an object; none when absent or not a text.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

} // namespace

// ---- creation ----

SessionController::SessionController(Dependencies dependencies)
    : deps_(std::move(dependencies)),
      cookies_(deps_.apiOrigin ? *deps_.apiOrigin : Origins::api(),
               deps_.webOrigin ? *deps_.webOrigin : Origins::web(),
               deps_.cookies ? deps_.cookies : LocalAPI::cookies(), deps_.secrets,
               deps_.clock ? deps_.clock : &SystemClock::shared()),
      transport_(deps_.transport ? deps_.transport : &LocalAPI::sharedSession()) {
    // The sign-in window reads the clock through deps_ without a null check, so the fallback given
    // to cookies_ above has to be set here as well.
    if (!deps_.clock)
        deps_.clock = &SystemClock::shared();
}

// Construction goes through here because the observers need a weak reference, which exists only
// once a shared pointer owns the controller. Throws when one of the three required dependencies is
// missing; the others have fallbacks or may stay unset.
std::shared_ptr<SessionController> SessionController::make(Dependencies dependencies) {
    if (!dependencies.secrets || !dependencies.browser || !dependencies.authenticator)
        throw std::invalid_argument("SessionController needs a secret store, a browser opener "
                                    "and a web authenticator");
    // Has to be read before the dependencies are moved into the controller below.
    NotificationCenter& center = dependencies.notifications ? *dependencies.notifications
                                                            : NotificationCenter::defaultCenter();
    std::shared_ptr<SessionController> controller(new SessionController(std::move(dependencies)));
    // The observers hold the controller weakly. A strong reference inside them would let the
    // notification center or the jar keep it alive, and its destructor, which removes the jar
    // observer, would not run.
    Weak weak = controller;
    controller->rejectionObserver_ =
        center.addObserver(std::string(rejected), [weak](const Notification&) {
            if (!weak.expired())
                spawn(mainExecutor(), rejectedTask(weak));
        });
    // The service renews its cookie in the replies of any request, on the network thread; the
    // kept copy follows on the main executor, or a restart would bring back the old one.
    Executor& main = mainExecutor();
    if (const auto& jar = controller->cookies_.jar())
        controller->jarObserver_ = jar->addObserver([weak, &main] {
            // The observer itself touches no controller state. Locking inside the posted closure
            // keeps both the access and a possible last release on the main executor.
            main.post([weak] {
                if (auto self = weak.lock())
                    self->syncFromCookieJar();
            });
        });
    return controller;
}

SessionController::~SessionController() {
    // Zero means that no observer was registered, which is the case when there is no jar, so the
    // pointer is dereferenced only when it was there in make.
    if (jarObserver_ != 0)
        cookies_.jar()->removeObserver(jarObserver_);
}

// ---- the session's requests ----

Task<std::optional<SessionController::Reply>>
SessionController::send(std::string method, std::string path, std::chrono::milliseconds timeout,
                        std::optional<std::string> jsonBody) {
    // Builds the request at once and leaves only the exchange to the returned task. Callers can
    // therefore create the task while they hold the controller and release it before awaiting.
    http::Request request;
    request.method = method;
    request.url = cookies_.apiOrigin().appendingPathComponent(path).text;
    request.timeout = timeout;
    // The content type and the Origin header go only with requests that carry a body. Sign-out
    // passes "{}" for a body and so gets both.
    if (jsonBody) {
        request.headers.push_back({"Content-Type", "application/json"});
        request.headers.push_back({"Origin", cookies_.webOrigin().text});
        request.body.assign(jsonBody->begin(), jsonBody->end());
    }
    return sendTask(transport_, std::move(request), method + " " + path);
}

// Works on its arguments alone and reads no member. A reply with any HTTP status is returned for
// the caller to judge; none means that no reply came.
Task<std::optional<SessionController::Reply>>
SessionController::sendTask(ApiTransport* transport, http::Request request, std::string label) {
    std::optional<http::Response> response;
    try {
        http::Response received = co_await transport->send(std::move(request));
        response = std::move(received);
    } catch (const Cancelled&) {
        // Cancellation has to pass through, or the general handler could turn it into "no reply"
        // and the caller would carry on.
        throw;
    } catch (const std::exception& error) {
        // The transport's errors name the method, host and path, never a body.
        logger().notice("session request " + label + " got no reply: " + error.what());
    }
    if (!response)
        co_return std::nullopt;
    co_return Reply{response->status, std::string(response->body.begin(), response->body.end())};
}

// ---- small steps ----

void SessionController::hold(http::Cookie cookie) {
    // Takes over a new session. The account may be a different one, so the cached id is dropped
    // and the epoch raised, which makes a confirmAccount still waiting on the old session discard
    // its answer.
    cookie_ = std::move(cookie);
    required_ = true;
    account_.reset();
    ++accountEpoch_;
}

// A failure to store is logged and goes no further: the sign-in still succeeds with the cookie in
// memory, but the next start will not find it.
void SessionController::keep(const http::Cookie& cookie) const {
    try {
        cookies_.store(cookie);
    } catch (const std::exception& error) {
        logger().error(std::string("the session lasts for this run only: ") + error.what());
    }
}

void SessionController::changed() const {
    if (onChange_) {
        std::function<void()> onChange = onChange_; // the closure may replace itself
        onChange();
    }
}

void SessionController::sendEvent(const WebViewPtr& webView, std::string_view script) {
    if (webView)
        webView->evaluateScript(std::string(script));
}

// Monotonic time keeps a change of the system clock from stretching or cutting the window. The end
// is exclusive: at the very moment it is reached the sign-in has expired, and the deadline is
// cleared.
bool SessionController::signInPending() {
    if (!pendingSignInUntil_)
        return false;
    if (deps_.clock->monotonicNow() < *pendingSignInUntil_)
        return true;
    pendingSignInUntil_.reset();
    return false;
}

// ---- restore ----

Task<void> SessionController::restore(WebViewPtr webView) {
    return restoreTask(weak_from_this(), std::move(webView));
}

Task<void> SessionController::restoreTask(Weak weak, WebViewPtr webView) {
    auto self = weak.lock();
    if (!self)
        co_return;
    // Kept for rejectedTask, which is started by a notification and has no page passed to it.
    self->webView_ = webView;
    // The kept cookie is installed before the service is asked anything, so that the session check
    // below is made with that session.
    if (std::optional<http::Cookie> kept = self->cookies_.load()) {
        self->cookie_ = *kept;
        Task<void> install = self->cookies_.install(*kept, webView);
        self.reset();
        co_await install;
    } else {
        self.reset();
    }

    co_await refreshRequirement(weak);

    self = weak.lock();
    if (!self)
        co_return;
    if (self->required_ && self->cookie_) {
        self.reset();
        std::optional<bool> exists = co_await currentSessionExists(weak);
        // Only a definite false drops the session. None, from a timeout or an error status, keeps
        // it, so starting without a network does not sign the user out.
        if (exists == false) {
            logger().notice("the kept session is no longer known to the service");
            co_await forgetTask(weak, webView);
        }
        self = weak.lock();
        if (!self)
            co_return;
    }
    self->restored_ = true;
    self->changed();
}

Task<void> SessionController::refreshRequirement(Weak weak) {
    auto self = weak.lock();
    if (!self)
        co_return;
    Task<std::optional<Reply>> request = self->send("GET", "health", healthTimeout, std::nullopt);
    self.reset();
    std::optional<Reply> reply = co_await request;
    // Without a reply that is a JSON object the earlier requirement stands. An object whose "auth"
    // is missing or different sets it to false.
    if (!reply)
        co_return;
    std::optional<nlohmann::json> object = jsonObject(reply->body);
    if (!object)
        co_return;
    self = weak.lock();
    if (!self)
        co_return;
    self->required_ = textMember(*object, "auth") == "google";
}

// Has three outcomes: true for status 200 with a JSON object, false for 200 with any other body,
// and none when the service gave no usable answer. Callers must not treat none as false.
Task<std::optional<bool>> SessionController::currentSessionExists(Weak weak) {
    auto self = weak.lock();
    if (!self)
        co_return std::nullopt;
    Task<std::optional<Reply>> request =
        self->send("GET", "auth/get-session", shortTimeout, std::nullopt);
    self.reset();
    std::optional<Reply> reply = co_await request;
    if (!reply || reply->status != 200)
        co_return std::nullopt;
    co_return jsonObject(reply->body).has_value();
}

// ---- account ----

Task<std::optional<std::string>> SessionController::confirmAccount() {
    return confirmAccountTask(weak_from_this());
}

Task<std::optional<std::string>> SessionController::confirmAccountTask(Weak weak) {
    auto self = weak.lock();
    if (!self)
        co_return std::nullopt;
    if (self->account_)
        co_return self->account_;
    // Remembered before the first request. If it reads 4 here and a sign-in makes it 5 during a
    // wait, the id that comes back belongs to the old session and is dropped instead of cached.
    const std::int64_t epoch = self->accountEpoch_;
    Task<std::optional<Reply>> health = self->send("GET", "health", healthTimeout, std::nullopt);
    self.reset();
    std::optional<Reply> healthReply = co_await health;
    if (!healthReply)
        co_return std::nullopt;
    std::optional<nlohmann::json> healthObject = jsonObject(healthReply->body);
    if (!healthObject)
        co_return std::nullopt;
    self = weak.lock();
    if (!self || self->accountEpoch_ != epoch)
        co_return std::nullopt;
    // A service that does not ask for Google sign-in has no account ids, so the fixed name "local"
    // stands for its user. A missing "auth" member is treated the same way.
    if (textMember(*healthObject, "auth") != "google") {
        self->account_ = "local";
        co_return self->account_;
    }

    Task<std::optional<Reply>> session =
        self->send("GET", "auth/get-session", shortTimeout, std::nullopt);
    self.reset();
    std::optional<Reply> sessionReply = co_await session;
    if (!sessionReply || sessionReply->status != 200)
        co_return std::nullopt;
    std::optional<nlohmann::json> sessionObject = jsonObject(sessionReply->body);
    if (!sessionObject)
        co_return std::nullopt;
    auto user = sessionObject->find("user");
    if (user == sessionObject->end() || !user->is_object())
        co_return std::nullopt;
    std::optional<std::string> id = textMember(*user, "id");
    if (!id || id->empty())
        co_return std::nullopt;
    self = weak.lock();
    // The epoch is checked again because the session request was a second wait, during which a
    // sign-in or sign-out may have happened.
    if (!self || self->accountEpoch_ != epoch)
        co_return std::nullopt;
    self->account_ = *id;
    co_return self->account_;
}

// ---- browser sign-in ----

void SessionController::signIn(WebViewPtr webView) {
    // The window opens before the browser does, so that a quick callback finds it open. Calling
    // again restarts the full window and makes the new attempt the current one.
    pendingSignInUntil_ = deps_.clock->monotonicNow() + signInWindow;
    const std::uint64_t attempt = ++signInAttempt_;
    const std::string url = Origins::signInStart(cookies_.webOrigin(), cookies_.apiOrigin()).text;
    Weak weak = weak_from_this();
    std::weak_ptr<platform::WebView> page = webView;
    deps_.browser->open(url, [weak, page, attempt](bool opened) {
        if (opened)
            return;
        logger().error("the browser could not be opened for the sign-in");
        auto self = weak.lock();
        // A browser that fails late must not cancel or fail a sign-in started after it.
        if (self && self->signInAttempt_ != attempt)
            return;
        if (self)
            self->pendingSignInUntil_.reset();
        // The page is told even when the controller is gone; if the page is gone too, sendEvent
        // ignores the null pointer.
        sendEvent(page.lock(), signInFailedScript);
    });
}

Task<void> SessionController::complete(std::string url, WebViewPtr webView) {
    return completeTask(weak_from_this(), std::move(url), std::move(webView));
}

Task<void> SessionController::completeTask(Weak weak, std::string url, WebViewPtr webView) {
    auto self = weak.lock();
    if (!self)
        co_return;
    std::optional<OriginURL> parsed = OriginURL::parse(url);
    std::optional<std::string> token;
    if (parsed && parsed->host == "auth")
        token = http::queryValue(url, "token");
    if (!token || token->empty()) {
        logger().notice("sign-in callback refused: not an auth callback with a token");
        sendEvent(webView, signInFailedScript);
        co_return;
    }
    // A callback is only believed as the answer to a sign-in the user started here: otherwise
    // any page or program could sign the application into an account of its choosing. The
    // window stays open until a callback's token verifies, so that a junk callback sent first
    // cannot use it up and make the real one fail.
    if (!self->signInPending()) {
        logger().error("sign-in callback refused: no browser sign-in is pending");
        sendEvent(webView, signInFailedScript);
        co_return;
    }

    const std::string body = json::JsonEncoder::encode(nlohmann::json{{"token", *token}});
    Task<std::optional<Reply>> verify =
        self->send("POST", "auth/one-time-token/verify", verifyTimeout, body);
    self.reset();
    std::optional<Reply> reply = co_await verify;
    if (!reply || reply->status < 200 || reply->status > 299) {
        logger().error(reply ? "sign-in token refused: HTTP " + std::to_string(reply->status)
                             : std::string("sign-in token not verified: no reply"));
        sendEvent(webView, signInFailedScript);
        co_return;
    }

    self = weak.lock();
    if (!self)
        co_return;
    // The session cookie is not part of the Reply. It is picked from the API cookies, which the
    // verify request has to have updated by now.
    std::optional<http::Cookie> cookie = self->cookies_.sessionCookie(self->cookies_.apiCookies());
    if (!cookie) {
        logger().error("sign-in verified but the service set no session cookie");
        sendEvent(webView, signInFailedScript);
        co_return;
    }
    self->pendingSignInUntil_.reset(); // answered: a replay of the callback is refused
    self->hold(*cookie);
    self->keep(*cookie);
    Task<void> install = self->cookies_.install(*cookie, webView);
    self.reset();
    co_await install;

    // Sent only after the install has finished, so that a page which reloads on this event already
    // has the new cookie.
    sendEvent(webView, sessionChangedScript);
    self = weak.lock();
    if (!self)
        co_return;
    logger().info("signed in through the browser");
    self->changed();
    if (self->deps_.bringToFront)
        self->deps_.bringToFront();
}

// ---- the page's own sign-in ----

Task<void> SessionController::adopt(WebViewPtr webView) {
    return adoptTask(weak_from_this(), std::move(webView));
}

Task<void> SessionController::adoptTask(Weak weak, WebViewPtr webView) {
    if (!webView)
        co_return;
    std::vector<http::Cookie> all = co_await webView->cookieStore().allCookies();
    auto self = weak.lock();
    if (!self)
        co_return;
    std::optional<http::Cookie> found = self->cookies_.sessionCookie(all);
    if (!found)
        co_return;
    // The page's cookie is rewritten for the API origin before it is held, so the same form is
    // stored and installed. No event goes to the page, which did this sign-in itself.
    http::Cookie cookie = SessionCookies::copy(*found, self->cookies_.apiOrigin());
    self->hold(cookie);
    self->keep(cookie);
    Task<void> install = self->cookies_.install(cookie, webView);
    self.reset();
    co_await install;
    self = weak.lock();
    if (!self)
        co_return;
    self->changed();
}

// ---- sign-out, forgetting, rejection ----

Task<void> SessionController::signOut(WebViewPtr webView) {
    return signOutTask(weak_from_this(), std::move(webView));
}

Task<void> SessionController::signOutTask(Weak weak, WebViewPtr webView) {
    auto self = weak.lock();
    if (!self)
        co_return;
    Task<std::optional<Reply>> request =
        self->send("POST", "auth/sign-out", shortTimeout, std::string("{}"));
    self.reset();
    // The reply does not matter: the local session is forgotten even when the service cannot be
    // reached. The request has to come first, because forgetTask removes the cookies that identify
    // the session.
    std::optional<Reply> ignored = co_await request;
    (void)ignored;
    co_await forgetTask(weak, webView);
}

Task<void> SessionController::forgetTask(Weak weak, WebViewPtr webView) {
    auto self = weak.lock();
    if (!self)
        co_return;
    // Cleared before the cookies are removed. A jar change posted to the main executor then finds
    // no current cookie in syncFromCookieJar, and cannot store the dropped session again.
    self->cookie_.reset();
    self->account_.reset();
    ++self->accountEpoch_;
    self->cookies_.clear();
    Task<void> remove = self->cookies_.removeApiCookies(webView);
    self.reset();
    co_await remove;
    sendEvent(webView, sessionChangedScript);
    self = weak.lock();
    if (!self)
        co_return;
    self->changed();
}

Task<void> SessionController::rejectedTask(Weak weak) {
    auto self = weak.lock();
    if (!self)
        co_return;
    // A rejection shows that the service wants a sign-in, whatever the last health reply said.
    // With no cookie held or no page left, only the change is announced.
    self->required_ = true;
    WebViewPtr webView = self->webView_.lock();
    if (self->cookie_ && webView) {
        logger().notice("the service rejected the session; it is dropped");
        self.reset();
        co_await forgetTask(weak, webView);
        co_return;
    }
    self->changed();
}

// ---- renewals ----

void SessionController::syncFromCookieJar() {
    if (!cookie_)
        return;
    std::optional<http::Cookie> found = cookies_.sessionCookie(cookies_.apiCookies());
    if (!found)
        return;
    // Any change to the jar leads here, so an unchanged session cookie is not written to the store
    // again. The expiry counts too, since a renewal may extend it under the same value.
    if (found->value == cookie_->value && found->expires == cookie_->expires)
        return;
    // Assigned directly and not through hold, because a renewal continues the same session: the
    // cached account and the epoch stay valid.
    cookie_ = *found;
    keep(*found);
}

// ---- calendar ----

Task<std::optional<std::string>> SessionController::oneTimeToken(Weak weak) {
    auto self = weak.lock();
    if (!self)
        co_return std::nullopt;
    Task<std::optional<Reply>> request =
        self->send("GET", "auth/one-time-token/generate", shortTimeout, std::nullopt);
    self.reset();
    std::optional<Reply> reply = co_await request;
    if (!reply || reply->status != 200)
        co_return std::nullopt;
    std::optional<nlohmann::json> object = jsonObject(reply->body);
    if (!object)
        co_return std::nullopt;
    std::optional<std::string> token = textMember(*object, "token");
    if (!token || token->empty())
        co_return std::nullopt;
    co_return token;
}

Task<bool> SessionController::connectCalendar(std::string provider, std::string language,
                                              std::function<void(std::string)> onConnected) {
    return connectCalendarTask(weak_from_this(), std::move(provider), std::move(language),
                               std::move(onConnected));
}

Task<bool> SessionController::connectCalendarTask(Weak weak, std::string provider,
                                                  std::string language,
                                                  std::function<void(std::string)> onConnected) {
    auto self = weak.lock();
    if (!self)
        co_return false;
    // An open sheet counts as success, but this call's onConnected is not attached to it.
    if (self->connectSheet_)
        co_return true;
    self.reset();
    std::optional<std::string> token = co_await oneTimeToken(weak);
    if (!token)
        co_return false;
    self = weak.lock();
    if (!self)
        co_return false;
    if (self->connectSheet_) // another call opened one while the token was on its way
        co_return true;

    // Every value is encoded whole, so that a token can never add or split a query item.
    const std::string page =
        self->cookies_.webOrigin()
            .appendingPathComponent("connect/" + LocalAPI::pathSegment(provider))
            .text +
        "?token=" + LocalAPI::pathSegment(*token) +
        "&return=desktop&lang=" + LocalAPI::pathSegment(language);
    if (!OriginURL::parse(page))
        co_return false;

    // Numbers the sheets, so that the late end of an earlier one cannot clear a newer one from
    // connectSheet_.
    const std::uint64_t generation = ++self->connectGeneration_;
    // Shared with the closure because the sheet may end before begin returns. Storing it after
    // that would leave a finished sheet in connectSheet_, and later calls would take it for an
    // open one.
    auto ended = std::make_shared<bool>(false);
    auto sheet = self->deps_.authenticator->begin(
        page, "korvu",
        [weak, generation, ended, onConnected](std::optional<std::string> callbackUrl) {
            *ended = true;
            if (auto owner = weak.lock())
                if (owner->connectGeneration_ == generation)
                    owner->connectSheet_.reset();
            // Runs even when the controller is gone, but not when the sheet ended without a
            // callback address.
            if (callbackUrl && onConnected)
                onConnected(*callbackUrl);
        });
    if (!sheet) {
        self->connectSheet_.reset();
        co_return false;
    }
    if (!*ended)
        self->connectSheet_ = std::move(sheet);
    co_return true;
}

bool SessionController::deliverSheetCallback(const std::string& url) {
    return deps_.authenticator->deliver(url);
}

} // namespace korvu::service
