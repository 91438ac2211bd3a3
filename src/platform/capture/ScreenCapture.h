#pragma once

#include "platform/capture/CaptureConfiguration.h"
#include "platform/capture/CaptureStream.h"
#include "platform/displays/Display.h"

#include <exception>
#include <functional>
#include <memory>

namespace korvu::platform {

// Makes capture streams.
class ScreenCapture {
public:
    // A stream stopped without being asked to (its device went away, the system ended it).
    // Called once, on a thread of the platform, never for a stop that stopCapture() asked for.
    using StopHandler =
        std::function<void(std::shared_ptr<CaptureStream> stream, std::exception_ptr error)>;

    virtual ~ScreenCapture() = default;

    // A stream of `display` with `configuration` (no application excluded, no window excepted).
    // Nothing is captured before its start.
    virtual std::shared_ptr<CaptureStream> makeStream(std::shared_ptr<Display> display,
                                                      CaptureConfiguration configuration,
                                                      StopHandler onStop) = 0;
};

} // namespace korvu::platform
