/*
 * Builds event scripts by joining strings. Name and detail go in unescaped, so a name must fit
 * inside a single-quoted literal and a detail must already be valid JavaScript source.
 */
#include "core/PageEvent.h"

namespace korvu {

std::string PageEvent::script(std::string_view name) {
    return "window.dispatchEvent(new CustomEvent('korvu:" + std::string(name) + "'))";
}

std::string PageEvent::script(std::string_view name, std::string_view detail, Spacing spacing) {
    const bool spaced = spacing == Spacing::spaced;
    return "window.dispatchEvent(new CustomEvent('korvu:" + std::string(name) + "', " +
           (spaced ? "{ detail: " : "{detail: ") + std::string(detail) + (spaced ? " }" : "}") +
           "))";
}

std::string PageEvent::quoted(std::string_view text) {
    return "'" + std::string(text) + "'";
}

} // namespace korvu
