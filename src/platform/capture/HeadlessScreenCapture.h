#pragma once

#include "platform/capture/ScreenCapture.h"

namespace korvu::platform {

// A machine without a display session or a capture service: streams can be made and given
// outputs, but none starts, so nothing is ever captured.
class HeadlessScreenCapture final : public ScreenCapture {
public:
    // The start's error.
    static constexpr const char* errorDomain = "ScreenCapture";
    static constexpr std::int64_t unavailable = -3801;

    std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<Display> display,
                                              CaptureConfiguration configuration,
                                              StopHandler onStop) override;
};

} // namespace korvu::platform
