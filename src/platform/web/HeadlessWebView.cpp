/*
 * Runs navigations without a page engine, as a chain of tasks on the executor. A load becomes the
 * current navigation under a fresh id, asks the delegate's policy, sends a request and ends in a
 * finish or a failure; a redirect goes round the policy and request steps again. There is at most
 * one current navigation, and a new load cancels the one before. Tasks and replies carry their
 * navigation's id and do nothing once it is no longer current. The cookie store and the HTTP
 * client share one jar.
 */
#include "platform/web/HeadlessWebView.h"

#include "core/http/HttpError.h"
#include "core/http/Url.h"

#include <algorithm>
#include <cctype>

namespace korvu::platform {

Task<std::vector<http::Cookie>> JarCookieStore::allCookies() {
    co_return jar_->all();
}

Task<void> JarCookieStore::setCookie(http::Cookie cookie) {
    jar_->store(std::move(cookie));
    co_return;
}

Task<void> JarCookieStore::deleteCookie(http::Cookie cookie) {
    jar_->remove(cookie);
    co_return;
}

std::int64_t loadingErrorCode(const Error& error) {
    using http::ErrorCode;
    // Codes are only comparable within their own domain, so this check has to come before the
    // cast.
    if (error.domain() != http::errorDomain)
        return navigationError::unknown;
    switch (static_cast<ErrorCode>(error.code())) {
    case ErrorCode::cancelled:
        return navigationError::cancelled;
    case ErrorCode::timedOut:
        return navigationError::timedOut;
    case ErrorCode::cannotConnect:
        return navigationError::cannotConnectToHost;
    case ErrorCode::connectionLost:
        return navigationError::networkConnectionLost;
    case ErrorCode::invalidRequest:
        return navigationError::badURL;
    case ErrorCode::replyTooLarge:
        return navigationError::dataLengthExceedsMaximum;
    case ErrorCode::failed:
        break;
    }
    return navigationError::unknown;
}

std::optional<std::string> resolveLocation(const std::string& base, const std::string& location) {
    // A location that is already a full address is used unchanged, even when the base can't be
    // parsed.
    if (http::Url::parse(location))
        return location;
    std::optional<http::Url> from = http::Url::parse(base);
    if (!from || location.empty())
        return std::nullopt;
    // A location with a scheme of its own is absolute, and not one of ours.
    const auto schemeEnd = location.find_first_of(":/?#");
    // The colon must come before any slash, question mark or hash: "mailto:a" is refused, while
    // "a/b:c" stays a relative path. The cast is needed because isalpha is undefined for negative
    // char values.
    if (schemeEnd != std::string::npos && schemeEnd > 0 && location[schemeEnd] == ':' &&
        std::isalpha(static_cast<unsigned char>(location.front())))
        return std::nullopt;
    // The port is written out unless it is the scheme's own: https on 443 gives "host", http on
    // 8080 gives "host:8080".
    const bool defaultPort = (from->scheme == "http" && from->port == 80) ||
                             (from->scheme == "https" && from->port == 443);
    const std::string authority =
        from->host + (defaultPort ? std::string() : ":" + std::to_string(from->port));
    std::string resolved;
    if (location.starts_with("//")) {
        resolved = from->scheme + ":" + location;
    } else if (location.front() == '/') {
        resolved = from->scheme + "://" + authority + location;
    } else if (location.front() == '?') {
        resolved = from->scheme + "://" + authority + from->path + location;
    } else {
        // Keeps the path up to and including its last slash: "/a/b" gives "/a/", so "c" becomes
        // "/a/c". Without a slash, npos + 1 wraps to 0 and the folder is empty.
        const std::string folder = from->path.substr(0, from->path.rfind('/') + 1);
        resolved = from->scheme + "://" + authority + folder + location;
    }
    if (!http::Url::parse(resolved))
        return std::nullopt;
    return resolved;
}

namespace {

// What a script is, for the log: the page event it dispatches, else its size. The script's
// text itself may carry titles or names and is not written.
std::string describeScript(const std::string& script) {
    constexpr std::string_view marker = "CustomEvent('";
    const auto at = script.find(marker);
    std::string what = "a script";
    if (at != std::string::npos) {
        const auto start = at + marker.size();
        const auto end = script.find('\'', start);
        // "CustomEvent('ready')" is logged as "the page event ready (20 bytes)". A name over 64
        // bytes or without a closing quote is left out, and only the size is told.
        if (end != std::string::npos && end - start <= 64)
            what = "the page event " + script.substr(start, end - start);
    }
    return what + " (" + std::to_string(script.size()) + " bytes)";
}

} // namespace

// jar_ is declared before store_ and client_, and must stay so: members are initialised in
// declaration order, and both are built from it.
HeadlessWebView::HeadlessWebView(Executor& executor)
    : executor_(executor), jar_(std::make_shared<http::CookieJar>()), store_(jar_),
      client_(std::make_unique<http::HttpClient>(jar_)) {}

HeadlessWebView::~HeadlessWebView() {
    // Completions of requests still running are posted to the executor and dropped there.
    client_.reset();
}

void HeadlessWebView::evaluateScript(std::string script, ScriptCompletion completion) {
    log_.debug("not run, no page engine: " + describeScript(script));
    if (completion)
        executor_.post(
            [completion = std::move(completion)] { completion(std::string(scriptError)); });
}

void HeadlessWebView::evaluateScript(std::string script, ScriptResult result) {
    log_.debug("not run, no page engine: " + describeScript(script));
    if (result)
        executor_.post(
            [result = std::move(result)] { result(std::nullopt, std::string(scriptError)); });
}

void HeadlessWebView::addScriptMessageHandler(std::string name,
                                              std::weak_ptr<ScriptMessageHandler> handler) {
    handlers_[std::move(name)] = std::move(handler);
}

NavigationId HeadlessWebView::begin() {
    cancelCurrent();
    const NavigationId id = next_++;
    current_ = Current{};
    current_->id = id;
    return id;
}

void HeadlessWebView::cancelCurrent() {
    if (!current_)
        return;
    // Taken out of current_ before the request is cancelled, so a late reply with the old id finds
    // no match and is ignored.
    Current old = std::move(*current_);
    current_.reset();
    old.request.cancel();
    // The old navigation's failure is posted, so load() can return the new id before the delegate
    // hears of the cancellation.
    executor_.post([weak = weak_from_this(), id = old.id] {
        auto self = weak.lock();
        if (!self)
            return;
        if (auto delegate = self->delegate_.lock())
            delegate->didFailNavigation(id, {std::string(navigationError::loadingDomain),
                                             navigationError::cancelled, "cancelled"});
    });
}

NavigationId HeadlessWebView::load(std::string url, std::chrono::milliseconds timeout) {
    const NavigationId id = begin();
    // One deadline covers the whole navigation, its redirects included.
    current_->deadline = executor_.clock().monotonicNow() + timeout;
    current_->url = url;
    // Nothing is reported from inside load(): the caller needs the returned id to recognise the
    // callbacks. The weak pointer lets the view go away before the task runs.
    executor_.post([weak = weak_from_this(), id, url = std::move(url)]() mutable {
        if (auto self = weak.lock())
            self->navigate(id, std::move(url), true);
    });
    return id;
}

NavigationId HeadlessWebView::loadHTML(std::string html, std::optional<std::string> baseUrl) {
    const NavigationId id = begin();
    std::string url = baseUrl.value_or("about:blank");
    current_->url = url;
    executor_.post([weak = weak_from_this(), id, url = std::move(url),
                    html = std::move(html)]() mutable {
        auto self = weak.lock();
        // Another load may have replaced this one between the post and this turn.
        if (!self || !self->current_ || self->current_->id != id)
            return;
        if (self->askPolicy(url) == NavigationPolicy::cancel) {
            self->fail(id, {std::string(navigationError::frameDomain),
                            navigationError::frameLoadInterruptedByPolicyChange,
                            "frame load interrupted"});
            return;
        }
        if (auto delegate = self->delegate_.lock())
            delegate->didStartNavigation(id);
        // Committed and laid out in a later turn, as a page engine would.
        self->executor_.post([weak, id, url = std::move(url), html = std::move(html)]() mutable {
            // Checked again, since the delegate may have started another load when told of the
            // start. No deadline is set for HTML, as this path never reads one.
            auto again = weak.lock();
            if (again && again->current_ && again->current_->id == id)
                again->finish(id, std::move(url), std::move(html));
        });
    });
    return id;
}

NavigationPolicy HeadlessWebView::askPolicy(const std::string& url) {
    auto delegate = delegate_.lock();
    // Without a delegate every navigation is allowed.
    if (!delegate)
        return NavigationPolicy::allow;
    return delegate->decidePolicy({url, FrameKind::main});
}

void HeadlessWebView::navigate(NavigationId id, std::string url, bool first) {
    if (!current_ || current_->id != id)
        return;
    if (askPolicy(url) == NavigationPolicy::cancel) {
        fail(id, {std::string(navigationError::frameDomain),
                  navigationError::frameLoadInterruptedByPolicyChange, "frame load interrupted"});
        return;
    }
    // The delegate can call load() while deciding, which makes another navigation current. Going
    // on would announce a start for one that was already cancelled.
    if (!current_ || current_->id != id)
        return;
    if (first)
        if (auto delegate = delegate_.lock())
            delegate->didStartNavigation(id);
    // The same can happen inside didStartNavigation, and current_ is used below.
    if (!current_ || current_->id != id)
        return;
    if (url == "about:blank") {
        finish(id, std::move(url), {});
        return;
    }
    if (!http::Url::parse(url)) {
        fail(id, {std::string(navigationError::loadingDomain), navigationError::badURL,
                  "unsupported URL"});
        return;
    }
    // Each request gets only the time that remains: with a 30 s timeout and a redirect after 10 s,
    // the next one has 20 s. The cast drops fractions, so less than a millisecond counts as timed
    // out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        current_->deadline - executor_.clock().monotonicNow());
    if (left <= std::chrono::milliseconds::zero()) {
        fail(id,
             {std::string(navigationError::loadingDomain), navigationError::timedOut, "timed out"});
        return;
    }
    // After a redirect this is the new address, which replied() uses as the base for the next
    // Location and as the finished page's address.
    current_->url = url;
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "text/html,application/xhtml+xml,*/*;q=0.8"}};
    request.timeout = left;
    request.maximumReplyBytes = http::pageMaximumReplyBytes;
    // The client's callback uses the executor alone and locks the view only in the posted task, so
    // it doesn't touch a view that is gone. The executor must outlive the request.
    Executor* executor = &executor_;
    current_->request = client_->start(
        std::move(request), [executor, weak = weak_from_this(), id](http::Outcome outcome) {
            executor->post([weak, id, outcome = std::move(outcome)]() mutable {
                if (auto self = weak.lock())
                    self->replied(id, std::move(outcome));
            });
        });
}

void HeadlessWebView::replied(NavigationId id, http::Outcome outcome) {
    if (!current_ || current_->id != id)
        return;
    if (auto* error = std::get_if<Error>(&outcome)) {
        fail(id, {std::string(navigationError::loadingDomain), loadingErrorCode(*error),
                  error->message()});
        return;
    }
    auto& response = std::get<http::Response>(outcome);
    const std::optional<std::string> location = response.header("Location");
    // 304 is no redirect, and a 3xx reply without a Location is shown as a page like any other.
    if (response.status >= 300 && response.status < 400 && response.status != 304 && location) {
        // Counted before the comparison, so 16 redirects are followed and the 17th fails.
        if (++current_->redirects > maximumRedirects) {
            fail(id, {std::string(navigationError::loadingDomain),
                      navigationError::httpTooManyRedirects, "too many redirects"});
            return;
        }
        std::optional<std::string> next = resolveLocation(current_->url, *location);
        if (!next) {
            fail(id, {std::string(navigationError::loadingDomain), navigationError::badURL,
                      "unsupported redirect"});
            return;
        }
        // Passing false keeps the start from being announced again; the policy is still asked for
        // the new address.
        navigate(id, std::move(*next), false);
        return;
    }
    std::string url = current_->url;
    finish(id, std::move(url), std::string(response.body.begin(), response.body.end()));
}

void HeadlessWebView::finish(NavigationId id, std::string url, std::string document) {
    // Cleared before the delegate is told, so isLoading() is already false in the callback and a
    // load started there isn't wiped out afterwards.
    current_.reset();
    url_ = std::move(url);
    document_ = std::move(document);
    if (auto delegate = delegate_.lock())
        delegate->didFinishNavigation(id);
}

void HeadlessWebView::fail(NavigationId id, NavigationError error) {
    // url_ and document_ are left alone, so they still describe the last page that finished.
    current_.reset();
    if (auto delegate = delegate_.lock())
        delegate->didFailNavigation(id, error);
}

} // namespace korvu::platform
