#pragma once

namespace korvu::platform {

// The microphone authorization states, with the raw values reports print.
enum class MicrophoneAuthorization : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
};

// What the system allows this application to capture. The checks ask nothing of the user.
class Permissions {
public:
    virtual ~Permissions() = default;

    // The screen-capture pre-flight check: whether capturing the screen is allowed now.
    virtual bool screenCapturePreflight() const = 0;
    virtual MicrophoneAuthorization microphoneAuthorization() const = 0;
};

} // namespace korvu::platform
