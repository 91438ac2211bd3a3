#pragma once

#include "platform/displays/ShareableContent.h"

namespace korvu::platform {

// A machine without a display session: nothing to share, so no display.
class HeadlessShareableContent final : public ShareableContent {
public:
    Task<std::vector<std::shared_ptr<Display>>> displays() override {
        co_return std::vector<std::shared_ptr<Display>>{};
    }
};

} // namespace korvu::platform
