#pragma once

#include <string_view>

namespace korvu::platform {

// The id the meeting finder knows a Linux browser or meeting application by, from a name that
// application gives itself on this desktop: its window class or instance, or the binary or
// name it shows the sound server. Case does not matter; empty for any other application.
std::string_view knownApplicationId(std::string_view name);

} // namespace korvu::platform
