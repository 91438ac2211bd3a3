// The workspace web view's navigation: the listening flag, the offline page with its retry,
// page crashes and the navigation policy.
#include "app/AppDelegate.h"
#include "app/OfflinePage.h"
#include "core/async/TaskHandle.h"

namespace korvu {

std::string AppDelegate::workspaceURL() const {
    return ports_.webOrigin.appendingPathComponent("local").text;
}

void AppDelegate::loadWorkspace() {
    if (webView)
        webView->load(workspaceURL(), workspaceTimeout);
}

// The id is ignored on purpose: any navigation, the offline page's included, replaces the page
// that was listening.
void AppDelegate::didStartNavigation(platform::NavigationId) {
    workspaceListening = false;
}

void AppDelegate::didFinishNavigation(platform::NavigationId navigation) {
    // The offline page finishing is no success. Going on would stop the retry and mark the
    // workspace as listening while it is not there.
    if (offlineNavigation && *offlineNavigation == navigation)
        return;
    offlineRetry.reset();
    offlineNavigation.reset();
    workspaceListening = true;
    // A newly loaded page knows nothing of what happened before, so the current state and the
    // refused keys are sent to it.
    replayCaptureState();
    replayRefusedHotKeys();
}

void AppDelegate::didFailNavigation(platform::NavigationId navigation,
                                    const platform::NavigationError& error) {
    workspaceDidNotLoad(navigation, error);
}

// Domain and code are compared as a pair, since a code has a meaning only within its domain.
void AppDelegate::workspaceDidNotLoad(platform::NavigationId navigation,
                                      const platform::NavigationError& error) {
    namespace ne = platform::navigationError;
    if (error.domain == ne::loadingDomain && error.code == ne::cancelled)
        return;
    if (error.domain == ne::frameDomain && error.code == ne::frameLoadInterruptedByPolicyChange)
        return;
    // webContentProcessDidTerminate deals with a crash. Handling it here as well would answer it
    // twice.
    if (error.domain == ne::webViewDomain && error.code == ne::webContentProcessTerminated)
        return;
    // Showing the offline page again because it failed itself could go on without end.
    if (offlineNavigation && *offlineNavigation == navigation)
        return;
    const std::string_view meaning = ne::meaning(error.domain, error.code);
    captureLog.error("the workspace did not load: " + error.domain + " " +
                     std::to_string(error.code) +
                     (meaning.empty() ? std::string() : ", " + std::string(meaning)));
    showOfflinePage();
}

void AppDelegate::showOfflinePage() {
    if (!webView)
        return;
    offlineNavigation = webView->loadHTML(OfflinePage::html(workspaceURL()), std::nullopt);
    // A running timer is kept, so repeated failures add no second timer.
    if (offlineRetry)
        return;
    // Timer and task hold only weak references, so neither keeps the delegate alive.
    offlineRetry = std::make_unique<RepeatingTimer>(
        *executor_, RepeatingTimer::Options{offlineRetryInterval}, weak_from_this(),
        std::function<void(AppDelegate&)>(
            [](AppDelegate& self) { spawn(self.executor(), retryTick(self.weak_from_this())); }));
}

Task<void> AppDelegate::retryTick(Weak weak) {
    std::shared_ptr<AppDelegate> self = weak.lock();
    // A slow load is left to finish and is not restarted by the next tick.
    if (!self || !self->webView || self->webView->isLoading())
        co_return;
    self->loadWorkspace();
}

void AppDelegate::webContentProcessDidTerminate() {
    workspaceListening = false;
    const auto now = executor_->clock().monotonicNow();
    captureLog.error("the workspace page's process ended");
    // Strictly less: a crash exactly one window after the last still reloads, as does the first.
    if (lastPageTermination && now - *lastPageTermination < pageTerminationWindow)
        showOfflinePage();
    else
        loadWorkspace();
    // Updated in both branches, so the gap is measured between neighbouring crashes.
    lastPageTermination = now;
}

// Whatever is not expressly allowed is cancelled, including an action without a URL.
platform::NavigationPolicy AppDelegate::decidePolicy(const platform::NavigationAction& action) {
    using platform::NavigationPolicy;
    if (!action.url)
        return NavigationPolicy::cancel;
    if (std::optional<service::OriginURL> url = service::OriginURL::parse(*action.url))
        if (service::Origins::isWeb(ports_.webOrigin, url->scheme, url->host, url->port))
            return NavigationPolicy::allow;
    // The whole string must match, so "about:blank#x" is cancelled.
    if (*action.url == "about:blank" && action.targetFrame == platform::FrameKind::main)
        return NavigationPolicy::allow;
    return NavigationPolicy::cancel;
}

} // namespace korvu
