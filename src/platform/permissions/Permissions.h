#pragma once

#include "core/async/Task.h"

namespace korvu::platform {

// The microphone authorization states, with the raw values reports print.
enum class MicrophoneAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// What the system allows this application to capture. The checks ask nothing of the user; the
// requests may.
class Permissions {
public:
    virtual ~Permissions() = default;

    // The screen-capture pre-flight check: whether capturing the screen is allowed now.
    virtual bool screenCapturePreflight() const = 0;
    virtual MicrophoneAuthorization microphoneAuthorization() const = 0;

    // Asks for the microphone (the system may ask the user the first time) and answers whether
    // it may be captured. Resumes on the caller's executor.
    virtual Task<bool> requestMicrophoneAccess() = 0;
    // Asks for screen capture: shows the system's prompt or settings hint without waiting for
    // the user; answers whether capture is allowed now.
    virtual bool requestScreenCaptureAccess() = 0;
};

} // namespace korvu::platform
