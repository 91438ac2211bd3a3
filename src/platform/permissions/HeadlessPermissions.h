#pragma once

#include "platform/permissions/Permissions.h"

#include <string>

namespace korvu::platform {

// The permissions of a machine without a display session or a permission service.
//
// Screen capture: never allowed; there is no screen to capture.
//
// Microphone: Linux has no per-application microphone authorization; what decides is whether a
// capture device exists and whether this user may open it. So the answer is read from the ALSA
// capture device nodes (pcmC<card>D<device>c) in `deviceDirectory`:
// - none there (or no such directory): notDetermined, since no decision was ever made;
// - at least one that this user may open for reading and writing: authorized;
// - only ones this user may not open: denied.
// Nothing is opened, so nothing is captured.
//
// Requests: nobody can be asked. The microphone is granted unless the only capture devices are
// ones this user may not open (no per-application decision exists to wait for); screen capture
// is never granted.
class HeadlessPermissions final : public Permissions {
public:
    explicit HeadlessPermissions(std::string deviceDirectory = "/dev/snd");

    bool screenCapturePreflight() const override { return false; }
    MicrophoneAuthorization microphoneAuthorization() const override;
    Task<bool> requestMicrophoneAccess() override;
    bool requestScreenCaptureAccess() override { return false; }

private:
    std::string deviceDirectory_;
};

} // namespace korvu::platform
