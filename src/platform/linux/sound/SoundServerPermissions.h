#pragma once

#include "platform/linux/sound/SoundServerDeviceDirectory.h"
#include "platform/permissions/Permissions.h"

#include <memory>

namespace korvu::platform::sound {

// The permissions of a desktop whose sound server records for us. The server has no
// per-application grant: a client it lets connect may record, so the microphone is authorized
// while the server answers. The capture needs nothing but the server (the call audio is a
// sink's monitor), so the screen-capture check passes with it. While no server answers, the
// fallback decides (the device nodes of a machine without one).
class SoundServerPermissions final : public Permissions {
public:
    SoundServerPermissions(std::shared_ptr<const SoundServerDeviceDirectory> server,
                           std::shared_ptr<Permissions> fallback);

    bool screenCapturePreflight() const override;
    MicrophoneAuthorization microphoneAuthorization() const override;
    Task<bool> requestMicrophoneAccess() override;
    bool requestScreenCaptureAccess() override;

private:
    std::shared_ptr<const SoundServerDeviceDirectory> server_;
    std::shared_ptr<Permissions> fallback_;
};

} // namespace korvu::platform::sound
