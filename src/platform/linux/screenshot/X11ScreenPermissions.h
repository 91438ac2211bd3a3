#pragma once

#include "platform/permissions/Permissions.h"

#include <memory>
#include <string>

namespace korvu::platform {

class XcbConnection;

// The permissions of an X11 desktop: the screen may be captured where the X display answers
// and the session is not Wayland's (the screenshots' own rule). Where it may not, and for the
// microphone, the permissions it is made over decide, so whatever those let record (the sound
// server's audio) still records where no screen can be captured.
class X11ScreenPermissions final : public Permissions {
public:
    // The display is asked once, here; `display` empty: $DISPLAY.
    explicit X11ScreenPermissions(std::shared_ptr<Permissions> others,
                                  const std::string& display = {});
    // The display is the one `connection` reaches; none: no display is reachable.
    X11ScreenPermissions(std::shared_ptr<Permissions> others,
                         const std::shared_ptr<XcbConnection>& connection);

    bool screenCapturePreflight() const override;
    MicrophoneAuthorization microphoneAuthorization() const override;
    Task<bool> requestMicrophoneAccess() override;
    bool requestScreenCaptureAccess() override;

    // Whether the X display itself lets the screen be captured.
    bool screenPermitted() const;

private:
    std::shared_ptr<Permissions> others_;
    bool reachable_ = false;
};

} // namespace korvu::platform
