#pragma once

#include "platform/windows/OnScreenWindows.h"

namespace korvu::platform {

// A machine without a display session: no window is on screen.
class HeadlessOnScreenWindows final : public OnScreenWindows {
public:
    Task<std::vector<OnScreenWindow>> onScreenWindows() override {
        co_return std::vector<OnScreenWindow>{};
    }
};

} // namespace korvu::platform
