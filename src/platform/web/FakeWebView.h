#pragma once

#include "platform/web/WebView.h"

#include <string>
#include <vector>

namespace korvu::platform {

// Cookies in memory, in the order they were first set. Counts the operations that reached it.
class FakeWebCookieStore final : public WebCookieStore {
public:
    std::vector<http::Cookie> cookies;
    int sets = 0;
    int deletes = 0;

    Task<std::vector<http::Cookie>> allCookies() override;
    Task<void> setCookie(http::Cookie cookie) override;
    Task<void> deleteCookie(http::Cookie cookie) override;
};

// Records every script it is asked to run.
class FakeWebView final : public WebView {
public:
    FakeWebCookieStore store;
    std::vector<std::string> scripts;

    WebCookieStore& cookieStore() override { return store; }
    void evaluateScript(std::string script, ScriptCompletion completion = {}) override;
};

} // namespace korvu::platform
