#pragma once

#include "platform/window/Geometry.h"

#include <cstdint>
#include <string>

namespace korvu::meetings {

// A window of a meeting application or browser that is on screen.
struct MeetingWindow {
    // The window number given by the screen-capture service.
    std::uint32_t id = 0;
    std::int32_t pid = 0;
    // Global screen points, as the screen-capture service reports it.
    platform::Rect frame;
    std::string bundleId;
    std::string title;

    friend bool operator==(const MeetingWindow&, const MeetingWindow&) = default;
};

} // namespace korvu::meetings
