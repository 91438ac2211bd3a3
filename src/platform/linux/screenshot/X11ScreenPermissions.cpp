/*
 * Answers permission questions by putting a test of the X display in front of another Permissions
 * object. The constructors settle once whether the display is reachable, while the session type is
 * looked up again at each question. Screen questions fall through to `others_` only when the
 * display does not permit capture; microphone questions go straight there, so `others_` must not
 * be null.
 */
#include "platform/linux/screenshot/X11ScreenPermissions.h"

#include "platform/linux/desktop/XcbConnection.h"
#include "platform/linux/screenshot/X11Screenshotter.h"

namespace korvu::platform {

// The connection is opened only for this test and dropped at once; just the answer is kept.
X11ScreenPermissions::X11ScreenPermissions(std::shared_ptr<Permissions> others,
                                           const std::string& display)
    : others_(std::move(others)), reachable_(XcbConnection::open(display) != nullptr) {}

X11ScreenPermissions::X11ScreenPermissions(std::shared_ptr<Permissions> others,
                                           const std::shared_ptr<XcbConnection>& connection)
    : others_(std::move(others)), reachable_(connection != nullptr) {}

bool X11ScreenPermissions::screenPermitted() const {
    return reachable_ && X11Screenshotter::permitted();
}

bool X11ScreenPermissions::screenCapturePreflight() const {
    return screenPermitted() || others_->screenCapturePreflight();
}

MicrophoneAuthorization X11ScreenPermissions::microphoneAuthorization() const {
    return others_->microphoneAuthorization();
}

Task<bool> X11ScreenPermissions::requestMicrophoneAccess() {
    Task<bool> asking = others_->requestMicrophoneAccess();
    co_return co_await asking;
}

bool X11ScreenPermissions::requestScreenCaptureAccess() {
    // The short circuit means the others are not asked for access while the display itself permits
    // capture.
    return screenPermitted() || others_->requestScreenCaptureAccess();
}

} // namespace korvu::platform
