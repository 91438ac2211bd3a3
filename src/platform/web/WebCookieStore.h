#pragma once

#include "core/async/Task.h"
#include "core/http/CookieJar.h"

#include <vector>

namespace korvu::platform {

// The workspace web view's own cookies, apart from the process's shared jar. Each operation
// finishes when the web view has applied it. A cookie is identified by name, domain and path;
// setting one replaces the cookie with the same three.
class WebCookieStore {
public:
    virtual ~WebCookieStore() = default;

    virtual Task<std::vector<http::Cookie>> allCookies() = 0;
    virtual Task<void> setCookie(http::Cookie cookie) = 0;
    virtual Task<void> deleteCookie(http::Cookie cookie) = 0;
};

} // namespace korvu::platform
