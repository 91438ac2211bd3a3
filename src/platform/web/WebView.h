#pragma once

#include "platform/web/WebCookieStore.h"

#include <functional>
#include <optional>
#include <string>

namespace korvu::platform {

// The workspace web view, as far as the signed-in session needs it: its cookie store and
// running a script in the loaded page.
class WebView {
public:
    // Called on the main thread with the script's error text, none when it ran.
    using ScriptCompletion = std::function<void(std::optional<std::string> error)>;

    virtual ~WebView() = default;

    virtual WebCookieStore& cookieStore() = 0;
    // Runs `script` in the page; does not wait for it.
    virtual void evaluateScript(std::string script, ScriptCompletion completion = {}) = 0;
};

} // namespace korvu::platform
