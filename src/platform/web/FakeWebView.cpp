/*
 * Keeps cookies in a plain vector and scripts in a list, so a test can read back what it was asked
 * to do.
 */
#include "platform/web/FakeWebView.h"

#include <algorithm>

namespace korvu::platform {

namespace {
// Value and other attributes don't count, so setting a cookie with the same three fields replaces
// the held one in its place.
bool sameCookie(const http::Cookie& a, const http::Cookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
}
} // namespace

Task<std::vector<http::Cookie>> FakeWebCookieStore::allCookies() {
    co_return cookies;
}

Task<void> FakeWebCookieStore::setCookie(http::Cookie cookie) {
    ++sets;
    auto found = std::find_if(cookies.begin(), cookies.end(),
                              [&](const http::Cookie& held) { return sameCookie(held, cookie); });
    if (found != cookies.end())
        *found = std::move(cookie);
    else
        cookies.push_back(std::move(cookie));
    co_return;
}

Task<void> FakeWebCookieStore::deleteCookie(http::Cookie cookie) {
    // Counted even when no held cookie matches.
    ++deletes;
    std::erase_if(cookies, [&](const http::Cookie& held) { return sameCookie(held, cookie); });
    co_return;
}

void FakeWebView::evaluateScript(std::string script, ScriptCompletion completion) {
    scripts.push_back(std::move(script));
    // Runs before evaluateScript returns, and reports no error.
    if (completion)
        completion(std::nullopt);
}

} // namespace korvu::platform
