#pragma once

#include "platform/audio/AudioInput.h"

namespace korvu::platform {

// A machine without a microphone: access is granted (nothing is there to guard), but no engine
// starts, so dictation ends its start with the microphone failure.
class HeadlessAudioInput final : public AudioInput {
public:
    Task<bool> requestAccess() override;
    std::unique_ptr<Engine> makeEngine() override;
    std::shared_ptr<AudioDeviceDirectory> devices() override { return nullptr; }
};

} // namespace korvu::platform
