#pragma once

#include "core/async/Task.h"
#include "platform/window/Geometry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvu::platform {

// One window on screen as the window system lists it.
struct OnScreenWindow {
    // The window number the screen-capture service knows it by.
    std::uint32_t id = 0;
    // The owning application's process and identifier; no owner for windows of no application
    // (the desktop, system overlays).
    std::int32_t pid = 0;
    std::optional<std::string> owner;
    // No title when the window has none (an empty title is a title).
    std::optional<std::string> title;
    // The frame in global screen points.
    Rect bounds;
    // The stacking layer (0: ordinary application windows).
    int layer = 0;
    // The application's name as the window system tells it; none when it tells none.
    std::optional<std::string> applicationName;

    friend bool operator==(const OnScreenWindow&, const OnScreenWindow&) = default;
};

// The windows on screen now, front to back. Callers check the screen-capture pre-flight first:
// without it the window system must not be asked.
class OnScreenWindows {
public:
    virtual ~OnScreenWindows() = default;

    // The on-screen windows (desktop windows included), in the window system's order. Throws
    // the system's error when the list cannot be read. Resumes on the caller's executor.
    virtual Task<std::vector<OnScreenWindow>> onScreenWindows() = 0;
};

} // namespace korvu::platform
