#pragma once

#include "platform/screenshot/Screenshotter.h"

namespace korvu::platform {

// A machine without a display session: no screenshot is permitted.
class HeadlessScreenshotter final : public Screenshotter {
public:
    Task<image::Image> capture(ContentFilter filter, ScreenshotConfiguration config) override;
};

} // namespace korvu::platform
