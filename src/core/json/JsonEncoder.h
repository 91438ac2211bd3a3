#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvu::json {

// How documents are written: compact, keys in byte order (nlohmann's object map), "/" left
// unescaped, UTF-8 as is. Members without a value are left out rather than written as null.
struct JsonEncoder {
    // The compact text of `value`. Never throws: a string that still holds invalid UTF-8 has
    // its bad bytes replaced by U+FFFD.
    static std::string encode(const nlohmann::json& value);

    // `text` with every ill-formed UTF-8 sequence (stray continuation bytes, overlong forms,
    // surrogates, code points above U+10FFFF, cut sequences) replaced by U+FFFD, one replacement
    // per maximal ill-formed subpart. Valid text comes back unchanged.
    static std::string sanitizeUtf8(std::string_view text);
    static bool isValidUtf8(std::string_view text);

    // A JSON string of text from outside (window titles, accessibility values, names).
    static nlohmann::json outsideText(std::string_view text) { return sanitizeUtf8(text); }

    // Sets `object[key]` only when `value` holds something.
    template <typename T>
    static void setIfPresent(nlohmann::json& object, const std::string& key,
                             const std::optional<T>& value) {
        if (value)
            object[key] = *value;
    }
};

} // namespace korvu::json
