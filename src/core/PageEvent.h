#pragma once

#include <string>
#include <string_view>

namespace korvu {

// The scripts that dispatch the page events "korvu:<name>" on the workspace page's window,
// the event's detail given as JavaScript source (a JSON value, or a quoted text).
struct PageEvent {
    // How the detail's object is written: "{detail: …}" or, where the event's text has it so,
    // "{ detail: … }".
    enum class Spacing { tight, spaced };

    // "window.dispatchEvent(new CustomEvent('korvu:<name>'))".
    static std::string script(std::string_view name);
    // "window.dispatchEvent(new CustomEvent('korvu:<name>', {detail: <detail>}))".
    static std::string script(std::string_view name, std::string_view detail,
                              Spacing spacing = Spacing::tight);
    // A text as a single-quoted JavaScript literal; the text must hold no quote, backslash or
    // line break (callers pass names and ids they checked).
    static std::string quoted(std::string_view text);
};

} // namespace korvu
