/*
 * Plays a web view under a test's control: loads are only recorded and given an id, and the test
 * then passes that id to the calls that notify the delegate. The delegate is held weakly, so
 * notifications are dropped once it is gone.
 */
#include "platform/web/FakeWorkspaceWebView.h"

#include <stdexcept>

namespace korvu::platform {

void FakeWorkspaceWebView::evaluateScript(std::string script, ScriptCompletion completion) {
    scripts.push_back(std::move(script));
    if (completion)
        completion(std::nullopt);
}

void FakeWorkspaceWebView::evaluateScript(std::string script, ScriptResult result) {
    scripts.push_back(std::move(script));
    // Kept unanswered, unlike a completion, until the test calls it.
    pendingResults.push_back(std::move(result));
}

NavigationId FakeWorkspaceWebView::load(std::string url, std::chrono::milliseconds timeout) {
    // Both kinds of load share one id sequence, and next_ rises only on return, so the recorded id
    // is the returned one.
    loads.push_back({next_, std::move(url), timeout, std::nullopt});
    loading = true;
    return next_++;
}

NavigationId FakeWorkspaceWebView::loadHTML(std::string html, std::optional<std::string> baseUrl) {
    loads.push_back({next_, baseUrl.value_or(""), std::nullopt, std::move(html)});
    loading = true;
    return next_++;
}

void FakeWorkspaceWebView::start(NavigationId id) {
    if (auto d = delegate.lock())
        d->didStartNavigation(id);
}

void FakeWorkspaceWebView::finish(NavigationId id) {
    // With loads 1 and 2 recorded, finishing 1 leaves loading set, but the delegate still hears of
    // it.
    if (!loads.empty() && loads.back().id == id)
        loading = false;
    if (auto d = delegate.lock())
        d->didFinishNavigation(id);
}

void FakeWorkspaceWebView::fail(NavigationId id, std::string domain, std::int64_t code) {
    if (!loads.empty() && loads.back().id == id)
        loading = false;
    if (auto d = delegate.lock())
        d->didFailNavigation(id, {std::move(domain), code, "failed"});
}

void FakeWorkspaceWebView::terminate() {
    loading = false;
    if (auto d = delegate.lock())
        d->webContentProcessDidTerminate();
}

NavigationPolicy FakeWorkspaceWebView::askPolicy(NavigationAction action) {
    auto d = delegate.lock();
    // Without a delegate there is no decision to return, and none is assumed.
    if (!d)
        throw std::logic_error("no navigation delegate");
    return d->decidePolicy(action);
}

void FakeWorkspaceWebView::completeLast() {
    // Needs at least one recorded load. The id is copied because a delegate that loads again from
    // start() would change which load is last.
    const NavigationId id = last().id;
    start(id);
    finish(id);
}

std::vector<std::string> FakeWorkspaceWebView::loadedURLs() const {
    std::vector<std::string> urls;
    for (const auto& l : loads)
        if (!l.html)
            urls.push_back(l.url);
    return urls;
}

} // namespace korvu::platform
