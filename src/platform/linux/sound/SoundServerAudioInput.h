#pragma once

#include "platform/audio/AudioInput.h"
#include "platform/linux/sound/SoundServerDeviceDirectory.h"

#include <chrono>
#include <memory>
#include <string>

namespace korvu::platform::sound {

// Dictation's microphone on the desktop's sound server: access is granted while the server
// lets us record (it has no per-application grant), the devices are the directory's, and each
// engine records one source (the one set, else the default input, followed when it changes) at
// its own rate and channel count as 32-bit float. The tap runs on the connection's loop thread
// with buffers of exactly the asked number of frames. A server that goes away ends the
// delivery: the engine reports it once through its interruption handler, on the loop thread.
class SoundServerAudioInput final : public AudioInput {
public:
    // Error codes of the engine (the server's own codes are positive).
    static constexpr std::int64_t noSuchSource = -3820;
    static constexpr std::int64_t notRunning = -3821;

    explicit SoundServerAudioInput(std::shared_ptr<SoundServerDeviceDirectory> directory,
                                   std::string clientName = "Korvu dictation",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(3));

    Task<bool> requestAccess() override;
    std::unique_ptr<Engine> makeEngine() override;
    std::shared_ptr<AudioDeviceDirectory> devices() override { return directory_; }

private:
    std::shared_ptr<SoundServerDeviceDirectory> directory_;
    std::string clientName_;
    std::chrono::milliseconds timeout_;
};

} // namespace korvu::platform::sound
