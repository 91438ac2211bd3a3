#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvu::screen {

// Which page's screen masks apply to a window: "zoom" and "teams" for those applications; for a
// meeting browser the page kind of its title, "meet" when the title shows none; none for any
// other application or a window of no application.
std::optional<std::string> maskKey(std::optional<std::string_view> bundleId,
                                   std::optional<std::string_view> title);

} // namespace korvu::screen
