#pragma once

#include "platform/audio/AudioInput.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace korvu::platform {

// A microphone for tests: access, format, device setting and start answer as scripted, and
// `play` hands generated buffers to the installed tap on the calling thread (or, with
// `onOwnThread`, on a thread of its own, waiting for it), as the engine's thread would.
class FakeAudioInput final : public AudioInput {
public:
    struct Script {
        bool access = true;
        std::optional<Format> format = Format{48000, 2};
        bool setDeviceSucceeds = true;
        bool startFails = false;
    };
    class FakeEngine;

    Script script;
    std::shared_ptr<AudioDeviceDirectory> directory;
    bool onOwnThread = false;

    Task<bool> requestAccess() override;
    std::unique_ptr<Engine> makeEngine() override;
    std::shared_ptr<AudioDeviceDirectory> devices() override { return directory; }

    // Plays `buffers` buffers of `frames` frames to the tap of the running engine: a sine of
    // `amplitude` (full scale 1) at 440 Hz on every channel, continuing from earlier calls.
    // Returns the number played (0 without a running engine with a tap).
    int play(int buffers, std::uint32_t frames = 2048, float amplitude = 0.5f);
    // One buffer of these interleaved samples.
    bool playSamples(const std::vector<float>& samples);
    // The running engine stops on its own, as when its device goes away: no more buffers, and
    // its interruption handler is called (on the calling thread). False without one.
    bool interrupt(const std::string& why = "the input went away");

    // What the engines were asked.
    struct Record {
        int engines = 0;
        int accessRequests = 0;
        std::vector<AudioDeviceNumber> devicesSet;
        std::uint32_t tapFrames = 0;
        int starts = 0;
        int stops = 0;
        int tapsRemoved = 0;
        bool running = false;
        bool tapped = false;
    };
    Record record() const;

private:
    friend class FakeEngine;
    bool deliver(const std::vector<float>& samples, const Format& format);

    mutable std::mutex mutex_;
    Record record_;
    Tap tap_;
    Interruption interruption_;
    std::optional<Format> runningFormat_;
    std::int64_t phase_ = 0;
};

} // namespace korvu::platform
