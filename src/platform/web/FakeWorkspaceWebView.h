#pragma once

#include "platform/web/FakeWebView.h"
#include "platform/web/WorkspaceWebView.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {

// Records loads and scripts; the test plays the web view's side: starts, finishes, fails and
// crashes navigations and asks the delegate's policy. Loads do nothing by themselves.
class FakeWorkspaceWebView final : public WorkspaceWebView {
public:
    struct Load {
        NavigationId id = 0;
        std::string url; // the URL, or the base URL of an HTML load ("" without one)
        std::optional<std::chrono::milliseconds> timeout; // none for HTML
        std::optional<std::string> html;
    };

    FakeWebCookieStore store;
    std::vector<Load> loads;
    std::vector<std::string> scripts;
    std::vector<ScriptResult> pendingResults; // of scripts evaluated for a result
    std::weak_ptr<NavigationDelegate> delegate;
    std::map<std::string, std::weak_ptr<ScriptMessageHandler>> handlers;
    // Set by every load, cleared by finish() and fail() of the last load.
    bool loading = false;

    WebCookieStore& cookieStore() override { return store; }
    void evaluateScript(std::string script, ScriptCompletion completion = {}) override;
    void evaluateScript(std::string script, ScriptResult result) override;
    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> d) override {
        delegate = std::move(d);
    }
    void addScriptMessageHandler(std::string name,
                                 std::weak_ptr<ScriptMessageHandler> handler) override {
        handlers[std::move(name)] = std::move(handler);
    }
    NavigationId load(std::string url, std::chrono::milliseconds timeout) override;
    NavigationId loadHTML(std::string html, std::optional<std::string> baseUrl) override;
    bool isLoading() const override { return loading; }

    // The web view's side.
    void start(NavigationId id);
    void finish(NavigationId id);
    void fail(NavigationId id, std::string domain, std::int64_t code);
    void terminate();
    NavigationPolicy askPolicy(NavigationAction action);
    // Starts and finishes the last load.
    void completeLast();

    // Loads of URLs (not HTML), in order.
    std::vector<std::string> loadedURLs() const;
    const Load& last() const { return loads.back(); }

private:
    NavigationId next_ = 1;
};

} // namespace korvu::platform
