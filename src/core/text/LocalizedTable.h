#pragma once

#include <span>
#include <string_view>

namespace korvu {

// One interface text: its key and its English and Arabic forms.
struct LocalizedEntry {
    std::string_view key;
    std::string_view english;
    std::string_view arabic;
};

// The built-in list of every interface text, both languages side by side.
struct LocalizedTable {
    static std::span<const LocalizedEntry> entries();
};

} // namespace korvu
