/*
 * Looks up headers in a received reply by scanning them in order, with both lookups sharing one
 * name comparison.
 */
#include "core/http/Response.h"

namespace korvu::http {

namespace {
char lower(char c) {
    // Only A to Z change, whatever the locale; other bytes must match exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
} // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (equalsIgnoringCase(h.name, name)) {
            // A header with an empty value gives an empty string; only a missing one gives none.
            return h.value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> Response::headerValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& h : headers) {
        if (equalsIgnoringCase(h.name, name)) {
            values.push_back(h.value);
        }
    }
    return values;
}

} // namespace korvu::http
